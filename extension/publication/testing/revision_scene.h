// Test support for revisions: fresh operation directories, payloads
// prepared the way the journal prepares them, and the catalog reader
// loading a revision from the object files revisions wrote.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "extension/content/payload_preparation.h"
#include "extension/publication/catalog_revision.h"
#include "extension/publication/testing/publication_fixture.h"
#include "platform/crypto/sha256.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/posix_error.h"
#include "shared/storage/catalog_reader.h"

namespace riduve::testing {

inline crypto::Bytes sha256Bytes(crypto::ByteView bytes) {
  const auto digest = crypto::sha256(bytes);
  return {digest.begin(), digest.end()};
}

inline std::filesystem::path pathOfURL(const std::string& url) {
  return url.rfind("file://", 0) == 0 ? std::filesystem::path(url.substr(7)) : std::filesystem::path(url);
}

// Flips one byte of the largest of `files` (a payload part, among the
// objects of a staged attempt), as a damaged disk would.
inline void damageLargest(const std::vector<std::filesystem::path>& files) {
  std::filesystem::path part;
  for (const auto& file : files) {
    if (part.empty() || std::filesystem::file_size(file) > std::filesystem::file_size(part)) part = file;
  }
  if (part.empty()) throw std::runtime_error("no file to damage");
  std::fstream file(part, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(100);
  const char byte = static_cast<char>(file.get());
  file.seekp(100);
  file.put(static_cast<char>(byte ^ 1));
}

// Directories under one private scratch directory, removed with it.
class RevisionScratch {
 public:
  RevisionScratch() = default;
  // Under `base` instead of the temporary directory (when not empty).
  explicit RevisionScratch(const std::filesystem::path& base) : root_(base) {}

  // A fresh, empty 0700 directory for one revision or one payload.
  std::filesystem::path fresh(const std::string& label) {
    const auto path = root_.path() / (label + "-" + std::to_string(++count_));
    std::filesystem::create_directory(path);
    ::chmod(path.c_str(), 0700);
    return path;
  }

  // `content` prepared into a fresh payload directory, in blocks of
  // 256 KiB as the journal appends them.
  NativePreparedPayload payload(const crypto::Bytes& content) {
    const auto directory = fresh("payload");
    auto session = NativePreparedPayload::beginSession(content.size(), directory);
    const auto fallback = std::make_exception_ptr(PosixError(EIO, "append"));
    for (std::size_t offset = 0; offset < content.size(); offset += 0x40000) {
      const std::size_t end = std::min(content.size(), offset + 0x40000);
      appendMappingStorageErrors(fallback, *session,
                                 crypto::Bytes(content.begin() + static_cast<std::ptrdiff_t>(offset),
                                               content.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    return NativePreparedPayload::finish(*session, {content.size(), sha256Bytes(content)}, directory);
  }

 private:
  FixtureDirectory root_;
  int count_ = 0;
};

// The object files of every revision built so far, by object id, as the
// service would hold them once they are committed.
class ObjectFiles final : public NativeObjectSource {
 public:
  void add(const NativePreparedMutation& mutation) {
    for (const auto& url : mutation.immutableFiles) {
      const auto path = pathOfURL(url);
      files_[NativeProfile::data(path.filename().string(), 32)] = path;
    }
  }
  crypto::Bytes load(const NativeObjectReference& reference) override {
    return NativeProfile::readFile(files_.at(reference.id), 8 * 1024 * 1024);
  }

  // The catalog reader's view of the mutation's candidate, its metadata
  // sorted by object id (the reader lists them in the order it read them).
  NativeCollection read(const NativePreparedMutation& mutation, const NativeDeviceAccess& access) {
    add(mutation);
    const auto expected = NativeCollection::fromJson(mutation.expectedCollection);
    const auto root = std::find_if(expected.metadata.begin(), expected.metadata.end(),
                                   [](const auto& reference) { return reference.type == 1; });
    auto collection = NativeCatalogReader::load(load(*root), mutation.candidate, access,
                                                mutation.candidate.payloadEntries.value_or(BytesMap{}), *this);
    std::stable_sort(collection.metadata.begin(), collection.metadata.end(),
                     [](const auto& a, const auto& b) { return BytesOrder{}(a.id, b.id); });
    return collection;
  }

 private:
  std::map<crypto::Bytes, std::filesystem::path, BytesOrder> files_;
};

}  // namespace riduve::testing

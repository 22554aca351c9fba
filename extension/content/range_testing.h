// Test support for the range reader: remote payloads as the service holds
// them (an age file cut into parts of 8 MiB, a payload plan naming the part
// objects, the version's manifest and catalog file), and collections that
// list them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/core_testing.h"
#include "core/payload_layout.h"
#include "extension/content/range_reader.h"
#include "platform/crypto/secret.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/native_failure.h"
#include "shared/storage/collection.h"
#include "shared/storage/manifest.h"
#include "shared/storage/testing/catalog_writer.h"

namespace riduve::testing {

struct RemotePayload {
  crypto::Bytes plain;
  crypto::Bytes cipher;  // the whole age file
  PayloadLayout layout;
  std::vector<crypto::Bytes> parts;    // the cipher cut into the layout's parts
  std::vector<crypto::Bytes> partIDs;  // the service objects holding them
  crypto::Bytes plan;                  // the payload plan statement
  ManifestFields manifest;
  NativeRemoteFile file;  // its version, manifest reference and plan digest

  const NativeConfirmedVersion& version() const { return file.version; }
  NativeManifest decodedManifest() const { return NativeManifest::decode(encodeManifest(manifest)); }
  crypto::Bytes slice(std::uint64_t offset, std::uint64_t count) const {
    const auto from = plain.begin() + static_cast<std::ptrdiff_t>(offset);
    return crypto::Bytes(from, from + static_cast<std::ptrdiff_t>(count));
  }
};

// The payload of `plain` encrypted to `identity` as the age file `cipher`,
// published as the file `fileID`.
inline RemotePayload remotePayload(crypto::Bytes plain, const std::string& identity, crypto::Bytes cipher,
                                   const crypto::Bytes& fileID) {
  RemotePayload payload;
  payload.plain = std::move(plain);
  payload.cipher = std::move(cipher);
  payload.layout = payload_layout(payload.plain.size(), payload.cipher.size());
  nlohmann::json rows = nlohmann::json::array();
  std::vector<crypto::Bytes> digests;
  std::uint64_t at = 0;
  for (const std::uint64_t length : payload.layout.partLengths) {
    const auto from = payload.cipher.begin() + static_cast<std::ptrdiff_t>(at);
    payload.parts.emplace_back(from, from + static_cast<std::ptrdiff_t>(length));
    payload.partIDs.push_back(NativeProfile::randomBytes(32));
    digests.push_back(sha(payload.parts.back()));
    rows.push_back({NativeProfile::hex(payload.partIDs.back()), NativeProfile::hex(digests.back()),
                    std::to_string(length)});
    at += length;
  }
  const crypto::Bytes prefix(payload.cipher.begin(),
                             payload.cipher.begin() + static_cast<std::ptrdiff_t>(payload.layout.prefixLength));
  const crypto::Bytes payloadID = NativeProfile::randomBytes(32);
  payload.plan = planStatement(payloadID, prefix, rows.dump());

  ManifestFields& m = payload.manifest;
  m.fileID = fileID;
  m.versionID = NativeProfile::randomBytes(32);
  m.payloadID = payloadID;
  m.planDigest = sha(payload.plan);
  m.size = payload.plain.size();
  m.cipherSize = payload.cipher.size();
  m.prefixDigest = sha(prefix);
  m.plaintextDigest = sha(payload.plain);
  m.identity = identity;
  m.digests = std::move(digests);

  NativeRemoteFile& file = payload.file;
  file.version = NativeConfirmedVersion{fileID, NativeProfile::randomBytes(32), m.plaintextDigest, m.size};
  file.name = "file-" + NativeProfile::hex(fileID).substr(0, 8);
  file.versionID = m.versionID;
  file.parentID = NativeProfile::randomBytes(32);
  file.manifestReference = NativeObjectReference{6, NativeProfile::randomBytes(32), NativeProfile::randomBytes(32),
                                                 4096, NativeProfile::randomBytes(32)};
  file.reference = NativeObjectReference{5, NativeProfile::randomBytes(32), NativeProfile::randomBytes(32), 4096,
                                         NativeProfile::randomBytes(32)};
  file.planDigest = m.planDigest;
  return payload;
}

// `size` bytes of patterned plaintext made into a payload by the core.
inline RemotePayload corePayload(std::size_t size, std::uint32_t seed, const crypto::Bytes& fileID) {
  TempDir directory;
  crypto::Bytes plain = pattern(size, seed);
  CreatedPayload created = create_payload(directory.str(), plain);
  crypto::Bytes cipher;
  for (const auto& part : load_parts(created.parts)) cipher.insert(cipher.end(), part.begin(), part.end());
  return remotePayload(std::move(plain), created.descriptor.identity, std::move(cipher), fileID);
}

// A collection at a checkpoint whose authority frame is `authority`,
// listing the payloads' files and plans.
inline NativeCollection collectionOf(const std::vector<const RemotePayload*>& payloads,
                                     const crypto::Bytes& authority) {
  NativeCollection collection;
  collection.checkpoint.authorityFrame = authority;
  collection.checkpoint.catalogFrame = crypto::Bytes(authority.rbegin(), authority.rend());
  for (const RemotePayload* payload : payloads) {
    collection.entries.push_back(NativeCatalogEntry::file(payload->file));
    collection.payloadPlans[payload->manifest.payloadID] = payload->plan;
  }
  return collection;
}

// Storage that serves remote payloads from memory and counts what it
// served. Thread-safe.
class MemoryRangeStorage : public NativeRangeReader::Storage {
 public:
  void add(const RemotePayload& payload) {
    const std::lock_guard lock(memoryMutex_);
    manifests_[payload.manifest.fileID] = payload.manifest;
    for (std::size_t i = 0; i < payload.parts.size(); ++i) parts_[payload.partIDs[i]] = payload.parts[i];
  }

  // Ciphertext reads served and their bytes.
  std::uint64_t requests() const {
    const std::lock_guard lock(memoryMutex_);
    return requests_;
  }
  std::uint64_t bytesServed() const {
    const std::lock_guard lock(memoryMutex_);
    return bytes_;
  }

  NativeManifest manifest(const NativeConfirmedVersion& version, const NativeCollection&) override {
    const std::lock_guard lock(memoryMutex_);
    const auto found = manifests_.find(version.fileID);
    if (found == manifests_.end()) throw NativeFailure::conflict();
    return NativeManifest::decode(encodeManifest(found->second));
  }

  // A part of another length, or a range outside it: invalidInput.
  crypto::Bytes readExtents(crypto::ByteView partID, std::int64_t partLength, std::int64_t offset, std::int64_t count,
                            const NativeCheckpoint&) override {
    const std::lock_guard lock(memoryMutex_);
    const auto found = parts_.find(crypto::Bytes(partID.begin(), partID.end()));
    if (found == parts_.end()) throw NativeFailure::unavailable();
    const crypto::Bytes& part = found->second;
    if (partLength != static_cast<std::int64_t>(part.size()) || offset < 0 || count < 0 ||
        offset + count > partLength) {
      throw NativeFailure::invalidInput();
    }
    ++requests_;
    bytes_ += static_cast<std::uint64_t>(count);
    return crypto::Bytes(part.begin() + offset, part.begin() + offset + count);
  }

 private:
  mutable std::mutex memoryMutex_;
  std::map<crypto::Bytes, ManifestFields, BytesOrder> manifests_;
  std::map<crypto::Bytes, crypto::Bytes, BytesOrder> parts_;
  std::uint64_t requests_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace riduve::testing

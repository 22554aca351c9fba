// Page files and page JSON from an untrusted disk: the opener and the JSON
// reader refuse malformed input with their own failures, and a page that
// reads encodes back to JSON that reads as the same page.
//
// With a first byte of 2 mod 3, the rest is a tree of pages to walk as the
// journal loads its state: one page JSON a line, where "#k" stands for the
// id of line k (a later line; an earlier one names a page that is not
// there). The pages are sealed into a store and the tree of the first line
// is read: its text, or a refusal of the store's own.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/sha256.h"
#include "shared/foundation/base64.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"
#include "shared/storage/collection_store.h"

namespace {

using riduve::NativeCollectionStore;

const riduve::crypto::Bytes& fixedKey() {
  static const riduve::crypto::Bytes key(32, 0x42);
  return key;
}

// A store in a private directory, removed when the process exits.
struct Scratch {
  std::filesystem::path directory;
  riduve::NativeDeviceAccess keys;
  std::optional<NativeCollectionStore> store;
  Scratch() {
    char pattern[] = "/tmp/riduve-page-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    ::chmod(pattern, 0700);
    directory = pattern;
    keys.identity.account = riduve::crypto::Bytes(32, 0x11);
    keys.epochKey = riduve::crypto::SecretBytes(fixedKey());
    store.emplace(directory, keys);
  }
  ~Scratch() {
    store.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
};

void walkTree(std::string_view input) {
  static Scratch scratch;
  const NativeCollectionStore& store = *scratch.store;
  std::vector<std::string> lines;
  for (std::size_t start = 0; start <= input.size() && lines.size() < 16;) {
    const std::size_t end = std::min(input.find('\n', start), input.size());
    lines.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  // Sealed last line first, so that every "#k" of a later line has its id.
  std::vector<riduve::crypto::Bytes> ids(lines.size(), riduve::crypto::Bytes(32, 0));
  std::vector<std::filesystem::path> written;
  for (std::size_t i = lines.size(); i-- > 0;) {
    std::string json;
    for (std::size_t k = 0; k < lines[i].size(); ++k) {
      const char c = lines[i][k];
      if (c == '#' && k + 1 < lines[i].size() && lines[i][k + 1] >= '0' && lines[i][k + 1] <= '9') {
        const std::size_t target = static_cast<std::size_t>(lines[i][++k] - '0');
        json += riduve::base64Encode(target > i && target < ids.size() ? ids[target] : riduve::crypto::Bytes(32, 0));
      } else {
        json += c;
      }
    }
    try {
      const riduve::crypto::Bytes file = NativeCollectionStore::sealText(json, fixedKey(), store.context());
      const riduve::crypto::Digest digest = riduve::crypto::sha256(file);
      ids[i].assign(digest.begin(), digest.end());
      const std::filesystem::path path = store.directory() / riduve::NativeProfile::hex(ids[i]);
      riduve::NativeProfile::createFile(file, path);
      written.push_back(path);
    } catch (const riduve::NativeFailure&) {
      // Too long for a page: the line names a page that is not there.
    }
  }
  try {
    const riduve::crypto::SecretText text = store.loadText(ids[0]);
    if (text.empty()) std::abort();
    try {
      (void)riduve::readJson(text);
    } catch (const riduve::JsonReadError&) {
    }
  } catch (const riduve::NativeFailure&) {
  }
  for (const auto& path : written) ::unlink(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if (data[0] % 3 == 2) {
    walkTree(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    return 0;
  }
  riduve::crypto::ByteView input(data + 1, size - 1);
  static const riduve::crypto::Bytes context = {'c', 't', 'x'};
  try {
    NativeCollectionStore::Page page;
    if (data[0] % 2 == 0) {
      page = NativeCollectionStore::Page::decode(input);
    } else {
      page = NativeCollectionStore::openPage(input, fixedKey(), context);
    }
    auto text = page.encode();
    if (!(NativeCollectionStore::Page::decode(riduve::crypto::bytes_of(text)) == page)) std::abort();
    auto sealed = NativeCollectionStore::sealPage(page, fixedKey(), context);
    if (!(NativeCollectionStore::openPage(sealed, fixedKey(), context) == page)) std::abort();
  } catch (const riduve::NativeFailure&) {
  }
  return 0;
}

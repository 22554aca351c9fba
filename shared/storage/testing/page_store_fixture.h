// A temporary journal directory and device keys for tests of the page store
// and of what is built on it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/crypto/random.h"
#include "platform/crypto/sha256.h"
#include "shared/account/device_access.h"
#include "shared/foundation/byte_coding.h"
#include "shared/storage/collection_store.h"

namespace riduve::testing {

// Device keys with a random account id and journal key (the page store
// uses nothing else).
inline NativeDeviceAccess pageStoreKeys() {
  NativeDeviceAccess access;
  access.identity.account = crypto::random_bytes(32);
  access.epochKey = crypto::random_secret(32);
  access.journalKey = crypto::random_secret(32);
  return access;
}

class PageStoreDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/riduve-pages-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // A fresh 0700 directory `name` under the temporary root.
  std::filesystem::path makeDirectory(const std::string& name) {
    auto path = root_ / name;
    std::filesystem::create_directories(path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    return path;
  }

  // The names in a directory, sorted.
  static std::vector<std::string> names(const std::filesystem::path& directory) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      out.push_back(entry.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Writes a sealed page straight into the store without syncing (for
  // trees of thousands of pages); returns its id.
  static crypto::Bytes plant(const NativeCollectionStore& store, const NativeDeviceAccess& keys,
                             const NativeCollectionStore::Page& page) {
    auto file = NativeCollectionStore::sealPage(page, keys.effectiveJournalKey(), store.context());
    auto digest = crypto::sha256(file);
    crypto::Bytes id(digest.begin(), digest.end());
    std::ofstream(store.directory() / NativeProfile::hex(id), std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    return id;
  }

  std::filesystem::path root_;
};

}  // namespace riduve::testing

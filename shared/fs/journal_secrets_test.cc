// Persisting the journal leaves none of the device's keys, nor the keys of
// the objects its collection references (the epoch key among them, as the
// root record's), in the memory it releases: neither the keys nor their
// Base64 text (as written, "/" escaped or not) after a create, a write or a
// load, with or without a prepared attempt that holds a collection too.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "platform/crypto/random.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/testing/freed_memory_watch.h"
#include "shared/fs/journal_store.h"
#include "shared/storage/testing/catalog_writer.h"
#include "shared/storage/testing/page_store_fixture.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;
using riduve::testing::FreedMemoryWatch;
using State = NativeFSJournalStore::State;
const Uuid kRun = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

// The device's private keys, its journal key and the key of every object
// the collection references, in each form.
std::vector<std::pair<std::string, std::string>> keyNeedles(const NativeDeviceAccess& access,
                                                            const NativeCollection& collection) {
  std::vector<std::pair<std::string, std::string>> needles;
  riduve::testing::addSecretForms(needles, "deviceSigning", access.deviceSigning);
  riduve::testing::addSecretForms(needles, "deviceWrapping", access.deviceWrapping);
  if (access.journalKey) riduve::testing::addSecretForms(needles, "journalKey", *access.journalKey);
  riduve::testing::addSecretForms(needles, "epochKey", access.epochKey);
  const crypto::ByteView epochKey = access.epochKey.view();
  std::set<crypto::Bytes> seen{crypto::Bytes(epochKey.begin(), epochKey.end())};
  for (const auto& reference : collection.metadata) {
    if (!seen.insert(reference.secret).second) continue;
    riduve::testing::addSecretForms(needles, "key of object type " + std::to_string(reference.type), reference.secret);
  }
  return needles;
}

class JournalSecrets : public riduve::testing::PageStoreDirectory {
 protected:
  void SetUp() override {
    PageStoreDirectory::SetUp();
    journal_ = makeDirectory(NativeFSJournalStore::kDirectoryName);
    writer_.writeTree({{riduve::testing::idOf(0xF0, 1), writer_.access().rootDirectoryID, "Alpha"}},
                      {{riduve::testing::idOf(0xA0, 1), writer_.access().rootDirectoryID, "b.txt", 5}});
    collection_ = writer_.read();
  }

  riduve::testing::CatalogWriter writer_;
  NativeCollection collection_;
  fs::path journal_;
};

TEST_F(JournalSecrets, CreateWriteAndLoadLeaveNoKeyInReleasedMemory) {
  NativeDeviceAccess access = writer_.access().copy();
  access.journalKey = crypto::random_secret(32);
  const auto create = [&] {
    NativeCollectionStore pages(journal_, access);
    (void)NativeFSJournalStore(journal_).writeSeed(collection_, kRun, access, pages);
  };
  const auto load = [&] { (void)NativeFSJournalStore(journal_).loadState(kRun, access); };
  const auto write = [&](bool prepare) {
    State state = NativeFSJournalStore(journal_).loadState(kRun, access);
    state.nextID += 1;
    if (prepare) {
      state.prepared.emplace();
      state.prepared->expectedCollection = collection_.toJson();
    } else {
      state.prepared.reset();
    }
    NativeCollectionStore pages(journal_, access);
    const crypto::Bytes root = NativeFSJournalStore::store(pages, state);
    fs::remove(journal_ / "anchor");
    NativeProfile::createFile(root, journal_ / "anchor");
  };
  const struct {
    const char* name;
    std::function<void()> step;
  } steps[] = {{"create", create},
               {"load", load},
               {"write", [&] { write(false); }},
               {"load after the write", load},
               {"write with a prepared attempt", [&] { write(true); }},
               {"load with a prepared attempt", load},
               {"write without it again", [&] { write(false); }}};
  const auto needles = [&] {
    auto list = keyNeedles(access, collection_);
    EXPECT_LE(list.size(), riduve::testing::freed_memory::kMaxNeedles);
    return list;
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    FreedMemoryWatch watch(needles());
    s.step();
    watch.stop();
    EXPECT_EQ(watch.found(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace riduve

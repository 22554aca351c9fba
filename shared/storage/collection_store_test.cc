/*
 * Exercises the page store against real directories on disk: opening, saving, batching, sealing,
 * tree building and tree reading, with each refusal pinned to its check line. Tests open a store
 * on a fresh directory from the fixture, write pages through save, Batch, store or storeText, and
 * read them back or damage them first. Shapes that the writer does not produce are planted as
 * pages and then read through load or appendTree. Two tests watch the durable-write steps through
 * a process-wide hook, which they must clear before the locals it captures go away.
 */
#include "shared/storage/collection_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "platform/runtime/task.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/test_support.h"
#include "shared/storage/testing/page_store_fixture.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;
using crypto::Bytes;
using Page = NativeCollectionStore::Page;
using riduve::testing::expectFailure;
using riduve::testing::expectValidation;
using riduve::testing::pageStoreKeys;
constexpr const char* kUnit = NativeCollectionStore::kUnit;

// The children stay absent rather than empty, which is a different page: a size of 0 still gives a
// present, empty "bytes" member.
Page leaf(std::size_t size, std::uint8_t fill = 'x') { return Page{Bytes(size, fill), std::nullopt}; }
// An empty vector gives a present "children" member with no entries, so inner({}) is not equal to
// Page{}.
Page inner(std::vector<Bytes> children) { return Page{std::nullopt, std::move(children)}; }

// A JSON string value whose encoding is exactly `size` bytes.
nlohmann::json valueOfSize(std::size_t size) { return std::string(size - 2, 'a'); }

// Gives each test a "journal" directory and a set of keys. The "collection-pages" directory below
// it does not exist until a test constructs a store there.
class CollectionStore : public riduve::testing::PageStoreDirectory {
 protected:
  void SetUp() override {
    PageStoreDirectory::SetUp();
    journal_ = makeDirectory("journal");
  }
  std::size_t pageCount() const { return names(journal_ / "collection-pages").size(); }

  NativeDeviceAccess keys_ = pageStoreKeys();
  fs::path journal_;
};

TEST_F(CollectionStore, CreatesAPrivateDirectoryAndBindsTheContext) {
  NativeCollectionStore store(journal_, keys_);
  struct stat status {};
  // lstat reports a symbolic link as itself, so the mode checked is that of the store directory
  // and not of a link's target.
  ASSERT_EQ(::lstat(store.directory().c_str(), &status), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_EQ(store.directory(), journal_ / "collection-pages");
  Bytes expected(std::string_view("Riduve native collection page v1").begin(),
                 std::string_view("Riduve native collection page v1").end());
  // A zero byte separates the label from the account id; the directory name then follows the
  // account directly.
  expected.push_back(0);
  expected.insert(expected.end(), keys_.identity.account.begin(), keys_.identity.account.end());
  // Just the last component of the containing path enters the context, here the 7 bytes of
  // "journal".
  for (char c : std::string("journal")) expected.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(store.context(), expected);
  // A trailing separator names the same directory.
  NativeCollectionStore again(fs::path(journal_.string() + "/"), keys_);
  // std::filesystem gives an empty filename() for a path ending in a separator, so the store has
  // to deal with that form to reach the same context.
  EXPECT_EQ(again.context(), expected);
}

TEST_F(CollectionStore, RefusesAStoreDirectoryThatIsSharedLinkedOrNotADirectory) {
  auto open = makeDirectory("open");
  fs::create_directory(open / "collection-pages");
  // Mode 0740: a single group bit is enough for the refusal, even though the owner is right.
  fs::permissions(open / "collection-pages", fs::perms::owner_all | fs::perms::group_read);
  expectValidation([&] { NativeCollectionStore(open, keys_); }, kUnit, NativeCollectionStore::kDirectoryRefused);

  auto linked = makeDirectory("linked");
  auto target = makeDirectory("target");
  fs::create_directory_symlink(target, linked / "collection-pages");
  // The link leads to a real directory, so it is being a link that refuses it.
  expectValidation([&] { NativeCollectionStore(linked, keys_); }, kUnit, NativeCollectionStore::kDirectoryRefused);

  auto file = makeDirectory("file");
  std::ofstream(file / "collection-pages") << "x";
  expectValidation([&] { NativeCollectionStore(file, keys_); }, kUnit, NativeCollectionStore::kDirectoryRefused);

  // A link higher up the path fails the no-follow walk.
  fs::create_directory_symlink(journal_, root_ / "alias");
  // Makes the store directory behind the alias first, so the next open fails for the link on its
  // path and not for a missing directory.
  NativeCollectionStore(journal_, keys_);
  expectValidation([&] { NativeCollectionStore(root_ / "alias", keys_); }, "NativeSource", 34);

  // Parents are not created.
  EXPECT_THROW(NativeCollectionStore(root_ / "missing" / "deeper", keys_), PosixError);
}

TEST_F(CollectionStore, SavingTheSamePageTwiceGivesTwoFiles) {
  NativeCollectionStore store(journal_, keys_);
  auto page = leaf(100);
  auto first = store.save(page);
  auto second = store.save(page);
  EXPECT_EQ(first.size(), 32u);
  // Fresh random values go into each seal, so equal pages give different files and therefore
  // different SHA-256 ids.
  EXPECT_NE(first, second);
  // Which of the two random ids sorts first is unknown, so the expected list is put in ascending
  // order with min and max.
  EXPECT_EQ(names(store.directory()),
            (std::vector<std::string>{std::min(NativeProfile::hex(first), NativeProfile::hex(second)),
                                      std::max(NativeProfile::hex(first), NativeProfile::hex(second))}));
  EXPECT_EQ(store.readPage(first), page);
  EXPECT_EQ(store.readPage(second), page);
  // The empty id in the middle must survive encoding and decoding in its place; reading a single
  // page does not follow its children.
  auto tree = inner({first, Bytes{}, second});
  EXPECT_EQ(store.readPage(store.save(tree)), tree);
}

// Pages added together (enough to be sealed on several threads) land in
// the batch in their order, each under the id returned in its place.
TEST_F(CollectionStore, PagesAddedTogetherKeepTheirOrderAndIds) {
  NativeCollectionStore store(journal_, keys_);
  std::vector<Page> pages;
  // Sizes run from 1000 to 1099 and the fill byte from 0 to 99, so no two pages are equal and a
  // swapped id shows up when read back.
  for (std::size_t i = 0; i < 100; ++i) pages.push_back(leaf(1000 + i, static_cast<std::uint8_t>(i)));
  std::vector<std::string> linked;
  // Records the final file names in the order they are linked. The lambda refers to a local
  // vector, so the hook is cleared right after the commit.
  NativeProfile::setDurableStepHookForTesting([&](std::string_view step, const fs::path& path) {
    if (step == "linked") linked.push_back(path.filename().string());
  });
  NativeCollectionStore::Batch batch(store);
  const auto ids = batch.addAll(pages);
  EXPECT_EQ(batch.size(), pages.size());
  batch.commit();
  NativeProfile::setDurableStepHookForTesting(nullptr);

  ASSERT_EQ(ids.size(), pages.size());
  // Hides the fixture's names() function for the rest of this test.
  std::vector<std::string> names;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    names.push_back(NativeProfile::hex(ids[i]));
    EXPECT_EQ(store.readPage(ids[i]), pages[i]) << i;
  }
  // Pages may be sealed on several threads and synced in parallel, yet the links must appear in
  // the order the pages were given.
  EXPECT_EQ(linked, names);
}

// A store opened in directories just made leaves their syncs to its first
// batch: they run in the batch's directory round, with the store
// directory's own, and once that batch committed no later one repeats
// them. A batch dropped without a commit leaves them for the next.
TEST_F(CollectionStore, DirectoriesJustMadeAreSyncedWithTheFirstBatchThatCommits) {
  const fs::path made = journal_ / "made";
  // A plain mkdir leaves the new entry in journal_ unsynced, which is why journal_ is handed to
  // the store as a directory still to sync.
  ASSERT_EQ(::mkdir(made.c_str(), 0700), 0);
  std::vector<std::pair<std::string, fs::path>> steps;
  NativeProfile::setDurableStepHookForTesting(
      [&](std::string_view step, const fs::path& path) { steps.emplace_back(step, path); });
  const auto syncsBefore = NativeProfile::syncCount();
  // Creating "collection-pages" adds its parent, made, to the pending list, which then holds
  // journal_ and made.
  NativeCollectionStore store(made, keys_, {journal_});
  EXPECT_EQ(NativeProfile::syncCount(), syncsBefore) << "a directory was synced on its own";
  // Returns the directories synced since the last call and empties the log, so each expectation
  // below covers one step. The set ignores order and repeats.
  const auto synced = [&] {
    std::set<fs::path> directories;
    for (const auto& [step, path] : steps) {
      if (step == "directory-synced") directories.insert(path);
    }
    steps.clear();
    return directories;
  };
  {
    // Goes out of scope without commit(), which removes its temporary file and must leave the
    // pending directories in place.
    NativeCollectionStore::Batch dropped(store);
    dropped.add(leaf(3));
  }
  EXPECT_EQ(synced(), std::set<fs::path>{});
  store.save(leaf(4));
  // The store directory is synced for the new page's link, made for the entry "collection-pages",
  // and journal_ for the entry "made".
  EXPECT_EQ(synced(), (std::set<fs::path>{store.directory(), made, journal_}));
  store.save(leaf(5));
  // The pending list was emptied by the commit before, leaving the one sync that a new link needs.
  EXPECT_EQ(synced(), std::set<fs::path>{store.directory()});
  NativeProfile::setDurableStepHookForTesting(nullptr);
}

// What a stored text is counted to take of the disk is at least what its
// page files take there, in whole blocks: its leaves, and the inner pages
// above them (two levels past 128 leaves).
TEST_F(CollectionStore, WhatATreeIsCountedToTakeIsWhatItsPagesTake) {
  constexpr std::uint64_t kBlock = 4096;
  NativeCollectionStore store(journal_, keys_);
  // One leaf, one full leaf, two leaves, and 129 leaves. The last needs two inner pages under a
  // root, 132 pages in all.
  for (const std::size_t size : {std::size_t{10}, NativeCollectionStore::kLeafBytes,
                                 NativeCollectionStore::kLeafBytes + 1, 129 * NativeCollectionStore::kLeafBytes}) {
    // All sizes share one store, so the names already present are left out of the sum for the
    // current tree.
    const auto before = names(store.directory());
    store.storeText(std::string(size, 'a'));
    std::uint64_t taken = 0;
    for (const auto& name : names(store.directory())) {
      if (std::find(before.begin(), before.end(), name) == before.end()) {
        taken += NativeProfile::roomOnDisk(fs::file_size(store.directory() / name), kBlock);
      }
    }
    const std::uint64_t counted = NativeCollectionStore::treeBytes(size, kBlock);
    // For 10 bytes of text the leaf file is 12 + 16 + 92 = 120 bytes and the root 15 + 46 + 92 =
    // 153, one block each, so 8192 bytes are taken. A full leaf is 12 + 64000 + 92 = 64104 bytes,
    // or 16 blocks.
    EXPECT_LE(taken, counted) << size;
    // The count is an upper bound, but it may exceed the real use by four blocks at most.
    EXPECT_LE(counted, taken + 4 * kBlock) << size;
  }
}

TEST_F(CollectionStore, AJournalKeyIsPreferredAndTheEpochKeyServesWithoutOne) {
  auto epochOnly = keys_.copy();
  epochOnly.journalKey.reset();
  NativeCollectionStore withJournal(journal_, keys_);
  NativeCollectionStore withEpoch(journal_, epochOnly);
  auto id = withEpoch.save(leaf(10));
  EXPECT_EQ(withEpoch.readPage(id), leaf(10));
  // Both stores share one directory and so one context, and the file still matches its id. What
  // differs is the key, so the failure comes from the seal.
  expectValidation([&] { withJournal.readPage(id); }, kUnit, NativeCollectionStore::kPageSeal);
}

TEST_F(CollectionStore, APageCopiedToAnotherAccountOrDirectoryNameDoesNotOpen) {
  NativeCollectionStore store(journal_, keys_);
  auto id = store.save(leaf(10));
  auto name = NativeProfile::hex(id);

  auto otherAccount = keys_.copy();
  // In this first case both the account and the directory name differ from the original; the next
  // case keeps the account and changes the name alone.
  otherAccount.identity.account = crypto::random_bytes(32);
  auto elsewhere = makeDirectory("elsewhere");
  NativeCollectionStore foreign(elsewhere, otherAccount);
  fs::copy_file(store.directory() / name, foreign.directory() / name);
  // A byte-for-byte copy still has the digest its name states, so the read gets past that check
  // and is stopped by the context bound into the seal.
  expectValidation([&] { foreign.readPage(id); }, kUnit, NativeCollectionStore::kPageSeal);

  auto renamed = makeDirectory("renamed");
  NativeCollectionStore sameAccount(renamed, keys_);
  fs::copy_file(store.directory() / name, sameAccount.directory() / name);
  expectValidation([&] { sameAccount.readPage(id); }, kUnit, NativeCollectionStore::kPageSeal);

  // The same name in another parent opens: only the name is bound.
  auto twin = makeDirectory("twin/journal");
  NativeCollectionStore copy(twin, keys_);
  fs::copy_file(store.directory() / name, copy.directory() / name);
  EXPECT_EQ(copy.readPage(id), leaf(10));
}

TEST_F(CollectionStore, RefusesDamagedLinkedAndMisshapenPageFiles) {
  NativeCollectionStore store(journal_, keys_);
  auto id = store.save(leaf(10));
  auto path = store.directory() / NativeProfile::hex(id);
  auto original = NativeProfile::readFile(path, 1 << 20);
  // Puts other bytes under a page's name. Removing a name that does not exist is no error, so this
  // also plants new files.
  auto replace = [&](const Bytes& bytes, const Bytes& name) {
    fs::remove(store.directory() / NativeProfile::hex(name));
    // The stream is a temporary that closes at the end of the statement, so the bytes are in the
    // file before the next read.
    std::ofstream(store.directory() / NativeProfile::hex(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };

  expectValidation([&] { store.readPage(Bytes(31, 1)); }, kUnit, NativeCollectionStore::kPageIDLength);
  // The length is right, but no file has this name.
  expectValidation([&] { store.readPage(Bytes(32, 1)); }, kUnit, NativeCollectionStore::kPageOpen);

  // Changes one bit at the start, inside and at the end of the file. The digest is compared before
  // the seal is opened, so each gives kPageFileChanged and not kPageSeal.
  for (std::size_t at : {std::size_t{0}, std::size_t{40}, std::size_t{70}, original.size() - 1}) {
    auto flipped = original;
    flipped[at] ^= 1;
    replace(flipped, id);
    expectValidation([&] { store.readPage(id); }, kUnit, NativeCollectionStore::kPageFileChanged);
  }
  // 92 bytes is one below kMinFileBytes. The size is checked before the digest, which would not
  // match either.
  auto truncated = Bytes(original.begin(), original.begin() + 92);
  replace(truncated, id);
  expectValidation([&] { store.readPage(id); }, kUnit, NativeCollectionStore::kPageFileShape);
  replace(Bytes(NativeCollectionStore::kMaxFileBytes + 1), id);
  expectValidation([&] { store.readPage(id); }, kUnit, NativeCollectionStore::kPageFileShape);

  // A digest-correct file that is not a sealed page of this store.
  auto forged = Bytes(200, 7);
  // Naming the file by its own digest gets it past the size and digest checks, so the seal is what
  // refuses it.
  auto digest = crypto::sha256(forged);
  Bytes forgedID(digest.begin(), digest.end());
  replace(forged, forgedID);
  expectValidation([&] { store.readPage(forgedID); }, kUnit, NativeCollectionStore::kPageSeal);

  // With the original bytes back the page reads again, and the link below points at a good page.
  replace(original, id);
  EXPECT_EQ(store.readPage(id), leaf(10));
  auto linkName = crypto::random_bytes(32);
  fs::create_symlink(path, store.directory() / NativeProfile::hex(linkName));
  // Following the link would have reached a file whose digest differs from this name; kPageOpen
  // shows that it was not followed.
  expectValidation([&] { store.readPage(linkName); }, kUnit, NativeCollectionStore::kPageOpen);
  auto directoryName = crypto::random_bytes(32);
  fs::create_directory(store.directory() / NativeProfile::hex(directoryName));
  // A directory can be opened, so it is the check for a regular file that refuses it.
  expectValidation([&] { store.readPage(directoryName); }, kUnit, NativeCollectionStore::kPageFileShape);
}

TEST_F(CollectionStore, ThePageJsonLimitIsExact) {
  NativeCollectionStore store(journal_, keys_);
  // A page whose JSON has exactly `size` bytes: Base64 bytes plus empty children.
  auto pageOfJsonSize = [](std::size_t size) {
    // Base64 grows in steps of 4 characters, so "bytes" alone cannot reach each size. Another
    // empty child adds 3 characters, which shifts the remainder. For 65391, two empty children
    // fit: 31 + 4 * 16340 = 65391.
    for (std::size_t empties = 0; empties < 8; ++empties) {
      // Starts somewhat below the target, at 48987 bytes for 65391, so that the loop encodes the
      // page just a few dozen times.
      Page page{Bytes(3 * ((size - 40) / 4) - 3 * 8, 1), std::vector<Bytes>(empties)};
      // An empty list would still be written as "children":[], so with no empty children the
      // member is dropped.
      if (empties == 0) page.children.reset();
      while (page.encode().size() < size) page.bytes->push_back(1);
      if (page.encode().size() == size) return page;
    }
    ADD_FAILURE() << "no page of " << size;
    return Page{};
  };
  auto largest = pageOfJsonSize(NativeCollectionStore::kMaxPageJson);
  EXPECT_EQ(store.readPage(store.save(largest)), largest);
  auto before = pageCount();
  expectValidation([&] { store.save(pageOfJsonSize(NativeCollectionStore::kMaxPageJson + 1)); }, kUnit,
                   NativeCollectionStore::kPageJsonSize);
  // The size is checked before anything is linked, so the refused page leaves no file.
  EXPECT_EQ(pageCount(), before);
}

TEST_F(CollectionStore, StoredTreesHaveFullLeavesAndAnInnerRoot) {
  struct Case {
    std::size_t jsonBytes;
    std::size_t pages;  // leaves and inner pages
  };
  const std::size_t L = NativeCollectionStore::kLeafBytes;
  // 128 leaves still fit under one root, 129 pages. One byte more gives 129 leaves, two inner
  // pages and a root: 132.
  for (auto [jsonBytes, pages] : {Case{1 + 2, 2}, Case{L, 2}, Case{L + 1, 3}, Case{128 * L, 129},
                                  Case{128 * L + 1, 132}}) {
    auto directory = makeDirectory("tree-" + std::to_string(jsonBytes));
    NativeCollectionStore store(directory, keys_);
    auto value = valueOfSize(jsonBytes);
    auto root = store.store(value);
    EXPECT_EQ(names(store.directory()).size(), pages) << jsonBytes;
    EXPECT_EQ(store.load(root), value);
    auto top = store.readPage(root);
    ASSERT_TRUE(top.children) << jsonBytes;
    EXPECT_FALSE(top.bytes);
    if (jsonBytes > 128 * L) {
      ASSERT_EQ(top.children->size(), 2u);
      EXPECT_EQ(store.readPage(top.children->at(0)).children->size(), 128u);
      EXPECT_EQ(store.readPage(top.children->at(1)).children->size(), 1u);
      // The byte left over for the 129th leaf is the closing quote of the JSON string.
      EXPECT_EQ(store.readPage(store.readPage(top.children->at(1)).children->at(0)).bytes->size(), 1u);
    }
  }
}

// Storing over a previous tree: a leaf whose bytes that tree holds keeps
// its page, the rest are new pages, and no page stands twice in a tree,
// even when two of its leaves have the same bytes.
TEST_F(CollectionStore, LeavesOfAPreviousTreeAreTakenOnceEach) {
  const std::size_t L = NativeCollectionStore::kLeafBytes;
  const std::string a(L, 'a'), b(L, 'b'), c(L, 'c');
  struct Case {
    const char* what;
    std::string before, after;
    std::size_t kept;  // leaves of the new tree that are pages of the old
  };
  // The last two cases differ in what the old tree offers. Tree::leaves holds one page per digest,
  // so a repeated leaf finds a second page just when the slice at the same offset matches too.
  // "Shifted by one" moves each leaf boundary, so no slice equals an old leaf.
  const Case cases[] = {
      {"the same text", a + b + "z", a + b + "z", 3},
      {"the middle changed", a + b + "z", a + c + "z", 2},
      {"the end grown", a + b + "z", a + b + "zz", 2},
      {"shifted by one", a + b, "y" + a + b, 0},
      {"leaves moved", a + b, b + a, 2},
      {"one leaf twice over one", a + b, a + a, 1},
      {"twice over twice", a + a + b, a + a + b, 3},
  };
  for (const auto& c : cases) {
    // The case's index in the array gives each case its own directory.
    NativeCollectionStore store(makeDirectory(std::string("reuse-") + std::to_string(&c - cases)), keys_);
    const auto first = store.storeText(c.before, nullptr);
    const auto second = store.storeText(c.after, &first);
    // These texts have at most three leaves, so the root's children are the leaves themselves.
    const auto leaves = store.readPage(second.root).children.value();
    EXPECT_EQ(std::set<crypto::Bytes>(leaves.begin(), leaves.end()).size(), leaves.size()) << c.what;
    EXPECT_EQ(std::count_if(leaves.begin(), leaves.end(), [&](const auto& id) { return first.pages.contains(id); }),
              static_cast<std::ptrdiff_t>(c.kept))
        << c.what;
    EXPECT_EQ(std::string_view(store.loadText(second.root)), c.after) << c.what;
    // A third store over the second reuses what the second holds.
    const auto third = store.storeText(c.after, &second);
    // Equal text means that each slice matches the one at its own offset, so even repeated leaves
    // keep their pages in order.
    EXPECT_EQ(third.leafPages, second.leafPages) << c.what;
  }
}

TEST_F(CollectionStore, StoresObjectsWithSortedKeysAndRefusesEmptyJson) {
  NativeCollectionStore store(journal_, keys_);
  // ordered_json keeps "z" before "a", so sorted output shows that the store does the sorting.
  nlohmann::ordered_json value = {{"z", 1}, {"a", "x/y"}};
  auto root = store.store(value);
  std::set<crypto::Digest> visited;
  crypto::SecretText text;
  store.appendTree(root, 0, visited, text);
  // Value text escapes "/" as "\/", unlike the JSON of the pages that carry it.
  EXPECT_EQ(std::string_view(text), R"({"a":"x\/y","z":1})");
  // One leaf and the inner root, which is there even for a value this small.
  EXPECT_EQ(visited.size(), 2u);
}

TEST_F(CollectionStore, TreeReadingRefusesBadShapes) {
  NativeCollectionStore store(journal_, keys_);
  // The qualified call is needed because the lambda's own name hides the fixture's function, even
  // within its initializer.
  auto plant = [&](const Page& page) { return PageStoreDirectory::plant(store, keys_, page); };
  auto load = [&](const Bytes& root) { return store.load(root); };
  auto full = plant(leaf(NativeCollectionStore::kLeafBytes, '1'));
  // As a page this is fine, with 12 + 64004 = 64016 bytes of JSON, below 65391. It breaks the leaf
  // limit that applies when a tree is read.
  auto tooLong = plant(leaf(NativeCollectionStore::kLeafBytes + 1, '1'));
  auto empty = plant(leaf(0));
  auto both = plant(Page{Bytes{'1'}, std::vector<Bytes>{full}});
  auto neither = plant(Page{});

  std::set<crypto::Digest> visited;
  crypto::SecretText out;
  // The reader accepts a lone leaf as a tree; an inner root is the writer's rule. This also shows
  // that a leaf of exactly 48000 bytes is allowed.
  store.appendTree(full, 0, visited, out);
  EXPECT_EQ(out.size(), NativeCollectionStore::kLeafBytes);

  const unsigned leafShape = NativeCollectionStore::kLeafShape;
  const unsigned innerShape = NativeCollectionStore::kInnerShape;
  const unsigned treeShape = NativeCollectionStore::kTreeShape;
  expectValidation([&] { load(plant(inner({tooLong}))); }, kUnit, leafShape);
  expectValidation([&] { load(plant(inner({empty}))); }, kUnit, leafShape);
  expectValidation([&] { load(both); }, kUnit, leafShape);
  // A page with neither member fails as invalidInput and not as a validation line, unlike the
  // misshapen pages around it.
  expectFailure([&] { load(neither); }, NativeFailure::Kind::invalidInput);
  expectValidation([&] { load(plant(inner({}))); }, kUnit, innerShape);
  // The children are also 129 copies of one id, but their number is checked before they are
  // visited, so the result is the inner shape and not the tree shape.
  expectValidation([&] { load(plant(inner(std::vector<Bytes>(129, full)))); }, kUnit, innerShape);
  // The same page in two places fails at its second visit.
  expectValidation([&] { load(plant(inner({full, full}))); }, kUnit, treeShape);
  // A child id of another length.
  expectValidation([&] { load(plant(inner({Bytes(31, 1)}))); }, kUnit, treeShape);

  // Depth 5 is the deepest a page may lie.
  auto chain = [&](int innerPages) {
    auto id = plant(leaf(1, '7'));
    // Each round puts one more inner page on top, so the leaf ends at depth innerPages, counting
    // the root as 0.
    for (int i = 0; i < innerPages; ++i) id = plant(inner({id}));
    return id;
  };
  // The root is at depth 0 and the leaf at depth 5. Its single byte "7" parses as the number 7.
  EXPECT_EQ(load(chain(5)), 7);
  expectValidation([&] { load(chain(6)); }, kUnit, treeShape);
  // Output past 256 MiB is refused before it is appended.
  crypto::SecretText huge(NativeCollectionStore::kMaxValueBytes - 10, '\0');
  // The leaf was already recorded by the first appendTree; left in the set it would be refused as
  // a second visit before its size mattered.
  visited.clear();
  expectValidation([&] { store.appendTree(full, 0, visited, huge); }, kUnit, leafShape);
  // Ten bytes of room remain for a leaf of 48000, and the refusal must leave the output as it was.
  EXPECT_EQ(huge.size(), NativeCollectionStore::kMaxValueBytes - 10);
}

TEST_F(CollectionStore, ATreeOfMoreThanTenThousandPagesIsRefused) {
  NativeCollectionStore store(journal_, keys_);
  // 10000 pages: a root over 79 inner pages over 9920 leaves. One leaf more
  // makes 10001.
  auto build = [&](std::size_t leaves) {
    std::vector<Bytes> level;
    // The leaves hold equal bytes but must be separate pages with ids of their own, or the tree
    // would be refused for a repeated page.
    for (std::size_t i = 0; i < leaves; ++i) level.push_back(plant(store, keys_, leaf(1, '1')));
    std::vector<Bytes> parents;
    // Groups of 126 stay within the limit of 128 children. Both 9920 and 9921 leaves need 79
    // groups, so the totals are 9920 + 79 + 1 = 10000 and 10001.
    for (std::size_t first = 0; first < level.size(); first += 126) {
      auto last = std::min(level.size(), first + 126);
      parents.push_back(plant(store, keys_, inner(std::vector<Bytes>(level.begin() + first, level.begin() + last))));
    }
    return plant(store, keys_, inner(parents));
  };
  std::set<crypto::Digest> visited;
  crypto::SecretText out;
  store.appendTree(build(9920), 0, visited, out);
  EXPECT_EQ(visited.size(), 10000u);
  // The set carries the page count between calls, so it has to start empty for the second tree.
  visited.clear();
  out.clear();
  expectValidation([&] { store.appendTree(build(9921), 0, visited, out); }, kUnit, NativeCollectionStore::kTreeShape);
}

TEST_F(CollectionStore, StoringStopsWhenTheTaskIsCancelled) {
  NativeCollectionStore store(journal_, keys_);
  std::stop_source stop;
  stop.request_stop();
  // Makes the stopped token the current one until the scope ends, which is how store() finds it
  // without a parameter.
  TaskLocal<std::stop_token>::Scope scope(currentStopTokenLocal(), stop.get_token());
  EXPECT_THROW(store.store(valueOfSize(10)), Cancelled);
  // Cancellation is checked before the first leaf, so nothing was written.
  EXPECT_EQ(pageCount(), 0u);
}

TEST_F(CollectionStore, ValuesThatAreNotJsonOrTooLargeAreRefused) {
  NativeCollectionStore store(journal_, keys_);
  // The text is "{{{" in a well-formed tree, so the reader's shape checks pass and the JSON parse
  // fails.
  auto notJson = plant(store, keys_, inner({plant(store, keys_, leaf(3, '{'))}));
  expectFailure([&] { store.load(notJson); }, NativeFailure::Kind::invalidInput);
  // The value's JSON is one byte above 256 MiB, counting the two quotes.
  expectValidation([&] { store.store(valueOfSize(NativeCollectionStore::kMaxValueBytes + 1)); }, kUnit,
                   NativeCollectionStore::kValueSize);
}

TEST_F(CollectionStore, PageJsonThatIsNotAPageIsInvalidInput) {
  // Covers wrong types, bad Base64, cut-off texts and a number too large for a double. nlohmann
  // reports that overflow with a different exception from a syntax error, and it must still
  // surface as invalidInput.
  for (std::string text : {"", "[]", "{\"bytes\":1}", "{\"bytes\":\"A\"}", "{\"children\":\"AA==\"}",
                           "{\"children\":[1]}", "{\"bytes\":\"AA==\"", "{\"bytes\":170e2771586}",
                           // The compact forms of pages, broken.
                           R"({"bytes":"A-=="})", R"({"bytes":"AA=="}x)", R"({"bytes":"AA==)",
                           R"({"children":["AA==",]})", R"({"children":["AA=="})", R"({"children":["A"]})",
                           R"({"children":["AA==""AA=="]})", R"({"bytes":"AA==\"})"}) {
    SCOPED_TRACE(text);
    expectFailure([&] { Page::decode(crypto::bytes_of(text)); }, NativeFailure::Kind::invalidInput);
  }
  // Decoding accepts a page with neither member; refusing it is left to the readers of trees.
  EXPECT_EQ(Page::decode(crypto::bytes_of("{}")), Page{});
  // An empty string decodes to an empty id and "AA==" to one zero byte, while the unknown member
  // is ignored.
  EXPECT_EQ(Page::decode(crypto::bytes_of(R"({"children":["","AA=="],"other":1})")),
            inner({Bytes{}, Bytes{0}}));
  // Texts that are not in the compact form decode as that form does.
  const std::pair<std::string, Page> same[] = {
      {R"({"bytes":"/w=="})", leaf(1, 0xff)},
      {R"({"bytes":"\/w=="})", leaf(1, 0xff)},
      {R"({ "bytes" : "/w==" })", leaf(1, 0xff)},
      {R"({"bytes":""})", Page{Bytes{}, std::nullopt}},
      {R"({"children":[]})", inner({})},
      {R"({"children":["","/w=="]})", inner({Bytes{}, Bytes{0xff}})},
      {R"({"children":["", "\/w=="]})", inner({Bytes{}, Bytes{0xff}})},
      {R"({"bytes":"/w==","children":[]})", Page{Bytes{0xff}, std::vector<Bytes>{}}},
  };
  for (const auto& [text, page] : same) EXPECT_EQ(Page::decode(crypto::bytes_of(text)), page) << text;
  // The three bytes 0xfb split into the 6-bit values 62, 63, 47 and 59, which are "+/v7"; the
  // slash is written without an escape.
  EXPECT_EQ(leaf(3, 0xfb).encode(), R"({"bytes":"+/v7"})");
}

}  // namespace
}  // namespace riduve

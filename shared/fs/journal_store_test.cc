/*
 * Exercises NativeFSJournalStore on real directories: seeding, the page tree behind the anchor,
 * the refusal of broken states, the writer lease, the disk measurings and the clean check. The
 * fixture writes one small catalog and an empty journal directory before each test; seed() builds
 * the journal from it, install() points the anchor at an edited state, and load() reads back
 * whatever the anchor names. Edited states mostly travel through the disk, so they must encode and
 * decode before validation can meet them. Helpers open a new page store on each call, which leaves
 * the directory as the state shared between steps.
 */
#include "shared/fs/journal_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <chrono>
#include <string>
#include <thread>
#include <vector>
#include <optional>
#include <utility>

#include "shared/foundation/durable_file.h"
#include "shared/foundation/posix_error.h"
#include "shared/account/sign_out_error.h"
#include "shared/foundation/test_support.h"
#include "shared/fs/testing/lease_holder.h"
#include "shared/fs/testing/tree_snapshot.h"
#include "shared/storage/testing/catalog_writer.h"
#include "shared/storage/testing/page_store_fixture.h"

namespace riduve {
namespace {

using riduve::testing::errnoOf;

namespace fs = std::filesystem;
using crypto::Bytes;
using State = NativeFSJournalStore::State;
using Entry = NativeFSJournalRecords::Entry;
using riduve::testing::CatalogWriter;
using riduve::testing::expectFailure;
using riduve::testing::expectValidation;
using riduve::testing::FileSpec;
using riduve::testing::FolderSpec;
using riduve::testing::idOf;
constexpr const char* kStoreUnit = NativeFSJournalStore::kUnit;
// Seeding and loading must both pass this id: a stored state whose run differs from the
// installation id is refused with kStateShape, as the "another run" case shows.
const Uuid kSeedRun = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

class JournalStore : public riduve::testing::PageStoreDirectory {
 protected:
  void SetUp() override {
    PageStoreDirectory::SetUp();
    // The directory has to carry this exact name, because pages are bound to the name of the
    // directory that holds them; the copied journal further down fails for that reason alone.
    journal_ = makeDirectory(NativeFSJournalStore::kDirectoryName);
    // Two folders whose id order differs from their catalog order, and
    // files whose name order differs from their catalog order.
    writer_.writeTree({{idOf(0xF0, 2), writer_.access().rootDirectoryID, "Zeta"},
                       {idOf(0xF0, 1), idOf(0xF0, 2), "Alpha"}},
                      {{idOf(0xA0, 1), writer_.access().rootDirectoryID, "b.txt", 5},
                       {idOf(0xA0, 2), idOf(0xF0, 1), "a.txt", 7},
                       {idOf(0xA0, 3), writer_.access().rootDirectoryID, "B.txt", 1},
                       {idOf(0xA0, 4), idOf(0xF0, 2), "b.txt", 2}});
    // Read after writeTree, so that the collection holds the tree and its checkpoint. Tests
    // compare loaded states with it and reuse its checkpoint for prepared mutations.
    collection_ = writer_.read();
  }

  // Works once per journal directory: the anchor and pages it leaves behind make a second call
  // fail with kSeedDirectoryNotEmpty.
  State seed() {
    NativeCollectionStore pages(journal_, writer_.access());
    return NativeFSJournalStore(journal_).writeSeed(collection_, kSeedRun, writer_.access(), pages);
  }

  // Stores `state` and points the anchor at it.
  void install(const State& state) {
    NativeCollectionStore pages(journal_, writer_.access());
    // The pages of the earlier state stay on disk beside the new tree. Loading starts at the
    // anchor's root, so these leftovers do not affect the result.
    auto root = NativeFSJournalStore::store(pages, state);
    // createFile does not replace an existing file, so the old anchor goes first. Until the next
    // line has run the journal has no anchor and would not load.
    fs::remove(journal_ / "anchor");
    NativeProfile::createFile(root, journal_ / "anchor");
  }

  State load() { return NativeFSJournalStore(journal_).loadState(kSeedRun, writer_.access()); }

  CatalogWriter writer_;
  NativeCollection collection_;
  fs::path journal_;
};

TEST_F(JournalStore, SeedNumbersFoldersByIdAndFilesByName) {
  auto state = seed();
  // The parent column uses journal ids, where 2 stands for the catalog's root directory and stored
  // entries start at 3. "Alpha" has id 3 but parent 4, so a folder's parent may be numbered after
  // it, and parents can be resolved only once all folders have their ids.
  struct Expected {
    std::uint64_t id;
    const char* name;
    std::uint64_t parent;
    std::uint32_t mode;
    std::uint64_t size;
  };
  // Folder 0xF0/1 ("Alpha") sorts first; files by code point: "B.txt",
  // "a.txt", then the two "b.txt" in catalog order.
  const Expected expected[] = {{3, "Alpha", 4, 0755, 0}, {4, "Zeta", 2, 0755, 0}, {5, "B.txt", 2, 0644, 1},
                               {6, "a.txt", 3, 0644, 7}, {7, "b.txt", 2, 0644, 5}, {8, "b.txt", 4, 0644, 2}};
  ASSERT_EQ(state.entries.size(), std::size(expected));
  for (std::size_t i = 0; i < state.entries.size(); ++i) {
    const auto& entry = state.entries[i];
    EXPECT_EQ(entry.id, expected[i].id);
    EXPECT_EQ(entry.name, expected[i].name);
    EXPECT_EQ(entry.parentID, expected[i].parent) << entry.name;
    EXPECT_EQ(entry.mode, expected[i].mode);
    EXPECT_EQ(entry.size, expected[i].size);
    // Folders take the first numbers, so with two of them the indexes 0 and 1 are folders and the
    // rest are files.
    EXPECT_EQ(entry.isFolder(), i < 2);
    EXPECT_EQ(entry.file.has_value(), i >= 2);
    EXPECT_TRUE(entry.linked);
    // A seeded file refers to its published version and has no local content snapshot yet.
    EXPECT_FALSE(entry.content);
  }
  // Ids run without gaps from 3, so an entry's index is its id minus 3. The file ids tell the two
  // "b.txt" apart by origin: 0xA0/1 comes before 0xA0/4 in the catalog and must keep that place
  // after the sort by name.
  EXPECT_EQ(state.entries[6 - 3].file->version.fileID, idOf(0xA0, 2));
  EXPECT_EQ(state.entries[7 - 3].file->version.fileID, idOf(0xA0, 1));
  // Six entries numbered from 3 use the ids 3 to 8, which leaves 9 as the next free one.
  EXPECT_EQ(state.nextID, 9u);
  EXPECT_FALSE(state.prepared);
  EXPECT_TRUE(state.deletions.empty());

  auto loaded = load();
  EXPECT_EQ(loaded.entries, state.entries);
  EXPECT_EQ(loaded.collection, collection_);
  // Comparing the encodings also covers the fields not compared one by one, such as the run, the
  // access and nextID.
  EXPECT_EQ(loaded.encode(), state.encode());
  // The anchor is create-only: a second seed is refused before anything is written.
  expectValidation([&] { seed(); }, kStoreUnit, NativeFSJournalStore::kSeedDirectoryNotEmpty);
}

// The steps share one journal directory, so each refusal must leave it fit for the next attempt.
// If a refused seed left an anchor or a page behind, the following step would fail with
// kSeedDirectoryNotEmpty instead of its own error.
TEST_F(JournalStore, SeedRefusals) {
  NativeCollectionStore pages(journal_, writer_.access());
  NativeFSJournalStore store(journal_);
  NativeCollection empty;
  std::ofstream(journal_ / "stray");
  expectValidation([&] { store.writeSeed(empty, kSeedRun, writer_.access(), pages); }, kStoreUnit,
                   NativeFSJournalStore::kSeedDirectoryNotEmpty);
  fs::remove(journal_ / "stray");

  NativeCollection orphan;
  // The parent 9/9 is neither the root directory nor a folder of this collection, so no journal id
  // can be found for it.
  orphan.entries.push_back(NativeCatalogEntry::folder({idOf(1, 1), idOf(9, 9), "lost", {}}));
  expectFailure([&] { store.writeSeed(orphan, kSeedRun, writer_.access(), pages); }, NativeFailure::Kind::invalidInput);

  NativeCollection many;
  // One folder more than kMaxSeedEntries. All have the same name and parent, and the successful
  // seed below shows that seeding does not refuse duplicate names.
  for (std::uint32_t i = 0; i < 20001; ++i) {
    many.entries.push_back(NativeCatalogEntry::folder({idOf(1, i), writer_.access().rootDirectoryID, "f", {}}));
  }
  expectValidation([&] { store.writeSeed(many, kSeedRun, writer_.access(), pages); }, kStoreUnit,
                   NativeFSJournalStore::kSeedTooManyEntries);
  // Neither the orphan nor the oversized collection got as far as storing a page.
  EXPECT_TRUE(fs::is_empty(pages.directory()));
  many.entries.pop_back();
  // With exactly 20000 entries the limit is met but not passed; the ids are 3 to 20002, so nextID
  // is 20003.
  EXPECT_EQ(store.writeSeed(many, kSeedRun, writer_.access(), pages).nextID, 20003u);

  // The successful seed has filled the directory, so the empty collection needs a new one, and
  // with it a new page store opened on that directory.
  fs::remove_all(journal_);
  journal_ = makeDirectory(NativeFSJournalStore::kDirectoryName);
  NativeCollectionStore fresh(journal_, writer_.access());
  auto state = NativeFSJournalStore(journal_).writeSeed(empty, kSeedRun, writer_.access(), fresh);
  EXPECT_TRUE(state.entries.empty());
  EXPECT_EQ(state.nextID, 3u);
}

TEST_F(JournalStore, ADirectoryThatCannotBeListedIsAPosixError) {
  NativeCollectionStore pages(journal_, writer_.access());
  const fs::path notADirectory = journal_.parent_path() / "plain-file";
  std::ofstream(notADirectory) << "x";
  // The page store belongs to the valid journal; only the listed path is wrong. The listing error
  // must arrive with its own errno and not as a validation failure.
  EXPECT_EQ(errnoOf([&] { NativeFSJournalStore(notADirectory).writeSeed({}, kSeedRun, writer_.access(), pages); }),
            ENOTDIR);
}

TEST_F(JournalStore, LeavesAndParentsFollowTheEncodedSize) {
  auto state = seed();
  NativeCollectionStore pages(journal_, writer_.access());
  state.deletions = {{"fskit/1", "", "v", false}};
  // Size of the encoding with an empty deletion name. Each 'a' put into the name adds one byte of
  // JSON, so a name of bytes - base characters gives an encoding of exactly the wanted size; base
  // has to stay below 48000 or the subtraction would wrap.
  const auto base = state.encode().size();
  struct Case {
    std::size_t bytes;
    std::size_t rootChildren;
    std::size_t pages;
  };
  // 48000 bytes fill one leaf, which still gets a parent as root: 2 pages. One byte more needs a
  // second leaf: 3 pages. 128 * 48000 + 1 bytes make 129 leaves, too many for one parent, so two
  // parents and a root above them give 129 + 2 + 1 = 132.
  for (auto [bytes, rootChildren, pageCount] : {Case{48000, 1, 2}, Case{48001, 2, 3}, Case{128 * 48000 + 1, 2, 132}}) {
    state.deletions[0].name.assign(bytes - base, 'a');
    ASSERT_EQ(state.encode().size(), bytes);
    // Trees of the seed and of earlier rounds remain in the directory, so the number of new pages
    // is the difference. It equals the whole tree each time, which also shows that a store does
    // not reuse pages of an earlier one.
    auto before = names(pages.directory()).size();
    auto root = NativeFSJournalStore::store(pages, state);
    EXPECT_EQ(names(pages.directory()).size() - before, pageCount) << bytes;
    auto top = pages.readPage(root);
    ASSERT_TRUE(top.children);
    EXPECT_EQ(top.children->size(), rootChildren) << bytes;
    if (pageCount == 132) {
      // The first parent is filled up to 128 leaves before the second one takes the single leaf
      // left over.
      EXPECT_EQ(pages.readPage(top.children->at(0)).children->size(), 128u);
      EXPECT_EQ(pages.readPage(top.children->at(1)).children->size(), 1u);
    }
    EXPECT_EQ(NativeFSJournalStore::load(pages, root).encode(), state.encode());
  }
}

TEST_F(JournalStore, AnchorsOfTheWrongLengthAndMovedJournalsDoNotLoad) {
  seed();
  auto anchor = NativeFSJournalStore(journal_).readAnchor();
  // Short files pass the capped reader and are refused by the store's own length check, whether
  // empty or one byte short.
  for (std::size_t length : {0, 31}) {
    fs::remove(journal_ / "anchor");
    NativeProfile::createFile(crypto::ByteView(anchor).first(length), journal_ / "anchor");
    expectValidation([&] { load(); }, kStoreUnit, NativeFSJournalStore::kAnchorSize);
  }
  // At 33 bytes the capped reader refuses the file first, so the failure carries that reader's
  // unit and not kAnchorSize. The missing anchor below also fails in the reader, with another
  // line.
  auto longer = anchor;
  longer.push_back(0);
  fs::remove(journal_ / "anchor");
  NativeProfile::createFile(longer, journal_ / "anchor");
  expectValidation([&] { load(); }, "NativeProfile", 148);
  fs::remove(journal_ / "anchor");
  expectValidation([&] { load(); }, "NativeProfile", 146);
  // With the original bytes back the journal loads again, so the failures above came from the
  // anchor alone and the failed loads damaged nothing.
  NativeProfile::createFile(anchor, journal_ / "anchor");
  EXPECT_NO_THROW(load());

  // A journal copied under another name: its pages are bound to the old name.
  auto copy = root_ / "fskit-journal-copy";
  // Anchor, pages and keys are the same as in the original. The anchor therefore reads well, and
  // the load fails when the page store tries to open a page under the other directory name.
  fs::copy(journal_, copy, fs::copy_options::recursive);
  expectValidation([&] { NativeFSJournalStore(copy).loadState(kSeedRun, writer_.access()); }, "NativeCollectionStore",
                   NativeCollectionStore::kPageSeal);
  // Reached through a symbolic link.
  fs::create_directory_symlink(journal_, root_ / "link");
  expectValidation([&] { NativeFSJournalStore(root_ / "link").loadState(kSeedRun, writer_.access()); }, "NativeSource",
                   34);
}

TEST_F(JournalStore, LoadRefusesBrokenStates) {
  // Each case edits its own copy of this valid state, so a case breaks one rule and does not
  // inherit the edits of the one before.
  const auto good = seed();
  // Has complete keys and a checkpoint of its own. Its access therefore passes validation by
  // itself and is refused for belonging to another account, not for being malformed.
  CatalogWriter stranger(0x22);
  stranger.writeTree({}, {});
  NativePreparedMutation mutation;
  // Predecessor and candidate may be the same checkpoint here. The mutation only has to survive
  // encoding and decoding, so that the upload cases reach kUploadShape for their missing entries
  // and not for a missing mutation.
  mutation.predecessor = collection_.checkpoint;
  mutation.candidate = collection_.checkpoint;
  mutation.expectedCollection = nlohmann::json::parse(collection_.toJson().dump());
  struct Case {
    const char* name;
    std::function<void(State&)> edit;
    unsigned line;  // 0: any failure but validation of this unit
  };
  // Validation stops at the first broken rule, so an edit must not break an earlier one too.
  // "nextID 2" clears the entries for this reason: their ids would otherwise lie outside 3 ..<
  // nextID and give the same line without testing nextID itself.
  const Case cases[] = {
      {"another run", [](State& s) { s.run = Uuid::random(); }, NativeFSJournalStore::kStateShape},
      {"nextID 2", [](State& s) { s.nextID = 2; s.entries.clear(); }, NativeFSJournalStore::kStateShape},
      {"id 2", [](State& s) { s.entries[0].id = 2; }, NativeFSJournalStore::kStateShape},
      {"duplicate id", [](State& s) { s.entries[1].id = s.entries[0].id; }, NativeFSJournalStore::kStateShape},
      {"id equal to nextID", [](State& s) { s.entries[0].id = s.nextID; }, NativeFSJournalStore::kStateShape},
      {"upload without mutation", [](State& s) { s.upload = {{5, 0, 5}}; }, NativeFSJournalStore::kUploadShape},
      {"upload entry missing",
       [&](State& s) {
         // A mutation is present, so the upload fails only for entry 99; the seeded ids are 3 to
         // 8.
         s.prepared = mutation;
         s.upload = {{99, 0, 5}};
       },
       NativeFSJournalStore::kUploadShape},
      {"upload owner missing",
       [&](State& s) {
         // Entry 5 exists this time, and the owner 99 in the last field is the one that does not.
         s.prepared = mutation;
         s.upload = {{5, 0, 99}};
       },
       NativeFSJournalStore::kUploadShape},
      {"keys of another account", [&](State& s) { s.access = stranger.access().copy(); },
       NativeFSJournalStore::kForeignAccess},
      {"checkpoint of another account", [&](State& s) { s.collection.checkpoint = stranger.checkpoint(); }, 0},
      {"bad name", [](State& s) { s.entries[0].name = "a/b"; }, NativeFSJournalStore::kEntryShape},
      {"size of 2^63", [](State& s) { s.entries[2].size = std::uint64_t{1} << 63; }, NativeFSJournalStore::kEntryShape},
      {"content of another size", [](State& s) { s.entries[2].content = NativeFSContentSnapshot{0, std::nullopt}; },
       NativeFSJournalStore::kEntryShape},
      {"content root of 31 bytes",
       [](State& s) { s.entries[2].content = NativeFSContentSnapshot{s.entries[2].size, Bytes(31, 1)}; },
       NativeFSJournalStore::kEntryShape},
      {"257 attributes",
       [](State& s) {
         // The names a0 to a256 with empty values come to 918 bytes, far below 32768, so the count
         // of 257 is what breaks the rule. The next case does the reverse: one attribute whose
         // name of 1 byte and value of 32768 bytes make 32769.
         for (int i = 0; i < 257; ++i) s.entries[0].xattrs["a" + std::to_string(i)] = {};
       },
       NativeFSJournalStore::kEntryShape},
      {"32769 attribute bytes", [](State& s) { s.entries[0].xattrs["n"] = Bytes(32768, 1); },
       NativeFSJournalStore::kEntryShape},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = good;
    c.edit(state);
    install(state);
    try {
      load();
      ADD_FAILURE() << "loaded";
    } catch (const NativeFailure& failure) {
      // A zero line means that a nested check must refuse the state, so it is enough that the
      // failure does not come from this store. An exception of another type is not caught here and
      // fails the test.
      if (c.line != 0) {
        EXPECT_EQ(failure.unit(), kStoreUnit) << failure.what();
        EXPECT_EQ(failure.line(), c.line) << failure.what();
      } else {
        EXPECT_NE(failure.unit(), kStoreUnit) << failure.what();
      }
    }
  }
}

TEST_F(JournalStore, LimitsOfStoredStates) {
  auto state = seed();
  auto limits = state;
  // 256 attributes is the largest count allowed. Each limit is put on a different entry, so that
  // all of them are met at once without adding up.
  for (int i = 0; i < 256; ++i) limits.entries[0].xattrs["a" + std::to_string(i)] = {};
  // The name counts as well: 1 byte for "n" and 32767 for the value reach exactly 32768.
  limits.entries[1].xattrs["n"] = Bytes(32767, 1);
  // The snapshot's size must equal the entry's size and its root must have 32 bytes; the bytes
  // behind that root are not looked up by validation.
  limits.entries[2].content = NativeFSContentSnapshot{limits.entries[2].size, Bytes(32, 2)};
  EXPECT_NO_THROW(NativeFSJournalStore::validate(limits, kSeedRun, writer_.access()));

  auto full = state;
  while (full.entries.size() < NativeFSJournalStore::kMaxEntries) {
    auto entry = full.entries[2];
    // Taking the id from nextID and advancing it keeps ids distinct and below nextID. The copies
    // share one name and one published file, which validation accepts.
    entry.id = full.nextID++;
    full.entries.push_back(std::move(entry));
  }
  EXPECT_NO_THROW(NativeFSJournalStore::validate(full, kSeedRun, writer_.access()));
  // Entry 40001 again gets a fresh id below nextID, so the count alone makes the state invalid.
  auto entry = full.entries[2];
  entry.id = full.nextID++;
  full.entries.push_back(std::move(entry));
  expectValidation([&] { NativeFSJournalStore::validate(full, kSeedRun, writer_.access()); }, kStoreUnit,
                   NativeFSJournalStore::kStateShape);
}

TEST_F(JournalStore, LeaseIsExclusiveAcrossProcesses) {
  // Without `create` a missing lock file is an error and is not made, so the check for a free
  // lease leaves no file behind.
  EXPECT_EQ(errnoOf([&] { NativeFSJournalStore::Lease lease(journal_, false); }), EIO);
  {
    NativeFSJournalStore::Lease lease(journal_, true);
    struct stat status {};
    ASSERT_EQ(::stat((journal_ / "writer.lock").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // A forked child opens the lock file anew and so gets an open file description of its own,
    // which is what flock tells holders apart by. It must see EBUSY while the parent's lease
    // lives.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int code = errnoOf([&] { NativeFSJournalStore::Lease other(journal_, false); });
      ::_exit(code == EBUSY ? 0 : 1);
    }
    int status_code = 0;
    // The child inherits a copy of the lease's descriptor, and a flock can last as long as any
    // copy is open. Waiting for its exit makes sure that the new lease after this block meets no
    // leftover holder.
    ASSERT_EQ(::waitpid(child, &status_code, 0), child);
    EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0);
  }
  // errnoOf gives 0 when nothing is thrown, so this says that the lease ended with its scope and
  // can be taken again.
  EXPECT_EQ(errnoOf([&] { NativeFSJournalStore::Lease again(journal_, false); }), 0);

  fs::remove(journal_ / "writer.lock");
  fs::create_symlink(root_ / "target", journal_ / "writer.lock");
  EXPECT_EQ(errnoOf([&] { NativeFSJournalStore::Lease lease(journal_, true); }), EIO);
  // The link pointed to a missing file. Had the open followed it with O_CREAT, the target would
  // exist now.
  EXPECT_FALSE(fs::exists(root_ / "target"));
  fs::remove(journal_ / "writer.lock");
  // On Linux a FIFO opened for reading and writing does not block, so the open succeeds and it
  // takes the check for a regular file to refuse it.
  ASSERT_EQ(::mkfifo((journal_ / "writer.lock").c_str(), 0600), 0);
  EXPECT_EQ(errnoOf([&] { NativeFSJournalStore::Lease lease(journal_, false); }), EIO);
}

TEST_F(JournalStore, AllocationCountsBlocksOfRegularFiles) {
  NativeFSJournalStore store(journal_);
  // The journal directory exists but holds no files, and directories themselves do not count.
  EXPECT_EQ(store.allocatedBytes(), 0);
  NativeFSJournalStore::Lease lease(journal_, true);
  NativeProfile::createFile(Bytes(32, 1), journal_ / "anchor");
  fs::create_directory(journal_ / "content-3");
  // A sparse file of 1 MiB holds (almost) no blocks.
  { std::ofstream(journal_ / "content-3" / "chunk"); }
  fs::resize_file(journal_ / "content-3" / "chunk", 1 << 20);
  fs::create_symlink(journal_ / "anchor", journal_ / "link");
  // Two levels down counts; a link to a folder and a FIFO do not.
  fs::create_directories(journal_ / "content-3" / "pages" / "7");
  NativeProfile::createFile(Bytes(5000, 2), journal_ / "content-3" / "pages" / "7" / "leaf");
  fs::create_directory(root_ / "outside");
  NativeProfile::createFile(Bytes(9000, 3), root_ / "outside" / "large");
  fs::create_directory_symlink(root_ / "outside", journal_ / "content-3" / "pages" / "away");
  ASSERT_EQ(::mkfifo((journal_ / "content-3" / "pipe").c_str(), 0600), 0);
  std::int64_t expected = 0;
  // The regular files inside the tree, whatever their depth. The 9000 bytes behind the folder link
  // are left out, since they lie outside the journal.
  for (const auto& name : {"anchor", "writer.lock", "content-3/chunk", "content-3/pages/7/leaf"}) {
    struct stat status {};
    ASSERT_EQ(::lstat((journal_ / name).c_str(), &status), 0);
    expected += status.st_blocks * 512;
  }
  EXPECT_EQ(store.allocatedBytes(), expected);
  // The sparse chunk alone has a length of 1 MiB, so a sum below that shows that blocks are
  // counted and not file lengths.
  EXPECT_LT(expected, 1 << 20);
  // A missing journal measures nothing; one reached through a link is refused.
  EXPECT_EQ(NativeFSJournalStore(root_ / "missing").allocatedBytes(), 0);
  fs::create_directory_symlink(journal_, root_ / "linked");
  EXPECT_EQ(errnoOf([&] { NativeFSJournalStore(root_ / "linked").allocatedBytes(); }), EIO);
}

TEST_F(JournalStore, ReusedListingsAreNeverStaleAfterAChange) {
  const fs::path pages3 = journal_ / "content-3" / "chunks" / "collection-pages";
  const fs::path pages4 = journal_ / "content-4" / "chunks" / "collection-pages";
  struct Case {
    const char* change;
    std::function<void()> apply;
  };
  // The changes cover what can make a kept listing wrong: entries added, removed or renamed, files
  // that change size without a change in their directory's entries, and whole directories swapped
  // under the same path. The swaps matter because an inotify watch follows the directory it was
  // set on, not the path.
  const std::vector<Case> cases{
      {"nothing", [] {}},
      {"page added", [&] { NativeProfile::createFile(Bytes(9000, 4), pages3 / "added"); }},
      {"page removed", [&] { fs::remove(pages4 / "leaf"); }},
      {"page replaced by a larger one",
       [&] {
         NativeProfile::createFile(Bytes(20000, 5), pages3 / "next");
         fs::rename(pages3 / "next", pages3 / "leaf");
       }},
      {"page grown in place", [&] { std::ofstream(pages4 / "tree", std::ios::app) << std::string(20000, 'g'); }},
      {"page cut short in place", [&] { fs::resize_file(pages3 / "leaf", 0); }},
      {"content directory added",
       [&] {
         fs::create_directories(journal_ / "content-5" / "chunks" / "collection-pages");
         NativeProfile::createFile(Bytes(7000, 6), journal_ / "content-5" / "chunks" / "collection-pages" / "leaf");
       }},
      {"content directory removed", [&] { fs::remove_all(journal_ / "content-4"); }},
      {"content directory renamed", [&] { fs::rename(journal_ / "content-4", journal_ / "content-6"); }},
      {"content directory replaced under its name",
       [&] {
         // The replacement is built outside the watched tree and moved in complete, so no notice
         // tells of its files one by one; the measuring has to list the new directory itself.
         fs::create_directories(root_ / "other" / "chunks");
         NativeProfile::createFile(Bytes(12000, 8), root_ / "other" / "chunks" / "leaf");
         fs::remove_all(journal_ / "content-4");
         fs::rename(root_ / "other", journal_ / "content-4");
       }},
      {"pages moved from one content directory to another",
       [&] {
         // The moved directory may still be watched from its old place, while its path now belongs
         // to what was a different directory. Its files must be counted once, under the new path.
         fs::remove_all(pages3);
         fs::rename(pages4, pages3);
       }},
      {"file outside the pages grown in place",
       [&] { std::ofstream(journal_ / "content-3" / "chunk", std::ios::app) << std::string(20000, 'g'); }},
      {"folder made inside a page directory",
       [&] {
         fs::create_directory(pages3 / "7");
         NativeProfile::createFile(Bytes(9000, 7), pages3 / "7" / "leaf");
       }},
      {"journal directory replaced by a copy with more",
       [&] {
         fs::copy(journal_, root_ / "copy", fs::copy_options::recursive);
         NativeProfile::createFile(Bytes(30000, 9), root_ / "copy" / "content-3" / "more");
         fs::remove_all(journal_);
         fs::rename(root_ / "copy", journal_);
       }},
      {"journal directory removed", [&] { fs::remove_all(journal_); }},
  };
  const NativeFSJournalStore store(journal_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    // Each case starts from a rebuilt tree and, below, a new cache, because the changes may remove
    // or replace the journal directory itself.
    fs::remove_all(journal_);
    fs::create_directories(pages3);
    fs::create_directories(pages4);
    NativeProfile::createFile(Bytes(32, 1), journal_ / "anchor");
    { std::ofstream(journal_ / "content-3" / "chunk") << "c"; }
    NativeProfile::createFile(Bytes(5000, 2), pages3 / "leaf");
    NativeProfile::createFile(Bytes(5000, 3), pages4 / "leaf");
    NativeProfile::createFile(Bytes(300, 3), pages4 / "tree");

    NativeFSJournalStore::AllocationCache cache;
    ASSERT_EQ(store.allocatedBytes(cache), store.allocatedBytes());
    // Measured twice: the second measuring reuses what the first listed.
    ASSERT_EQ(store.allocatedBytes(cache), store.allocatedBytes());
    // The change comes at once, within the same tick of the file-system
    // clock as the listings.
    c.apply();
    // The plain walk uses no cache, so it gives the true allocation after the change to hold the
    // cached results against.
    const std::int64_t walked = store.allocatedBytes();
    EXPECT_EQ(store.allocatedBytes(cache), walked);
    // The second call works from the listings that the first one renewed, so an error made while
    // renewing them would show here.
    EXPECT_EQ(store.allocatedBytes(cache), walked);
  }
}

// Status requests come from several clients at once: measurings that
// overlap share one cache, each finding the whole allocation.
TEST_F(JournalStore, OverlappingMeasuringsWithOneCacheAgree) {
  for (int i = 0; i < 20; ++i) {
    const fs::path pages = journal_ / ("content-" + std::to_string(i + 3)) / "chunks" / "collection-pages";
    fs::create_directories(pages);
    NativeProfile::createFile(Bytes(5000 + 100 * i, 2), pages / "leaf");
  }
  const NativeFSJournalStore store(journal_);
  const std::int64_t walked = store.allocatedBytes();
  NativeFSJournalStore::AllocationCache cache;
  // One slot for each of the 4 * 25 measurings. Thread t writes the slots t * 25 to t * 25 + 24,
  // so the threads share no element and need no lock.
  std::vector<std::int64_t> found(4 * 25);
  {
    // The jthreads are joined when this vector is destroyed at the end of the block, so all
    // results are written before they are read and the cache outlives its users.
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = 0; i < 25; ++i) found[t * 25 + i] = store.allocatedBytes(cache);
      });
    }
  }
  for (const std::int64_t bytes : found) EXPECT_EQ(bytes, walked);
}

TEST_F(JournalStore, CleanCheckRefusesALeasedOrChangedJournalAndChangesNothing) {
  NativeFSJournalStore store(journal_);
  { NativeFSJournalStore::Lease create(journal_, true); }
  // The lock file was made beforehand because the clean check does not create one; seeding accepts
  // it in an otherwise empty directory.
  auto state = seed();
  store.requireClean(kSeedRun, writer_.access());
  EXPECT_EQ(store.status(kSeedRun, writer_.access()).pendingCount, 0);

  {
    riduve::testing::LeaseHolder holder(journal_);
    ASSERT_TRUE(holder.held());
    const auto before = riduve::testing::treeSnapshot(journal_);
    EXPECT_TRUE(riduve::testing::refusesAsPending([&] { store.requireClean(kSeedRun, writer_.access()); }));
    EXPECT_EQ(riduve::testing::treeSnapshot(journal_), before);
    // Building a status takes no lock.
    EXPECT_EQ(store.status(kSeedRun, writer_.access()).pendingCount, 0);
  }
  store.requireClean(kSeedRun, writer_.access());

  // A removed file the catalog still holds is a pending change.
  state.entries.back().linked = false;
  install(state);
  // Taken after install, which adds pages and a new anchor itself; the comparison must cover the
  // clean check alone.
  const auto before = riduve::testing::treeSnapshot(journal_);
  EXPECT_TRUE(riduve::testing::refusesAsPending([&] { store.requireClean(kSeedRun, writer_.access()); }));
  EXPECT_EQ(riduve::testing::treeSnapshot(journal_), before);
  // The lease was released on that path too.
  EXPECT_EQ(errnoOf([&] { NativeFSJournalStore::Lease again(journal_, false); }), 0);

  // No lock file at all: the journal may be in use, so it is not clean.
  fs::remove(journal_ / "writer.lock");
  EXPECT_TRUE(riduve::testing::refusesAsPending([&] { store.requireClean(kSeedRun, writer_.access()); }));
  // A journal that does not load fails with its load error.
  expectFailure([&] { NativeFSJournalStore(root_ / "none").requireClean(kSeedRun, writer_.access()); },
                NativeFailure::Kind::validation);
}

// A crash at any point leaves an anchor that names nothing or names a
// tree whose every page is on disk: the pages are synced and linked, their
// directory synced once, and only then is the anchor written.
TEST_F(JournalStore, TheAnchorFollowsTheDurablePagesOfItsTree) {
  // Records the durable steps in the order in which they happen, each with the path it was done
  // to.
  std::vector<std::pair<std::string, fs::path>> steps;
  NativeProfile::setDurableStepHookForTesting(
      [&](std::string_view step, const fs::path& path) { steps.emplace_back(step, path); });
  seed();
  // The hook refers to the local vector, so it is removed before the checks and before the vector
  // goes away.
  NativeProfile::setDurableStepHookForTesting(nullptr);

  const auto pages = journal_ / "collection-pages";
  const auto anchor = journal_ / "anchor";
  std::size_t pageFiles = 0;
  std::optional<std::size_t> pagesSynced;
  for (std::size_t at = 0; at < steps.size(); ++at) {
    const auto& [step, path] = steps[at];
    if (path.parent_path() == pages && step == "linked") {
      ++pageFiles;
      EXPECT_FALSE(pagesSynced) << "a page linked after its directory sync";
    }
    if (path == pages && step == "directory-synced") {
      EXPECT_FALSE(pagesSynced) << "the pages' directory synced twice";
      pagesSynced = at;
    }
  }
  ASSERT_TRUE(pagesSynced);
  // As many links as files in the directory: no page got there by a way that the hook did not
  // report.
  EXPECT_EQ(pageFiles, static_cast<std::size_t>(std::distance(fs::directory_iterator(pages), {})));
  // The anchor's content is synced before its name appears, and the name is made durable by the
  // journal directory's sync. With the pages' sync directly before, this must be the exact end of
  // the sequence, with no step after it.
  const std::vector<std::pair<std::string, fs::path>> tail = {
      {"directory-synced", pages}, {"file-synced", anchor}, {"linked", anchor}, {"directory-synced", journal_}};
  ASSERT_GE(steps.size(), tail.size());
  EXPECT_EQ(std::vector(steps.end() - static_cast<std::ptrdiff_t>(tail.size()), steps.end()), tail);
}

// The application reads without the lease while the daemon may collect the
// pages of a state it has just replaced: that read fails once, and the next
// one reads the new state.
TEST_F(JournalStore, AStatusThatMeetsACollectedPageFailsOnce) {
  NativeFSJournalStore store(journal_);
  auto state = seed();
  // The anchor stays and now names a root page that is gone, as for a reader that took the anchor
  // just before its pages were collected.
  for (const auto& page : fs::directory_iterator(journal_ / "collection-pages")) fs::remove(page.path());
  EXPECT_ANY_THROW(store.status(kSeedRun, writer_.access()));
  // Stores the same state again as a new tree with its own root and points the anchor there, as
  // the lease holder does after a change.
  install(state);
  // Four files; the two folders are not part of this count.
  EXPECT_EQ(store.status(kSeedRun, writer_.access()).totalFileCount, 4);
}

}  // namespace
}  // namespace riduve

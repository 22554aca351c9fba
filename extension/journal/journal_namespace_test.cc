// Create, remove, rename and replace.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "extension/journal/journal.h"
#include "extension/journal/testing/journal_fixture.h"
#include "platform/http/transport_error.h"
#include "platform/runtime/task.h"
#include "shared/foundation/signed_http.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using riduve::testing::errnoOf;
using Entry = NativeFSJournal::Entry;
using State = NativeFSJournal::State;
constexpr std::uint64_t kNamespaceRoot = NativeFSJournal::kRootID;

// The anchor file's raw bytes, whole. A file that cannot be opened reads as empty instead of
// failing, so a comparison says something only while the journal has an anchor on disk.
crypto::Bytes anchorOf(const std::filesystem::path& directory) {
  std::ifstream in(directory / "anchor", std::ios::binary);
  return crypto::Bytes(std::istreambuf_iterator<char>(in), {});
}

// A seeded journal for each test: "small.txt" (`small_`), "big.bin" (`big_`) and the folder "Docs"
// (`docs_`) lie in the root, and "inner.txt" (`inner_`) in Docs. The tests rely on small, big and
// inner being published files whose content is not yet local, so that the reader has to fetch it.
class JournalNamespace : public riduve::testing::JournalFixture {
 protected:
  void SetUp() override {
    // GoogleTest calls only the most derived SetUp, so the base's has to be called here, before
    // the journal is opened.
    JournalFixture::SetUp();
    openSeeded();
  }
  // Appends `count` entries inside a root ".TemporaryItems" folder, linked
  // or not, in one persistence.
  void fill(std::size_t count, bool linked) {
    // The entries go into a copy of the state and reach the journal only through persistState
    // below. Tens of thousands of them thus cost one persistence instead of one each.
    State state = journal_->state();
    // 0 stands for "no such folder yet".
    std::uint64_t folder = 0;
    for (const auto& e : state.entries) {
      if (e.name == ".TemporaryItems") folder = e.id;
    }
    // A folder made here is itself one of the `count`, so that the state grows by exactly `count`
    // entries either way. `count` must then be at least 1, as it is unsigned.
    if (!folder) {
      Entry temporary;
      // The entry and `folder` both get the identifier from before the increment; the children
      // below name it as their parent.
      temporary.id = folder = state.nextID++;
      temporary.name = ".TemporaryItems";
      temporary.linked = true;
      temporary.folderID = crypto::Bytes(32, 0x7E);
      state.entries.push_back(temporary);
      --count;
    }
    for (std::size_t i = 0; i < count; ++i) {
      Entry e;
      e.id = state.nextID++;
      // Named after its identifier, which no other entry has, so no two of the children collide.
      e.name = "t" + std::to_string(e.id);
      e.parentID = folder;
      e.linked = linked;
      state.entries.push_back(e);
    }
    journal_->persistState(std::move(state));
  }
};

// ---- Create ------------------------------------------------------------

TEST_F(JournalNamespace, CreateRefusalsInCheckOrder) {
  auto& journal = *journal_;
  journal.create("gone", true, kNamespaceRoot, 0755);
  // Taken while the folder is still linked; the case "removed folder" below uses it as a parent
  // after the removal.
  const auto gone = idOfName("gone");
  journal.remove(gone, "gone", kNamespaceRoot);
  struct Case {
    const char* what;
    std::string name;
    std::uint64_t parent;
    int error;
  };
  // The first two cases are wrong in two ways, which shows the order of the checks: an empty name
  // in the unknown parent 999 gives ENOENT, not EINVAL, so the parent is looked at before the
  // name. A removed folder still has an entry, hence ENOTDIR and not ENOENT.
  const Case cases[] = {
      {"unknown parent, bad name", "", 999, ENOENT},
      {"file parent, bad name", "", small_, ENOTDIR},
      {"removed folder", "x", gone, ENOTDIR},
      {"empty", "", kNamespaceRoot, EINVAL},
      {"dot", ".", kNamespaceRoot, EINVAL},
      {"dot dot", "..", kNamespaceRoot, EINVAL},
      {"256 bytes", std::string(256, 'a'), kNamespaceRoot, EINVAL},
      {"control byte", "a\x01", kNamespaceRoot, EINVAL},
      {"delete byte", "a\x7F", kNamespaceRoot, EINVAL},
      {"slash", "a/b", kNamespaceRoot, EINVAL},
      {"colon", "a:b", kNamespaceRoot, EINVAL},
      {"backslash", "a\\b", kNamespaceRoot, EINVAL},
      {"existing", "small.txt", kNamespaceRoot, EEXIST},
      {"canonically equal", "Docs", kNamespaceRoot, EEXIST},
  };
  for (const auto& c : cases) EXPECT_EQ(errnoOf([&] { journal.create(c.name, false, c.parent, 0644); }), c.error) << c.what;
  // A composed and a decomposed "é" are one name.
  journal.create("caf\xC3\xA9", false, kNamespaceRoot, 0644);
  EXPECT_EQ(errnoOf([&] { journal.create("cafe\xCC\x81", false, kNamespaceRoot, 0644); }), EEXIST);
  // The longest name that is accepted: the limit counts bytes, 255 pass and the 256 of the case
  // above do not.
  EXPECT_EQ(journal.create(std::string(255, 'a'), false, docs_, 0644).name.size(), 255u);
}

// A created entry needs nothing from the service, and its identifier is not given out again once
// it was installed, even after the entry is removed.
TEST_F(JournalNamespace, CreatedEntriesAreLocalAndFresh) {
  auto& journal = *journal_;
  const auto file = journal.create("a", false, kNamespaceRoot, 04755);
  // Only the permission bits are kept: 04755 loses its set-user-ID bit and becomes 0755.
  EXPECT_EQ(file.mode, 0755u);
  EXPECT_EQ(file.size, 0u);
  // Reading past the end of an empty file gives no bytes, not an error.
  EXPECT_TRUE(journal.read(file.id, 0, 10).empty());
  const auto one = journal.create("f1", true, kNamespaceRoot, 0755);
  const auto two = journal.create("f2", true, one.id, 0755);
  ASSERT_TRUE(one.folderID && two.folderID);
  EXPECT_EQ(one.folderID->size(), 32u);
  EXPECT_NE(one.folderID, two.folderID);
  EXPECT_FALSE(one.content.has_value());
  // Neither the creations nor the read of the empty file asked the service for anything.
  EXPECT_EQ(reader_->calls().size(), 0u);

  EXPECT_EQ(errnoOf([&] { journal.create("a", false, kNamespaceRoot, 0644); }), EEXIST);
  journal.remove(file.id, "a", kNamespaceRoot);
  const auto again = journal.create("a", false, kNamespaceRoot, 0644);
  // Removing "a" frees its name but not its number: the new "a" comes after `two`, the last entry
  // created before it.
  EXPECT_GT(again.id, two.id);
}

// The counterpart to the identifiers above: one that a failed create had taken was not installed,
// so the next create gets the same one.
TEST_F(JournalNamespace, FailedCreateKeepsItsIdentifierForTheNext) {
  const auto expected = journal_->state().nextID;
  failAt("snapshot-pages");
  EXPECT_THROW(journal_->create("a", false, kNamespaceRoot, 0644), riduve::testing::StageFailure);
  failAt("");
  EXPECT_FALSE(journal_->entry(expected).has_value());
  EXPECT_EQ(journal_->create("a", false, kNamespaceRoot, 0644).id, expected);
}

// A change whose installation fails leaves every name where it was, and
// the next change starts from there.
TEST_F(JournalNamespace, FailedChangesLeaveTheNamesAsTheyWere) {
  const auto file = journal_->create("a", false, kNamespaceRoot, 0644).id;
  const auto folder = journal_->create("f", true, kNamespaceRoot, 0755).id;
  const auto other = journal_->create("c", false, kNamespaceRoot, 0644).id;
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  // One change of each kind, all run against the same three names. "replace" puts `file` over
  // `other`, so it would both free "a" and take "c" away from its holder.
  const Case cases[] = {
      {"create", [&] { journal_->create("b", false, kNamespaceRoot, 0644); }},
      {"rename", [&] { journal_->rename(file, kNamespaceRoot, "a", "b", kNamespaceRoot, std::nullopt); }},
      {"move", [&] { journal_->rename(file, kNamespaceRoot, "a", "b", folder, std::nullopt); }},
      {"replace", [&] { journal_->rename(file, kNamespaceRoot, "a", "c", kNamespaceRoot, other); }},
      {"remove", [&] { journal_->remove(file, "a", kNamespaceRoot); }},
  };
  // The cases share one journal, so each also starts from what the failed one before it left
  // behind. The five lookups cover the whole picture: "a", "f" and "c" still lead to their
  // entries, and "b" exists neither in the root nor in the folder.
  for (const auto& c : cases) {
    failAt("snapshot-pages");
    EXPECT_THROW(c.change(), riduve::testing::StageFailure) << c.what;
    failAt("");
    EXPECT_EQ(journal_->lookup("a", kNamespaceRoot).id, file) << c.what;
    EXPECT_EQ(journal_->lookup("f", kNamespaceRoot).id, folder) << c.what;
    EXPECT_EQ(journal_->lookup("c", kNamespaceRoot).id, other) << c.what;
    EXPECT_EQ(errnoOf([&] { journal_->lookup("b", kNamespaceRoot); }), ENOENT) << c.what;
    EXPECT_EQ(errnoOf([&] { journal_->lookup("b", folder); }), ENOENT) << c.what;
  }
  // The same move as in the failed case "move" now goes through, so no trace of "b" in the folder
  // stands in its way.
  journal_->rename(file, kNamespaceRoot, "a", "b", folder, std::nullopt);
  EXPECT_EQ(journal_->lookup("b", folder).id, file);
  EXPECT_EQ(errnoOf([&] { journal_->lookup("a", kNamespaceRoot); }), ENOENT);
}

TEST_F(JournalNamespace, CreateLimitsCountEveryEntryAndEveryLinkedOne) {
  // Fills up to a total of 19999, whatever the seed holds: with 10 entries there already, 19989
  // are added. "last" is then the 20000th and fits, "over" would be the 20001st.
  fill(19999 - journal_->state().entries.size(), true);  // 19999 linked
  const auto temporary = idOfName(".TemporaryItems");
  journal_->create("last", false, temporary, 0644);
  EXPECT_EQ(errnoOf([&] { journal_->create("over", false, temporary, 0644); }), ENOSPC);
  // A taken name is reported as such even when there is no room: the name is checked before the
  // limit.
  EXPECT_EQ(errnoOf([&] { journal_->create("last", false, temporary, 0644); }), EEXIST);
  EXPECT_EQ(journal_->capacity().value().freeFiles, 0u);
}

TEST_F(JournalNamespace, CreateLimitCountsUnlinkedEntries) {
  // Unlinked entries keep the linked ones far from their own limit, so what refuses "over" is the
  // limit on all entries: 39999 and "last" make 40000, and one more is too many.
  fill(39999 - journal_->state().entries.size(), false);  // 39999 entries, few linked
  journal_->create("last", false, kNamespaceRoot, 0644);
  EXPECT_EQ(errnoOf([&] { journal_->create("over", false, kNamespaceRoot, 0644); }), ENOSPC);
}

TEST_F(JournalNamespace, NamesMatchUnderCanonicalEquivalenceAndCase) {
  auto& journal = *journal_;
  const auto cafe = journal.create("caf\xC3\xA9", false, kNamespaceRoot, 0644).id;
  EXPECT_EQ(journal.lookup("cafe\xCC\x81", kNamespaceRoot).id, cafe);
  // Equivalence covers composition only, not case: "É" does not find "é".
  EXPECT_EQ(errnoOf([&] { journal.lookup("CAF\xC3\x89", kNamespaceRoot); }), ENOENT);
  EXPECT_EQ(errnoOf([&] { journal.lookup("x", small_); }), ENOTDIR);
  EXPECT_EQ(errnoOf([&] { journal.directoryContents(small_); }), ENOTDIR);
  EXPECT_EQ(errnoOf([&] { journal.directoryContents(999); }), ENOENT);
  // The root is its own parent.
  EXPECT_EQ(journal.directoryContents(kNamespaceRoot).parent, kNamespaceRoot);
  EXPECT_EQ(journal.directoryContents(docs_).children.size(), 1u);
  // The old name given to a rename or a removal is also compared under equivalence: the entry is
  // stored composed and named here decomposed. A plain byte comparison would take it for a stale
  // name and answer EROFS.
  journal.rename(cafe, kNamespaceRoot, "cafe\xCC\x81", "caf\xC3\xA9 2", kNamespaceRoot, std::nullopt);
  journal.remove(cafe, "cafe\xCC\x81 2", kNamespaceRoot);
  EXPECT_FALSE(journal.entry(cafe)->linked);
}

// ---- Remove ------------------------------------------------------------

TEST_F(JournalNamespace, RemoveRefusals) {
  auto& journal = *journal_;
  struct Case {
    const char* what;
    std::uint64_t id;
    std::string name;
    std::uint64_t from;
    int error;
  };
  // The caller gives the name and folder it believes the entry has. If either no longer matches,
  // the entry is left alone with EROFS; ENOENT is for an unknown identifier and for the root,
  // which cannot be removed.
  const Case cases[] = {
      {"unknown", 999, "x", kNamespaceRoot, ENOENT},
      {"root", kNamespaceRoot, "", kNamespaceRoot, ENOENT},
      {"other name", small_, "big.bin", kNamespaceRoot, EROFS},
      {"other folder", small_, "small.txt", docs_, EROFS},
      {"folder with a linked child", docs_, "Docs", kNamespaceRoot, ENOTEMPTY},
  };
  for (const auto& c : cases) EXPECT_EQ(errnoOf([&] { journal.remove(c.id, c.name, c.from); }), c.error) << c.what;
  journal.remove(inner_, "inner.txt", docs_);
  // EROFS and not ENOENT: the removed file still has its entry, which is only no longer linked.
  EXPECT_EQ(errnoOf([&] { journal.remove(inner_, "inner.txt", docs_); }), EROFS);
  journal.remove(docs_, "Docs", kNamespaceRoot);  // the unlinked child does not count
  EXPECT_TRUE(journal.entry(inner_).has_value());
  // The name is free at once, also for an entry of the other kind: a file takes the place of the
  // folder.
  EXPECT_EQ(journal.create("Docs", false, kNamespaceRoot, 0644).name, "Docs");
  // With the right name and folder given, only the mark can be the reason for the refusal.
  editEntry(small_, [](Entry& e) { e.immutable = true; });
  EXPECT_EQ(errnoOf([&] { journal.remove(small_, "small.txt", kNamespaceRoot); }), EROFS);
}

// ---- Rename ------------------------------------------------------------

TEST_F(JournalNamespace, RenameToItselfPersistsNothing) {
  const auto anchor = anchorOf(directory_);
  // `big_` is named as the file to replace, though it does not have this name. The call still
  // succeeds, so a rename to the same place ends before the target is compared; otherwise the
  // mismatch would give EAGAIN, as in RenameRefusals.
  journal_->rename(small_, kNamespaceRoot, "small.txt", "small.txt", kNamespaceRoot, big_);
  EXPECT_EQ(anchorOf(directory_), anchor);
}

TEST_F(JournalNamespace, RenameRefusals) {
  auto& journal = *journal_;
  // A folder inside Docs, so that moving Docs into it would close a loop one level down, not just
  // directly into itself.
  const auto sub = journal.create("sub", true, docs_, 0755).id;
  struct Case {
    const char* what;
    std::uint64_t id, from;
    std::string name, newName;
    std::uint64_t to;
    int error;
  };
  // All are called without a file to replace. In the last case "big.bin" is in the way and the
  // caller did not say so; EAGAIN tells it that its picture of the target is out of date.
  const Case cases[] = {
      {"bad new name", small_, kNamespaceRoot, "small.txt", "a/b", kNamespaceRoot, EINVAL},
      {"unknown destination", small_, kNamespaceRoot, "small.txt", "s", 999, ENOENT},
      {"file destination", small_, kNamespaceRoot, "small.txt", "s", big_, ENOTDIR},
      {"unknown item", 999, kNamespaceRoot, "x", "s", kNamespaceRoot, ENOENT},
      {"root", kNamespaceRoot, kNamespaceRoot, "", "s", docs_, ENOENT},
      {"folder into itself", docs_, kNamespaceRoot, "Docs", "D", docs_, EINVAL},
      {"folder into its subfolder", docs_, kNamespaceRoot, "Docs", "D", sub, EINVAL},
      {"stale name", small_, kNamespaceRoot, "big.bin", "s", kNamespaceRoot, EROFS},
      {"stale folder", small_, docs_, "small.txt", "s", kNamespaceRoot, EROFS},
      {"target without over", small_, kNamespaceRoot, "small.txt", "big.bin", kNamespaceRoot, EAGAIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errnoOf([&] { journal.rename(c.id, c.from, c.name, c.newName, c.to, std::nullopt); }), c.error)
        << c.what;
  }
  // The reverse of the last case: the caller expects `big_` at the target, but nothing is there.
  // That mismatch gives EAGAIN too.
  EXPECT_EQ(errnoOf([&] { journal.rename(small_, kNamespaceRoot, "small.txt", "new", kNamespaceRoot, big_); }), EAGAIN);
  journal.rename(sub, docs_, "sub", "sub", kNamespaceRoot, std::nullopt);  // a folder to the root
  EXPECT_EQ(journal.entry(sub)->parentID, kNamespaceRoot);
}

TEST_F(JournalNamespace, RenameOverTargetsOfTheWrongKind) {
  auto& journal = *journal_;
  const auto empty = journal.create("empty", true, kNamespaceRoot, 0755).id;
  const auto full = journal.create("full", true, kNamespaceRoot, 0755).id;
  journal.create("child", false, full, 0644);
  // The three refusals differ by kind: a file over a folder is EISDIR, a folder over a file
  // ENOTDIR, and a folder over one with a linked child ENOTEMPTY.
  EXPECT_EQ(errnoOf([&] { journal.rename(small_, kNamespaceRoot, "small.txt", "empty", kNamespaceRoot, empty); }), EISDIR);
  EXPECT_EQ(errnoOf([&] { journal.rename(empty, kNamespaceRoot, "empty", "small.txt", kNamespaceRoot, small_); }), ENOTDIR);
  EXPECT_EQ(errnoOf([&] { journal.rename(docs_, kNamespaceRoot, "Docs", "full", kNamespaceRoot, full); }), ENOTEMPTY);
  // The remote-only file of the moved folder is made local first.
  journal.rename(docs_, kNamespaceRoot, "Docs", "empty", kNamespaceRoot, empty);
  EXPECT_FALSE(journal.entry(empty)->linked);
  // The replaced folder is simply unlinked; the mark is for a replaced published file, as the
  // atomic save below shows.
  EXPECT_FALSE(journal.entry(empty)->replacementRetirement);
  EXPECT_EQ(journal.lookup("empty", kNamespaceRoot).id, docs_);
  EXPECT_TRUE(journal.entry(inner_)->content.has_value());
  editEntry(big_, [](Entry& e) { e.immutable = true; });
  const auto other = journal.create("other", false, kNamespaceRoot, 0644).id;
  EXPECT_EQ(errnoOf([&] { journal.rename(other, kNamespaceRoot, "other", "big.bin", kNamespaceRoot, big_); }), EROFS);
}

TEST_F(JournalNamespace, AtomicSaveReplacementSwapsRemoteIdentities) {
  auto& journal = *journal_;
  const auto saved = journal.create("small.txt.tmp", false, kNamespaceRoot, 0644).id;
  journal.write(saved, 0, crypto::Bytes(12, 's'));
  // What the service knows "small.txt" by, noted before the rename to follow where it goes.
  const auto published = journal.entry(small_)->file;
  // The upload in flight belongs to the replaced file.
  auto state = journal.state();
  state.upload = NativeFSJournalRecords::Upload{small_, 0, small_};
  journal.persistState(std::move(state));

  // The usual end of a program's save: the new content, written under a temporary name, takes the
  // place of the old file. The published record moves to the entry that now has the name, and the
  // replaced one is left without, so that two entries do not hold the same record.
  journal.rename(saved, kNamespaceRoot, "small.txt.tmp", "small.txt", kNamespaceRoot, small_);
  const auto moved = *journal.entry(saved);
  const auto replaced = *journal.entry(small_);
  EXPECT_EQ(moved.name, "small.txt");
  EXPECT_EQ(moved.file, published);
  EXPECT_EQ(moved.generation, 2u);
  EXPECT_EQ(moved.swappedWith, small_) << "the entry holding its own record";
  EXPECT_FALSE(replaced.linked);
  EXPECT_TRUE(replaced.replacementRetirement);
  EXPECT_FALSE(replaced.file.has_value());
  // The upload follows the record: it began as `small_`'s and now belongs to `saved`.
  EXPECT_EQ(journal.state().upload->owner, saved);
  EXPECT_EQ(journal.read(saved, 0, 100), crypto::Bytes(12, 's'));
}

TEST_F(JournalNamespace, ReplacedOpenRemoteFileStaysReadableThroughItsHandle) {
  auto& journal = *journal_;
  // The bytes expected for the published version, worked out before the rename takes the record
  // away from `small_`.
  const auto old = contentOf(journal.entry(small_)->file->version);
  const auto saved = journal.create("x.tmp", false, kNamespaceRoot, 0644).id;
  journal.write(saved, 0, crypto::Bytes(3, 'n'));
  // The open handle is why the rename has to fetch the old content: afterwards the entry has no
  // published record to read it through.
  journal.open(small_, false);
  journal.rename(saved, kNamespaceRoot, "x.tmp", "small.txt", kNamespaceRoot, small_);
  // Counted before anything is read, so the one fetch was the rename's own.
  EXPECT_EQ(reader_->calls().size(), 1u);
  EXPECT_EQ(journal.read(small_, 0, 100), old);
  EXPECT_EQ(journal.read(saved, 0, 100), crypto::Bytes(3, 'n'));
}

TEST_F(JournalNamespace, RemoteOnlyFileWhoseContentCannotBeFetchedCannotReplaceButCanMove) {
  // Frozen contents, and a service out of reach (offline).
  const std::vector<std::pair<std::exception_ptr, std::string>> cases = {
      {std::make_exception_ptr(NativeSignedHTTP::Status("v3/transfer", 403)), "contents frozen"},
      {std::make_exception_ptr(TransportError(TransportError::Code::cannotConnectToHost)), "unreachable"},
  };
  // Both failures run on one journal, and the file's place is read anew each time, because the
  // first round moves it: from the root into Docs, and in the second round back.
  for (const auto& [failure, expected] : cases) {
    SCOPED_TRACE(expected);
    auto& journal = *journal_;
    reader_->failWith(failure);
    const auto before = journal.state();
    const auto item = *journal.entry(big_);
    try {
      journal.rename(big_, item.parentID, item.name, "small.txt", kNamespaceRoot, small_);
      ADD_FAILURE() << "replaced";
    } catch (const NativeContentsFrozen&) {
      // Checks that the error matches its cause: a 403 status arrives as frozen contents, while a
      // transport error comes through as it is.
      EXPECT_EQ(expected, "contents frozen");
    } catch (const TransportError&) {
      EXPECT_EQ(expected, "unreachable");
    }
    EXPECT_EQ(journal.state().entries, before.entries);
    const auto to = item.parentID == docs_ ? kNamespaceRoot : docs_;
    // The reader still fails here, so the move succeeds only because it needs no content.
    journal.rename(big_, item.parentID, item.name, "moved " + expected, to, std::nullopt);
    const auto moved = *journal.entry(big_);
    EXPECT_EQ(moved.parentID, to);
    EXPECT_FALSE(moved.content.has_value());
  }
}

// On a full disk a file held only on the service still moves (its name
// needs no content); replacing another file with it needs its content
// copied in, and is refused.
TEST_F(JournalNamespace, OnAFullDiskARemoteOnlyFileMovesButCannotReplace) {
  auto& journal = *journal_;
  // Leaves 4096 bytes above the reserve that new content must not touch: 8388608 + 4096 = 8392704
  // bytes free. The content of "big.bin" does not fit into that.
  freeSpace_ = journal::kSpaceReserve + 4096;
  const auto before = journal.state();
  const auto item = *journal.entry(big_);
  EXPECT_EQ(errnoOf([&] { journal.rename(big_, item.parentID, item.name, "small.txt", kNamespaceRoot, small_); }),
            ENOSPC);
  EXPECT_EQ(journal.state().entries, before.entries);
  const auto to = item.parentID == docs_ ? kNamespaceRoot : docs_;
  journal.rename(big_, item.parentID, item.name, "moved", to, std::nullopt);
  EXPECT_EQ(journal.entry(big_)->parentID, to);
  EXPECT_FALSE(journal.entry(big_)->content.has_value());
}

TEST_F(JournalNamespace, TemporaryAreaRules) {
  auto& journal = *journal_;
  const auto temporary = journal.create(".TemporaryItems", true, kNamespaceRoot, 0700).id;
  const auto inside = journal.create("inside", true, temporary, 0700).id;
  // An ordinary folder can neither move into the temporary area nor become part of it by taking
  // one of its names in the root. The way out is open: "inside" moves to Docs below, and the
  // area's own folder may change from one such name to another.
  EXPECT_EQ(errnoOf([&] { journal.rename(docs_, kNamespaceRoot, "Docs", "Docs", temporary, std::nullopt); }), EOPNOTSUPP);
  EXPECT_EQ(errnoOf([&] { journal.rename(docs_, kNamespaceRoot, "Docs", ".fseventsd", kNamespaceRoot, std::nullopt); }), EOPNOTSUPP);
  EXPECT_EQ(errnoOf([&] {
              journal.rename(docs_, kNamespaceRoot, "Docs", "(A Document Being Saved By X)", kNamespaceRoot, std::nullopt);
            }),
            EOPNOTSUPP);
  journal.rename(temporary, kNamespaceRoot, ".TemporaryItems", ".fseventsd", kNamespaceRoot, std::nullopt);
  journal.rename(inside, temporary, "inside", "out", docs_, std::nullopt);
  EXPECT_EQ(journal.entry(inside)->parentID, docs_);

  // A remote-only file must bring its content into the temporary area.
  const auto area = journal.create("area", true, temporary, 0700).id;
  freeze();
  EXPECT_THROW(journal.rename(small_, kNamespaceRoot, "small.txt", "small.txt", area, std::nullopt), NativeContentsFrozen);
  // With the contents still frozen, a move between ordinary folders works. It also puts the file
  // into Docs, which is why the next rename starts from there.
  journal.rename(small_, kNamespaceRoot, "small.txt", "small.txt", docs_, std::nullopt);
  reader_->failWith(nullptr);
  journal.rename(small_, docs_, "small.txt", "small.txt", area, std::nullopt);
  EXPECT_TRUE(journal.entry(small_)->content.has_value());
}

TEST_F(JournalNamespace, WriteDuringTheTargetPinEndsTheRenameWithAgain) {
  auto& journal = *journal_;
  const auto saved = journal.create("x.tmp", false, kNamespaceRoot, 0644).id;
  // Makes the rename fetch the target's content before it replaces it; that fetch is the wait this
  // test needs.
  journal.open(small_, false);
  // Must come before the task starts, or the fetch could be over before the write below.
  reader_->hold();
  auto renaming = startTask([&] { journal.rename(saved, kNamespaceRoot, "x.tmp", "small.txt", kNamespaceRoot, small_); });
  // Only once the fetch is parked is the rename known to be past its first checks and waiting. The
  // write then gets through, so the rename does not keep the journal locked while it fetches.
  reader_->waitForParked(1);
  journal.write(saved, 0, crypto::Bytes{1});
  reader_->release();
  // The join passes on what the task threw. The source changed during the wait, so the rename
  // gives up instead of installing what it had checked before, and both names stay as they were.
  EXPECT_EQ(errnoOf([&] { renaming.join(); }), EAGAIN);
  EXPECT_TRUE(journal.entry(small_)->linked);
  EXPECT_EQ(journal.entry(saved)->name, "x.tmp");
}

}  // namespace
}  // namespace riduve

// The upload pipeline's side roads against the development service (each
// test on a service of its own): an account at the end of its allowance,
// by the client's own check or by the service's refusal of a reservation;
// a service that closes an attempt; payloads of none, one and two
// preparation blocks and a file written while it is prepared; a
// publication the service cannot answer for (and a sync that waits for its
// answer); a part changed in its staging directory, or unreadable there.
// Files are small and uploads few: every upload is one catalog revision.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <utility>

#include "extension/journal/testing/sync_scene.h"
#include "extension/publication/testing/revision_scene.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/test_support.h"
#include "shared/fs/journal_store.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;
using testing::SyncedJournal;
using testing::SyncScene;
constexpr std::uint64_t kUploadRoot = NativeFSJournal::kRootID;
constexpr std::size_t kBlock = 262'144;

std::size_t countOf(const std::vector<std::string>& items, const std::string& item) {
  return static_cast<std::size_t>(std::count(items.begin(), items.end(), item));
}

// The scenePurposes of the storage requests the service logged since the last
// look.
std::vector<std::string> scenePurposes(SyncScene& scene) {
  std::vector<std::string> found;
  for (const auto& request : scene.takeLog()) {
    if (request.contains("purpose")) found.push_back(request.value("purpose", ""));
  }
  return found;
}

void grant(SyncScene& scene, std::uint64_t allowance) {
  scene.account().control("/dev/grant",
                          {{"account", scene.account().accountHex()}, {"allowance", allowance}, {"end", 4'000'000'000}});
}

// The files of the root folder as the service holds them, name to content,
// read by a journal of the first installation that starts on an empty
// directory.
std::map<std::string, crypto::Bytes> servedRoot(SyncScene& scene) {
  testing::RevisionScratch scratch;
  auto& installation = scene.first();
  SyncedJournal reader(testing::memoryContext(installation.client(), installation.device(),
                                              installation.snapshot().collection,
                                              scratch.fresh("reader") / NativeFSJournalStore::kDirectoryName));
  reader->reconcileWithRemote();
  std::map<std::string, crypto::Bytes> files;
  for (const std::string& name : reader.rootNames()) files.emplace(name, reader.readAll(reader.find(name)->id));
  return files;
}

// The content of `name` in the root folder as the service holds it.
crypto::Bytes served(SyncScene& scene, const std::string& name) {
  auto files = servedRoot(scene);
  const auto found = files.find(name);
  if (found == files.end()) throw std::runtime_error("the service holds no " + name);
  return std::move(found->second);
}

// The service takes the next publication, and its answer is lost on both
// sends (the transport sends a dropped request once more); past the query
// before the reservation, the next `notAdmitted` result queries are not
// admitted.
void losePublicationAnswer(SyncScene& scene, int notAdmitted) {
  scene.account().control("/dev/fault", {{"match", {{"purpose", "publish"}}},
                                         {"count", 2},
                                         {"action", {{"applyThen", "drop"}}}});
  scene.account().control("/dev/fault", {{"match", {{"purpose", "result"}}},
                                         {"skip", 1},
                                         {"count", notAdmitted},
                                         {"action", {{"outcome", "not-admitted"}}}});
}

// The objects of the attempt `journal` staged.
std::vector<fs::path> stagedObjects(SyncedJournal& journal) {
  std::vector<fs::path> files;
  for (const auto& directory : journal.stagingDirectories()) {
    for (const auto& item : fs::directory_iterator(directory)) files.push_back(item.path());
  }
  return files;
}

// Damages the payload part of the attempt `journal` staged: its largest
// object.
void damageStagedPart(SyncedJournal& journal) { testing::damageLargest(stagedObjects(journal)); }

// That payload part.
fs::path largestStagedPart(SyncedJournal& journal) {
  fs::path largest;
  for (const fs::path& file : stagedObjects(journal)) {
    if (largest.empty() || fs::file_size(file) > fs::file_size(largest)) largest = file;
  }
  return largest;
}

bool isCapacity(const NativeStorageFailure& failure) {
  return failure.value() == NativeStorageFailure::Case::capacity;
}

// Over the allowance, a growing file is refused by the client's own usage
// check before anything is sent, and deleting a file locally publishes the
// deletion alone.
TEST(JournalUploadService, AGrowingFileOverTheAllowanceWaitsWhileLocalDeletionsArePublished) {
  SyncScene scene;
  SyncedJournal a(scene.first());
  const auto original = testing::patterned(4000, 1);
  const auto grows = a.writeFile("grows.bin", original);
  const auto small = a.writeFile("small.bin", testing::patterned(10, 2));
  a->sync();
  ASSERT_EQ(scene.total(), 4010u);
  grant(scene, 4010 + 50);

  // 100 bytes more than the 50 left.
  const auto tail = testing::patterned(100, 3);
  a->write(grows, 4000, tail);
  auto grown = original;
  grown.insert(grown.end(), tail.begin(), tail.end());
  const auto number = scene.catalogNumber();
  scene.takeLog();
  try {
    a->sync();
    ADD_FAILURE() << "the growth was admitted";
  } catch (const NativeStorageFailure& failure) {
    EXPECT_TRUE(isCapacity(failure));
  }
  const auto refused = scenePurposes(scene);
  EXPECT_EQ(countOf(refused, "state"), 1u) << "the usage was asked";
  EXPECT_EQ(countOf(refused, "prepare"), 0u);
  EXPECT_EQ(scene.catalogNumber(), number);
  EXPECT_EQ(a->status().failure, "capacity");
  EXPECT_FALSE(a->state().prepared);

  // The deletion goes out alone; the 10 bytes it frees still leave no room.
  a->remove(small, "small.bin", kUploadRoot);
  try {
    a->sync();
    ADD_FAILURE() << "the growth was admitted";
  } catch (const NativeStorageFailure& failure) {
    EXPECT_TRUE(isCapacity(failure));
  }
  const auto deleted = scenePurposes(scene);
  EXPECT_EQ(countOf(deleted, "prepare"), 1u);
  EXPECT_EQ(countOf(deleted, "publish"), 1u);
  EXPECT_EQ(scene.catalogNumber(), number + 1);
  EXPECT_EQ(scene.total(), 4000u);
  EXPECT_EQ(a->state().collection.files().size(), 1u);
  ASSERT_TRUE(a->entry(grows)->content) << "the content change is still pending";
  EXPECT_EQ(served(scene, "grows.bin"), original);

  // Room for exactly the growth.
  grant(scene, 4000 + 100);
  a->sync();
  EXPECT_FALSE(a->entry(grows)->content);
  EXPECT_EQ(scene.total(), grown.size());
  EXPECT_EQ(served(scene, "grows.bin"), grown);
}

// The client's check passes, but the allowance shrinks while the payload is
// prepared: the service refuses the reservation ("contents-capacity"). That
// attempt holds nothing on the service, so it does not stand in the way of
// the deletions that make room.
TEST(JournalUploadService, AReservationRefusedForCapacityLetsLocalDeletionsGoOutFirst) {
  SyncScene scene;
  SyncedJournal a(scene.first());
  const auto original = testing::patterned(4000, 10);
  const auto grows = a.writeFile("grows.bin", original);
  const auto spare = a.writeFile("spare.bin", testing::patterned(40, 11));
  a->sync();
  ASSERT_EQ(scene.total(), 4040u);
  const auto tail = testing::patterned(100, 12);
  a->write(grows, 4000, tail);
  auto grown = original;
  grown.insert(grown.end(), tail.begin(), tail.end());

  grant(scene, 4040 + 200);
  a.boundary().onReport([&](std::string_view label) {
    if (label == "preparation-block") grant(scene, 4040 + 50);
  });
  const auto number = scene.catalogNumber();
  scene.takeLog();
  try {
    a->sync();
    ADD_FAILURE() << "the service admitted the growth";
  } catch (const NativeStorageFailure& failure) {
    EXPECT_TRUE(isCapacity(failure));
  }
  a.boundary().onReport(nullptr);
  std::vector<std::string> reservations, published;
  for (const auto& request : scene.takeLog()) {
    if (request.value("purpose", "") == "prepare") reservations.push_back(request.value("summary", ""));
    if (request.value("purpose", "") == "publish") published.push_back(request.value("summary", ""));
  }
  ASSERT_EQ(reservations.size(), 1u);
  EXPECT_TRUE(reservations[0].starts_with("contents-capacity")) << reservations[0];
  EXPECT_TRUE(published.empty());
  EXPECT_EQ(scene.catalogNumber(), number);
  EXPECT_EQ(a->status().failure, "capacity");
  EXPECT_FALSE(a->state().prepared);
  EXPECT_TRUE(a.stagingDirectories().empty());
  EXPECT_TRUE(a->entry(grows)->content);

  // The 40 bytes a deletion frees still leave no room for 100: the deletion
  // goes out, the growth waits.
  a->remove(spare, "spare.bin", kUploadRoot);
  EXPECT_THROW(a->sync(), NativeStorageFailure);
  EXPECT_EQ(scene.catalogNumber(), number + 1);
  EXPECT_EQ(scene.total(), 4000u);
  EXPECT_TRUE(a->entry(grows)->content);

  grant(scene, 4000 + 100);
  a->sync();
  EXPECT_FALSE(a->entry(grows)->content);
  EXPECT_EQ(served(scene, "grows.bin"), grown);
}

// Moves draft.txt over saved.txt, and on over other.txt when `second` is
// given; the name it ends under.
std::string moveOverSaved(SyncedJournal& a, std::uint64_t moved, std::uint64_t replaced,
                          std::optional<std::uint64_t> second) {
  a->rename(moved, kUploadRoot, "draft.txt", "saved.txt", kUploadRoot, replaced);
  if (!second) return "saved.txt";
  a->rename(moved, kUploadRoot, "saved.txt", "other.txt", kUploadRoot, *second);
  return "other.txt";
}

// A file renamed over another takes that one's record, and its content
// goes out as the record's next version. When its names must go out before
// its content can (its program is writing it again), the record still
// holds the replaced file's content, which must never show under the
// moved file's new name: the file goes out on its own record instead (its
// last published content, or nothing for a file never published), and the
// replaced files are deleted. Once its content went out in the record it
// took, the record is its own and moves with it. Once its writes end, the
// account holds what was written, once.
TEST(JournalUploadService, AFileRenamedOverAnotherNeverShowsTheReplacedContentUnderItsNewName) {
  struct Case {
    const char* label;
    bool published;  // the moved file went out before it was renamed
    bool overTwo;    // renamed over a second file before its new name
    bool sentFirst;  // a sync between the rename over and the rewrite
    bool renamedOn = true;  // moved on to "final.txt" while rewritten
    bool replacedPublished = true;  // "saved.txt" went out before the rename
  };
  const Case cases[] = {
      {"published", true, false, false},
      {"never published", false, false, false},
      {"published, over two files", true, true, false},
      {"sent in the record it took", false, false, true},
      // A save through a temporary file: the name the replaced file had
      // held that content, and the file is not shown deleted meanwhile.
      {"never published, kept the replaced file's name", false, false, false, false},
      // It took no record, but the entry it replaced holds its own.
      {"published, over a file never published", true, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SyncScene scene;
    SyncedJournal a(scene.first());
    std::uint64_t replaced = c.replacedPublished ? a.writeFile("saved.txt", testing::patterned(1686, 1)) : 0;
    const auto second = c.overTwo ? std::optional(a.writeFile("other.txt", testing::patterned(500, 2))) : std::nullopt;
    const auto own = testing::patterned(4000, 3);
    std::uint64_t moved = 0;
    if (c.published) moved = a.writeFile("draft.txt", own);
    a->sync();
    if (!c.published) moved = a.writeFile("draft.txt", own);
    if (!c.replacedPublished) replaced = a.writeFile("saved.txt", testing::patterned(1686, 1));

    std::string name = moveOverSaved(a, moved, replaced, second);
    std::optional<crypto::Bytes> took;
    if (c.sentFirst) {
      a->sync();
      const auto sent = a.find(name);
      ASSERT_TRUE(sent && sent->file);
      took = sent->file->version.fileID;
    }
    // A rewrite begins and is held open: its content waits for its end.
    const auto rewritten = testing::patterned(3000, 4);
    const NativeFSJournal::Extent extent{0, crypto::ByteView(rewritten)};
    a->write(moved, {.cut = NativeFSJournal::Cut{0, 0}, .extents = std::span(&extent, 1), .finished = false});
    // Names to send besides: its own new name, or another file's.
    std::map<std::string, crypto::Bytes> expected, after;
    if (c.renamedOn) {
      a->rename(moved, kUploadRoot, name, "final.txt", kUploadRoot, std::nullopt);
      name = "final.txt";
    } else {
      const auto notes = testing::patterned(10, 5);
      a.writeFile("notes.txt", notes);
      expected.emplace("notes.txt", notes);
      after.emplace("notes.txt", notes);
      expected.emplace("saved.txt", testing::patterned(1686, 1));
    }
    a->sync();
    if (c.published || c.sentFirst) expected.emplace("final.txt", own);
    EXPECT_EQ(servedRoot(scene), expected);
    if (took) {
      const auto now = a.find("final.txt");
      ASSERT_TRUE(now && now->file);
      EXPECT_EQ(now->file->version.fileID, *took) << "the record it took moved with it";
    }

    a->write(moved, {.finished = true});
    a->sync();
    after.emplace(name, rewritten);
    EXPECT_EQ(servedRoot(scene), after);
    EXPECT_EQ(scene.total(), rewritten.size() + (c.renamedOn ? 0 : 10));
    EXPECT_EQ(scene.livePlans(), after.size());
    EXPECT_FALSE(a->hasPendingWork());
  }
}

// A file moved over another goes out as the next version of the record it
// took, and until then its own published record, which the replaced entry
// holds, is the only version of it in the account. An account too full
// for its content still publishes the deletions that make room, but not
// that record: while the account stays full it holds the file as it last
// went out, under the name it had there. Once its content went out in the
// record it took, its own goes like any other deletion. When room returns,
// the account holds what was written, once.
TEST(JournalUploadService, AFullAccountKeepsTheRecordOfAMovedFileUntilItsContentGoesOut) {
  struct Case {
    const char* label;
    bool removedBeside;  // another file removed: a deletion-only attempt goes out
    bool overTwo;        // moved on over a second file
    bool sentFirst;      // its content went out before the account filled
    bool replacedPublished = true;  // the file it moved over went out before
  };
  const Case cases[] = {
      {"alone", false, false, false},
      {"beside a removal", true, false, false},
      {"over two files", false, true, false},
      {"its content sent before the account filled", false, false, true},
      // It took no record, and its content goes out as a new file.
      {"over a file never published", false, false, false, false},
  };
  // Below what the account holds in every case, and below what it holds
  // once the removals are published.
  constexpr std::uint64_t kFull = 3000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SyncScene scene;
    SyncedJournal a(scene.first());
    const auto saved = testing::patterned(1686, 1), own = testing::patterned(4000, 3);
    const auto other = testing::patterned(500, 2), grows = testing::patterned(100, 4);
    std::uint64_t replaced = c.replacedPublished ? a.writeFile("saved.txt", saved) : 0;
    const auto moved = a.writeFile("draft.txt", own);
    const auto second = c.overTwo ? std::optional(a.writeFile("other.txt", other)) : std::nullopt;
    const auto spare = c.removedBeside ? std::optional(a.writeFile("spare.txt", testing::patterned(40, 5))) : std::nullopt;
    // A file whose growth meets the full account after the moved file's
    // content went out.
    const auto growing = c.sentFirst ? std::optional(a.writeFile("log.txt", grows)) : std::nullopt;
    a->sync();
    if (!c.replacedPublished) replaced = a.writeFile("saved.txt", saved);

    const std::string name = moveOverSaved(a, moved, replaced, second);
    if (spare) a->remove(*spare, "spare.txt", kUploadRoot);
    std::map<std::string, crypto::Bytes> full{{"draft.txt", own}, {"saved.txt", saved}}, after{{name, own}};
    if (second) full = {{"draft.txt", own}, {"other.txt", other}};
    if (!c.replacedPublished) full = {{"draft.txt", own}};
    if (growing) {
      const auto tail = testing::patterned(1000, 6);
      a->write(*growing, static_cast<std::int64_t>(grows.size()), tail);
      auto grown = grows;
      grown.insert(grown.end(), tail.begin(), tail.end());
      full = {{"saved.txt", own}, {"log.txt", grows}};
      after.emplace("log.txt", grown);
      // The account fills once the moved file's content is confirmed.
      a.boundary().onReport([&](std::string_view label) {
        if (label == "confirmed") grant(scene, kFull);
      });
    } else {
      grant(scene, kFull);
    }
    try {
      a->sync();
      ADD_FAILURE() << "the account took the content";
    } catch (const NativeStorageFailure& failure) {
      EXPECT_TRUE(isCapacity(failure));
    }
    a.boundary().onReport(nullptr);
    EXPECT_EQ(servedRoot(scene), full);

    grant(scene, 1'000'000);
    a->sync();
    EXPECT_EQ(servedRoot(scene), after);
    std::uint64_t total = 0;
    for (const auto& [file, bytes] : after) total += bytes.size();
    EXPECT_EQ(scene.total(), total);
    EXPECT_EQ(scene.livePlans(), after.size());
    EXPECT_FALSE(a->hasPendingWork());
  }
}

void notVerified(SyncScene& scene, int count) {
  scene.account().control("/dev/fault", {{"match", {{"purpose", "publish"}}},
                                         {"count", count},
                                         {"action", {{"outcome", "not-verified"}}}});
}

// Three "not-verified" answers close an attempt: the journal retires it and
// publishes the change from a new attempt in the same call. A second closed
// attempt in one call leaves the outcome uncertain, and the change to a
// later call.
TEST(JournalUploadService, AnAttemptTheServiceClosesIsPreparedAnewOnceWithinACall) {
  SyncScene scene;
  SyncedJournal a(scene.first());
  const auto first = testing::patterned(3000, 4);
  const auto once = a.writeFile("once.bin", first);
  notVerified(scene, 3);
  auto number = scene.catalogNumber();
  a->sync();
  auto labels = a.boundary().labels();
  EXPECT_EQ(countOf(labels, "closed-attempt-retired"), 1u);
  EXPECT_EQ(scene.catalogNumber(), number + testing::kNewFileRevisions);
  EXPECT_FALSE(a->entry(once)->content);
  EXPECT_EQ(served(scene, "once.bin"), first);
  EXPECT_TRUE(a.stagingDirectories().empty());

  const auto second = testing::patterned(3000, 5);
  const auto twice = a.writeFile("twice.bin", second);
  notVerified(scene, 6);
  number = scene.catalogNumber();
  a.boundary().clear();
  try {
    a->sync();
    ADD_FAILURE() << "two closed attempts in one call were taken for success";
  } catch (const NativeFailure& failure) {
    EXPECT_EQ(failure.kind(), NativeFailure::Kind::uncertain);
  }
  labels = a.boundary().labels();
  EXPECT_EQ(countOf(labels, "closed-attempt-retired"), 2u);
  EXPECT_EQ(countOf(labels, "published"), 0u);
  EXPECT_EQ(scene.catalogNumber(), number);
  EXPECT_FALSE(a->state().prepared);
  EXPECT_TRUE(a->entry(twice)->content);

  a->sync();
  EXPECT_EQ(scene.catalogNumber(), number + testing::kNewFileRevisions);
  EXPECT_FALSE(a->entry(twice)->content);
  EXPECT_EQ(served(scene, "twice.bin"), second);
}

// A file is encrypted in blocks of 256 KiB: an empty one takes none, one of
// exactly a block takes one, one byte more takes two, and each reads back
// from the service intact.
TEST(JournalUploadService, FilesOfNoneOneAndTwoPreparationBlocksAreServedIntact) {
  SyncScene scene;
  SyncedJournal a(scene.first());
  for (const auto& [size, blocks] : {std::pair<std::size_t, std::size_t>{0, 0}, {kBlock, 1}, {kBlock + 1, 2}}) {
    SCOPED_TRACE(size);
    const auto content = testing::patterned(size, static_cast<std::uint32_t>(size));
    const std::string name = "blocks-" + std::to_string(size) + ".bin";
    const auto id = a.writeFile(name, content);
    a.boundary().clear();
    a->sync();
    EXPECT_EQ(countOf(a.boundary().labels(), "preparation-block"), blocks);
    ASSERT_FALSE(a->entry(id)->content);
    EXPECT_EQ(a.readAll(id), content);
    EXPECT_EQ(served(scene, name), content);
  }
}

// A write that lands while the file is being prepared ends that preparation
// (EAGAIN) or sends the pass back to the start; either way the staging
// directory goes and the new content is what the service ends up with.
TEST(JournalUploadService, AWriteDuringPreparationIsPublishedInsteadOfTheOldContent) {
  SyncScene scene;
  SyncedJournal a(scene.first());
  const auto id = a.writeFile("moving.bin", testing::patterned(kBlock + 1000, 6));
  const auto changed = testing::patterned(kBlock + 1000, 7);

  // The hook runs under the journal's mutex, so the write is made from a
  // thread of its own, which gets in when the preparation lets go.
  std::atomic<bool> started = false;
  std::jthread writer;
  a.boundary().onReport([&](std::string_view label) {
    if (label != "preparation-block" || started.exchange(true)) return;
    writer = std::jthread([&] { a->write(id, 0, changed); });
  });
  bool failed = false;
  try {
    a->sync();
  } catch (const PosixError& failure) {
    EXPECT_EQ(failure.errnoValue(), EAGAIN);
    failed = true;
  }
  ASSERT_TRUE(started);
  writer.join();
  a.boundary().onReport(nullptr);
  EXPECT_TRUE(a.stagingDirectories().empty());

  if (failed) a->sync();
  EXPECT_FALSE(a->entry(id)->content);
  EXPECT_FALSE(a->hasPendingWork());
  EXPECT_TRUE(a.stagingDirectories().empty());
  EXPECT_EQ(served(scene, "moving.bin"), changed);
}

// The service saves a publication but its answer is lost, and then cannot
// say whether it saved it (its result queries are not admitted): the
// attempt is kept, every later call asks again, and meanwhile the status
// names its file and the file reads as written. Once the service answers,
// the change is confirmed, published once.
TEST(JournalUploadService, AnAttemptTheServiceCannotAnswerForIsNamedUntilItAnswers) {
  SyncScene scene;
  SyncedJournal a(scene.first());
  const auto content = testing::patterned(20'000, 13);
  const auto id = a.writeFile("ledger.bin", content);
  const auto number = scene.catalogNumber();
  scene.takeLog();
  // Three not admitted after the lost answer, three more before the next
  // call's pass.
  losePublicationAnswer(scene, 6);
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    try {
      a->sync();
      ADD_FAILURE() << "an unanswered publication was taken for success";
    } catch (const NativeFailure& failure) {
      EXPECT_EQ(failure.kind(), NativeFailure::Kind::uncertain);
    }
    ASSERT_TRUE(a->state().prepared);
    EXPECT_EQ(a->status().unconfirmed, std::vector<std::string>{"ledger.bin"});
    EXPECT_EQ(a.readAll(id), content);
  }
  EXPECT_EQ(countOf(scenePurposes(scene), "result"), 7u);

  a->sync();
  EXPECT_FALSE(a->state().prepared);
  EXPECT_TRUE(a->status().unconfirmed.empty());
  EXPECT_FALSE(a->status().failure);
  EXPECT_FALSE(a->entry(id)->content);
  EXPECT_EQ(scene.catalogNumber(), number + testing::kNewFileRevisions);
  EXPECT_EQ(served(scene, "ledger.bin"), content);
}

// The same, with the sync that somebody waits for (the control command's):
// an answer the service owes is not a failure to hand over, so the sync
// asks again until the service answers, and publishes the file once.
TEST(JournalUploadService, ASettlingSyncWaitsForTheAnswerTheServiceOwes) {
  SyncScene scene;
  SyncedJournal a(scene.first());
  const auto content = testing::patterned(20'000, 15);
  const auto id = a.writeFile("ledger.bin", content);
  const auto number = scene.catalogNumber();
  losePublicationAnswer(scene, 6);
  a->syncSettling();
  EXPECT_FALSE(a->state().prepared);
  EXPECT_TRUE(a->status().unconfirmed.empty());
  EXPECT_FALSE(a->entry(id)->content);
  EXPECT_EQ(scene.catalogNumber(), number + testing::kNewFileRevisions);
  EXPECT_EQ(served(scene, "ledger.bin"), content);
}

// The service took an attempt whose answer was lost; its payload part is
// then damaged on disk. The next sync adopts what the service holds: the
// attempt is neither prepared nor sent again, and nothing is cancelled.
TEST(JournalUploadService, AnAttemptTheServiceTookIsAdoptedThoughItsStagedPartIsDamaged) {
  SyncScene scene;
  SyncedJournal a(scene.first());
  const auto content = testing::patterned(20'000, 14);
  const auto id = a.writeFile("ledger.bin", content);
  const auto number = scene.catalogNumber();
  losePublicationAnswer(scene, 3);
  EXPECT_THROW(a->sync(), NativeFailure);
  ASSERT_TRUE(a->state().prepared);
  ASSERT_EQ(scene.catalogNumber(), number + 1);  // the content, under its staging name

  damageStagedPart(a);
  scene.takeLog();
  a.boundary().clear();
  a->sync();

  // Only the revision that gives the file its name is prepared and sent.
  EXPECT_EQ(countOf(a.boundary().labels(), "prepared"), 1u);
  EXPECT_EQ(countOf(scenePurposes(scene), "cancel"), 0u);
  EXPECT_EQ(scene.catalogNumber(), number + testing::kNewFileRevisions);
  EXPECT_FALSE(a->state().prepared);
  EXPECT_FALSE(a->hasPendingWork());
  EXPECT_FALSE(a->entry(id)->content);
  EXPECT_EQ(served(scene, "ledger.bin"), content);
}

// A payload part changed on disk after the attempt was persisted, or one
// the disk can no longer read (EIO on every read): the damaged attempt is
// never sent; the service, asked, has not committed it, so it is dropped
// and the change prepared again from the local content, which the same
// sync publishes. One unreadable part stops no upload for good.
TEST(JournalUploadService, APartDamagedAfterPreparationIsPreparedAgainAndPublished) {
  for (const bool unreadable : {false, true}) {
    SCOPED_TRACE(unreadable ? "a part the disk cannot read" : "a changed part");
    SyncScene scene;
    SyncedJournal a(scene.first());
    const auto original = testing::patterned(20'000, 8);
    const auto id = a.writeFile("ledger.bin", original);
    a->sync();
    const auto number = scene.catalogNumber();
    const auto changed = testing::patterned(20'000, 9);
    a->write(id, 0, changed);

    // The largest object staged is the payload part; only the first
    // attempt's is damaged.
    int prepared = 0;
    a.boundary().onReport([&](std::string_view label) {
      if (label != "prepared" || ++prepared > 1) return;
      if (!unreadable) return damageStagedPart(a);
      // The part is staged under two names (its working name and its
      // object's), both links to one file: reads fail by whichever name.
      const fs::path part = largestStagedPart(a);
      NativeProfile::setReadFileHookForTesting(testing::readsFailingWith(EIO, [part](const fs::path& path) {
        std::error_code ignored;
        return fs::equivalent(path, part, ignored);
      }));
    });
    scene.takeLog();
    a->sync();
    a.boundary().onReport(nullptr);
    NativeProfile::setReadFileHookForTesting(nullptr);

    EXPECT_EQ(prepared, 2);
    // One reservation, the second attempt's: the damaged one was only asked
    // about and cancelled.
    const auto purposes = scenePurposes(scene);
    EXPECT_EQ(countOf(purposes, "prepare"), 1u);
    EXPECT_EQ(countOf(purposes, "cancel"), 1u);
    EXPECT_EQ(scene.catalogNumber(), number + 1);
    EXPECT_FALSE(a->state().prepared);
    EXPECT_FALSE(a->hasPendingWork());
    EXPECT_FALSE(a->status().failure);
    EXPECT_EQ(served(scene, "ledger.bin"), changed);
  }
}

}  // namespace
}  // namespace riduve

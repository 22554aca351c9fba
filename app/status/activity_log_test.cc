/*
 * Feeds hand-built status reports to an activity log and checks the entries, ids and sets that
 * come out. The record tests hand over the report before as a map by file id, because the log
 * finds settled changes by comparing the two; an empty map stands for the first report after a
 * restore. The later tests fill logs or entry lists directly and check what is shown, which lists
 * are refused with which line, and that JSON gives an equal log back. No test shares a log with
 * another, so their order does not matter.
 */
#include "app/status/activity_log.h"

#include <gtest/gtest.h>

#include <limits>

#include "shared/foundation/json_writer.h"
#include "shared/foundation/native_failure.h"

namespace riduve {
namespace {

using ActivityKind = RiduveActivity::Kind;
using Files = std::map<std::string, NativeFSStatus::File>;

// Without a path the file sits at the root, so "a.txt" gets "/a.txt"; a test of a move passes its
// own path and keeps the name. The name is copied into f.name rather than moved, since the path is
// built from it afterwards.
NativeFSStatus::File logFile(std::string id, std::string name, std::string version, bool pending = false,
                          std::int64_t size = 10, std::string path = "") {
  NativeFSStatus::File f;
  f.id = std::move(id);
  f.name = name;
  f.path = path.empty() ? "/" + name : path;
  f.version = std::move(version);
  f.pending = pending;
  f.size = size;
  return f;
}

// The total is counted from status.files, not from the parameter, which is already moved from by
// then. It therefore agrees with the list in each report made here.
NativeFSStatus logReport(std::vector<NativeFSStatus::File> files, std::vector<NativeFSDeletion> deletions = {}) {
  NativeFSStatus status;
  status.files = std::move(files);
  status.deletions = std::move(deletions);
  status.totalFileCount = static_cast<std::int64_t>(status.files.size());
  return status;
}

// Gives a report the shape of record()'s `previous` argument. If an id came twice, emplace would
// keep the first file.
Files byID(const NativeFSStatus& status) {
  Files files;
  for (const auto& f : status.files) files.emplace(f.id, f);
  return files;
}

// Keeps the log's order, oldest first, so comparing the result checks the sequence of entries as
// well as their kinds.
std::vector<ActivityKind> activityKinds(const RiduveActivityLog& log) {
  std::vector<ActivityKind> out;
  for (const auto& entry : log.entries) out.push_back(entry.kind);
  return out;
}

TEST(ActivityLogRecord, PendingIdIsTheDigestOfTheSortedPlatformEncoding) {
  // The sample has a "/" in both the identity and the name and a letter outside ASCII, so a change
  // in escaping or encoding would alter the digest and with it the ids of stored entries.
  RiduveActivityLog::PendingChange change{"fskit/7", "a/b é.txt", "pending-3", false, 42};
  // Written by hand: keys sorted, "/" escaped, UTF-8 kept as it is.
  EXPECT_EQ(change.encoded(),
            "{\"deleting\":false,\"fileIdentity\":\"fskit\\/7\",\"name\":\"a\\/b \xc3\xa9.txt\","
            "\"size\":42,\"version\":\"pending-3\"}");
  // printf '%s' '<the bytes above>' | sha256sum
  EXPECT_EQ(change.entryID(), "pending/98f9e37a9fc7e714422a39848355dc3bdc9892328ebe2dac45dfd87b7798a7ab");
}

TEST(ActivityLogRecord, FirstReportAfterRestoreRecordsPendingAndDeletionsOnly) {
  RiduveActivityLog log;
  const auto first = logReport({logFile("fskit/3", "settled.txt", "v1"),
                                 logFile("fskit/4", "new.txt", "pending-1", true)},
                            {NativeFSDeletion{"fskit/9", "gone.txt", "v9", false}});
  // With an empty previous map "settled.txt" has nothing to be compared with and adds no entry.
  // Otherwise each restart would list settled files as fresh news.
  log.record(first, {}, 100);
  EXPECT_EQ(activityKinds(log), (std::vector<ActivityKind>{ActivityKind::deleted, ActivityKind::pending}));
  // The key is the word for an untrashed deletion, then the file id, then the version. The file id
  // contains a "/" itself, so the key cannot simply be split at its slashes.
  EXPECT_EQ(log.entries[0].id, "deleted/fskit/9/v9");
  EXPECT_EQ(log.entries[1].name, "new.txt");
  EXPECT_TRUE(log.observed);
  EXPECT_EQ(log.observedReceipts, std::set<std::string>{"deleted/fskit/9/v9"});
  EXPECT_EQ(log.pendingIDs, std::set<std::string>{log.entries[1].id});
}

TEST(ActivityLogRecord, PendingThenSettledIsOneConfirmationOrDeletion) {
  // Both rounds follow the same path, a pending report and then a settled one for the same file
  // id; only the deleting flag decides between confirmed and deleted.
  for (bool deleting : {false, true}) {
    RiduveActivityLog log;
    auto pending = logFile("fskit/4", "a.txt", "pending-1", true);
    pending.deleting = deleting;
    const auto first = logReport({pending});
    log.record(first, {}, 1);
    auto settled = logFile("fskit/4", "a.txt", "v2");
    settled.deleting = deleting;
    // The map made from the first report tells the log that this file was pending. The pending
    // entry does not stay beside its outcome: one entry is left, stamped with the date of this
    // second report.
    log.record(logReport({settled}), byID(first), 2);
    ASSERT_EQ(log.entries.size(), 1u) << deleting;
    EXPECT_EQ(log.entries[0].kind, deleting ? ActivityKind::deleted : ActivityKind::confirmed);
    EXPECT_EQ(log.entries[0].date, 2);
    EXPECT_TRUE(log.pendingIDs.empty());
  }
}

TEST(ActivityLogRecord, ChangedPendingChangeGetsANewEntryAndAnUnchangedOneKeepsItsDate) {
  RiduveActivityLog log;
  const auto first = logReport({logFile("fskit/4", "a.txt", "pending-1", true, 10)});
  log.record(first, {}, 1);
  const std::string firstID = log.entries[0].id;
  // The same report gives the same encoded change and so the same id. The entry is kept with date
  // 1 instead of being stamped anew with 2.
  log.record(first, byID(first), 2);
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(log.entries[0].date, 1);

  // Only the size differs, 11 instead of 10, and that is enough for another digest. The old
  // pending entry leaves the log as the new one comes in, so the count stays at one.
  const auto grown = logReport({logFile("fskit/4", "a.txt", "pending-1", true, 11)});
  log.record(grown, byID(first), 3);
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_NE(log.entries[0].id, firstID);
  EXPECT_EQ(log.entries[0].date, 3);
}

TEST(ActivityLogRecord, DeletionIsRecordedOnceWhileReportedAndAgainAfterDroppingOut) {
  RiduveActivityLog log;
  const NativeFSDeletion trashed{"fskit/9", "gone.txt", "v9", true};
  log.record(logReport({}, {trashed}), {}, 1);
  log.record(logReport({}, {trashed}), {}, 2);
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(log.entries[0].kind, ActivityKind::trashed);
  // An empty report clears the remembered receipts, as they cover the last report only. What stops
  // a second entry in the next call is the id still present in the log.
  log.record(logReport({}), {}, 3);
  log.record(logReport({}, {trashed}), {}, 4);
  // Its entry is still in the log, so nothing is added.
  EXPECT_EQ(log.entries.size(), 1u);

  // Twenty deletions with ids of their own, one a report, fill the log to its limit and push the
  // trashed entry out. Sent in one report they would also be within the limit of 20.
  for (int i = 0; i < 20; ++i) {
    log.record(logReport({}, {NativeFSDeletion{"fskit/" + std::to_string(100 + i), "x", "v", false}}), {}, 5);
  }
  // The loop left "deleted/fskit/119/v" as the last receipt. After this empty report neither a
  // receipt nor an entry knows the trashed file, so reporting it again adds it with date 7.
  log.record(logReport({}), {}, 6);
  log.record(logReport({}, {trashed}), {}, 7);
  EXPECT_EQ(log.entries.back().id, "trashed/fskit/9/v9");
  EXPECT_EQ(log.entries.back().date, 7);
}

TEST(ActivityLogRecord, SettledFileChangesGiveAvailableEntries) {
  struct Case {
    const char* what;
    NativeFSStatus::File before;
    NativeFSStatus::File after;
    std::size_t entries;
  };
  // The renamed case changes the path along with the name, because logFile derives one from the
  // other; the moved case changes the path alone, and the last case only the version.
  const Case cases[] = {
      {"unchanged", logFile("fskit/3", "a.txt", "v1"), logFile("fskit/3", "a.txt", "v1"), 0},
      {"renamed", logFile("fskit/3", "a.txt", "v1"), logFile("fskit/3", "b.txt", "v1"), 1},
      {"moved", logFile("fskit/3", "a.txt", "v1"), logFile("fskit/3", "a.txt", "v1", false, 10, "/Folder/a.txt"), 1},
      {"new version", logFile("fskit/3", "a.txt", "v1"), logFile("fskit/3", "a.txt", "v2"), 1},
  };
  for (const auto& c : cases) {
    RiduveActivityLog log;
    // The map holds just the earlier state of the same file, so an entry can only come from the
    // difference between the two.
    log.record(logReport({c.after}), {{c.before.id, c.before}}, 1);
    ASSERT_EQ(log.entries.size(), c.entries) << c.what;
    if (c.entries) {
      EXPECT_EQ(log.entries[0].kind, ActivityKind::available) << c.what;
    }
  }
}

TEST(ActivityLogRecord, TrashedFileShowingUpAgainIsAvailableWithoutPreviousFile) {
  RiduveActivityLog log;
  log.record(logReport({}, {NativeFSDeletion{"fskit/3", "a.txt", "v1", true}}), {}, 1);
  // The previous map is empty here as well, yet the file is recorded, unlike a settled file in a
  // first report. The difference is what the log kept from the report before. The trashed entry
  // stays as history and the new one follows it.
  log.record(logReport({logFile("fskit/3", "a.txt", "v1")}), {}, 2);
  EXPECT_EQ(activityKinds(log), (std::vector<ActivityKind>{ActivityKind::trashed, ActivityKind::available}));
}

TEST(ActivityLogRecord, TwentyEntriesPushOutTheOldest) {
  RiduveActivityLog log;
  // Ids 0 to 20 make 21 entries, one more than the log holds, so "fskit/0" goes and "fskit/1"
  // becomes the oldest.
  for (int i = 0; i < 21; ++i) {
    log.record(logReport({}, {NativeFSDeletion{"fskit/" + std::to_string(i), "x", "v", false}}), {}, i);
  }
  ASSERT_EQ(log.entries.size(), 20u);
  EXPECT_EQ(log.entries.front().id, "deleted/fskit/1/v");
}

TEST(ActivityLogRecord, StoredBaselineBecomesDeletionsAndPendingNamesFallBackToIt) {
  RiduveActivityLog log;
  log.observed = true;
  // The baseline is a map ordered by file id, so its deletions come out as "fskit/4" and then
  // "fskit/5", whatever the order of insertion here.
  log.baseline["fskit/5"] = {"old.txt", {1}, {2}, std::nullopt};
  log.baseline["fskit/4"] = {"named.txt", {1}, {2}, std::nullopt};
  // The pending file has an empty name, so its entry takes "named.txt" from the baseline. That
  // lookup has to happen before the baseline is emptied, which this same call also does.
  log.record(logReport({logFile("fskit/4", "", "pending-1", true)}), {}, 1);
  ASSERT_EQ(log.entries.size(), 3u);
  EXPECT_EQ(log.entries[0].fileIdentity, "fskit/4");
  EXPECT_EQ(log.entries[0].kind, ActivityKind::deleted);
  EXPECT_EQ(log.entries[1].name, "old.txt");
  EXPECT_EQ(log.entries[2].kind, ActivityKind::pending);
  EXPECT_EQ(log.entries[2].name, "named.txt");
  EXPECT_TRUE(log.baseline.empty());

  // Without a baseline there is no name to fall back on. The entry is still made, with its name
  // absent rather than empty.
  RiduveActivityLog fresh;
  fresh.record(logReport({logFile("fskit/4", "", "pending-1", true)}), {}, 1);
  EXPECT_FALSE(fresh.entries[0].name.has_value());
}

TEST(ActivityLogRecord, RefusedReportsLeaveTheLogUnchanged) {
  // One byte above the limit of 128; the end of this test shows that exactly 128 is accepted.
  const std::string long129(129, 'v');
  std::vector<NativeFSDeletion> many(21, NativeFSDeletion{"fskit/1", "x", "v", false});
  // Each list breaks one rule: the count, an empty id, an empty or overlong version, or a bad
  // name. The explicit length 3 keeps the NUL inside the last name, which would otherwise end
  // after "a".
  const std::vector<std::vector<NativeFSDeletion>> refused = {
      many,
      {NativeFSDeletion{"", "x", "v", false}},
      {NativeFSDeletion{"fskit/1", "x", "", false}},
      {NativeFSDeletion{"fskit/1", "x", long129, false}},
      {NativeFSDeletion{"fskit/1", "a/b", "v", false}},
      {NativeFSDeletion{"fskit/1", "..", "v", false}},
      {NativeFSDeletion{"fskit/1", std::string("a\0b", 3), "v", false}},
  };
  for (const auto& deletions : refused) {
    RiduveActivityLog log;
    // The log starts with a pending entry on purpose. A report that was refused only after old
    // pending entries had been dropped would then show up as a difference from `before`.
    log.record(logReport({logFile("fskit/4", "a.txt", "pending-1", true)}), {}, 1);
    const RiduveActivityLog before = log;
    try {
      log.record(logReport({}, deletions), {}, 2);
      ADD_FAILURE() << "accepted";
    } catch (const NativeFailure& failure) {
      EXPECT_EQ(failure.line(), RiduveStatusObservation::kReportShape);
    }
    EXPECT_EQ(log, before);
  }
  RiduveActivityLog log;
  log.record(logReport({}, {NativeFSDeletion{"fskit/1", "x", std::string(128, 'v'), false}}), {}, 1);
  EXPECT_EQ(log.entries.size(), 1u);
}

TEST(ActivityLogRecord, OddNamesOfFilesAreKeptAsData) {
  // The first literal is split because "c" is a hex digit: written in one piece, the escape before
  // it would take in the "c" of "cod" too.
  const std::string names[] = {"\xe2\x80\xae" "cod.exe", "<b>bold</b>", "Tom & Jerry", std::string(255, 'n')};
  for (const auto& name : names) {
    RiduveActivityLog log;
    log.record(logReport({logFile("fskit/4", name, "pending-1", true)}), {}, 1);
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].name, name);
  }
}

TEST(ActivityLogRecent, PendingFirstOneRowAFileNoProblems) {
  RiduveActivityLog log;
  auto add = [&](std::string id, std::string fileID, ActivityKind kind) {
    log.entries.push_back(RiduveActivity{id, "n", kind, 0, fileID, std::nullopt, std::nullopt});
  };
  add("1", "a", ActivityKind::confirmed);
  add("2", "b", ActivityKind::available);
  add("pending/x", "a", ActivityKind::pending);
  add("4", "c", ActivityKind::problem);
  add("5", "b", ActivityKind::confirmed);
  add("6", "c", ActivityKind::available);
  add("7", "a", ActivityKind::available);
  add("8", "b", ActivityKind::deleted);
  // recent() finds the pending entries through this set, which record() would normally fill.
  // "pending/x" leads and takes the row of file "a", so "7" is skipped; then come "8" for "b" and
  // "6" for "c". "5", "2" and "1" belong to files already shown, and "4" is a problem.
  log.pendingIDs = {"pending/x"};
  std::vector<std::string> shown;
  for (const auto& entry : log.recent()) shown.push_back(entry.id);
  EXPECT_EQ(shown, (std::vector<std::string>{"pending/x", "8", "6"}));

  RiduveActivityLog many;
  // These entries have no file identity and are not folded into one row. Of the eight, the five
  // newest remain, starting with "7".
  for (int i = 0; i < 8; ++i) {
    many.entries.push_back(RiduveActivity{std::to_string(i), "n", ActivityKind::available, 0, std::nullopt, {}, {}});
  }
  EXPECT_EQ(many.recent().size(), 5u);
  EXPECT_EQ(many.recent().front().id, "7");
}

TEST(ActivityLogValidate, RefusesTooManyDuplicatesAndBadEntries) {
  // All entries share one name and one file identity, which is allowed: only the ids have to
  // differ.
  auto entry = [](std::string id) { return RiduveActivity{id, "a.txt", ActivityKind::available, 1, "f", {}, 3}; };
  std::vector<RiduveActivity> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(entry(std::to_string(i)));
  EXPECT_NO_THROW(RiduveActivityLog::validateEntries(twenty));

  struct Case {
    const char* what;
    std::vector<RiduveActivity> entries;
    unsigned line;
  };
  // Each of these differs from a valid entry in a single field, so the line reported can only come
  // from that field. NaN has its own case because it compares false with any bound and could pass
  // a plain range check.
  auto withName = entry("x");
  withName.name = "a:b";
  auto negative = entry("x");
  negative.size = -1;
  auto infinite = entry("x");
  infinite.date = std::numeric_limits<double>::infinity();
  auto nan = entry("x");
  nan.date = std::numeric_limits<double>::quiet_NaN();
  std::vector<RiduveActivity> many = twenty;
  many.push_back(entry("20"));
  const Case cases[] = {
      {"21 entries", many, RiduveStatusObservation::kEntryCount},
      {"same id twice", {entry("a"), entry("a")}, RiduveStatusObservation::kEntryCount},
      {"invalid name", {withName}, RiduveStatusObservation::kEntryShape},
      {"negative size", {negative}, RiduveStatusObservation::kEntryShape},
      {"infinite date", {infinite}, RiduveStatusObservation::kEntryShape},
      {"NaN date", {nan}, RiduveStatusObservation::kEntryShape},
  };
  for (const auto& c : cases) {
    try {
      RiduveActivityLog::validateEntries(c.entries);
      ADD_FAILURE() << c.what;
    } catch (const NativeFailure& failure) {
      EXPECT_EQ(failure.line(), c.line) << c.what;
    }
  }
}

TEST(ActivityLogJson, RoundTripsAndRefusesUnknownKinds) {
  RiduveActivityLog log;
  // The two entries cover both sides of the optionals, one with each of them set and one with each
  // absent, so the round trip also proves that a left-out key is read back as absent.
  log.entries.push_back(RiduveActivity{"pending/ab", "a.txt", ActivityKind::pending, 12.5, "fskit/4", true, 7});
  log.entries.push_back(RiduveActivity{"X", std::nullopt, ActivityKind::problem, 3, std::nullopt, {}, {}});
  log.baseline["fskit/1"] = {"b", {1, 2}, {3}, crypto::Bytes{4}};
  log.observed = true;
  log.observedReceipts = {"deleted/fskit/1/v"};
  log.pendingIDs = {"pending/ab"};
  // Going through text turns the ordered JSON that toJson() returns into the plain type fromJson()
  // takes, and it tests what would really be stored.
  EXPECT_EQ(RiduveActivityLog::fromJson(nlohmann::json::parse(log.toJson().dump())), log);

  auto json = nlohmann::json::parse(log.toJson().dump());
  json["entries"][0]["kind"] = "moved";
  EXPECT_THROW(RiduveActivityLog::fromJson(json), NativeFailure);
  // A missing key is refused even where an empty value would be harmless, so a truncated record
  // cannot pass for an empty log.
  for (const char* key : {"entries", "baseline", "observed", "observedReceipts", "pendingIDs"}) {
    auto missing = nlohmann::json::parse(log.toJson().dump());
    missing.erase(key);
    EXPECT_THROW(RiduveActivityLog::fromJson(missing), NativeFailure) << key;
  }
}

TEST(ActivityIsOpenable, NeedsAValidNameAndAnOpenableKind) {
  // Kind and name must both qualify: a deleted file with a good name fails, and so does an
  // available one whose name has a colon or is absent.
  EXPECT_TRUE((RiduveActivity{"1", "a.txt", ActivityKind::confirmed, 0, {}, {}, {}}).isOpenable());
  EXPECT_TRUE((RiduveActivity{"1", "a.txt", ActivityKind::pending, 0, {}, {}, {}}).isOpenable());
  EXPECT_FALSE((RiduveActivity{"1", "a.txt", ActivityKind::deleted, 0, {}, {}, {}}).isOpenable());
  EXPECT_FALSE((RiduveActivity{"1", "a:b", ActivityKind::available, 0, {}, {}, {}}).isOpenable());
  EXPECT_FALSE((RiduveActivity{"1", std::nullopt, ActivityKind::available, 0, {}, {}, {}}).isOpenable());
}

}  // namespace
}  // namespace riduve

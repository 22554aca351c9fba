#include "shared/fs/fs_status.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "shared/foundation/byte_coding.h"
#include "shared/foundation/core_services.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/json_reader.h"
#include "shared/fs/journal_store.h"
#include "shared/fs/namespace_index.h"
#include "shared/fs/testing/namespace_fixture.h"

namespace riduve {
namespace {

using namespace riduve::testing::namespace_fixture;
using File = NativeFSStatus::File;

std::vector<std::string> idsOf(const std::vector<File>& rows) {
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row.id);
  return ids;
}

TEST(StatusFiles, ShowsVisibleFilesPendingFirst) {
  NativeFSNamespace index(riduve::testing::namespaceFixture());
  auto rows = NativeFSStatus::filesIn(index, kOrphan, 0.5);
  EXPECT_EQ(idsOf(rows), (std::vector<std::string>{"fskit/13", "fskit/14", "fskit/15", "fskit/17", "fskit/4",
                                                   "fskit/5"}));
  EXPECT_EQ(rows[0].version, "local");
  EXPECT_EQ(rows[0].path, "B/A");
  EXPECT_EQ(rows[2].version, NativeProfile::hex(id(0x33)));
  EXPECT_EQ(rows[2].admitted, 0.5);
  EXPECT_TRUE(rows[3].deleting);
  EXPECT_TRUE(rows[3].pending);
  EXPECT_FALSE(rows[4].pending);
  EXPECT_EQ(rows[4].path, "Docs/Report.txt");
  for (const auto& row : rows) {
    if (row.id != "fskit/15") {
      EXPECT_FALSE(row.admitted) << row.id;
    }
  }
  for (const auto& row : NativeFSStatus::filesIn(index, std::nullopt, 0.5)) EXPECT_FALSE(row.admitted);
}

TEST(StatusFiles, KeepsTheEightNewestAndClampsSizes) {
  NativeFSJournalRecords::State state;
  state.access.rootDirectoryID = kRoot;
  for (std::uint64_t i = 0; i < 10; ++i) {
    auto file = remoteFile(static_cast<std::uint8_t>(0x10 + 4 * i), kRoot, "f" + std::to_string(i));
    state.collection.entries.push_back(NativeCatalogEntry::file(file));
    auto e = published(entry(3 + i, file.name, 2), file);
    e.modified = static_cast<double>(i);
    state.entries.push_back(e);
  }
  state.entries[0].size = std::numeric_limits<std::uint64_t>::max();
  state.entries[0].content = NativeFSContentSnapshot{state.entries[0].size, std::nullopt};
  state.entries[0].generation = 4;
  auto rows = NativeFSStatus::filesIn(NativeFSNamespace(state), std::nullopt, std::nullopt);
  EXPECT_EQ(idsOf(rows), (std::vector<std::string>{"fskit/3", "fskit/12", "fskit/11", "fskit/10", "fskit/9",
                                                   "fskit/8", "fskit/7", "fskit/6"}));
  EXPECT_EQ(rows[0].version, "pending-4");
  EXPECT_EQ(rows[0].size, std::numeric_limits<std::int64_t>::max());
}

TEST(StatusFiles, RowsRoundTripThroughJson) {
  File row{"fskit/3", "a", "d/a", "local", true, false, 7, std::nullopt};
  EXPECT_FALSE(row.toJson().contains("admitted"));
  EXPECT_EQ(File::fromJson(nlohmann::json::parse(row.toJson().dump())), row);
  row.admitted = 0.25;
  EXPECT_EQ(File::fromJson(nlohmann::json::parse(row.toJson().dump())), row);
  auto missing = nlohmann::json::parse(row.toJson().dump());
  missing.erase("deleting");
  EXPECT_THROW(File::fromJson(missing), NativeFailure);
}

// The report the application builds carries no remote value; the counts
// follow the namespace: files only, linked, not in a root-level system
// folder (a folder of the same name deeper down is an ordinary folder, and
// a broken or cyclic chain counts).
TEST(StatusReport, WithoutObservationsHoldsOnlyTheStoredState) {
  auto state = riduve::testing::namespaceFixture();
  state.run = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  state.deletions = {{"fskit/40", "gone.txt", "00ff", true}};
  NativeFSNamespace index(state);
  NativeFSStatus status(NativeFSJournalStore("/nonexistent/fskit-journal"), state, index, {});

  EXPECT_EQ(status.installationID, state.run);
  EXPECT_EQ(status.totalFileCount, 8);  // 4, 5, 11, 13, 14, 15, 16 and 19
  EXPECT_EQ(status.pendingCount, index.pendingCount());
  EXPECT_EQ(status.pendingAllocation, 0);
  EXPECT_EQ(status.files, NativeFSStatus::filesIn(index, std::nullopt, std::nullopt));
  EXPECT_EQ(status.deletions, state.deletions);

  auto json = nlohmann::json::parse(status.encode());
  for (const char* key : {"remoteSize", "reserved", "allowance", "graceUntil", "lastRefresh", "failure", "timeline",
                          "frozenReadAt", "tooLarge", "damaged", "interrupted"}) {
    EXPECT_FALSE(json.contains(key)) << key;
  }
  EXPECT_EQ(json.at("authenticationRejected"), false);
  EXPECT_EQ(json.at("installationID"), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
}

TEST(StatusReport, TakesTheObservedValuesAndTheUploadOwner) {
  auto state = riduve::testing::namespaceFixture();
  state.prepared.emplace();
  state.upload = NativeFSJournalRecords::Upload{riduve::testing::namespace_fixture::kReport, 1,
                                                riduve::testing::namespace_fixture::kReport};
  NativeFSNamespace index(state);
  NativeFSObserved observed;
  observed.usage = NativeUsage{100, 20, 1000, std::nullopt};
  observed.admitted = 0.75;
  observed.lastRefresh = 787000000.5;
  observed.failure = "network";
  observed.authenticationRejected = true;
  observed.timeline = NativeStorageTimeline{NativeStorageTimeline::Stage::readOnly, 1, 2, 3, 4};
  NativeFSStatus status(NativeFSJournalStore("/nonexistent/fskit-journal"), state, index, observed);

  EXPECT_EQ(status.remoteSize, 100u);
  EXPECT_EQ(status.reserved, 20u);
  EXPECT_EQ(status.allowance, 1000u);
  EXPECT_FALSE(status.graceUntil);  // no grace period, no key
  EXPECT_FALSE(nlohmann::json::parse(status.encode()).contains("graceUntil"));
  EXPECT_EQ(status.lastRefresh, 787000000.5);
  EXPECT_TRUE(status.authenticationRejected);
  bool owner = false;
  for (const auto& row : status.files) {
    if (row.id == "fskit/4") {
      owner = true;
      EXPECT_EQ(row.admitted, 0.75);
    } else {
      EXPECT_FALSE(row.admitted) << row.id;
    }
  }
  EXPECT_TRUE(owner);

  auto decoded = NativeFSStatus::decode(status.encode());
  EXPECT_EQ(decoded.encode(), status.encode());
  EXPECT_EQ(decoded.timeline, observed.timeline);
  EXPECT_EQ(decoded.files, status.files);
}

// While an upload sends files' content the report says how many of them
// went out; the pending count stays the namespace's. The counts survive the
// control socket, and counts that cannot be are refused.
TEST(StatusReport, CarriesTheRunningUploadsProgress) {
  auto state = riduve::testing::namespaceFixture();
  NativeFSNamespace index(state);
  NativeFSObserved observed;
  EXPECT_FALSE(nlohmann::json::parse(NativeFSStatus(0, state, index, observed).encode()).contains("uploadProgress"));

  observed.uploadProgress = NativeFSUploadProgress{2, 5};
  const NativeFSStatus status(0, state, index, observed);
  EXPECT_EQ(status.pendingCount, index.pendingCount());
  EXPECT_EQ(nlohmann::json::parse(status.encode()).at("uploadProgress"),
            nlohmann::json::parse(R"({"filesSent":2,"fileCount":5})"));
  EXPECT_EQ(NativeFSStatus::decode(status.encode()).uploadProgress, observed.uploadProgress);

  for (const char* progress : {R"({"filesSent":6,"fileCount":5})", R"({"filesSent":-1,"fileCount":5})",
                               R"({"fileCount":5})", R"([2,5])"}) {
    auto json = nlohmann::json::parse(status.encode());
    json["uploadProgress"] = nlohmann::json::parse(progress);
    try {
      NativeFSStatus::fromJson(json);
      ADD_FAILURE() << progress << " was taken";
    } catch (const NativeFailure& failure) {
      EXPECT_EQ(failure.kind(), NativeFailure::Kind::invalidInput) << progress;
    }
  }
}

// A file grown past what a payload may hold can never be published: the
// report names it (linked and outside the system folders only), and the
// list survives the control socket's encoding.
TEST(StatusReport, NamesTheFilesTooLargeToPublish) {
  using namespace riduve::testing::namespace_fixture;
  const std::uint64_t allowance = NativeCrypto::payloadLimits().fileAllowance;
  auto state = riduve::testing::namespaceFixture();
  // Report.txt at the limit, the system folder's scratch and the unlinked
  // gone.txt over it: none of them is listed.
  const std::map<std::uint64_t, std::uint64_t> sizes = {
      {kReport, allowance}, {kScratch, allowance + 1}, {kGone, allowance + 1},
      {kCafe, 2000000000},  {kAtomic, allowance + 1},
  };
  for (auto& e : state.entries) {
    if (!sizes.contains(e.id)) continue;
    e = withContent(e);
    e.size = sizes.at(e.id);
  }
  NativeFSNamespace index(state);
  NativeFSStatus status(NativeFSJournalStore("/nonexistent/fskit-journal"), state, index, {});
  const std::vector<std::string> expected{"cafe\xCC\x81.txt", "Docs/Report.txt.sb-0a1b2c3d-Xy12Zq"};
  EXPECT_EQ(status.tooLarge, expected);
  EXPECT_EQ(NativeFSStatus::decode(status.encode()).tooLarge, expected);
}

// A file holding only part of what was written (its content unfinished)
// is named damaged: linked and outside the system folders only, and the
// list survives the control socket's encoding. Those whose writes were
// not refused were cut short by the volume's end, and are named so too.
TEST(StatusReport, NamesTheFilesWhoseContentIsUnfinished) {
  using namespace riduve::testing::namespace_fixture;
  auto state = riduve::testing::namespaceFixture();
  for (auto& e : state.entries) {
    if (e.id != kReport && e.id != kScratch && e.id != kGone && e.id != kCafe) continue;
    e = withContent(e);
    e.content->unfinished = true;
    e.content->refused = e.id == kCafe;
  }
  NativeFSNamespace index(state);
  NativeFSStatus status(NativeFSJournalStore("/nonexistent/fskit-journal"), state, index, {});
  const std::vector<std::string> expected{"Docs/Report.txt", "cafe\xCC\x81.txt"};
  const std::vector<std::string> interrupted{"Docs/Report.txt"};
  EXPECT_EQ(status.damaged, expected);
  EXPECT_EQ(status.interrupted, interrupted);
  const NativeFSStatus decoded = NativeFSStatus::decode(status.encode());
  EXPECT_EQ(decoded.damaged, expected);
  EXPECT_EQ(decoded.interrupted, interrupted);
}

// A kept attempt is named by what it holds: the file a content attempt
// uploads; the items an attempt of names and places renames, moves or
// removes, and nothing it leaves where it was. The names survive the
// control socket's encoding.
TEST(StatusReport, NamesWhatThePreparedAttemptHolds) {
  using namespace riduve::testing::namespace_fixture;
  auto state = riduve::testing::namespaceFixture();
  EXPECT_TRUE(NativeFSStatus::attemptPaths(state, NativeFSNamespace(state)).empty());

  // Report.txt renamed, gone.txt deleted.
  NativeCollection expected = state.collection;
  expected.entries[1] = NativeCatalogEntry::file(remoteFile(0x10, kDocs, "Summary.txt"));
  expected.entries.pop_back();
  state.entries[1].name = "Summary.txt";
  state.prepared.emplace();
  state.prepared->expectedCollection = expected.toJson();
  const std::vector<std::string> metadata{"Docs/Summary.txt", "gone.txt"};
  EXPECT_EQ(NativeFSStatus::attemptPaths(state, NativeFSNamespace(state)), metadata);

  state.upload = NativeFSJournalRecords::Upload{kCafe, 1, kCafe};
  EXPECT_EQ(NativeFSStatus::attemptPaths(state, NativeFSNamespace(state)),
            std::vector<std::string>{"cafe\xCC\x81.txt"});

  NativeFSStatus status(NativeFSJournalStore("/nonexistent/fskit-journal"), state, NativeFSNamespace(state), {});
  EXPECT_TRUE(status.unconfirmed.empty()) << "only the journal knows what the service left unanswered";
  EXPECT_FALSE(nlohmann::json::parse(status.encode()).contains("unconfirmed"));
  status.unconfirmed = metadata;
  EXPECT_EQ(NativeFSStatus::decode(status.encode()).unconfirmed, metadata);
}

// The decoder takes what a newer daemon may add and refuses what a report
// cannot lack or mistype.
// Only the daemon's journal knows of a file that waits for room on the
// disk, and only the daemon of a request that waits too long; the report
// carries both through the control socket.
TEST(StatusReport, CarriesTheFileWaitingForRoomAndARequestWaitingTooLong) {
  auto state = riduve::testing::namespaceFixture();
  NativeFSNamespace index(state);
  NativeFSStatus status(0, state, index, NativeFSObserved{});
  EXPECT_FALSE(nlohmann::json::parse(status.encode()).contains("waitingForSpace"));
  status.waitingForSpace = NativeFSStatus::SpaceWait{"Docs/notes.bin", 38654705};
  EXPECT_EQ(nlohmann::json::parse(status.encode()).at("waitingForSpace"),
            nlohmann::json::parse(R"({"path":"Docs/notes.bin","missingBytes":38654705})"));
  EXPECT_EQ(NativeFSStatus::decode(status.encode()).waitingForSpace, status.waitingForSpace);
  EXPECT_FALSE(nlohmann::json::parse(status.encode()).contains("stalled"));
  status.stalled = NativeFSStatus::Stall{"lookup", 75, 3, 4242};
  EXPECT_EQ(nlohmann::json::parse(status.encode()).at("stalled"),
            nlohmann::json::parse(R"({"operation":"lookup","seconds":75,"requests":3,"pid":4242})"));
  EXPECT_EQ(NativeFSStatus::decode(status.encode()).stalled, status.stalled);
}

// Likewise of the files a program still has open for writing, and of
// their changes among the pending ones; a count of them past the pending
// count is refused.
TEST(StatusReport, CarriesTheFilesStillBeingWritten) {
  auto state = riduve::testing::namespaceFixture();
  NativeFSStatus status(0, state, NativeFSNamespace(state), NativeFSObserved{});
  const nlohmann::json plain = nlohmann::json::parse(status.encode());
  for (const char* key : {"writing", "appending", "pendingOpen"}) EXPECT_FALSE(plain.contains(key)) << key;
  status.writing = {"Docs/report.txt", "log.txt"};
  status.appending = {"service.log"};
  status.pendingCount = 3;
  status.pendingOpen = 2;
  const nlohmann::json json = nlohmann::json::parse(status.encode());
  EXPECT_EQ(json.at("writing"), nlohmann::json::parse(R"(["Docs/report.txt","log.txt"])"));
  EXPECT_EQ(json.at("appending"), nlohmann::json::parse(R"(["service.log"])"));
  EXPECT_EQ(json.at("pendingOpen"), 2);
  const NativeFSStatus decoded = NativeFSStatus::decode(status.encode());
  EXPECT_EQ(decoded.writing, status.writing);
  EXPECT_EQ(decoded.appending, status.appending);
  EXPECT_EQ(decoded.pendingOpen, 2);
  nlohmann::json over = json;
  over["pendingOpen"] = 4;
  EXPECT_THROW(NativeFSStatus::fromJson(over), NativeFailure);
}

TEST(StatusReport, DecodingIgnoresUnknownKeysAndRefusesBadShapes) {
  const auto valid = nlohmann::json::parse(
      R"({"installationID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","files":[],"totalFileCount":0,)"
      R"("pendingCount":0,"pendingAllocation":0,"authenticationRejected":false,"deletions":[]})");
  auto extra = valid;
  extra["somethingNew"] = {1, 2};
  EXPECT_EQ(NativeFSStatus::decode(extra.dump()).encode(), NativeFSStatus::decode(valid.dump()).encode());

  struct Case {
    const char* name;
    nlohmann::json change;  // null: remove `key`
    const char* key;
  };
  const Case cases[] = {
      {"no deletions", nullptr, "deletions"},
      {"no files", nullptr, "files"},
      {"count as text", "0", "pendingCount"},
      {"allocation beyond int64", 9223372036854775808u, "pendingAllocation"},
      {"not a UUID", "E621E1F8", "installationID"},
      {"flag as number", 0, "authenticationRejected"},
      {"negative usage", -1, "remoteSize"},
      {"unknown stage", {{"stage", "paused"}, {"endsAt", 0}, {"pausesAt", 0}, {"freezesAt", 0}, {"deletesAt", 0}},
       "timeline"},
      {"date as text", "today", "lastRefresh"},
      {"too-large paths not a list", "big.bin", "tooLarge"},
      {"too-large path as number", {1}, "tooLarge"},
      {"unconfirmed paths not a list", "ledger.bin", "unconfirmed"},
      {"paths being written not a list", "log.txt", "writing"},
      {"waiting file without its path", {{"missingBytes", 5}}, "waitingForSpace"},
      {"room missing below zero", {{"path", "a.bin"}, {"missingBytes", -1}}, "waitingForSpace"},
      {"waiting file as a list", {"a.bin", 5}, "waitingForSpace"},
  };
  for (const auto& c : cases) {
    auto broken = valid;
    if (c.change.is_null()) {
      broken.erase(c.key);
    } else {
      broken[c.key] = c.change;
    }
    EXPECT_THROW(NativeFSStatus::decode(broken.dump()), NativeFailure) << c.name;
  }
  EXPECT_THROW(NativeFSStatus::decode("{\"installationID\""), JsonReadError);
}

}  // namespace
}  // namespace riduve

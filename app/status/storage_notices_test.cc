/*
 * Pins down the notices that a RiduveStorageObservation yields: their exact texts, buttons and
 * order, and the states in which none may appear. The tests build an observation with usage(),
 * which sends one report through apply(), then attach a timeline or set single fields directly
 * before asking for statusLines() or timelineNotice(). The golden tables compare whole notices,
 * while the list rules are checked on the kinds alone. The last test gives hand-made lists to
 * adding() and needs no observation. Expected dates are written in US form for UTC, so the time
 * constants and the expected strings have to change together.
 */
#include <gtest/gtest.h>

#include "app/status/storage_observation.h"

namespace riduve {

// GoogleTest finds this printer by argument-dependent lookup, which searches the notice's own
// namespace but not an unnamed namespace inside it, so it has to stay out here. Only the number of
// actions is printed: two notices that differ in which buttons they carry, but not in how many,
// look the same in a failure message.
void PrintTo(const RiduveStorageNotice& notice, std::ostream* out) {
  *out << to_string(notice.kind) << " \"" << notice.title << "\" \"" << notice.explanation << "\" "
       << notice.actions.size() << " actions";
}

namespace {

using Condition = NativeStorageFailure::Case;
using Stage = NativeStorageTimeline::Stage;
using Kind = RiduveStorageNotice::Kind;
using Action = RiduveStorageNotice::Action;

const RiduveTextLocale kUS{"en_US", "UTC"};

// 1,800,000,000 is January 15, 2027 at 08:00 UTC. The other constants add whole days of 86,400
// seconds: 5 days lead to January 20, 17 to February 1 and 45 to March 1, each at 08:00.
constexpr std::uint64_t kJan15 = 1'800'000'000;
constexpr std::uint64_t kJan20 = kJan15 + 5 * 86'400;
constexpr std::uint64_t kFeb1 = kJan15 + 17 * 86'400;
constexpr std::uint64_t kMar1 = kJan15 + 45 * 86'400;

// Builds an observation from a single report delivered as a refresh. Without a failure word, or
// with one such as "capacity" or "maintenance", the refresh counts as successful and the sizes are
// stored. With "network" or "authentication" it counts as failed, so the sizes passed in never
// reach the observation and no capacity notice can follow.
RiduveStorageObservation usage(std::uint64_t remote, std::uint64_t allowance,
                                  std::optional<std::string> failure = std::nullopt) {
  NativeFSStatus report;
  report.remoteSize = remote;
  // Set to zero rather than left out, because apply() accepts a refresh as successful only if
  // remoteSize, reserved, allowance and lastRefresh are all present. With nothing reserved, the
  // used bytes equal the remote argument.
  report.reserved = 0;
  report.allowance = allowance;
  report.lastRefresh = 1;
  report.failure = std::move(failure);
  RiduveStorageObservation o;
  o.apply(report, true);
  return o;
}

// Takes the observation by value, so a shared base can serve many table rows without one row's
// timeline leaking into the next. The timeline is written straight into the field, bypassing
// apply(). A time of 0 stands for unset.
RiduveStorageObservation withTimeline(RiduveStorageObservation o, Stage stage, std::uint64_t endsAt,
                                      std::uint64_t pausesAt, std::uint64_t freezesAt, std::uint64_t deletesAt) {
  o.timeline = NativeStorageTimeline{stage, endsAt, pausesAt, freezesAt, deletesAt};
  return o;
}

std::vector<Kind> kindsOf(const std::vector<RiduveStorageNotice>& list) {
  std::vector<Kind> out;
  for (const auto& notice : list) out.push_back(notice.kind);
  return out;
}

// The result refers to an element of the given list and is valid only as long as that list. A
// temporary list may be passed if the notice is read within the same expression. A missing kind
// throws, which fails the test instead of returning a made-up notice.
const RiduveStorageNotice& only(const std::vector<RiduveStorageNotice>& list, Kind kind) {
  for (const auto& notice : list) {
    if (notice.kind == kind) return notice;
  }
  throw std::runtime_error("no notice of that kind");
}

// Starts from a successful refresh with known sizes, since statusLines() shows a busy notice only
// when both are there, and then sets the condition by hand.
RiduveStorageObservation busyObservation() {
  auto o = usage(1, 1'000'000'000);
  o.storageFailure = Condition::busy;
  return o;
}

// Each observation uses 1 byte of 1,000,000,000 or has no stored sizes, and none has a timeline.
// That keeps capacity and timeline notices out, so the one expected notice is the whole list.
TEST(StorageNotices, GoldenTextsOfTheFixedNotices) {
  struct Case {
    Kind kind;
    RiduveStorageObservation observation;
    bool providerDisabled;
    RiduveStorageNotice notice;
  };
  const Case cases[] = {
      {Kind::provider, usage(1, 1'000'000'000), true,
       {Kind::provider, "Enable FUSE for Riduve",
        "Riduve needs FUSE to show your files. Install the fuse3 package and make sure /dev/fuse can be opened by "
        "your user. Your account and pending changes are retained.",
        {Action::enableProvider}}},
      {Kind::account, usage(1, 1'000'000'000, "authentication"), false,
       {Kind::account, "Account needs attention",
        "Riduve’s service didn’t accept this computer’s account access. This also happens after the account is "
        "deleted. Retry, or sign out and sign in again with a passkey or your recovery phrase. Pending changes are "
        "kept on this computer.",
        {Action::retryConnection, Action::signOut, Action::recoverAccount}}},
      {Kind::connection, usage(1, 1'000'000'000, "network"), false,
       {Kind::connection, "Connection needs attention",
        "Riduve couldn’t connect. Measurements are last known. Pending changes are kept on this computer and upload "
        "when Riduve reconnects.",
        {Action::retryConnection}}},
      // The file system never reports the word "busy" (it reads as uncertain);
      // the condition comes from elsewhere.
      {Kind::busy, busyObservation(), false,
       {Kind::busy, "Change still being saved",
        "Another change is being saved. Your pending file is kept on this computer. Retry shortly.", {Action::refresh}}},
      {Kind::maintenance, usage(1, 1'000'000'000, "maintenance"), false,
       {Kind::maintenance, "Uploads paused", "Uploads are paused for maintenance. Your files remain available.",
        {Action::refresh}}},
      {Kind::uncertain, usage(1, 1'000'000'000, "uncertain-word"), false,
       {Kind::uncertain, "Checking saved changes",
        "Riduve is checking whether your change was saved. Pending changes are kept on this computer.",
        {Action::refresh}}},
  };
  for (const auto& c : cases) {
    const auto list = c.observation.statusLines(c.providerDisabled, kUS);
    // Stops the test if the count is wrong, because reading list[0] from an empty list would be
    // undefined behaviour.
    ASSERT_EQ(list.size(), 1u) << to_string(c.kind);
    EXPECT_EQ(list[0], c.notice) << to_string(c.kind);
  }
}

// Calls timelineNotice() directly, so access and capacity notices play no part. The rows cover
// each stage, dates that are set or unset, and the two ways to a deletion notice: the deleted
// stage, or a deletion time together with an allowance known to be 0. An unknown allowance is not
// taken for 0, which the empty observation checks.
TEST(StorageNotices, GoldenTextsOfTheTimelineNotices) {
  const auto base = usage(1, 1'000'000'000);
  struct Case {
    const char* what;
    RiduveStorageObservation observation;
    std::optional<RiduveStorageNotice> notice;
  };
  // Shared by the ending, read-only and frozen rows. The deletion rows expect addStorage alone.
  const std::vector<Action> addAndOpen{Action::addStorage, Action::openFinder};
  const Case cases[] = {
      {"ending, all dates", withTimeline(base, Stage::ending, kJan15, kJan20, kFeb1, kMar1),
       RiduveStorageNotice{Kind::ending, "Storage ends January 15, 2027",
                           "Your files won’t fit after your storage ends. Uploads pause on January 20, 2027. Files "
                           "freeze on February 1, 2027. All files are deleted on March 1, 2027. To stop this, delete "
                           "files or redeem a voucher.",
                           addAndOpen}},
      {"ending, no freeze or deletion", withTimeline(base, Stage::ending, kJan15, kJan20, 0, 0),
       RiduveStorageNotice{Kind::ending, "Storage ends January 15, 2027",
                           "Your files won’t fit after your storage ends. Uploads pause on January 20, 2027. To stop "
                           "this, delete files or redeem a voucher.",
                           addAndOpen}},
      // Unset times show no 1970 dates.
      {"ending, no end and no pause", withTimeline(base, Stage::ending, 0, 0, 0, 0),
       RiduveStorageNotice{Kind::ending, "Storage is ending",
                           "Your files won’t fit after your storage ends. To stop this, delete files or redeem a "
                           "voucher.",
                           addAndOpen}},
      {"read-only", withTimeline(base, Stage::readOnly, 0, 0, kFeb1, kMar1),
       RiduveStorageNotice{Kind::overLimit, "Read-only: uploads paused",
                           "Your files are larger than your storage. Reading and deleting still work, so you can copy "
                           "files off. Files freeze on February 1, 2027. All files are deleted on March 1, 2027. To "
                           "stop this, delete files or redeem a voucher.",
                           addAndOpen}},
      {"frozen", withTimeline(base, Stage::frozen, 0, 0, kFeb1, kMar1),
       RiduveStorageNotice{Kind::overLimit, "Frozen: files won’t open",
                           "Your files stayed larger than your storage, so they can’t be opened. You can still see and "
                           "delete them. All files are deleted on March 1, 2027. To stop this, delete files or redeem "
                           "a voucher.",
                           addAndOpen}},
      {"deleted", withTimeline(base, Stage::deleted, 0, 0, 0, kMar1),
       RiduveStorageNotice{Kind::overLimit, "Files deleted",
                           "Riduve deleted your files on March 1, 2027 because they stayed larger than your storage. "
                           "Your account is unchanged, and changes still waiting on this computer are kept. Redeem a "
                           "voucher to add storage; they upload then.",
                           {Action::addStorage}}},
      {"none, deletion set, no storage", withTimeline(usage(0, 0), Stage::none, 0, 0, 0, kMar1),
       RiduveStorageNotice{Kind::overLimit, "Files deleted",
                           "Riduve deleted your files on March 1, 2027 because they stayed larger than your storage. "
                           "Your account is unchanged, and changes still waiting on this computer are kept. Redeem a "
                           "voucher to add storage; they upload then.",
                           {Action::addStorage}}},
      {"none, deletion set, storage", withTimeline(base, Stage::none, 0, 0, 0, kMar1), std::nullopt},
      {"none, deletion set, allowance unknown", withTimeline(RiduveStorageObservation{}, Stage::none, 0, 0, 0, kMar1),
       std::nullopt},
      {"deleted without a time", withTimeline(base, Stage::deleted, 0, 0, 0, 0), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.observation.timelineNotice(kUS), c.notice) << c.what;
}

// Covers each kind of size limit, and both routes to a full storage: the "capacity" word with just
// 1 byte used, and a used size equal to the allowance with no failure at all.
TEST(StorageNotices, CapacityNotices) {
  // Uses twice the allowance, which would read as full on its own. The deadline set on the next
  // line has to win over that.
  auto grace = usage(2'000'000'000, 1'000'000'000);
  grace.graceUntil = kFeb1;
  struct Case {
    const char* what;
    RiduveStorageObservation observation;
    const char* title;
    const char* explanation;
  };
  const Case cases[] = {
      {"grace", grace, "Uploads paused",
       "Uploads are paused because your files are larger than your storage. Reading and deleting still work. Delete "
       "files or redeem a voucher by February 1, 2027. If your files still don’t fit after that date, all of them "
       "can be permanently deleted."},
      {"no storage", usage(0, 0), "No storage",
       "This account has no storage. Redeem a voucher in Settings to add some."},
      {"full by capacity", usage(1, 1'000'000'000, "capacity"), "Storage full",
       "Storage full. Your pending file is kept on this computer. Remove files to make room, then retry."},
      {"full by size", usage(1'000'000'000, 1'000'000'000), "Storage full",
       "Storage full. Open the file manager to manage your files."},
      {"nearly full", usage(950'000'000, 1'000'000'000), "Storage nearly full", "Storage is nearly full."},
  };
  for (const auto& c : cases) {
    const auto list = c.observation.statusLines(false, kUS);
    ASSERT_EQ(list.size(), 1u) << c.what;
    // The extra parentheses keep the preprocessor from splitting the braced initializer at its
    // commas into several macro arguments.
    EXPECT_EQ(list[0], (RiduveStorageNotice{Kind::capacity, c.title, c.explanation, {Action::openFinder}})) << c.what;
  }
  // A timeline past ending, or a deletion time, leaves no capacity notice.
  for (Stage stage : {Stage::readOnly, Stage::frozen, Stage::deleted}) {
    // Without a timeline, usage(0, 0) gives the "No storage" notice seen in the table above, so
    // its absence here shows that the stage suppresses it.
    EXPECT_EQ(kindsOf(withTimeline(usage(0, 0), stage, 0, 0, 0, kMar1).statusLines(false, kUS)),
              std::vector<Kind>{Kind::overLimit});
  }
  // The none stage does not suppress capacity notices by itself. Here the deletion time combined
  // with an allowance of 0 does.
  EXPECT_EQ(kindsOf(withTimeline(usage(0, 0), Stage::none, 0, 0, 0, kMar1).statusLines(false, kUS)),
            std::vector<Kind>{Kind::overLimit});
}

TEST(StorageNotices, ListRules) {
  auto ejected = usage(1, 1'000'000'000, "authentication");
  // Has to come after usage(), because apply() resets the flag. An ejected observation then drops
  // the provider and account notices that would otherwise be due.
  ejected.ejected = true;
  EXPECT_TRUE(ejected.statusLines(true, kUS).empty());
  // The timeline notice is the one kind that survives ejection.
  EXPECT_EQ(kindsOf(withTimeline(ejected, Stage::frozen, 0, 0, 0, kMar1).statusLines(true, kUS)),
            std::vector<Kind>{Kind::overLimit});

  // A disabled provider outranks both the account and the connection problem, so just one access
  // notice is shown.
  EXPECT_EQ(kindsOf(usage(1, 1'000'000'000, "authentication").statusLines(true, kUS)),
            std::vector<Kind>{Kind::provider});
  EXPECT_EQ(kindsOf(usage(1, 1'000'000'000, "network").statusLines(true, kUS)), std::vector<Kind>{Kind::provider});

  // Not yet refreshed: still "Connecting…", so no connection notice.
  RiduveStorageObservation fresh;
  fresh.apply(NativeFSStatus{}, false);
  EXPECT_TRUE(fresh.statusLines(false, kUS).empty());
  RiduveStorageObservation attempted;
  // The same empty report, now marked as a refresh, records an attempt that failed. That alone
  // turns the silent connecting state into a connection notice.
  attempted.apply(NativeFSStatus{}, true);
  EXPECT_EQ(kindsOf(attempted.statusLines(false, kUS)), std::vector<Kind>{Kind::connection});

  // The deleted stage holds back the maintenance notice even when there is no deletion time, and
  // without that time it has no notice of its own either, so nothing is left.
  EXPECT_TRUE(withTimeline(usage(1, 1'000'000'000, "maintenance"), Stage::deleted, 0, 0, 0, 0)
                  .statusLines(false, kUS)
                  .empty());
  // Busy and uncertain before any successful refresh show nothing of their own.
  for (const char* word : {"busy", "integrity"}) {
    NativeFSStatus report;
    report.failure = word;
    RiduveStorageObservation o;
    // Both words become the uncertain condition. The report has no sizes and is not a refresh, so
    // the observation remains in its connecting state.
    o.apply(report, false);
    EXPECT_TRUE(o.statusLines(false, kUS).empty()) << word;
  }

  // Access notice, then timeline, then condition, then capacity.
  auto everything = withTimeline(usage(950'000'000, 1'000'000'000, "capacity"), Stage::ending, kJan15, 0, 0, 0);
  // The "capacity" word adds no condition notice. It shows up through the capacity notice at the
  // end, which is why there are three entries and not four.
  EXPECT_EQ(kindsOf(everything.statusLines(true, kUS)), (std::vector<Kind>{Kind::provider, Kind::ending, Kind::capacity}));
  // 950,000,000 of 1,000,000,000 bytes would be nearly full by size, but the capacity failure is
  // tested first and makes it full.
  EXPECT_EQ(only(everything.statusLines(true, kUS), Kind::capacity).title, "Storage full");
}

// The titles differ between an entry of the list and the setup notice of the same kind, so each
// row shows which of the two was kept. A setup connection notice replaces the old one, whereas a
// setup account or provider notice gives way to the one already listed.
TEST(StorageNotices, MergingTheSetupNotice) {
  const RiduveStorageNotice provider{Kind::provider, "P", "", {Action::enableProvider}};
  const RiduveStorageNotice connection{Kind::connection, "C", "", {Action::retryConnection}};
  const RiduveStorageNotice setupConnection{Kind::connection, "Setup C", "", {}};
  const RiduveStorageNotice account{Kind::account, "A", "", {Action::signOut}};
  const RiduveStorageNotice setupAccount{Kind::account, "Setup A", "", {}};
  const RiduveStorageNotice busy{Kind::busy, "B", "", {Action::refresh}};
  using List = std::vector<RiduveStorageNotice>;
  struct Case {
    const char* what;
    std::optional<RiduveStorageNotice> notice;
    List list;
    List merged;
  };
  const Case cases[] = {
      {"nothing", std::nullopt, {busy}, {busy}},
      {"connection beside a provider", setupConnection, {provider, busy}, {provider, busy}},
      {"connection replaces connection", setupConnection, {connection, busy}, {setupConnection, busy}},
      {"provider removes connection", provider, {busy, connection}, {provider, busy}},
      {"provider already there", RiduveStorageNotice{Kind::provider, "P2", "", {}}, {connection, provider},
       {provider}},
      {"account already there", setupAccount, {busy, account}, {busy, account}},
      {"another kind goes first", setupAccount, {busy}, {setupAccount, busy}},
  };
  // Order counts in this comparison: a notice that is added has to be at the front, and the
  // remaining entries keep their sequence.
  for (const auto& c : cases) EXPECT_EQ(adding(c.notice, c.list), c.merged) << c.what;
}

}  // namespace
}  // namespace riduve

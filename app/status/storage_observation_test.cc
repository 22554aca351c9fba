/*
 * Checks what an observation derives from reports of the file system, and the byte and date
 * formatting its texts rely on. Most tests build a report with `measured`, take it into a fresh
 * observation through `observed`, and compare the derived texts, limits and flags. A second
 * `apply` on the same value shows what a failed refresh keeps and what it clears. Texts that
 * depend on a locale are checked with one named here, so the machine's own settings do not matter.
 */
#include "app/status/storage_observation.h"

#include <gtest/gtest.h>

#include "app/status/activity_log.h"

namespace riduve {
namespace {

using Condition = NativeStorageFailure::Case;
using Limit = RiduveStorageObservation::Limit;
using Stage = NativeStorageTimeline::Stage;
using Kind = RiduveStorageNotice::Kind;
using Action = RiduveStorageNotice::Action;

const RiduveTextLocale kSeenLocale{"en_US", "UTC"};
// Differs from `kSeenLocale` in decimal mark, date order and time zone, so a formatter that
// ignores its locale argument shows up.
const RiduveTextLocale kDE{"de_DE", "Europe/Berlin"};

// 2027-01-15 08:00 UTC and the days after.
constexpr std::uint64_t kSeenJan15 = 1'800'000'000;
constexpr std::uint64_t kSeenJan20 = kSeenJan15 + 5 * 86'400;
constexpr std::uint64_t kSeenFeb1 = kSeenJan15 + 17 * 86'400;
// 16 days are left in January after the 15th and 28 follow in February 2027, so day 45 is March 1.
constexpr std::uint64_t kSeenMar1 = kSeenJan15 + 45 * 86'400;

// A report with sizes and a refresh date; counts, files, grace date and timeline keep their
// defaults. `failure` is the condition's name as text, which `apply` turns into a `Condition`:
// "network", for instance, becomes `transport`.
NativeFSStatus measured(std::uint64_t remote, std::uint64_t reserved, std::uint64_t allowance,
                        std::optional<std::string> failure = std::nullopt) {
  NativeFSStatus report;
  report.remoteSize = remote;
  report.reserved = reserved;
  report.allowance = allowance;
  // Reports count seconds from the start of 2001 UTC, the observation from 1970. The gap is 11,323
  // days of 86,400 seconds, or 978,307,200, so this 100 is stored as 978,307,300.
  report.lastRefresh = 100;
  report.failure = std::move(failure);
  return report;
}

// A fresh observation after exactly one report. `refresh` matters when the report brings no
// refresh date: only then can it tell a failed refresh from one not yet made.
RiduveStorageObservation observed(const NativeFSStatus& report, bool refresh = true) {
  RiduveStorageObservation observation;
  observation.apply(report, refresh);
  return observation;
}

// The times run in the order ends, pauses, freezes, deletes, in seconds since 1970. A zero means
// the date is not known, and the advice then leaves it out.
NativeStorageTimeline timeline(Stage stage, std::uint64_t endsAt, std::uint64_t pausesAt, std::uint64_t freezesAt,
                               std::uint64_t deletesAt) {
  return NativeStorageTimeline{stage, endsAt, pausesAt, freezesAt, deletesAt};
}

// Units step by 1000 and TB is the largest, so bigger counts keep growing in TB without digit
// grouping. Decimals are cut after two places, not rounded: 999,999 bytes is 999.999 KB and reads
// 999.99 KB, never 1000 KB. Trailing zeros go, and the unit words stay English in both locales.
TEST(FormatByteCount, EnglishAndGerman) {
  struct Case {
    std::int64_t count;
    const char* english;
    const char* german;
  };
  const Case cases[] = {
      {0, "0 bytes", "0 bytes"},
      {1, "1 byte", "1 byte"},
      {999, "999 bytes", "999 bytes"},
      {-5, "-5 bytes", "-5 bytes"},
      {1000, "1 KB", "1 KB"},
      {999'999, "999.99 KB", "999,99 KB"},
      {1'234'567, "1.23 MB", "1,23 MB"},
      {1'500'000'000, "1.5 GB", "1,5 GB"},
      {1'000'000'000'000, "1 TB", "1 TB"},
      {2'000'000'000'000'000, "2000 TB", "2000 TB"},
      {INT64_MAX, "9223372.03 TB", "9223372,03 TB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatByteCount(c.count, kSeenLocale), c.english) << c.count;
    EXPECT_EQ(formatByteCount(c.count, kDE), c.german) << c.count;
  }
}

TEST(FormatDate, LongAndAbbreviatedInAPinnedLocaleAndZone) {
  EXPECT_EQ(formatLongDate(kSeenJan15, kSeenLocale), "January 15, 2027");
  EXPECT_EQ(formatAbbreviatedDate(kSeenJan15, kSeenLocale), "Jan 15, 2027");
  EXPECT_EQ(formatLongDate(kSeenJan15, kDE), "15. Januar 2027");
  // 23:30 UTC is already the next day in Berlin.
  EXPECT_EQ(formatLongDate(kSeenJan15 + 15.5 * 3600, kSeenLocale), "January 15, 2027");
  EXPECT_EQ(formatLongDate(kSeenJan15 + 15.5 * 3600, kDE), "16. Januar 2027");
}

// Each row checks five derived values together because they may disagree on purpose: an account
// over its allowance is full and limited, yet its status still reads "Up to date" as long as
// refreshing works.
TEST(StorageObservation, DerivedValuesForReports) {
  struct Case {
    const char* what;
    RiduveStorageObservation observation;
    std::string statusText;
    std::string availableText;
    std::optional<Limit> limit;
    std::optional<std::string> problemSummary;
    bool isFull;
  };
  // Has counts but no sizes, refresh date or failure. After a requested refresh this counts as a
  // failed one and the connection is blamed; without a request the status stays "Connecting…".
  auto failedFirst = [](bool refresh) {
    NativeFSStatus report;
    report.pendingCount = 1;
    report.totalFileCount = 1;
    return observed(report, refresh);
  };
  // The first report leaves 50,000,000 bytes, which is nearly full. The zeros that come with the
  // network failure are not taken, so 50 MB still shows, but the nearly-full limit is no longer
  // reported while the connection is the problem.
  auto withTransport = [] {
    auto o = observed(measured(950'000'000, 0, 1'000'000'000));
    o.apply(measured(0, 0, 0, "network"), false);
    return o;
  };
  // Unlike the nearly-full limit, a grace limit survives the lost connection, although the second
  // report carries no grace date.
  auto graceThenTransport = [] {
    auto report = measured(2'000'000'000, 0, 1'000'000'000);
    report.graceUntil = kSeenFeb1;
    auto o = observed(report);
    o.apply(measured(0, 0, 0, "network"), false);
    return o;
  };
  // Twice the allowance is used, so `isFull` holds, but `limit` is empty: in the read-only stage
  // the capacity limit gives way to the timeline.
  auto readOnly = [] {
    auto report = measured(2'000'000'000, 0, 1'000'000'000);
    report.timeline = timeline(Stage::readOnly, kSeenJan15, kSeenJan20, kSeenFeb1, kSeenMar1);
    return observed(report);
  };
  // Both flags are set by hand after the report; the ejection is named ahead of the failed
  // refresh.
  auto ejected = [] {
    auto o = observed(measured(1, 0, 1'000'000'000));
    o.ejected = true;
    o.lastRefreshSucceeded = false;
    return o;
  };
  auto grace = [] {
    auto report = measured(2'000'000'000, 0, 1'000'000'000);
    report.graceUntil = kSeenFeb1;
    return observed(report);
  };
  // The failure decides whether sizes in the same report count: capacity, maintenance and
  // local-space take them, while integrity and authentication leave a new observation unmeasured.
  // Capacity also means full whatever the numbers say, here with 10 bytes used. The nearly-full
  // bound is inclusive: 1,000,000,000 less 900,000,000 leaves exactly 100,000,000 and is limited,
  // one byte more is not, though both read "100 MB".
  const Case cases[] = {
      {"new", RiduveStorageObservation{}, "Connecting…", "Not yet measured", std::nullopt, std::nullopt, false},
      {"first report, no numbers, refresh", failedFirst(true), "Connection needs attention", "Not yet measured",
       std::nullopt, "no connection", false},
      {"first report, no numbers, no refresh", failedFirst(false), "Connecting…", "Not yet measured", std::nullopt,
       std::nullopt, false},
      {"up to date", observed(measured(1'000'000, 0, 1'000'000'000)), "Up to date", "999 MB", std::nullopt,
       std::nullopt, false},
      {"integrity is no success", observed(measured(1, 0, 1'000'000'000, "integrity")), "Connection needs attention",
       "Not yet measured", std::nullopt, "no connection", false},
      {"capacity below the allowance", observed(measured(10, 0, 1'000'000'000, "capacity")), "Storage full",
       "999.99 MB", Limit::of(Limit::Kind::full), "storage full", true},
      {"no storage", observed(measured(0, 0, 0)), "Up to date", "0 bytes", Limit::of(Limit::Kind::noStorage),
       std::nullopt, true},
      {"exactly 100,000,000 left", observed(measured(800'000'000, 100'000'000, 1'000'000'000)), "Up to date",
       "100 MB", Limit::of(Limit::Kind::nearlyFull), std::nullopt, false},
      {"100,000,001 left", observed(measured(799'999'999, 100'000'000, 1'000'000'000)), "Up to date", "100 MB",
       std::nullopt, std::nullopt, false},
      {"over the allowance", observed(measured(2'000'000'000, 0, 1'000'000'000)), "Up to date", "0 bytes",
       Limit::of(Limit::Kind::full), std::nullopt, true},
      {"grace over the allowance", grace(), "Up to date", "0 bytes", Limit::grace(kSeenFeb1), std::nullopt, true},
      {"grace then transport", graceThenTransport(), "Connection needs attention", "0 bytes", Limit::grace(kSeenFeb1),
       "no connection", true},
      {"nearly full then transport", withTransport(), "Connection needs attention", "50 MB", std::nullopt,
       "no connection", false},
      {"read-only", readOnly(), "Up to date", "0 bytes", std::nullopt, std::nullopt, true},
      {"ejected", ejected(), "Ejected", "999.99 MB", std::nullopt, "volume ejected", false},
      {"maintenance", observed(measured(1, 0, 1'000'000'000, "maintenance")), "Uploads paused", "999.99 MB",
       std::nullopt, "maintenance", false},
      {"local space is uncertain", observed(measured(1, 0, 1'000'000'000, "local-space")), "Checking saved changes",
       "999.99 MB", std::nullopt, std::nullopt, false},
      {"authentication", observed(measured(1, 0, 1'000'000'000, "authentication")), "Account needs attention",
       "Not yet measured", std::nullopt, "account needs attention", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.observation.statusText(), c.statusText) << c.what;
    EXPECT_EQ(c.observation.availableText(kSeenLocale), c.availableText) << c.what;
    EXPECT_EQ(c.observation.limit(), c.limit) << c.what;
    EXPECT_EQ(c.observation.problemSummary(), c.problemSummary) << c.what;
    EXPECT_EQ(c.observation.isFull(), c.isFull) << c.what;
  }
  // An allowance of zero counts as wholly used instead of dividing by zero. Reserved bytes count
  // as used: 250 + 250 of 1000 is 0.5. Without sizes there is no fraction.
  EXPECT_EQ(observed(measured(0, 0, 0)).usedFraction(), 1.0);
  EXPECT_EQ(observed(measured(250, 250, 1000)).usedFraction(), 0.5);
  EXPECT_FALSE(RiduveStorageObservation{}.usedFraction());
}

TEST(StorageObservation, FailedRefreshKeepsLastMeasuredSizes) {
  auto o = observed(measured(1000, 0, 1'000'000));
  // The sizes of 5 must not replace the measured ones, and `pending` becomes absent because a
  // failed refresh cannot tell what still waits.
  o.apply(measured(5, 5, 5, "network"), true);
  EXPECT_EQ(o.remoteSize, 1000);
  EXPECT_EQ(o.storageFailure, Condition::transport);
  EXPECT_FALSE(o.pending);
  // A failure-free failed refresh keeps the condition it had.
  NativeFSStatus bare;
  o.apply(bare, true);
  EXPECT_EQ(o.storageFailure, Condition::transport);
  EXPECT_EQ(o.lastSuccessfulRefresh, 100 + 978'307'200);
}

TEST(StorageObservation, RefusedReportsAndTheRemoteSizeBeyondSigned) {
  const auto before = observed(measured(1, 0, 1000));
  struct Case {
    const char* what;
    NativeFSStatus report;
    unsigned line;
  };
  // Each report breaks one rule and is otherwise acceptable, so the line number in the failure
  // shows which check refused it.
  NativeFSStatus negativeCount = measured(1, 0, 1000);
  negativeCount.pendingCount = -1;
  NativeFSStatus negativeAllocation = measured(1, 0, 1000);
  negativeAllocation.pendingAllocation = -1;
  NativeFSStatus uncounted = measured(1, 0, 1000);
  // Two files are listed and one is being deleted, so at least one must be counted; a total of 0
  // is too few.
  uncounted.files.resize(2);
  uncounted.files[1].deleting = true;
  uncounted.totalFileCount = 0;
  // UINT64_MAX + 1 does not fit 64 bits. The timeline is added to show how far `apply` gets before
  // this check.
  NativeFSStatus overflowing = measured(UINT64_MAX, 1, 1000);
  overflowing.timeline = timeline(Stage::ending, kSeenJan15, 0, 0, 0);
  const Case cases[] = {
      {"negative pending count", negativeCount, 393},
      {"negative allocation", negativeAllocation, 393},
      {"fewer counted than listed", uncounted, 393},
      {"sizes overflow", overflowing, 398},
  };
  for (const auto& c : cases) {
    // A copy for each row, so that what one refused report leaves behind cannot reach the next.
    auto o = before;
    try {
      o.apply(c.report, true);
      ADD_FAILURE() << c.what;
    } catch (const NativeFailure& failure) {
      EXPECT_EQ(failure.line(), c.line) << c.what;
    }
    // Only the checks with number 393 come before anything is taken over; the overflow is found
    // later and may leave a partly updated value.
    if (c.line == 393) {
      EXPECT_EQ(o, before) << c.what;
    }
  }
  auto o = before;
  EXPECT_THROW(o.apply(overflowing, true), NativeFailure);
  EXPECT_EQ(o.timeline, overflowing.timeline);

  // The sum fits 64 bits, so the report is accepted, but the size is above INT64_MAX and cannot be
  // held in `remoteSize`. It stays absent, and so does all that is computed from it.
  auto huge = observed(measured(UINT64_MAX - 5, 0, 1000));
  EXPECT_FALSE(huge.remoteSize);
  EXPECT_FALSE(huge.availableBytes());
  EXPECT_FALSE(huge.sizeLimit());
}

TEST(StorageObservation, TimelineAdvice) {
  struct Case {
    NativeStorageTimeline timeline;
    std::optional<std::uint64_t> allowance;
    std::optional<std::string> advice;
  };
  // An allowance of 0 asks for a voucher even at stage `none`, and so does stage `deleted`, here
  // with a deletion date set; `deleted` without one gives no advice. The deadline is the next
  // step's date: the freeze while read-only (Feb 1), the deletion once frozen (Mar 1).
  const Case cases[] = {
      {timeline(Stage::none, 0, 0, 0, 0), 5, std::nullopt},
      {timeline(Stage::none, 0, 0, 0, kSeenMar1), 0, "Redeem a voucher to add storage."},
      {timeline(Stage::deleted, 0, 0, 0, kSeenMar1), 5, "Redeem a voucher to add storage."},
      {timeline(Stage::ending, kSeenJan15, kSeenJan20, 0, 0), 5,
       "Your files won’t fit. Redeem a voucher or delete files."},
      {timeline(Stage::readOnly, 0, 0, kSeenFeb1, kSeenMar1), 5, "Delete files or redeem a voucher by Feb 1, 2027."},
      {timeline(Stage::readOnly, 0, 0, 0, kSeenMar1), 5, "Delete files or redeem a voucher."},
      {timeline(Stage::frozen, 0, 0, kSeenFeb1, kSeenMar1), 5, "Delete files or redeem a voucher by Mar 1, 2027."},
      {timeline(Stage::deleted, 0, 0, 0, 0), 5, std::nullopt},
  };
  for (const auto& c : cases) {
    // Fields are set directly, so the advice is checked apart from `apply`.
    RiduveStorageObservation o;
    o.timeline = c.timeline;
    o.allowance = c.allowance;
    EXPECT_EQ(o.timelineAdvice(kSeenLocale), c.advice) << to_string(c.timeline.stage);
  }
  EXPECT_FALSE(RiduveStorageObservation{}.timelineAdvice(kSeenLocale));
}

}  // namespace
}  // namespace riduve

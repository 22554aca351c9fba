/*
 * Checks the grant conversion, the request flow of the model and the two text helpers. The
 * conversion tests call convertedGrant() directly, with worked examples, sizes that must be
 * refused, and 4000 random cases compared with a Python script. The flow tests use a fake service
 * that keeps a reply until the test delivers it, so that the busy state can be observed in
 * between. The fake also connects gigabytes to recalculate(), which the model does not do by
 * itself.
 */
#include "app/settings/storage_resize.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/fs/testing/build_tree.h"

namespace riduve {
namespace {

constexpr std::uint64_t kGB = RiduveResize::kGigabyte;
constexpr double kDay = 86400.0;
// A whole second, so that rounding the clock down changes nothing unless a test adds a fraction.
constexpr double kResizeNow = 1'800'000'000.0;
const RiduveTextLocale kResizeEnglish{"en_US", "UTC"};

// Builds an offer that proposes no change: `after` starts equal to `current`, and tests that need
// a proposal overwrite it.
NativeResizeOffer offerOf(std::uint64_t allowance, std::optional<double> end, std::uint64_t minimum,
                          std::uint64_t maximum) {
  NativeResizeOffer offer;
  offer.minimum = minimum;
  offer.maximum = maximum;
  offer.current = {allowance, end};
  offer.after = offer.current;
  return offer;
}

// 100 GB with exactly 30 days left; the bounds leave every size of the
// examples open.
NativeResizeOffer hundredGigabytes() { return offerOf(100 * kGB, kResizeNow + 30 * kDay, 1 * kGB, 3000 * kGB); }

TEST(ResizeConversion, TheExamples) {
  struct Case {
    std::uint64_t gigabytes;
    double days;
  };
  // 100 GB for 30 days is 3000 GB-days. Dividing by 50 and 300 gives 60 and 10 days exactly; 70
  // gives 42.86 and 101 gives 29.70, which round down to 42 and 29.
  for (const auto& c : {Case{50, 60}, Case{300, 10}, Case{70, 42}, Case{101, 29}}) {
    const auto grant = RiduveResize::convertedGrant(hundredGigabytes(), c.gigabytes * kGB, kResizeNow);
    EXPECT_EQ(grant, (NativeStorageGrant{c.gigabytes * kGB, kResizeNow + c.days * kDay})) << c.gigabytes;
  }
}

TEST(ResizeConversion, SizesThatKeepTheCurrentGrant) {
  const NativeResizeOffer offer = hundredGigabytes();
  struct Case {
    const char* name;
    NativeResizeOffer offer;
    std::uint64_t allowance;
  };
  NativeResizeOffer lowMinimum = offer;
  lowMinimum.minimum = 1'500'000'000;  // the lower bound reads 1 GB, which the files do not fit
  // Each case should fail one condition alone. The zero case therefore has a minimum of 0, so that
  // the bounds admit it, and the last case has a maximum of 4000 GB, so that 3001 GB is refused
  // for its 86,371 seconds and not for its size.
  const Case cases[] = {
      {"the current size", offer, 100 * kGB},
      {"not whole gigabytes", offer, 50 * kGB + 1},
      {"above the maximum", offer, 3001 * kGB},
      {"below the minimum", lowMinimum, 1 * kGB},
      {"zero", offerOf(100 * kGB, kResizeNow + 30 * kDay, 0, 3000 * kGB), 0},
      {"no end date", offerOf(100 * kGB, std::nullopt, 1 * kGB, 3000 * kGB), 50 * kGB},
      {"end has passed", offerOf(100 * kGB, kResizeNow - kDay, 1 * kGB, 3000 * kGB), 50 * kGB},
      // 30 days at 100 GB is exactly one day at 3000 GB and under a day at 3001 GB.
      {"under one day", offerOf(100 * kGB, kResizeNow + 30 * kDay, 1 * kGB, 4000 * kGB), 3001 * kGB},
  };
  for (const auto& c : cases) {
    // Comparing with the whole current grant also shows that the end date comes back unrounded.
    EXPECT_EQ(RiduveResize::convertedGrant(c.offer, c.allowance, kResizeNow), c.offer.current) << c.name;
  }
}

TEST(ResizeConversion, ExactlyOneDayIsConverted) {
  // 2,592,000 s × 100 / 3000 is 86,400 s, the shortest time that still converts.
  EXPECT_EQ(RiduveResize::convertedGrant(hundredGigabytes(), 3000 * kGB, kResizeNow),
            (NativeStorageGrant{3000 * kGB, kResizeNow + kDay}));
}

TEST(ResizeConversion, TheNewEndKeepsTheTimeOfDayOfTheCalculation) {
  // The clock's fraction is dropped, so exactly 30 days remain and double to 60.
  const auto grant = RiduveResize::convertedGrant(hundredGigabytes(), 50 * kGB, kResizeNow + 0.75);
  EXPECT_EQ(grant.endsAt, kResizeNow + 60 * kDay);
  // One hour later, 30 days less 3600 s double to 60 days less 7200 s. That leaves 59 whole days,
  // counted from the later clock and not from the old end date.
  const auto later = RiduveResize::convertedGrant(hundredGigabytes(), 50 * kGB, kResizeNow + 3600.5);
  EXPECT_EQ(later.endsAt, kResizeNow + 3600 + 59 * kDay);
}

// Random grants, whole-second dates, sizes around every bound: the same
// result as the rule computed in unbounded integers.
TEST(ResizeConversion, MatchesAnUnboundedIntegerOracle) {
  // The fixed seed gives the engine the same sequence on each run, so a failing case can be
  // reproduced.
  std::mt19937_64 random(20261213);
  // Both ends are included: pick(limit) can return 0 and limit itself.
  auto pick = [&](std::uint64_t limit) { return std::uniform_int_distribution<std::uint64_t>(0, limit)(random); };
  struct Case {
    std::uint64_t now, end, allowance, minimum, maximum, size;
    bool endless;
  };
  std::vector<Case> cases;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (int i = 0; i < 4000; ++i) {
    Case c{};
    c.now = pick(4'000'000'000);
    // Ends near now, years away, or far beyond what a double holds exactly
    // in seconds; the last only with a whole-second date a double holds.
    switch (i % 4) {
      // Taking five days off puts some ends before now, where no time is left to convert.
      case 0: c.end = c.now + pick(90 * 86400) - 5 * 86400; break;
      case 1: c.end = c.now + pick(20ull * 365 * 86400); break;
      case 2: c.end = pick(1ull << 52); break;
      // Clearing the low 11 bits leaves at most 53 significant bits, which a double holds exactly.
      // Otherwise the date given to the model could differ from the integer given to the script.
      default: c.end = (pick(kMax) >> 11) << 11; break;
    }
    c.endless = i % 37 == 0;
    // Every fifth allowance is an arbitrary byte count, up to the 64-bit limit; the others are
    // whole gigabytes and can be 0.
    c.allowance = i % 5 == 0 ? pick(kMax) : pick(20'000) * kGB;
    c.minimum = i % 3 == 0 ? pick(c.allowance) : pick(50) * kGB;
    // Every seventh maximum is the 64-bit limit, so the upper bound refuses nothing there and very
    // large sizes reach the arithmetic.
    c.maximum = i % 7 == 0 ? kMax : c.minimum + pick(40'000) * kGB;
    switch (i % 6) {
      case 0: c.size = c.allowance; break;
      // In this arm i % 3 is 1, so the minimum is whole gigabytes and the size is the minimum
      // itself, the lowest the bounds admit.
      case 1: c.size = c.minimum / kGB * kGB; break;
      // The largest whole-gigabyte size that the maximum admits; for the 64-bit limit this is
      // 18,446,744,073 GB.
      case 2: c.size = c.maximum / kGB * kGB; break;
      case 3: c.size = pick(kMax / kGB) * kGB; break;
      // Arbitrary bytes, which are hardly ever whole gigabytes, so this arm exercises that
      // refusal.
      case 4: c.size = pick(kMax); break;
      default: c.size = (c.minimum / kGB + pick(100)) * kGB; break;
    }
    cases.push_back(c);
  }

  // The process id keeps test processes running at the same time from sharing one input file.
  const auto input = std::filesystem::temp_directory_path() / ("resize-oracle-" + std::to_string(getpid()));
  {
    // The enclosing block closes the stream, and so flushes it, before the script reads the file.
    std::ofstream out(input);
    for (const auto& c : cases) {
      out << c.now << ' ' << (c.endless ? std::string("-") : std::to_string(c.end)) << ' ' << c.allowance << ' '
          << c.minimum << ' ' << c.maximum << ' ' << c.size << '\n';
    }
  }
  const std::string command = "python3 " +
                              (testing::sourceDirectory() / "app/settings/testing/resize_oracle.py").string() + " < " +
                              input.string();
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string answers;
  char buffer[4096];
  // Reads to the end of the output before pclose(), so that the script is not stopped by a full or
  // closed pipe.
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) answers.append(buffer, n);
  ASSERT_EQ(pclose(pipe), 0) << "the oracle failed";
  std::filesystem::remove(input);

  std::istringstream lines(answers);
  int converted = 0;
  for (const auto& c : cases) {
    std::string allowance, end;
    // The answers are matched by position, two fields for each case in input order. Output that
    // ends early fails here.
    ASSERT_TRUE(lines >> allowance >> end);
    NativeResizeOffer offer = offerOf(c.allowance, c.endless ? std::nullopt : std::optional<double>(c.end),
                                      c.minimum, c.maximum);
    const auto grant = RiduveResize::convertedGrant(offer, c.size, static_cast<double>(c.now));
    // The expected end goes from a 64-bit integer to a double, just as convertedGrant() does with
    // its sum, so ends beyond 2^53 round the same way on both sides.
    const NativeStorageGrant expected{std::stoull(allowance),
                                      end == "-" ? std::nullopt : std::optional<double>(static_cast<double>(std::stoull(end)))};
    ASSERT_EQ(grant, expected) << c.now << ' ' << c.end << ' ' << c.allowance << ' ' << c.minimum << ' ' << c.maximum
                               << ' ' << c.size;
    if (!(grant == offer.current)) ++converted;
  }
  // The cases reach both sides of the rule.
  EXPECT_GT(converted, 200);
  // With 4000 cases, more than 200 must convert and more than 200 must keep their grant. Without
  // this, agreement could rest on refusals alone.
  EXPECT_LT(converted, static_cast<int>(cases.size()) - 200);
}

// The service side: each request waits until the test answers it.
struct FakeResizeService {
  std::vector<std::uint64_t> previews;
  std::vector<std::pair<std::uint64_t, double>> applies;
  // A single slot for each kind of request is enough, because the model starts nothing new while
  // busy.
  SettingsReply<NativeResizeOffer> previewReply;
  SettingsReply<NativeResizeResult> applyReply;
  int attempted = 0;
  double now = kResizeNow;
  Observation recalculating;

  // Recalculates whenever the size changes, as the section does.
  std::shared_ptr<RiduveResize> model() {
    // The callbacks capture this service, so it must outlive the model's calls. The tests declare
    // the service first, which destroys it last.
    auto made = RiduveResize::create(
        [this](std::uint64_t size, auto reply) {
          previews.push_back(size);
          previewReply = std::move(reply);
        },
        [this](std::uint64_t size, double end, auto reply) {
          applies.emplace_back(size, end);
          applyReply = std::move(reply);
        },
        [this] { ++attempted; }, [this] { return now; });
    // The raw pointer keeps the observer from owning the model.
    recalculating = made->gigabytes.observe([raw = made.get()](const std::int64_t&) { raw->recalculate(); });
    return made;
  }
  // A model whose editor is open on hundredGigabytes().
  std::shared_ptr<RiduveResize> editing() {
    auto made = model();
    made->check();
    // Opening moves gigabytes from 0 to 100, which runs recalculate(). The size equals the current
    // one, so the proposal still changes nothing.
    offer(hundredGigabytes());
    return made;
  }
  // The slot is emptied before the reply runs, so a request started from inside the reply can
  // store its own. The pointer refers to this parameter, so the model has to copy the offer during
  // the call.
  void offer(NativeResizeOffer value) { std::exchange(previewReply, nullptr)(&value, nullptr); }
  void answer(NativeResizeResult value) { std::exchange(applyReply, nullptr)(&value, nullptr); }
  // The model decides by the null result and does not look at the exception, so its text does not
  // matter.
  void previewFails() { std::exchange(previewReply, nullptr)(nullptr, std::make_exception_ptr(std::runtime_error("x"))); }
  void applyFails() { std::exchange(applyReply, nullptr)(nullptr, std::make_exception_ptr(std::runtime_error("x"))); }
};

const NativeResizeOffer* shownOffer(const RiduveResize& model) { return model.offer(); }

TEST(StorageResize, CheckAsksForSizeZeroAndOpensTheEditorAtTheCurrentSize) {
  FakeResizeService service;
  auto model = service.model();
  model->check();
  EXPECT_TRUE(model->busy.get());
  EXPECT_EQ(service.previews, std::vector<std::uint64_t>{0});
  service.offer(hundredGigabytes());
  EXPECT_FALSE(model->busy.get());
  EXPECT_EQ(model->gigabytes.get(), 100);
  ASSERT_NE(shownOffer(*model), nullptr);
  EXPECT_FALSE(shownOffer(*model)->changesGrant());
  EXPECT_EQ(model->sizeRange(), (std::pair<std::int64_t, std::int64_t>{1, 3000}));
  // The callback belongs to confirm(); a check does not count as an attempt.
  EXPECT_EQ(service.attempted, 0);
}

TEST(StorageResize, TheOpeningSizeIsClampedIntoTheBounds) {
  struct Case {
    std::uint64_t current, minimum, maximum;
    std::int64_t expected;
  };
  // The first minimum is 7 bytes over 150 GB and the editor still opens at 150, because the bounds
  // round down. In the last case the 999 extra bytes of the current size are dropped, giving 100.
  for (const auto& c : {Case{100 * kGB, 150 * kGB + 7, 900 * kGB, 150}, Case{100 * kGB, 1 * kGB, 80 * kGB, 80},
                        Case{100 * kGB + 999, 1 * kGB, 800 * kGB, 100}}) {
    FakeResizeService service;
    auto model = service.model();
    model->check();
    service.offer(offerOf(c.current, kResizeNow + 30 * kDay, c.minimum, c.maximum));
    EXPECT_EQ(model->gigabytes.get(), c.expected) << c.current << ' ' << c.minimum;
  }
}

TEST(StorageResize, ReopeningAtTheSameSizeKeepsTheReceivedAfter) {
  FakeResizeService service;
  auto model = service.editing();
  // Closing leaves gigabytes at 100. The second check() then finds the opening size unchanged and
  // assigns nothing, so recalculate() does not run.
  model->close();
  model->check();
  NativeResizeOffer received = hundredGigabytes();
  // Deliberately unlike anything recalculate() would produce for 100 GB, so that a recalculation
  // would show up in the comparison.
  received.after = {7 * kGB, kResizeNow};  // whatever the service proposes for size 0
  service.offer(received);
  EXPECT_EQ(*shownOffer(*model), received);
}

TEST(StorageResize, UnusableOffersAndFailuresKeepTheSectionClosed) {
  struct Case {
    const char* name;
    std::optional<NativeResizeOffer> offer;
    RiduveProblem expected;
  };
  const Case cases[] = {
      {"failure", std::nullopt,
       {"Couldn’t check your storage", "Nothing has changed. Try again when you’re connected."}},
      {"no storage", offerOf(0, std::nullopt, 0, 0), {"No storage to change", "Redeem a voucher first."}},
      // The files need 20.5 GB: the text names the 21 GB that holds them.
      {"maximum below minimum", offerOf(100 * kGB, kResizeNow + kDay, 20'500'000'000, 20 * kGB),
       {"Can’t change the size now", "Your files need at least 21 GB, more than your remaining time covers."}},
  };
  for (const auto& c : cases) {
    FakeResizeService service;
    auto model = service.model();
    model->check();
    if (c.offer) {
      service.offer(*c.offer);
    } else {
      service.previewFails();
    }
    EXPECT_EQ(model->message.get(), c.expected) << c.name;
    // The stage is written only for a usable offer, so it still has its initial value.
    EXPECT_EQ(model->stage.get(), RiduveResize::Stage(RiduveResize::Closed{})) << c.name;
    EXPECT_FALSE(model->busy.get()) << c.name;
  }
}

TEST(StorageResize, ChangingTheSizeProposesTheConvertedGrant) {
  FakeResizeService service;
  auto model = service.editing();
  model->gigabytes = 50;
  EXPECT_EQ(shownOffer(*model)->after, (NativeStorageGrant{50 * kGB, kResizeNow + 60 * kDay}));
  EXPECT_EQ(shownOffer(*model)->current, hundredGigabytes().current);
  // In order: a negative size, treated as 0; the current size; the first size whose bytes pass 64
  // bits; the largest input; and a size above the 3000 GB maximum. The first one also shows that
  // the earlier 50 GB proposal is withdrawn.
  for (std::int64_t size : {std::int64_t{-5}, std::int64_t{100}, std::int64_t{18'446'744'074},
                            std::numeric_limits<std::int64_t>::max(), std::int64_t{4000}}) {
    model->gigabytes = size;
    EXPECT_FALSE(shownOffer(*model)->changesGrant()) << size;
  }
  EXPECT_FALSE(model->message.get());
}

TEST(StorageResize, ConfirmOutcomes) {
  const NativeStorageGrant fifty{50 * kGB, kResizeNow + 60 * kDay};
  NativeResizeOffer sameSize = hundredGigabytes();
  // The current size now equals the requested 50 GB, which the model takes as success although the
  // answer is Changed. The `after` left in this offer is ignored.
  sameSize.current = fifty;
  NativeResizeOffer otherSize = hundredGigabytes();
  // The end moves from 30 to 27 days away, so 50 GB now lasts 54 days instead of 60.
  otherSize.current.endsAt = *otherSize.current.endsAt - 3 * kDay;
  otherSize.after = {50 * kGB, kResizeNow + 54 * kDay};
  NativeResizeOffer noLongerFits = otherSize;
  // A proposal equal to the current grant selects the "Size not changed" text instead of the one
  // about the date.
  noLongerFits.after = noLongerFits.current;

  struct Case {
    const char* name;
    std::optional<NativeResizeResult> result;  // none: the request fails
    RiduveResize::Stage expected;
    std::optional<RiduveProblem> problem;
  };
  const Case cases[] = {
      {"resized", NativeResizeResult{NativeResizeResult::Resized{fifty}}, RiduveResize::Resized{fifty}, std::nullopt},
      {"changed, same size", NativeResizeResult{NativeResizeResult::Changed{sameSize}}, RiduveResize::Resized{fifty},
       std::nullopt},
      {"changed, other size", NativeResizeResult{NativeResizeResult::Changed{otherSize}},
       RiduveResize::Editing{otherSize},
       RiduveProblem{"The end date changed",
                     "Your storage changed since you opened this. Check the new date and confirm again."}},
      {"changed, no longer fits", NativeResizeResult{NativeResizeResult::Changed{noLongerFits}},
       RiduveResize::Editing{noLongerFits},
       RiduveProblem{"Size not changed", "This size no longer fits your files or remaining time. Choose another size."}},
      {"error", std::nullopt, RiduveResize::Editing{[&] {
         NativeResizeOffer shown = hundredGigabytes();
         shown.after = fifty;
         return shown;
       }()},
       RiduveProblem{"Couldn’t confirm the change", "Check your storage above before trying again."}},
  };
  for (const auto& c : cases) {
    FakeResizeService service;
    auto model = service.editing();
    model->gigabytes = 50;
    model->confirm();
    // The second call comes while the first request is running and must not send another.
    model->confirm();
    ASSERT_EQ(service.applies.size(), 1u) << c.name;
    EXPECT_EQ(service.applies[0], (std::pair<std::uint64_t, double>{50 * kGB, kResizeNow + 60 * kDay})) << c.name;
    EXPECT_TRUE(model->busy.get());
    if (c.result) {
      service.answer(*c.result);
    } else {
      service.applyFails();
    }
    EXPECT_EQ(model->stage.get(), c.expected) << c.name;
    EXPECT_EQ(model->message.get(), c.problem) << c.name;
    // No outcome moves the chosen size, so the field still matches what was requested.
    EXPECT_EQ(model->gigabytes.get(), 50) << c.name;
    EXPECT_FALSE(model->busy.get()) << c.name;
    // Counted once for each outcome, including the failed request.
    EXPECT_EQ(service.attempted, 1) << c.name;
  }
}

TEST(StorageResize, AfterTheEndDateChangedANewSizeClearsTheProblem) {
  FakeResizeService service;
  auto model = service.editing();
  model->gigabytes = 50;
  model->confirm();
  NativeResizeOffer fresh = hundredGigabytes();
  fresh.current.endsAt = kResizeNow + 20 * kDay;
  fresh.after = {50 * kGB, kResizeNow + 40 * kDay};
  service.answer({NativeResizeResult::Changed{fresh}});
  ASSERT_TRUE(shownOffer(*model)->changesGrant());
  // Nothing was recalculated after the answer, so this sends the service's own proposal of 40
  // days.
  model->confirm();  // "Change size" is enabled again
  EXPECT_EQ(service.applies.size(), 2u);
  service.applyFails();
  // The failed request left a problem and kept the editing stage. The size change reaches
  // recalculate(), which clears that problem.
  model->gigabytes = 70;
  EXPECT_FALSE(model->message.get());
  // Computed from the fresh end date: 20 days × 100 / 70 is 28.57, rounded down to 28.
  EXPECT_EQ(shownOffer(*model)->after, (NativeStorageGrant{70 * kGB, kResizeNow + 28 * kDay}));
}

TEST(StorageResize, ConfirmWithoutAChangeSendsNothing) {
  FakeResizeService service;
  auto model = service.model();
  model->confirm();  // closed
  model->check();
  service.offer(hundredGigabytes());
  model->confirm();  // the current grant
  EXPECT_TRUE(service.applies.empty());
  EXPECT_FALSE(model->message.get());
}

TEST(StorageResize, NothingActsWhileARequestRuns) {
  FakeResizeService service;
  auto model = service.model();
  model->check();
  model->check();
  model->close();
  EXPECT_EQ(service.previews.size(), 1u);
  service.offer(hundredGigabytes());
  model->gigabytes = 50;
  model->confirm();
  const auto before = model->stage.get();
  model->close();             // "Cancel"
  // The size itself changes, but recalculate() returns while busy, so the stage keeps the 50 GB
  // proposal that was sent.
  model->gigabytes = 70;      // the section's recalculation
  model->check();
  EXPECT_EQ(model->stage.get(), before);
  EXPECT_EQ(service.previews.size(), 1u);
  service.answer({NativeResizeResult::Resized{{50 * kGB, kResizeNow + 60 * kDay}}});
  // The answer cleared busy, so closing works again, now from the Resized stage.
  model->close();  // "Done"
  EXPECT_EQ(model->stage.get(), RiduveResize::Stage(RiduveResize::Closed{}));
}

TEST(ResizeTexts, RangeDescription) {
  // Equal digit counts on both sides show the difference: 1000 stays plain while 2,000 is grouped.
  EXPECT_EQ(sizeRangeDescription(std::pair<std::int64_t, std::int64_t>{1000, 2000}, kResizeEnglish),
            "From 1000 GB to 2,000 GB. It must hold your files and leave at least one day.");
  EXPECT_EQ(sizeRangeDescription(std::nullopt, kResizeEnglish),
            "From 0 GB to 0 GB. It must hold your files and leave at least one day.");
}

TEST(ResizeTexts, SizeFieldParsing) {
  const RiduveTextLocale german{"de_DE", "UTC"};
  struct Case {
    const char* typed;
    // A reference, so the locales must outlive the cases; both are declared before the array.
    const RiduveTextLocale& locale;
    std::optional<std::int64_t> expected;
  };
  // A sign and the locale's own grouping are accepted, and 18446744074 parses although its byte
  // count would not fit, since that limit belongs to recalculate(). "12abc" and "1.5" leave unread
  // text, and the 23-digit number exceeds the signed 64-bit range.
  const Case cases[] = {
      {"150", kResizeEnglish, 150},
      {"1,000", kResizeEnglish, 1000},
      {"1.000", german, 1000},
      {"-3", kResizeEnglish, -3},
      {"18446744074", kResizeEnglish, 18'446'744'074},
      {"abc", kResizeEnglish, std::nullopt},
      {"12abc", kResizeEnglish, std::nullopt},
      {"", kResizeEnglish, std::nullopt},
      {"1.5", kResizeEnglish, std::nullopt},
      {"99999999999999999999999", kResizeEnglish, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseGigabytes(c.typed, c.locale), c.expected) << c.typed;
}

}  // namespace
}  // namespace riduve

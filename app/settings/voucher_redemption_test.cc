/*
 * Drives the redemption model against a fake service that holds each reply until the test releases
 * it, so the state during a request can be looked at as well as the state after it. The flow tests
 * bring the model to an offer and then answer with a success, an unavailable code, a voucher
 * without gain or a transport error. They compare stage, message, checked code and the number of
 * attempts. The remaining tests pin the sentences, including the rounding and the very large
 * values in the conversion.
 */
#include "app/settings/voucher_redemption.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "app/settings/storage_column.h"

namespace riduve {
namespace {

constexpr const char* kCode = "ABCD-EFGH-JKMN-PQRS-TV12";
// The same code without its hyphens, which is the form the service is expected to receive.
constexpr const char* kNormalised = "ABCDEFGHJKMNPQRSTV12";
constexpr std::uint64_t kVoucherGB = 1'000'000'000;
const RiduveTextLocale kVoucherEnglish{"en_US", "UTC"};
// January 15, 2027, 08:00 UTC. The fake clock starts here, and the dates expected further down are
// counted from it.
constexpr double kOfferedAt = 1'800'000'000.0;
constexpr double kVoucherDay = 86'400.0;

// The flow tests only carry this offer through and compare it, so its end date may equal the
// moment of the offer.
NativeVoucherOffer sampleOffer() {
  NativeVoucherOffer offer;
  offer.allowance = 100 * kVoucherGB;
  offer.days = 30;
  offer.after = {100 * kVoucherGB, 1'800'000'000.0};
  return offer;
}

// The service side: each request waits until the test answers it.
struct FakeVoucherService {
  std::vector<std::string> previews;
  std::vector<std::string> redeems;
  // A single slot for each kind of request is enough, because the model runs one request at a
  // time.
  SettingsReply<std::optional<NativeVoucherOffer>> previewReply;
  SettingsReply<std::optional<NativeVoucherRedemption>> redeemReply;
  int attempted = 0;
  double now = kOfferedAt;

  // The callbacks capture this object by pointer, so the fake must outlive the model; the tests
  // declare it first.
  std::shared_ptr<RiduveRedemption> model() {
    return RiduveRedemption::create(
        [this](std::string code, auto reply) {
          previews.push_back(code);
          previewReply = std::move(reply);
        },
        [this](std::string code, auto reply) {
          redeems.push_back(code);
          redeemReply = std::move(reply);
        },
        [this] { ++attempted; }, [this] { return now; });
  }
  // Emptying the slot before the call means that each held reply is used once. The pointer passed
  // on is to a local value, valid only during the call, so the model has to copy what it keeps. An
  // empty optional stands for an unavailable code.
  void offer(std::optional<NativeVoucherOffer> value) { std::exchange(previewReply, nullptr)(&value, nullptr); }
  // A null result together with an error is the failure form of a reply.
  void previewFails(std::exception_ptr error) { std::exchange(previewReply, nullptr)(nullptr, error); }
  void redeemed(std::optional<NativeVoucherRedemption> value) { std::exchange(redeemReply, nullptr)(&value, nullptr); }
  void redeemFails(std::exception_ptr error) { std::exchange(redeemReply, nullptr)(nullptr, error); }
};

std::exception_ptr noGain() { return std::make_exception_ptr(NativeVoucherNoGain()); }
// Stands for any error other than the no-gain one; the model tells only these two kinds apart.
std::exception_ptr transport() { return std::make_exception_ptr(std::runtime_error("connection reset")); }

// Brings a fresh model to the offer of `kCode`.
void offered(FakeVoucherService& service, RiduveRedemption& model) {
  model.code = std::string(kCode);
  model.check();
  service.offer(sampleOffer());
}

TEST(VoucherRedemption, CodesThatDoNotNormaliseAreRefusedWithoutARequest) {
  // In order: nothing typed, too few characters, a U in the code, a letter outside ASCII, and 21
  // characters where 20 are needed.
  for (const char* typed : {"", "ABCD", "ABCD-EFGH-JKMN-PQRS-TVU1", "ABCD-EFGH-JKMN-PQRS-TV1Ä", "ABCDEFGHJKMNPQRSTV123"}) {
    FakeVoucherService service;
    auto model = service.model();
    model->code = std::string(typed);
    model->check();
    EXPECT_TRUE(service.previews.empty()) << typed;
    // The refusal happens before busy is set, so the field can be used again at once.
    EXPECT_FALSE(model->busy.get());
    EXPECT_EQ(model->message.get(), (RiduveProblem{"Code can’t be redeemed", "It may be unknown, already used or revoked."}))
        << typed;
  }
}

TEST(VoucherRedemption, ACheckSendsTheNormalisedCodeAndShowsTheOffer) {
  FakeVoucherService service;
  auto model = service.model();
  // Covers lower case, spaces mixed with hyphens, and the letters i and l, which are both expected
  // to be sent as the digit 1.
  model->code = std::string("abcd efgh-jkmn pqrs-tvil");
  model->check();
  EXPECT_TRUE(model->busy.get());
  ASSERT_EQ(service.previews, std::vector<std::string>{"ABCDEFGHJKMNPQRSTV11"});
  service.offer(sampleOffer());
  EXPECT_FALSE(model->busy.get());
  // Comparing the whole stage also covers the arrival time taken from the fake clock.
  EXPECT_EQ(model->stage.get(), RiduveRedemption::Stage(RiduveRedemption::Offered{sampleOffer(), kOfferedAt}));
  EXPECT_EQ(model->checked(), "ABCDEFGHJKMNPQRSTV11");
  // Normalising must not rewrite what the user typed.
  EXPECT_EQ(model->code.get(), "abcd efgh-jkmn pqrs-tvil");
  // A check changes nothing in the account, so it doesn't count as an attempt.
  EXPECT_EQ(service.attempted, 0);
}

TEST(VoucherRedemption, CheckProblemsByAnswer) {
  struct Case {
    const char* name;
    std::function<void(FakeVoucherService&)> answer;
    RiduveProblem expected;
  };
  const Case cases[] = {
      {"unavailable", [](FakeVoucherService& s) { s.offer(std::nullopt); },
       {"Code can’t be redeemed", "It may be unknown, already used or revoked."}},
      {"no gain", [](FakeVoucherService& s) { s.previewFails(noGain()); },
       {"Voucher not used", "It wouldn’t add a full day to your storage. You can redeem it on another account."}},
      {"transport", [](FakeVoucherService& s) { s.previewFails(transport()); },
       {"Couldn’t check this code", "Your storage hasn’t changed. Try again when you’re connected."}},
  };
  // Each case gets a fresh model, so no message or stage carries over from the one before.
  for (const auto& c : cases) {
    FakeVoucherService service;
    auto model = service.model();
    model->code = std::string(kCode);
    model->check();
    c.answer(service);
    EXPECT_EQ(model->message.get(), c.expected) << c.name;
    EXPECT_FALSE(model->busy.get()) << c.name;
    EXPECT_EQ(model->stage.get(), RiduveRedemption::Stage(RiduveRedemption::Entering{})) << c.name;
    // Without a checked code, confirm() has nothing to redeem after a failed check.
    EXPECT_FALSE(model->checked()) << c.name;
    EXPECT_EQ(service.attempted, 0) << c.name;
  }
}

TEST(VoucherRedemption, NothingStartsWhileARequestRuns) {
  FakeVoucherService service;
  auto model = service.model();
  model->code = std::string(kCode);
  model->check();
  // These three calls come while the preview is still unanswered and must all be ignored.
  model->check();
  model->confirm();
  model->startOver();
  EXPECT_EQ(service.previews.size(), 1u);
  EXPECT_TRUE(service.redeems.empty());
  service.offer(sampleOffer());

  model->confirm();
  // The first confirm() is now waiting, so this one and the two calls after it must do nothing.
  model->confirm();
  model->check();
  model->startOver();
  EXPECT_EQ(service.redeems.size(), 1u);
  EXPECT_EQ(service.previews.size(), 1u);
  // The offer stays on show during the redemption; a startOver() that took effect would have
  // removed it.
  EXPECT_NE(model->offer(), nullptr);
}

TEST(VoucherRedemption, ASuccessfulRedemptionEmptiesTheFieldAndShowsTheNewStorage) {
  FakeVoucherService service;
  auto model = service.model();
  offered(service, *model);
  model->confirm();
  // The redemption sends the stored normalised code, although the field still holds the hyphens.
  EXPECT_EQ(service.redeems, std::vector<std::string>{kNormalised});
  const NativeVoucherRedemption redemption{{200 * kVoucherGB, 1'900'000'000.0}};
  service.redeemed(redemption);
  EXPECT_EQ(model->stage.get(), RiduveRedemption::Stage(RiduveRedemption::Redeemed{redemption}));
  EXPECT_EQ(model->code.get(), "");
  // With the checked code gone, the same voucher can't be confirmed a second time by mistake.
  EXPECT_FALSE(model->checked());
  EXPECT_FALSE(model->message.get());
  EXPECT_EQ(service.attempted, 1);
}

TEST(VoucherRedemption, RedemptionOutcomes) {
  struct Case {
    const char* name;
    std::function<void(FakeVoucherService&)> answer;
    RiduveProblem expected;
    bool staysOffered;
    // Kept apart from staysOffered because the two differ: an unavailable answer removes the offer
    // but leaves the checked code.
    bool keepsChecked;
  };
  const Case cases[] = {
      {"unavailable", [](FakeVoucherService& s) { s.redeemed(std::nullopt); },
       {"Code can’t be redeemed", "It may be unknown, already used or revoked."}, false, true},
      {"no gain", [](FakeVoucherService& s) { s.redeemFails(noGain()); },
       {"Voucher not used", "It wouldn’t add a full day to your storage. You can redeem it on another account."},
       false, false},
      {"lost answer", [](FakeVoucherService& s) { s.redeemFails(transport()); },
       {"Couldn’t confirm the redemption", "Check your storage above before trying again."}, true, true},
  };
  for (const auto& c : cases) {
    FakeVoucherService service;
    auto model = service.model();
    offered(service, *model);
    model->confirm();
    c.answer(service);
    EXPECT_EQ(model->message.get(), c.expected) << c.name;
    EXPECT_EQ(model->offer() != nullptr, c.staysOffered) << c.name;
    EXPECT_EQ(model->checked().has_value(), c.keepsChecked) << c.name;
    // Only a success empties the field; after these outcomes the user can correct the code or try
    // it again.
    EXPECT_EQ(model->code.get(), kCode) << c.name;
    EXPECT_FALSE(model->busy.get()) << c.name;
    // The callback runs whatever the outcome, since even a lost answer may have changed the
    // storage.
    EXPECT_EQ(service.attempted, 1) << c.name;
  }
}

TEST(VoucherRedemption, AttemptedRunsAfterBusyIsCleared) {
  FakeVoucherService service;
  std::shared_ptr<RiduveRedemption> model;
  // Starts as true so that the test also fails if the callback never runs.
  bool busyWhenAttempted = true;
  // Built by hand because the last callback has to read the model. It captures the variable by
  // reference, which is filled before any redemption can end.
  model = RiduveRedemption::create(
      [&](std::string, auto reply) { service.previewReply = std::move(reply); },
      [&](std::string, auto reply) { service.redeemReply = std::move(reply); },
      [&] { busyWhenAttempted = model->busy.get(); }, [] { return kOfferedAt; });
  offered(service, *model);
  model->confirm();
  service.redeemFails(transport());
  EXPECT_FALSE(busyWhenAttempted);
}

TEST(VoucherRedemption, AnUncertainRedemptionMakesALaterUnavailableAnswerReadAsUsed) {
  FakeVoucherService service;
  auto model = service.model();
  offered(service, *model);
  model->confirm();
  service.redeemFails(transport());
  // The code is remembered in its normalised form, so the same code typed with other spacing or
  // case is still recognised.
  EXPECT_EQ(model->unconfirmed(), std::set<std::string>{kNormalised});

  // Starting over drops the offer but not the memory of the uncertain attempt, on which the next
  // answer's wording depends.
  model->startOver();
  EXPECT_EQ(model->code.get(), kCode);
  model->check();
  service.offer(std::nullopt);
  EXPECT_EQ(model->message.get(),
            (RiduveProblem{"Code already used",
                           "Possibly by your earlier attempt. Check your storage above; it may already be added."}));

  // Confirm's own unavailable answer reads the same way for that code.
  model->check();
  service.offer(sampleOffer());
  model->confirm();
  // The code is still remembered from the first attempt, so this path must give the same title as
  // the check did.
  service.redeemed(std::nullopt);
  EXPECT_EQ(model->message.get()->title, "Code already used");
  // Two redemptions were sent; the checks in between add nothing.
  EXPECT_EQ(service.attempted, 2);
}

TEST(VoucherRedemption, ASuccessAfterAnUncertainAttemptForgetsTheCode) {
  FakeVoucherService service;
  auto model = service.model();
  offered(service, *model);
  model->confirm();
  service.redeemFails(transport());
  // The lost answer left the offer in place, so the second confirm() needs no new check.
  model->confirm();
  service.redeemed(NativeVoucherRedemption{{100 * kVoucherGB, 1.0}});
  // If the code stayed remembered, a later unavailable answer would still be put down to the
  // uncertain attempt.
  EXPECT_TRUE(model->unconfirmed().empty());
  EXPECT_EQ(service.attempted, 2);
}

TEST(VoucherRedemption, StartOverKeepsTheTypedCode) {
  FakeVoucherService service;
  auto model = service.model();
  offered(service, *model);
  model->startOver();
  EXPECT_EQ(model->stage.get(), RiduveRedemption::Stage(RiduveRedemption::Entering{}));
  EXPECT_FALSE(model->checked());
  EXPECT_EQ(model->code.get(), kCode);
  // Starting over cleared both the checked code and the offer, so this must not send a request.
  model->confirm();
  EXPECT_TRUE(service.redeems.empty());
}

TEST(VoucherRedemption, AReplyAfterTheModelIsGoneIsDropped) {
  FakeVoucherService service;
  auto model = service.model();
  model->code = std::string(kCode);
  model->check();
  // This drops the only owner, so the weak pointer in the held reply can no longer be locked. The
  // test passes if answering then does nothing and doesn't crash.
  model.reset();
  service.offer(sampleOffer());
}

TEST(VoucherTexts, DayTexts) {
  // Only exactly 1 takes the singular, so 0 reads as a plural.
  EXPECT_EQ(dayText(0), "0 days");
  EXPECT_EQ(dayText(1), "1 day");
  EXPECT_EQ(dayText(2), "2 days");
}

TEST(VoucherTexts, Summary) {
  NativeVoucherOffer offer = sampleOffer();
  offer.days = 1;
  EXPECT_EQ(voucherSummary(offer, kVoucherEnglish), "This voucher adds 100 GB for 1 day.");
  // A size above the signed 64-bit range is expected as the largest signed byte count, not as a
  // negative one.
  offer.allowance = std::numeric_limits<std::uint64_t>::max();
  offer.days = 365;
  EXPECT_EQ(voucherSummary(offer, kVoucherEnglish), "This voucher adds 9223372.03 TB for 365 days.");
}

// The page shows the offer's two grants beside the conversion sentence; the
// sentence counts from when the offer arrived, however late it is drawn.
TEST(VoucherRedemption, TheConversionSentenceAgreesWithTheOffersTable) {
  FakeVoucherService service;
  auto model = service.model();
  EXPECT_EQ(model->conversion(), std::nullopt);
  NativeVoucherOffer offer;
  offer.allowance = 200 * kVoucherGB;
  offer.days = 365;
  offer.current = {100 * kVoucherGB, kOfferedAt + 30 * kVoucherDay};
  offer.after = {200 * kVoucherGB, kOfferedAt + 380 * kVoucherDay};
  model->code = std::string(kCode);
  model->check();
  service.offer(offer);
  // If the sentence counted from this later time, 349 days would be left until the end date, fewer
  // than the voucher's 365, and the time held would wrongly read as 0 days.
  service.now = kOfferedAt + 31 * kVoucherDay;  // drawn a month later
  // 30 days at 100 GB are 15 days at 200 GB: the after date is the voucher's
  // year plus those 15 days.
  EXPECT_EQ(RiduveStorageColumn::of(offer.current, kVoucherEnglish).until, "Feb 14, 2027");
  // 380 days after the offer: one year to January 15, 2028, then the 15 converted days.
  EXPECT_EQ(RiduveStorageColumn::of(offer.after, kVoucherEnglish).until, "Jan 30, 2028");
  EXPECT_EQ(model->conversion(kVoucherEnglish),
            "Your time left at 100 GB counts as 15 days of 200 GB, plus this voucher’s 365 days.");
  model->startOver();
  EXPECT_EQ(model->conversion(), std::nullopt);
}

TEST(VoucherTexts, Conversion) {
  constexpr double kNow = 1'800'000'000.0;
  struct Case {
    const char* name;
    std::uint64_t current;
    std::uint64_t voucher;
    std::uint64_t days;
    std::optional<double> afterEnd;
    std::optional<std::string> expected;
  };
  // When the account is smaller, the days held are the rounded days to the end date less the
  // voucher's: 31.5 rounds to 32, and 32 - 30 gives 2. When it is larger, the voucher's days are
  // scaled by size and cut: 30 x 100 / 200 is 15, 3 days give 1.5 and so 1, and 1 day gives 0,
  // worded as less than 1 day. In the last case the product is 2 x 10^24, far above the 64-bit
  // limit of about 1.8 x 10^19, while the quotient is 500000.
  const Case cases[] = {
      {"no storage now", 0, 100 * kVoucherGB, 30, kNow + 30 * 86400.0, std::nullopt},
      {"same size", 100 * kVoucherGB, 100 * kVoucherGB, 30, kNow + 60 * 86400.0, std::nullopt},
      {"smaller now", 50 * kVoucherGB, 100 * kVoucherGB, 30, kNow + 40 * 86400.0,
       "Your time left at 50 GB counts as 10 days of 100 GB, plus this voucher’s 30 days."},
      {"half a day rounds up", 50 * kVoucherGB, 100 * kVoucherGB, 30, kNow + 31.5 * 86400.0,
       "Your time left at 50 GB counts as 2 days of 100 GB, plus this voucher’s 30 days."},
      {"held time converts to nothing", 50 * kVoucherGB, 100 * kVoucherGB, 30, kNow + 30 * 86400.0,
       "Your time left at 50 GB counts as 0 days of 100 GB, plus this voucher’s 30 days."},
      {"after end unknown", 50 * kVoucherGB, 100 * kVoucherGB, 1, std::nullopt,
       "Your time left at 50 GB counts as 0 days of 100 GB, plus this voucher’s 1 day."},
      {"after end in the past", 50 * kVoucherGB, 100 * kVoucherGB, 1, kNow - 5 * 86400.0,
       "Your time left at 50 GB counts as 0 days of 100 GB, plus this voucher’s 1 day."},
      {"larger now", 200 * kVoucherGB, 100 * kVoucherGB, 30, kNow,
       "At your larger size, this voucher counts as 15 days of 200 GB."},
      {"larger now, one day", 200 * kVoucherGB, 100 * kVoucherGB, 3, kNow,
       "At your larger size, this voucher counts as 1 day of 200 GB."},
      {"larger now, under a day", 200 * kVoucherGB, 100 * kVoucherGB, 1, kNow,
       "At your larger size, this voucher counts as less than 1 day of 200 GB."},
      // days × V passes 64 bits; the quotient is still exact.
      {"product past 64 bits", 4'000'000'000'000'000'000, 2'000'000'000'000'000'000, 1'000'000, kNow,
       "At your larger size, this voucher counts as 500000 days of 4000000 TB."},
  };
  for (const auto& c : cases) {
    NativeVoucherOffer offer;
    // The current end date has no effect on the sentence, which reads only the current size; any
    // date would do here.
    offer.current = {c.current, c.current == 0 ? std::nullopt : std::optional<double>(kNow + 86400.0)};
    offer.allowance = c.voucher;
    offer.days = c.days;
    // Only the end date of this grant is read by the conversion; the larger of the two sizes just
    // keeps the offer plausible.
    offer.after = {std::max(c.current, c.voucher), c.afterEnd};
    EXPECT_EQ(voucherConversion(offer, kNow, kVoucherEnglish), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace riduve

// The setup model's creation with a voucher on the "local" environment,
// whose endpoint is the development service's fixed port, each ctest
// batch's own; by hand, run the program
// itself: the service fixture waits for /tmp/riduve-8793.lock on its own,
// and under `flock` of that file it would wait for itself. The model runs
// on a plain loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "app/onboarding/account_setup.h"
#include "app/onboarding/setup_model_harness.h"
#include "shared/account/testing/offset_clock.h"

namespace riduve {
namespace {

using riduve::testing::ConnectedAccount;
using riduve::testing::SetupModelHarness;

constexpr const char* kSetupVoucher = "SETVPCHERSETVPCHER26";
constexpr const char* kConfirmText =
    "Riduve couldn’t confirm account creation. Your setup is saved. Try again to continue the same account.";

// Drives the whole setup model rather than its single steps. Each test builds its harness as a
// local over installation_ and clock_, so the harness is gone before these members are destroyed.
class SetupVoucherTest : public ::testing::Test {
 protected:
  SetupVoucherTest() : account_(options()), installation_(account_.newInstallation()) {}

  ConnectedAccount::Options options() {
    ConnectedAccount::Options options;
    options.voucher = kSetupVoucher;
    options.create = false;
    options.clock = &clock_;
    return options;
  }
  // The count says how many matching requests are hit; later ones get the service's normal
  // treatment. A test that retries relies on the fault being used up by then.
  void fault(const nlohmann::json& match, const nlohmann::json& action, int count = 1) {
    account_.control("/dev/fault", {{"match", match}, {"count", count}, {"action", action}});
  }
  // Writes the voucher's state straight into the service, so a test can also change a code that
  // the setup has already checked.
  void seedVoucher(const std::string& code, const std::string& state) {
    account_.control("/dev/voucher", {{"code", code}, {"bytes", 1000000000}, {"days", 30}, {"state", state}});
  }
  // Creates the draft from the typed code and passes the word check.
  void createAndConfirm(SetupModelHarness& harness, const std::string& typed) {
    harness.run([&](AccountSetup& setup) { setup.setVoucherCode(typed); });
    harness.run([](AccountSetup& setup) { setup.createAccount(); });
    // A failed ASSERT_EQ returns from this helper only, not from the calling test; it keeps
    // confirm() from running without a phrase on screen.
    ASSERT_EQ(harness.fields().state, NativeSetupState::backupRequired) << harness.fields().message.value_or("");
    confirm(harness);
  }
  void confirm(SetupModelHarness& harness) {
    // Copied before the check begins, because the answers are looked up in it afterwards. The
    // indices count from zero: 2 and 5 would ask for the third and sixth words. at() throws on a
    // position outside the phrase.
    const std::vector<std::string> phrase = harness.fields().words;
    harness.run([](AccountSetup& setup) { setup.beginBackupCheck(); });
    std::vector<std::string> answers;
    for (int position : harness.fields().backupIndices) answers.push_back(phrase.at(static_cast<std::size_t>(position)));
    harness.run([&](AccountSetup& setup) { setup.verifyBackup(answers); });
  }
  int accountRequests(const std::string& kind) {
    int count = 0;
    for (const std::string& name : ConnectedAccount::requestNames(account_.takeLog())) count += name == kind;
    return count;
  }

  riduve::testing::OffsetClock clock_;
  ConnectedAccount account_;
  std::unique_ptr<riduve::testing::ConnectedInstallation> installation_;
};

TEST_F(SetupVoucherTest, ALooselyTypedVoucherIsNormalisedAndCreatesTheAccount) {
  seedVoucher("1025ABCDEF1025ABCDEF", "fresh");
  SetupModelHarness harness(*installation_, clock_);
  std::vector<std::string> shown;
  // The code is cleared once the account is ready, so its normalised form can only be seen on the
  // way. The observation must stay in scope for the callback to keep recording.
  Observation observed = harness.setup().observeChanges([&] { shown.push_back(harness.fields().voucherCode); });
  createAndConfirm(harness, " lo25a bcdef-IO25 abcdef\n");
  EXPECT_NE(std::find(shown.begin(), shown.end(), "1025ABCDEF1025ABCDEF"), shown.end());
  EXPECT_EQ(harness.fields().state, NativeSetupState::ready);
  EXPECT_TRUE(harness.fields().voucherCode.empty());
  EXPECT_EQ(harness.offMainActorViolations(), 0);
}

TEST_F(SetupVoucherTest, AVoucherOfTheWrongShapeAsksNothingOfTheService) {
  SetupModelHarness harness(*installation_, clock_);
  const std::string text = "Check your voucher code. It has 20 letters and numbers.";
  // In turn: 19 characters, 21 characters, 20 characters whose last is a two-byte UTF-8 letter, 20
  // with a U, which is not accepted, and a mebibyte of text.
  for (const std::string& typed : {std::string(kSetupVoucher).substr(0, 19), std::string(kSetupVoucher) + "A",
                                  std::string("SETVPCHERSETVPCHER2\xC3\xA9"), std::string("SETVPCHERSETVPCHERU6"),
                                  std::string(1 << 20, 'A')}) {
    // Empties the request log, so that the check below covers this entry alone.
    account_.takeLog();
    harness.run([&](AccountSetup& setup) { setup.setVoucherCode(typed); });
    harness.run([](AccountSetup& setup) { setup.createAccount(); });
    EXPECT_EQ(harness.fields().message, text) << typed.substr(0, 30);
    EXPECT_TRUE(harness.fields().messageIsError);
    EXPECT_EQ(harness.fields().state, NativeSetupState::welcome);
    EXPECT_TRUE(account_.takeLog().empty()) << typed.substr(0, 30);
    // The store refuses the main actor, which the test thread is while the harness lives, so reads
    // of it go through offMain.
    EXPECT_FALSE(harness.offMain([&] { return installation_->store().loadDraft(); }));
  }
}

TEST_F(SetupVoucherTest, AnUnavailableVoucherStoresNothing) {
  seedVoucher("22222222223333333333", "disabled");
  SetupModelHarness harness(*installation_, clock_);
  harness.run([&](AccountSetup& setup) { setup.setVoucherCode("22222222223333333333"); });
  harness.run([](AccountSetup& setup) { setup.createAccount(); });
  EXPECT_EQ(harness.fields().message, "This voucher is unavailable. Check the code or request a new voucher.");
  EXPECT_FALSE(harness.offMain([&] { return installation_->store().loadDraft(); }));
}

TEST_F(SetupVoucherTest, ALostCreateAnswerIsFinishedByRetryingTheSameAccount) {
  SetupModelHarness harness(*installation_, clock_);
  // The client sends a create again once when its connection drops: both
  // answers are lost.
  fault({{"kind", "create"}}, {{"applyThen", "drop"}}, 2);
  createAndConfirm(harness, kSetupVoucher);
  EXPECT_EQ(harness.fields().state, NativeSetupState::unavailable);
  EXPECT_EQ(harness.fields().message, kConfirmText);
  EXPECT_TRUE(harness.fields().words.empty());
  const std::optional<NativeSetupDraft> draft = harness.offMain([&] { return installation_->store().loadDraft(); });
  ASSERT_TRUE(draft);
  // Since the stored draft is already confirmed, the retry below can go straight on to the create
  // without another word check.
  EXPECT_TRUE(draft->backupConfirmed);

  harness.run([](AccountSetup& setup) { setup.retryConnection(); });
  EXPECT_EQ(harness.fields().state, NativeSetupState::ready);
  const std::optional<NativeDeviceAccess> device = harness.offMain([&] { return installation_->store().loadDevice(); });
  ASSERT_TRUE(device);
  // The device's identity equals the one in the draft saved before the retry, which shows that the
  // first account was finished and no second one made.
  EXPECT_EQ(device->identity, draft->access.identity);
}

TEST_F(SetupVoucherTest, AVoucherDisabledAfterItsCheckAsksForANewCode) {
  SetupModelHarness harness(*installation_, clock_);
  harness.run([&](AccountSetup& setup) { setup.setVoucherCode(kSetupVoucher); });
  harness.run([](AccountSetup& setup) { setup.createAccount(); });
  // Disabled between the two steps: createAccount() has already accepted the code, and the create
  // is sent only after the word check in confirm().
  seedVoucher(kSetupVoucher, "disabled");
  confirm(harness);
  EXPECT_TRUE(harness.fields().voucherNeedsReplacement);
  EXPECT_EQ(harness.fields().message,
            "This voucher is unavailable. Enter a new code to continue with your saved phrase.");
  EXPECT_TRUE(harness.offMain([&] { return installation_->store().loadDraft(); }));
}

TEST_F(SetupVoucherTest, AnExpiredCreationIsMadeAgainWithAFreshFrame) {
  SetupModelHarness harness(*installation_, clock_);
  // A single 503 stops the setup with its draft saved, which leaves a frame to grow old before the
  // retry.
  fault({{"kind", "create"}}, {{"status", 503}});
  createAndConfirm(harness, kSetupVoucher);
  ASSERT_EQ(harness.fields().state, NativeSetupState::unavailable);
  const std::optional<NativeSetupDraft> before = harness.offMain([&] { return installation_->store().loadDraft(); });
  ASSERT_TRUE(before);

  // Both clocks must move before the retry, and by the same amount, so that the frame has expired
  // without client and service disagreeing on the time.
  clock_.set(std::chrono::seconds(301));
  account_.control("/dev/clock", {{"offset", 301}});
  harness.run([](AccountSetup& setup) { setup.retryConnection(); });
  EXPECT_EQ(harness.fields().state, NativeSetupState::ready) << harness.fields().message.value_or("");
  const std::optional<NativeDeviceAccess> device = harness.offMain([&] { return installation_->store().loadDevice(); });
  ASSERT_TRUE(device);
  EXPECT_EQ(device->identity, before->access.identity);
}

TEST_F(SetupVoucherTest, AQuitWaitsForACreateTheServiceHolds) {
  SetupModelHarness harness(*installation_, clock_);
  // The service keeps the create waiting until it is told to release it, which fixes the moment at
  // which the quit arrives.
  fault({{"kind", "create"}}, {{"hold", "before"}});
  harness.run([&](AccountSetup& setup) { setup.setVoucherCode(kSetupVoucher); });
  harness.run([](AccountSetup& setup) { setup.createAccount(); });
  const std::vector<std::string> phrase = harness.fields().words;
  harness.run([](AccountSetup& setup) { setup.beginBackupCheck(); });
  std::vector<std::string> answers;
  for (int position : harness.fields().backupIndices) answers.push_back(phrase.at(static_cast<std::size_t>(position)));
  // Called directly instead of through confirm(), because the test needs control back while the
  // create is still held.
  harness.setup().verifyBackup(answers);
  harness.loop().runUntil([&] { return harness.fields().state == NativeSetupState::creating; });
  // Confirms that the create has reached the service; otherwise the quit could begin before there
  // was anything to wait for.
  ASSERT_EQ(account_.control("/dev/held", {{"count", 1}})["held"].size(), 1u);

  bool quitTaken = false;
  harness.setup().beginQuit([&] { quitTaken = true; });
  // Runs what is already queued without waiting for the service, giving the quit a chance to
  // finish too early.
  harness.loop().runPending();
  EXPECT_FALSE(quitTaken);
  EXPECT_FALSE(harness.fields().quitProgress);

  account_.control("/dev/release", nlohmann::json::object());
  // Once released, the create is answered and the setup reaches ready before the quit is taken.
  // The model then stays busy until releaseHold() is called.
  harness.loop().runUntil([&] { return quitTaken; });
  EXPECT_EQ(harness.fields().state, NativeSetupState::ready) << harness.fields().message.value_or("");
  EXPECT_TRUE(harness.fields().busy);
  // The ready screen still offers login startup: the setup is not settled,
  // so the quit holds no device access.
  EXPECT_TRUE(harness.fields().offersLoginStartup);
  EXPECT_FALSE(harness.fields().quitProgress);
  EXPECT_FALSE(harness.setup().updateAccess());
  harness.setup().releaseHold();
  EXPECT_FALSE(harness.fields().busy);
}

}  // namespace
}  // namespace riduve

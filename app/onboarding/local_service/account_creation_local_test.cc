// Account creation from the setup on the "local" environment, whose
// endpoint is the development service's fixed port, each ctest batch's
// own; by hand, run the program itself:
// the service fixture waits for /tmp/riduve-8793.lock on its own, and under
// `flock` of that file it would wait for itself.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "app/onboarding/account_creation_steps.h"
#include "app/onboarding/draft_writes.h"
#include "shared/account/testing/connected_account.h"
#include "shared/account/testing/offset_clock.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/test_support.h"
#include "shared/foundation/voucher.h"

namespace riduve {
namespace {

using riduve::testing::ConnectedAccount;
using riduve::testing::ConnectedInstallation;
using riduve::testing::expectFailure;
using riduve::testing::expectValidation;

constexpr const char* kVoucher = "SETVPCHERSETVPCHER26";

// The service starts with a voucher but no account (create is false), so each test decides when
// the creation happens and what goes wrong around it. Client code and fixture share clock_, which
// lets a test age a draft's frame.
class SetupCreationTest : public ::testing::Test {
 protected:
  // options() is called while the members are still being built. It may take the address of clock_
  // only because clock_ is declared, and so constructed, before account_.
  SetupCreationTest() : account_(options()), installation_(account_.newInstallation()) {}

  ConnectedAccount::Options options() {
    ConnectedAccount::Options options;
    options.voucher = kVoucher;
    options.create = false;
    options.clock = &clock_;
    return options;
  }

  // A draft as the backup confirmation commits it: frame attached, backup
  // confirmed, saved.
  NativeSetupDraft committedDraft() {
    // The order matters: the frame is attached while the draft is still unconfirmed, and the save
    // comes last so that the store holds both. The caller gets its own copy, which later changes
    // to the store do not touch.
    NativeSetupDraft draft = SetupCreation::newDraft(installation_->installationID(), std::string(kVoucher));
    attachCreationFrame(draft, clock_);
    draft.backupConfirmed = true;
    writeDraftLocked(installation_->store(), [&] { installation_->store().saveDraft(draft); });
    return draft;
  }
  NativeAccountSnapshot create(const NativeSetupDraft& draft) {
    return SetupCreation::createdAccount(installation_->connection(), draft, clock_);
  }
  void fault(const nlohmann::json& match, const nlohmann::json& action) {
    account_.control("/dev/fault", {{"match", match}, {"count", 1}, {"action", action}});
  }

  // Keep this order. Destruction runs in reverse, so the installation goes before the account it
  // came from, and the account before the clock it points to.
  riduve::testing::OffsetClock clock_;
  ConnectedAccount account_;
  std::unique_ptr<ConnectedInstallation> installation_;
};

TEST_F(SetupCreationTest, ACommittedDraftCreatesItsAccount) {
  const NativeSetupDraft draft = committedDraft();
  const NativeAccountSnapshot created = create(draft);
  EXPECT_EQ(created.access.identity, draft.access.identity);
  EXPECT_TRUE(std::filesystem::exists(installation_->stateDirectory() / "checkpoint.json"));
}

TEST_F(SetupCreationTest, ALostCreateAnswerIsUncertainAndTheNextTryFinishesTheSameAccount) {
  const NativeSetupDraft draft = committedDraft();
  // The service carries out the create and then drops the connection, so the account can exist
  // although the caller got no answer. That is why the failure is uncertain rather than final, and
  // why the second try passes the same draft, whose identity the account must have.
  fault({{"kind", "create"}}, {{"applyThen", "drop"}});
  expectFailure([&] { create(draft); }, NativeFailure::Kind::uncertain);
  const NativeAccountSnapshot created = create(draft);
  EXPECT_EQ(created.access.identity, draft.access.identity);
}

TEST_F(SetupCreationTest, AVoucherDisabledAfterItsCheckAsksForANewOne) {
  const NativeSetupDraft draft = committedDraft();
  // Stores the same code again as disabled, after the draft was committed with it, so the refusal
  // can only come at the create itself.
  account_.control("/dev/voucher", {{"code", kVoucher}, {"bytes", 1000000000}, {"days", 30}, {"state", "disabled"}});
  EXPECT_THROW(create(draft), NativeVoucherUnavailable);
  EXPECT_FALSE(std::filesystem::exists(installation_->stateDirectory() / "checkpoint.json"));
}

TEST_F(SetupCreationTest, AnExpiredCreationIsMadeAgainWithAFreshFrame) {
  const NativeSetupDraft draft = committedDraft();
  // Client and service move by the same 301 seconds. The frame made in committedDraft() is then
  // old for both, and the two still agree on the time.
  clock_.set(std::chrono::seconds(301));
  account_.control("/dev/clock", {{"offset", 301}});
  const NativeAccountSnapshot created = create(draft);
  EXPECT_EQ(created.access.identity, draft.access.identity);
  const std::optional<NativeSetupDraft> stored = installation_->store().loadDraft();
  ASSERT_TRUE(stored);
  // The local draft still carries the first frame. Only the stored copy was rewritten during the
  // create, so the store has to be read again to see the new one.
  EXPECT_NE(stored->creationFrame, draft.creationFrame);
}

TEST_F(SetupCreationTest, TheCreateActionStartsOnlyOnANewInstallation) {
  // Walks one installation through its stages: an empty store gives no draft, an unconfirmed draft
  // is handed back to go on with, a committed one is refused, and an installed device is refused
  // for a different reason.
  const SetupRecords records(installation_->store(), installation_->stateDirectory());
  EXPECT_EQ(SetupCreation::startingDraft(installation_->store(), records), std::nullopt);
  NativeSetupDraft draft = SetupCreation::newDraft(installation_->installationID(), std::string(kVoucher));
  installation_->store().saveDraft(draft);
  EXPECT_EQ(SetupCreation::startingDraft(installation_->store(), records), draft);
  attachCreationFrame(draft, clock_);
  draft.backupConfirmed = true;
  installation_->store().saveDraft(draft);
  expectValidation([&] { SetupCreation::startingDraft(installation_->store(), records); }, "AccountSetup",
                   SetupCreation::kDraftCommitted);
  installation_->store().installDevice(create(draft).access);
  expectValidation([&] { SetupCreation::startingDraft(installation_->store(), records); }, "AccountSetup",
                   SetupCreation::kNotANewAccount);
}

}  // namespace
}  // namespace riduve

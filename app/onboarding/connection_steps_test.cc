/*
 * Exercises installing and recovering an account with separate installations, each with its own
 * store. The callbacks record or fail on purpose, which makes the order of the steps visible: the
 * journal is seeded before the device is stored, the file system is stopped before a recovery
 * seeds anything, and a saved draft stops a recovery before either happens.
 */
#include "app/onboarding/connection_steps.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/onboarding/account_creation_steps.h"
#include "app/onboarding/draft_writes.h"
#include "shared/account/testing/connected_account.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using riduve::testing::ConnectedAccount;
using riduve::testing::expectValidation;

TEST(SetupConnectionTest, ACreatedAccountIsInstalledOnlyAfterItsJournalIsSeeded) {
  ConnectedAccount account(ConnectedAccount::withoutAccount());
  auto installation = account.newInstallation();
  NativeSetupDraft draft = SetupCreation::newDraft(installation->installationID(), std::nullopt);
  // The draft gets its frame and its confirmation and is saved before the account is created from
  // it, as the setup leaves it after a matching word check.
  attachCreationFrame(draft, Clock::system());
  draft.backupConfirmed = true;
  installation->store().saveDraft(draft);
  const NativeAccountSnapshot created = installation->connection().createAccount(draft);

  const auto failingSeed = [](NativeAccountClient&, const NativeAccountSnapshot&) {
    throw std::runtime_error("journal");
  };
  EXPECT_THROW(SetupConnection::installConnectedAccount(installation->client(), installation->store(), created,
                                                        failingSeed),
               std::runtime_error);
  // The failed seeding left the draft and stored no device, so the same snapshot can be installed
  // again below.
  EXPECT_FALSE(installation->store().loadDevice());
  EXPECT_TRUE(installation->store().loadDraft());

  int seeded = 0;
  SetupConnection::installConnectedAccount(installation->client(), installation->store(), created,
                                           [&](NativeAccountClient&, const NativeAccountSnapshot&) { ++seeded; });
  EXPECT_EQ(seeded, 1);
  EXPECT_EQ(installation->device(), created.access);
  // Installing the device also removed the draft the account was created from.
  EXPECT_FALSE(installation->store().loadDraft());
}

TEST(SetupConnectionTest, ARecoveryOnAnotherInstallationStopsItsFileSystemFirst) {
  ConnectedAccount account;
  auto second = account.newInstallation();
  std::vector<std::string> steps;
  // Both callbacks write to one list, so their order relative to each other can be compared.
  const auto seed = [&](NativeAccountClient&, const NativeAccountSnapshot&) { steps.push_back("seed"); };
  const auto recovered = SetupConnection::recoverAccount(
      second->connection(), account.entropy(),
      [&](const Uuid& id) {
        EXPECT_EQ(id, second->installationID());
        steps.push_back("prepare");
      },
      seed);
  // Compared before the install below, which seeds once more and would add a third entry.
  EXPECT_EQ(steps, (std::vector<std::string>{"prepare", "seed"}));
  EXPECT_TRUE(recovered.previous.has_value());
  SetupConnection::installConnectedAccount(second->client(), second->store(), recovered.snapshot, seed);
  EXPECT_EQ(second->device(), recovered.snapshot.access);
  // The recovery gives the second installation a device of its own instead of the first one's.
  EXPECT_NE(second->device().deviceID(), account.first().device().deviceID());
}

TEST(SetupConnectionTest, ARecoveryNeverReplacesASavedDraft) {
  ConnectedAccount account;
  auto second = account.newInstallation();
  second->store().saveDraft(SetupCreation::newDraft(second->installationID(), std::nullopt));
  // Stays false only if the refusal comes before the callback that stops the file system.
  bool prepared = false;
  expectValidation(
      [&] {
        SetupConnection::recoverAccount(second->connection(), account.entropy(), [&](const Uuid&) { prepared = true; },
                                        [](NativeAccountClient&, const NativeAccountSnapshot&) {});
      },
      "AccountSetup", SetupConnection::kRecoveryOverDraft);
  EXPECT_FALSE(prepared);
}

}  // namespace
}  // namespace riduve

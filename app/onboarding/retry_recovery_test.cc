/*
 * Tests finishing a recovery that was cut short on a second installation of an existing account.
 * recoverUntil runs a real recovery and throws from its stage callback, which leaves the stored
 * attempt behind as the starting point. finishRecoveryAttempt then either completes it or leaves
 * it stored, depending on whether the change had been published.
 */
#include "app/onboarding/retry_steps.h"

#include <gtest/gtest.h>

#include "shared/account/testing/connected_account.h"
#include "shared/account/testing/keychain_installation.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using riduve::testing::ConnectedAccount;
using riduve::testing::expectFailure;
using riduve::testing::Stopped;

// A journal seed that does nothing, for the test whose failure comes before any seeding.
const auto kNoJournal = [](NativeAccountClient&, const NativeAccountSnapshot&) {};

// A recovery stopped, as by a killed process, right after the durable step
// `at`.
void recoverUntil(riduve::testing::ConnectedInstallation& installation, const crypto::SecretBytes& entropy,
                  std::string_view at) {
  // A connection of its own over the installation's client and store, so the records it leaves are
  // the ones second->connection() finds later.
  NativeAccountConnection stopping(installation.client(), installation.store(), [at](std::string_view stage) {
    if (stage == at) throw Stopped();
  });
  EXPECT_THROW(stopping.recover(NativeRecoverySetup::withoutJournal(), installation.installationID(), entropy.view()),
               Stopped);
}

TEST(SetupRetryRecoveryTest, ARecoveryStoppedAfterItsPublicationIsFinished) {
  ConnectedAccount account;
  auto second = account.newInstallation();
  recoverUntil(*second, account.entropy(), "published");
  ASSERT_TRUE(second->store().loadRecoveryAttempt());

  int seeded = 0;
  const NativeAccountSnapshot snapshot = SetupRetry::finishRecoveryAttempt(
      second->connection(), [&](NativeAccountClient&, const NativeAccountSnapshot&) { ++seeded; });
  EXPECT_EQ(seeded, 1);
  EXPECT_EQ(second->device(), snapshot.access);
  EXPECT_FALSE(second->store().loadRecoveryAttempt());
}

TEST(SetupRetryRecoveryTest, AnUnpublishedRecoveryStaysUncertainAndStored) {
  ConnectedAccount account;
  auto second = account.newInstallation();
  // Stops once the attempt is stored but before it is published, so its frame is not among those
  // discovered.
  recoverUntil(*second, account.entropy(), "attempt-stored");
  expectFailure([&] { SetupRetry::finishRecoveryAttempt(second->connection(), kNoJournal); },
                NativeFailure::Kind::uncertain);
  EXPECT_TRUE(second->store().loadRecoveryAttempt());
  EXPECT_FALSE(second->store().loadDevice());
}

}  // namespace
}  // namespace riduve

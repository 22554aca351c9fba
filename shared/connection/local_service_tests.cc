// Account creation with a voucher on the "local" environment, whose
// endpoint is the development service's fixed port, each ctest batch's
// own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "shared/account/testing/connected_account.h"
#include "shared/connection/account_connection.h"
#include "shared/connection/new_account.h"
#include "shared/foundation/native_failure.h"

namespace riduve {
namespace {

using testing::ConnectedAccount;

constexpr const char* kVoucher = "DEVVCHERDEVVCHER2026";

ConnectedAccount::Options withVoucher(bool create) {
  ConnectedAccount::Options options;
  options.voucher = kVoucher;
  options.create = create;
  return options;
}

TEST(LocalAccountCreation, CreatesWithTheVoucherAndReconnects) {
  ConnectedAccount account(withVoucher(true));
  auto& first = account.first();
  EXPECT_EQ(first.client().environment(), NativeServiceEnvironment::local);
  const NativeAccountSnapshot again = first.connection().reconnect(first.device(), std::nullopt);
  EXPECT_EQ(again.checkpoint.authorityFrame, first.snapshot().checkpoint.authorityFrame);
}

TEST(LocalAccountCreation, ALostCreateAnswerThenARetryGivesTheSameAccount) {
  ConnectedAccount account(withVoucher(false));
  auto installation = account.newInstallation();
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  const NativeSetupDraft draft =
      newAccountDraft(installation->installationID(), std::string(kVoucher), static_cast<std::uint64_t>(now.count()));
  installation->store().saveDraft(draft);

  // The service creates the account and the answer is lost: outside the
  // local proof environment the failure reaches the caller, who creates
  // again with the same draft and gets the recorded reply.
  account.control("/dev/fault", {{"match", {{"kind", "create"}}}, {"count", 1}, {"action", {{"applyThen", "drop"}}}});
  EXPECT_ANY_THROW(installation->connection().createAccount(draft));
  EXPECT_FALSE(std::filesystem::exists(installation->stateDirectory() / "checkpoint.json"));

  const NativeAccountSnapshot created = installation->connection().createAccount(draft);
  EXPECT_EQ(created.access.identity, draft.access.identity);
  EXPECT_EQ(created.checkpoint.authorityHistory->size(), 1u);
  installation->store().lockedInstallDevice(created.access);
}

TEST(LocalAccountCreation, RefusesADraftWithoutAVoucherBeforeSending) {
  ConnectedAccount account(withVoucher(false));
  auto installation = account.newInstallation();
  const NativeSetupDraft draft = newAccountDraft(installation->installationID(), std::nullopt, 1'800'000'000);
  account.takeLog();
  try {
    installation->connection().createAccount(draft);
    ADD_FAILURE() << "created without a voucher";
  } catch (const NativeFailure& failure) {
    EXPECT_EQ(failure.kind(), NativeFailure::Kind::invalidInput);
  }
  EXPECT_TRUE(account.takeLog().empty());
}

}  // namespace
}  // namespace riduve

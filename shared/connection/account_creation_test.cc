// Account creation against a development service of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "platform/crypto/random.h"
#include "shared/account/creation_frame.h"
#include "shared/account/native_authority.h"
#include "shared/foundation/account_bootstrap.h"
#include "shared/account/testing/connected_account.h"
#include "shared/connection/account_connection.h"
#include "shared/connection/new_account.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using testing::ConnectedAccount;
using testing::ConnectedInstallation;
using Connection = NativeAccountConnection;
using testing::expectFailure;
using testing::expectValidation;

// Whole seconds since the Unix epoch, rounded down. Both newAccountDraft and
// NativeCrypto::bootstrap take the time in this form.
std::uint64_t nowSeconds() {
  return static_cast<std::uint64_t>(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The draft carries no voucher code, because createAccount refuses one on the local proof service
// these tests run against.
NativeSetupDraft draftFor(ConnectedInstallation& installation) {
  return newAccountDraft(installation.installationID(), std::nullopt, nowSeconds());
}

// The account is created by the ConnectedAccount constructor, so the test examines what that left
// behind and sends no creation of its own.
TEST(AccountCreation, CreatesConnectsAndConfirmsTheCreation) {
  ConnectedAccount account;
  ConnectedInstallation& first = account.first();
  const NativeAccountSnapshot& snapshot = first.snapshot();

  // The installation stands on the account's first state, recorded in
  // "checkpoint.json" with its two frames only.
  ASSERT_TRUE(snapshot.checkpoint.authorityHistory.has_value());
  // One entry means that nothing has been published since the creation frame.
  EXPECT_EQ(snapshot.checkpoint.authorityHistory->size(), 1u);
  const auto stored = first.client().loadCheckpoint(first.device());
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->isGenesis());
  EXPECT_EQ(stored->authorityFrame, snapshot.checkpoint.authorityFrame);
  EXPECT_EQ(stored->catalogFrame, snapshot.checkpoint.catalogFrame);

  // The device the caller installed is the reconnected access: the first
  // epoch, its key kept as the journal key.
  const NativeDeviceAccess device = first.device();
  EXPECT_EQ(device, snapshot.access);
  EXPECT_EQ(device.epoch, 0u);
  ASSERT_TRUE(device.journalKey.has_value());
  const testing::CreatedAccount creation = account.created();
  const crypto::ByteView created = creation.material.epochKey().view();
  // The journal key must equal the key of epoch 0 byte for byte. A later recovery changes the
  // epoch key, and the journal stays readable because this copy is kept apart from it.
  EXPECT_TRUE(std::equal(device.journalKey->view().begin(), device.journalKey->view().end(), created.begin(),
                         created.end()));
  EXPECT_FALSE(first.store().loadDraft().has_value());
  EXPECT_EQ(NativeProfile::hex(device.identity.account), account.accountHex());
}

// The order matters: the result is asked for through a session on the reconnected state, so that
// question comes last.
TEST(AccountCreation, SendsCreateReconnectsThenAsksForTheResult) {
  ConnectedAccount account(ConnectedAccount::withoutAccount());
  auto installation = account.newInstallation();
  const NativeSetupDraft draft = draftFor(*installation);
  installation->store().saveDraft(draft);
  // Empties the log of what the setup sent, so that the first name read below belongs to
  // createAccount.
  account.takeLog();

  installation->connection().createAccount(draft);

  // The first and last names pin both ends of the exchange. The two requests between them are
  // checked for presence, not for order or number.
  const auto names = ConnectedAccount::requestNames(account.takeLog());
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "create");
  EXPECT_EQ(names.back(), "operation-result");
  EXPECT_THAT(names, ::testing::Contains("discover"));
  EXPECT_THAT(names, ::testing::Contains("read-state"));
  EXPECT_EQ(std::count(names.begin(), names.end(), "create"), 1);
}

// Covers both ways an answer can be settled: through discovery after a lost reply, and through the
// recorded reply when the same draft is sent again.
TEST(AccountCreation, LostCreateAnswerIsSettledAndARetryGivesTheSameAccount) {
  ConnectedAccount account(ConnectedAccount::withoutAccount());
  auto installation = account.newInstallation();
  const NativeSetupDraft draft = draftFor(*installation);
  installation->store().saveDraft(draft);

  // The service creates the account but the answer never arrives: the
  // local proof client finds its own creation through discovery.
  account.control("/dev/fault", {{"match", {{"kind", "create"}}}, {"count", 1}, {"action", {{"applyThen", "drop"}}}});
  // The dropped answer leaves the creation unconfirmed, so createAccount compares the first
  // discovered frame with its own and goes on to reconnect.
  const NativeAccountSnapshot created = installation->connection().createAccount(draft);

  // Creating again with the same draft is answered with the recorded reply.
  const NativeAccountSnapshot again = installation->connection().createAccount(draft);
  EXPECT_EQ(again.access.identity, created.access.identity);
  // Equal first frames and a history of one show that the second call neither made another account
  // nor added a state to this one.
  EXPECT_EQ(again.checkpoint.authorityHistory->front(), created.checkpoint.authorityHistory->front());
  EXPECT_EQ(again.checkpoint.authorityHistory->size(), 1u);
}

TEST(AccountCreation, AnotherAccountOfTheSameIdentityIsNotOurCreation) {
  ConnectedAccount account(ConnectedAccount::withoutAccount());
  auto installation = account.newInstallation();
  const NativeSetupDraft first = draftFor(*installation);
  installation->store().saveDraft(first);
  installation->connection().createAccount(first);

  // The same recovery entropy bootstrapped again makes a second creation
  // frame for the same identity; the service holds the first.
  auto other = account.newInstallation();
  // Starting from a draft of the other installation keeps its own installation ID. Entropy, access
  // and frame are then replaced together, because a frame that did not match the draft's keys
  // would be refused before the service was asked.
  NativeSetupDraft second = draftFor(*other);
  NativeKeys::Material material(first.entropy.view());
  NativeBootstrap bootstrap = NativeCrypto::bootstrap(material, nowSeconds());
  second.entropy = first.entropy.copy();
  second.access = firstDeviceAccess(material);
  second.creationFrame = bootstrap.publicFrame;
  // The create is not confirmed, so discovery runs and returns the history that begins with the
  // first frame. The identity is the same but the frame differs, which ends in kNotOurCreation.
  expectValidation([&] { other->connection().createAccount(second); }, "NativeAccountClient", Connection::kNotOurCreation);
  // The refusal comes before reconnect, so no checkpoint of the first creation is left on this
  // installation.
  EXPECT_FALSE(other->client().loadCheckpoint(second.access).has_value());
}

// One table of drafts, each spoiled in a single respect. The order of the checks in createAccount
// decides which failure is seen.
TEST(AccountCreation, RefusesADraftItCannotSendBeforeAnyRequest) {
  ConnectedAccount account(ConnectedAccount::withoutAccount());
  auto installation = account.newInstallation();
  struct Case {
    const char* name;
    std::function<void(NativeSetupDraft&)> change;
    NativeFailure::Kind kind;
    unsigned line;  // 0: any line
  };
  const std::vector<Case> cases = {
      {"another installation's draft", [](NativeSetupDraft& d) { d.installationID = Uuid::random(); },
       NativeFailure::Kind::validation, Connection::kDraftNotReady},
      {"backup not confirmed", [](NativeSetupDraft& d) { d.backupConfirmed = false; },
       NativeFailure::Kind::validation, Connection::kDraftNotReady},
      {"a voucher on the local proof service", [](NativeSetupDraft& d) { d.voucherCode = "ABCDEFGHJKMNPQRSTVWX"; },
       NativeFailure::Kind::validation, Connection::kVoucherOnProof},
      {"no creation frame", [](NativeSetupDraft& d) { d.creationFrame.reset(); }, NativeFailure::Kind::invalidInput,
       0},
      {"a frame of other keys",
       [](NativeSetupDraft& d) {
         // The frame is well formed but made from other entropy, so it unpacks and is then refused
         // by the comparison with the draft's key material.
         const NativeKeys::Material other(crypto::random_secret(16).view());
         d.creationFrame = NativeCrypto::bootstrap(other, nowSeconds()).publicFrame;
       },
       NativeFailure::Kind::validation, 0},
  };
  account.takeLog();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new draft for each case keeps one case's change from reaching the next.
    NativeSetupDraft draft = draftFor(*installation);
    c.change(draft);
    expectFailure([&] { installation->connection().createAccount(draft); }, c.kind, c.line != 0 ? "NativeAccountClient" : "",
                  c.line);
  }
  // The log was emptied before the loop, so this one check covers the five cases together.
  EXPECT_TRUE(account.takeLog().empty());
  EXPECT_FALSE(std::filesystem::exists(installation->stateDirectory() / "checkpoint.json"));
}

}  // namespace
}  // namespace riduve

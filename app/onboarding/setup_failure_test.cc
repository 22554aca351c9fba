/*
 * Checks showFailure together with readFailureRecords against stored records, so the refresh, the
 * draft and the chosen text are tested as one path. The table test fills StoredSetupRecords for
 * each row, starts from fields with deliberately stale values and compares what the user would
 * see. Two further tests cover what the table leaves out: the passkey fields restored from a saved
 * draft, and a draft that cannot be read.
 */
#include "app/onboarding/setup_failure.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/onboarding/stored_setup_records.h"
#include "platform/http/transport_error.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/voucher.h"

namespace riduve {
namespace {

using Stage = RiduveSetupConnectionStage;
using State = NativeSetupState;
using Finder = RiduveSetupFinderFailure;
using riduve::testing::sampleSetupPasskey;
using riduve::testing::StoredSetupRecords;

// Packs an error under its static type, which is the type the catch clauses of kindOf later match.
template <typename Error>
std::exception_ptr errorOf(Error error) {
  return std::make_exception_ptr(std::move(error));
}

// The same refusal gives different texts in the table, depending on the stage and the stored
// records.
const std::exception_ptr kRefused = errorOf(NativeStorageFailure(NativeStorageFailure::Case::authentication));
// Sets no flag in kindOf, so the text it leads to depends on the progress and the stage alone.
const std::exception_ptr kUnreachable = errorOf(TransportError(TransportError::Code::cannotConnectToHost));

// What the stored records say before the failure is shown.
enum class Stored { nothing, newDraft, phraseDraft, committedDraft, device, attempt, leftovers };

// Brings the empty records into one of the named situations. The progress and the draft flags are
// not set by hand in the tests but follow from this through the refresh.
void store(const StoredSetupRecords& s, Stored what) {
  switch (what) {
    case Stored::nothing: break;
    case Stored::newDraft: s.saveDraft(); break;
    case Stored::phraseDraft: s.saveDraft(false, false, NativeSetupGate::phrase); break;
    // Committed on the passkey's road: the draft holds its passkey.
    case Stored::committedDraft: s.saveDraft(true, true, std::nullopt, sampleSetupPasskey()); break;
    case Stored::device: s.installDevice(); break;
    case Stored::attempt: s.saveRecoveryAttempt(); break;
    // A journal folder without device credentials: the progress comes out as unknown, not as a new
    // account.
    case Stored::leftovers: std::filesystem::create_directory(s.directory() / "fskit-journal"); break;
  }
}

// The visible outcome compared as one value, so a mismatch reports all of a row's fields at once.
struct Shown {
  State state;
  std::optional<std::string> message;
  bool messageIsError;
  std::optional<Finder> finderFailure;

  friend bool operator==(const Shown&, const Shown&) = default;
};

// Lets GoogleTest print both sides of a failed comparison in readable form; -1 stands for no
// finder failure, as the enumerators start at 0.
std::ostream& operator<<(std::ostream& out, const Shown& shown) {
  return out << "state " << static_cast<int>(shown.state) << " message \"" << shown.message.value_or("(none)")
             << "\" error " << shown.messageIsError << " finder "
             << (shown.finderFailure ? static_cast<int>(*shown.finderFailure) : -1);
}

// Several rows differ from a neighbour in a single input, which shows what decides the text: the
// same unreachable error over the same new draft speaks of the phrase without passkeys and of the
// setup with them.
TEST(SetupFailureTest, EachFailureShowsItsStateAndText) {
  struct Row {
    std::string name;
    Stored stored;
    std::exception_ptr error;
    // Decides the text only when no earlier case applies; the "new account" row keeps its general
    // text although its stage is connectingFinder.
    Stage stage;
    bool hasPasskeys;
    Shown shown;
    bool voucherNeedsReplacement = false;
  };
  const std::string created = "Your account is created. Your setup is saved. Try again to finish verifying account access.";
  // The voucher rows with an unconfirmed draft also fit the backup case, and their expected text
  // fixes that the voucher wins. The last two rows send the same passkey error down both paths:
  // with a device and no draft it ends as a connection message, with a draft as the passkey step.
  const std::vector<Row> rows{
      {"voucher, no passkeys", Stored::newDraft, errorOf(NativeVoucherUnavailable{}), Stage::creatingAccount, false,
       {State::unavailable, "This voucher is unavailable. Enter a new code to continue with your saved phrase.", true,
        std::nullopt},
       true},
      {"voucher, passkeys", Stored::committedDraft, errorOf(NativeVoucherUnavailable{}), Stage::creatingAccount, true,
       {State::unavailable, "This voucher is unavailable. Enter a new code to continue setup.", true, std::nullopt},
       true},
      {"voucher, passkeys, phrase chosen", Stored::phraseDraft, errorOf(NativeVoucherUnavailable{}),
       Stage::creatingAccount, true,
       {State::unavailable, "This voucher is unavailable. Enter a new code to continue with your saved phrase.", true,
        std::nullopt},
       true},
      {"provider disabled", Stored::device, errorOf(NativeFailure::providerDisabled()), Stage::connectingFinder, true,
       {State::providerDisabled, "Turn on FUSE for Riduve to finish connecting.", false, std::nullopt}},
      {"draft needs backup, no passkeys", Stored::newDraft, kUnreachable, Stage::creatingAccount, false,
       {State::unavailable, "Your phrase is saved. Try again to resume setup.", true, std::nullopt}},
      {"draft needs backup, passkeys", Stored::newDraft, kUnreachable, Stage::creatingAccount, true,
       {State::unavailable, "Your setup is saved. Try again to resume.", true, std::nullopt}},
      {"draft needs backup, phrase chosen", Stored::phraseDraft, kUnreachable, Stage::connectingFinder, true,
       {State::unavailable, "Your phrase is saved. Try again to resume setup.", true, std::nullopt}},
      {"new account", Stored::nothing, kRefused, Stage::connectingFinder, true,
       {State::unavailable, "Try again to continue setup.", true, std::nullopt}},
      {"creating", Stored::committedDraft, errorOf(NativeFailure::uncertain()), Stage::creatingAccount, true,
       {State::unavailable,
        "Riduve couldn’t confirm account creation. Your setup is saved. Try again to continue the same account.", true,
        std::nullopt}},
      {"created, confirming", Stored::committedDraft, errorOf(NativeFailure::uncertain()),
       Stage::confirmingCreatedAccount, true, {State::unavailable, created, true, std::nullopt}},
      {"checking the passkey", Stored::committedDraft, kUnreachable, Stage::checkingPasskey, true,
       {State::unavailable,
        "Your account is created, but Riduve couldn’t finish checking your passkey. Your setup is saved. Try again "
        "to continue.",
        true, std::nullopt}},
      {"recovery refused with a discardable attempt", Stored::attempt, kRefused, Stage::recoveringAccount, true,
       {State::unavailable,
        "Riduve’s service didn’t accept this recovery, so trying again won’t finish it. Start over to set up this "
        "computer again. Your files are kept.",
        true, std::nullopt}},
      {"recovery unreachable with an attempt", Stored::attempt, kUnreachable, Stage::recoveringAccount, true,
       {State::unavailable, "Your recovery is saved. Try again to continue, or start over if it can’t finish.", true,
        std::nullopt}},
      {"recovery refused without an attempt", Stored::leftovers, kRefused, Stage::recoveringAccount, true,
       {State::unavailable, "Riduve couldn’t verify account access. Try again with your recovery phrase.", true,
        std::nullopt}},
      {"connecting refused with a device", Stored::device, kRefused, Stage::connectingFinder, true,
       {State::unavailable,
        "Riduve’s service didn’t accept this computer’s account access. This also happens after the account is "
        "deleted. Sign out from the Riduve system tray, then sign in again with a passkey or your recovery phrase. "
        "Your files are kept.",
        true, Finder::denied}},
      {"connecting unreachable with a device", Stored::device, kUnreachable, Stage::connectingFinder, true,
       {State::unavailable, "Your account access is saved. Try again to finish connecting the volume.", true,
        Finder::connection}},
      {"connecting refused while unknown", Stored::leftovers, kRefused, Stage::connectingFinder, true,
       {State::unavailable, "Your saved setup needs attention. Try again to continue.", true, Finder::connection}},
      {"a passkey test failure without a draft", Stored::device, errorOf(NativePasskeyUnlockFailed{}),
       Stage::connectingFinder, true,
       {State::unavailable, "Your account access is saved. Try again to finish connecting the volume.", true,
        Finder::connection}},
      {"a passkey test failure with a draft", Stored::committedDraft, errorOf(NativePasskeyUnlockFailed{}),
       Stage::checkingPasskey, true, {State::passkeyRequired, std::nullopt, false, std::nullopt}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StoredSetupRecords records;
    store(records, row.stored);
    AccountSetupFields fields;
    // Stale values that showFailure has to replace; starting from empty fields, a missing reset
    // would go unnoticed.
    fields.words = std::vector<std::string>(12, "abandon");
    fields.backupMismatchIndices = {1, 2};
    fields.connectionStage = row.stage;
    // A leftover denial must vanish where the row expects nothing, and turn into connection where
    // connecting failed without a refusal.
    fields.finderFailure = Finder::denied;
    // Starts as the opposite of the expected value, so both making and withdrawing the request are
    // exercised.
    fields.voucherNeedsReplacement = !row.voucherNeedsReplacement;
    const SetupFailureShown shown =
        showFailure(fields, row.error, row.hasPasskeys, readFailureRecords(records.records()));
    EXPECT_EQ((Shown{fields.state, fields.message, fields.messageIsError, fields.finderFailure}), row.shown);
    EXPECT_TRUE(fields.words.empty());
    // The passkey step returns before the mismatch indices and the voucher flag are touched, and
    // it sets a failure card, so the checks further down do not hold for it.
    if (row.shown.state == State::passkeyRequired) {
      EXPECT_EQ(shown, SetupFailureShown::passkeyStep);
      continue;
    }
    EXPECT_EQ(shown, SetupFailureShown::message);
    EXPECT_TRUE(fields.backupMismatchIndices.empty());
    EXPECT_EQ(fields.voucherNeedsReplacement, row.voucherNeedsReplacement);
    EXPECT_EQ(fields.passkeyFailure, std::nullopt);
  }
}

// Uses a passkey that is already locked, the case in which resumePasskeyStep writes a message that
// showFailure must take away again.
TEST(SetupFailureTest, AFailedPasskeyTestShowsThePasskeyStepOfTheSavedDraftAgain) {
  StoredSetupRecords records;
  NativeSetupPasskey passkey;
  passkey.credential = {1, 2, 3};
  passkey.algorithm = "es256";
  passkey.publicKey = {4};
  passkey.name = "Desk key";
  // That a value is present is what makes passkeyLocked true; resumePasskeyStep does not look at
  // the bytes.
  passkey.locked = crypto::Bytes(44, 9);
  records.saveDraft(false, false, NativeSetupGate::passkey, passkey);
  AccountSetupFields fields;
  fields.words = {"abandon"};
  fields.voucherCode = "X";
  fields.message = "old";
  showFailure(fields, std::make_exception_ptr(NativePasskeyUnlockFailed{}), true,
              readFailureRecords(records.records()));
  EXPECT_EQ(fields.state, State::passkeyRequired);
  // Neither the old text nor the saved-setup text remains; the card alone explains the failure.
  EXPECT_EQ(fields.message, std::nullopt);
  EXPECT_TRUE(fields.words.empty());
  EXPECT_EQ(fields.voucherCode, "");
  EXPECT_EQ(fields.passkeyName, "Desk key");
  EXPECT_TRUE(fields.passkeyCreated);
  EXPECT_TRUE(fields.passkeyLocked);
  EXPECT_EQ(fields.passkeyFailure,
            (NativePasskeyCard{NativePasskeyCard::Style::failure, "Passkey not added",
                               "This passkey didn’t pass the test unlock, so it can’t recover your account yet. Try "
                               "again, use a different passkey, or use a recovery phrase."}));
  EXPECT_EQ(fields.passkeyRetry, RiduveSetupPasskeyStep::confirm);
  // The refresh ran first: the flags describe the stored draft.
  EXPECT_TRUE(fields.draftNeedsBackup);
  EXPECT_EQ(fields.presentationProgress, RiduveSetupProgress::unfinished);
}

// Even the passkey error, which has a step of its own, must end as a message here, because there
// is no draft to restore that step from.
TEST(SetupFailureTest, ADraftThatCannotBeReadCountsAsNone) {
  StoredSetupRecords records;
  records.writeItem("setup-draft", "garbage");
  AccountSetupFields fields;
  fields.connectionStage = Stage::checkingPasskey;
  EXPECT_EQ(showFailure(fields, std::make_exception_ptr(NativePasskeyUnlockFailed{}), true,
                        readFailureRecords(records.records())),
            SetupFailureShown::message);
  EXPECT_EQ(fields.state, State::unavailable);
  // Unreadable storage is not mistaken for a new account, which would give "Try again to continue
  // setup." in place of the text for the stage.
  EXPECT_EQ(fields.presentationProgress, RiduveSetupProgress::unknown);
  EXPECT_EQ(fields.message,
            "Your account is created, but Riduve couldn’t finish checking your passkey. Your setup is saved. Try "
            "again to continue.");
}

}  // namespace
}  // namespace riduve

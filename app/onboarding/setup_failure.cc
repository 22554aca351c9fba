/*
 * Turns a caught setup error into the screen that follows it. readFailureRecords takes a snapshot
 * of the stored records, and showFailure works from that snapshot instead of reading storage
 * itself. showFailure then sorts the error with kindOf and goes down a ladder of cases, the first
 * match choosing the text: failed passkey test, voucher, file system off, unconfirmed backup, new
 * account, and last the stage that was running.
 */
#include "app/onboarding/setup_failure.h"

#include <string>

#include "app/onboarding/account_creation_steps.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/voucher.h"

namespace riduve {
namespace {

using Progress = RiduveSetupProgress;
using Stage = RiduveSetupConnectionStage;

// The kinds of error the presentation tells apart.
struct ErrorKind {
  bool passkeyUnlockFailed = false;
  bool voucherUnavailable = false;
  bool providerDisabled = false;
  bool serviceRefused = false;
};

// Rethrows the stored exception so that the catch clauses can sort it by type; they are tried from
// top to bottom and at most one flag ends up true. A null pointer is answered first because
// rethrowing one is undefined, and it gives the same all-false result as an error of an unlisted
// type.
ErrorKind kindOf(const std::exception_ptr& error) {
  ErrorKind kind;
  if (!error) return kind;
  try {
    std::rethrow_exception(error);
  } catch (const NativePasskeyUnlockFailed&) {
    kind.passkeyUnlockFailed = true;
  } catch (const NativeVoucherUnavailable&) {
    kind.voucherUnavailable = true;
  } catch (const NativeFailure& failure) {
    kind.providerDisabled = failure.kind() == NativeFailure::Kind::providerDisabled;
  } catch (const NativeStorageFailure& failure) {
    // Storage failures of another case leave the flag false and get the ordinary wording of the
    // stage.
    kind.serviceRefused = failure.value() == NativeStorageFailure::Case::authentication;
  } catch (...) {
  }
  return kind;
}

}  // namespace

FailureRecords readFailureRecords(const SetupRecords& records) {
  FailureRecords stored;
  stored.refresh = deriveRefresh(records);
  try {
    // On a throw the optional stays empty, which sends a failed passkey test down the message
    // path.
    stored.draft = records.draft();
  } catch (...) {
  }
  return stored;
}

SetupFailureShown showFailure(AccountSetupFields& fields, const std::exception_ptr& error, bool hasPasskeys,
                              const FailureRecords& stored) {
  // Comes first because the choices below read fields it brings up to date, such as
  // draftNeedsBackup and presentationProgress.
  stored.refresh.applyTo(fields);
  const ErrorKind kind = kindOf(error);

  if (kind.passkeyUnlockFailed) {
    if (stored.draft) {
      fields.resumePasskeyStep(*stored.draft);
      // resumePasskeyStep leaves a saved-setup message when the passkey is locked; it is removed
      // here so that the failure card stands alone.
      fields.setMessage(std::nullopt);
      fields.showPasskeyFailure(
          NativePasskeyCard{NativePasskeyCard::Style::failure, "Passkey not added",
                            "This passkey didn’t pass the test unlock, so it can’t recover your account yet. Try "
                            "again, use a different passkey, or use a recovery phrase."},
          RiduveSetupPasskeyStep::confirm);
      return SetupFailureShown::passkeyStep;
    }
  }

  fields.clearWords();
  fields.backupMismatchIndices.clear();
  // Assigned for either outcome, so a request left from an earlier failure goes away when this one
  // has another cause.
  fields.voucherNeedsReplacement = kind.voucherUnavailable;
  fields.state = NativeSetupState::unavailable;
  const bool phraseWording = !hasPasskeys || fields.phraseChosen;

  if (fields.voucherNeedsReplacement) {
    fields.setErrorMessage(phraseWording ? SetupCreation::kNewVoucherForPhraseText
                                         : SetupCreation::kNewVoucherForSetupText);
  } else if (kind.providerDisabled) {
    fields.state = NativeSetupState::providerDisabled;
    fields.setMessage("Turn on FUSE for Riduve to finish connecting.");
  } else if (fields.draftNeedsBackup) {
    fields.setErrorMessage(phraseWording ? "Your phrase is saved. Try again to resume setup."
                                         : "Your setup is saved. Try again to resume.");
  } else if (fields.presentationProgress == Progress::newAccount && !fields.recoveringAccount) {
    fields.setErrorMessage("Try again to continue setup.");
  } else {
    // A running recovery gets here even when the progress is newAccount, so it keeps its own
    // wording.
    switch (fields.connectionStage) {
      case Stage::creatingAccount:
        fields.setErrorMessage(
            "Riduve couldn’t confirm account creation. Your setup is saved. Try again to continue the same account.");
        break;
      case Stage::confirmingCreatedAccount:
        fields.setErrorMessage(
            "Your account is created. Your setup is saved. Try again to finish verifying account access.");
        break;
      case Stage::checkingPasskey:
        fields.setErrorMessage(
            "Your account is created, but Riduve couldn’t finish checking your passkey. Your setup is saved. Try "
            "again to continue.");
        break;
      case Stage::recoveringAccount:
        // Both conditions matter: an unreachable service with the same attempt still suggests
        // trying again, and a refusal without an attempt has nothing to discard.
        if (kind.serviceRefused && fields.hasDiscardableRecovery) {
          fields.setErrorMessage(
              "Riduve’s service didn’t accept this recovery, so trying again won’t finish it. Start over to set up "
              "this computer again. Your files are kept.");
        } else {
          fields.setErrorMessage(fields.presentationProgress == Progress::unfinished
                                     ? "Your recovery is saved. Try again to continue, or start over if it can’t "
                                       "finish."
                                     : "Riduve couldn’t verify account access. Try again with your recovery phrase.");
        }
        break;
      case Stage::connectingFinder:
        if (kind.serviceRefused && fields.presentationProgress == Progress::ordinaryCredentials) {
          fields.setErrorMessage(
              "Riduve’s service didn’t accept this computer’s account access. This also happens after the account "
              "is deleted. Sign out from the Riduve system tray, then sign in again with a passkey or your recovery "
              "phrase. Your files are kept.");
          // Set after the text, because setErrorMessage goes through setMessage, which resets
          // finderFailure.
          fields.finderFailure = RiduveSetupFinderFailure::denied;
        } else {
          fields.setErrorMessage(fields.presentationProgress == Progress::ordinaryCredentials
                                     ? "Your account access is saved. Try again to finish connecting the volume."
                                     : "Your saved setup needs attention. Try again to continue.");
          fields.finderFailure = RiduveSetupFinderFailure::connection;
        }
        break;
    }
  }
  return SetupFailureShown::message;
}

}  // namespace riduve

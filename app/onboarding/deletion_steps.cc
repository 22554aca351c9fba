/*
 * Turns the exceptions of an account deletion into outcomes and writes the resulting screens into
 * the setup fields. The local phase follows only when the service phase returned normally, and
 * finishDeletion can repeat it alone. The `refused` flag of the two screen functions picks the
 * text for a computer the service turned away; removalWasRefused reads it from the stored record.
 */
#include "app/onboarding/deletion_steps.h"

#include "shared/storage/deletion_request.h"

namespace riduve::SetupDeletion {
namespace {

using Case = AccountDeletionOutcome::Case;

AccountDeletionOutcome localPhase(NativeAccountClient& client, const NativeCredentialStore& store,
                                  const NativeDeletion::Disconnect& disconnect) {
  try {
    NativeDeletion::removeLocalData(client, store, disconnect);
    return {Case::deleted, nullptr};
  } catch (...) {
    // The cause is dropped, since the outcome carries an error only for `failed`; whatever went
    // wrong, the answer is to run this phase again.
    return {Case::cleanupFailed, nullptr};
  }
}

}  // namespace

AccountDeletionOutcome deleteAccount(NativeAccountClient& client, const NativeCredentialStore& store,
                                     crypto::ByteView entropy, const NativeDeletion::Disconnect& disconnect) {
  try {
    NativeDeletion::deleteAccount(client, entropy, disconnect);
  } catch (const NativeDeletionNotAccepted& refused) {
    // Passes on the request's own error instead of the wrapper. The two specific handlers must
    // stand before the catch-all, which would otherwise report them as plain failures.
    return {Case::failed, refused.cause()};
  } catch (const NativeDeletionUnconfirmed&) {
    return {Case::unconfirmed, nullptr};
  } catch (...) {
    return {Case::failed, std::current_exception()};
  }
  // Outside the try block: by now the service phase is done, so a failure from here on must read
  // cleanupFailed and not `failed`.
  return localPhase(client, store, disconnect);
}

AccountDeletionOutcome finishDeletion(NativeAccountClient& client, const NativeCredentialStore& store,
                                      const NativeDeletion::Disconnect& disconnect) {
  return localPhase(client, store, disconnect);
}

bool removalWasRefused(const std::filesystem::path& directory) {
  try {
    const std::optional<NativeDeletionRecord> record = NativeDeletion::loadRecord(directory);
    return record && record->refused == true;
  } catch (...) {
    return false;
  }
}

void showRemovedAccount(AccountSetupFields& fields, bool refused) {
  fields.offersLoginStartup = true;
  fields.setLaunchAtLogin(true);
  // From here on, what an earlier setup run left in the fields is dropped, so the welcome screen
  // starts without old words, codes or file lists.
  fields.clearWords();
  fields.voucherCode.clear();
  fields.recoveringAccount = false;
  fields.signingOut = false;
  fields.removalNeedsConfirmation = false;
  fields.setPreservedFiles({});
  fields.connectionStage = RiduveSetupConnectionStage::connectingFinder;
  fields.setMessage(refused ? "This computer is signed out and its unsynced changes are removed. If your account still "
                              "exists, sign in with a passkey or your recovery phrase."
                            : "Your Riduve account and everything Riduve kept on this computer are deleted.");
  fields.state = NativeSetupState::welcome;
}

void showDeletionFailure(AccountSetupFields& fields, const std::exception_ptr& error, bool refused) {
  fields.state = NativeSetupState::unavailable;
  bool unconfirmed = false;
  // An exception_ptr shows its type only when rethrown, and a null one must not be rethrown. An
  // error of another type leaves `unconfirmed` false, and `refused` then decides the text.
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const NativeDeletionUnconfirmed&) {
      unconfirmed = true;
    } catch (...) {
    }
  }
  // Tested before `refused`: while the deletion is unconfirmed, neither of the other texts may
  // claim a result.
  if (unconfirmed) {
    fields.setMessage(
        "Riduve couldn’t confirm whether your account was deleted. Your files on this computer are kept. Check your "
        "connection and try again.");
  } else if (refused) {
    fields.setMessage("Riduve couldn’t finish removing this account from this computer. Close files open from Riduve "
                      "and try again.");
  } else {
    fields.setMessage(
        "Your account is deleted, but Riduve couldn’t finish removing it from this computer. Close files open from Riduve "
        "and try again.");
  }
  fields.finderFailure.reset();
  // Set after the branches, so it holds for all three messages.
  fields.messageIsError = true;
}

}  // namespace riduve::SetupDeletion

// Deleting the account from the setup: the service phase and the local
// phase with the outcome the deletion sheet shows, the fresh start after a
// removal, and the message of a deletion or removal that is stuck.
//
// The deletion itself (its record, the request, the wipe) belongs to the
// account layer; the steps here block and run off the main actor, the
// `show` functions only assign fields.
#pragma once

#include <exception>

#include "app/onboarding/setup_fields.h"
#include "shared/account/account_client.h"
#include "shared/account/account_deletion.h"
#include "shared/account/credential_store.h"
#include "platform/crypto/secret.h"

namespace riduve {

struct AccountDeletionOutcome {
  enum class Case {
    deleted,        // the account is deleted and the local account removed
    unconfirmed,    // whether the service deleted the account is not known; the record stays
    cleanupFailed,  // the account is deleted, removing it from this computer failed; the record stays
    failed,         // nothing was deleted; `error` says why
  };
  Case kind = Case::failed;
  std::exception_ptr error;  // set for failed
};

namespace SetupDeletion {

// The service phase with the account's recovery entropy (the volume is
// disconnected first through `disconnect`), then the local phase. Never
// throws: a deletion the service did not accept is failed with the
// request's error, an open answer unconfirmed, any other failure of the
// service phase failed with it, a failing local phase cleanupFailed.
AccountDeletionOutcome deleteAccount(NativeAccountClient& client, const NativeCredentialStore& store,
                                     crypto::ByteView entropy, const NativeDeletion::Disconnect& disconnect);

// The local phase again after cleanupFailed: deleted, or cleanupFailed.
AccountDeletionOutcome finishDeletion(NativeAccountClient& client, const NativeCredentialStore& store,
                                      const NativeDeletion::Disconnect& disconnect);

// Whether the stored deletion record says the service refused this
// computer; false without a record or when it cannot be read. Never throws.
bool removalWasRefused(const std::filesystem::path& directory);

// The welcome screen after the local account was removed, with the text of
// a refused computer or of a deleted account. The model also forgets the
// setup mode and the connected account it holds.
void showRemovedAccount(AccountSetupFields& fields, bool refused);

// A stuck deletion or removal (error style): not confirmed, a refused
// computer's removal (`refused`: removalWasRefused), or a deleted
// account's. The model also drops the connected account it holds.
void showDeletionFailure(AccountSetupFields& fields, const std::exception_ptr& error, bool refused);

}  // namespace SetupDeletion
}  // namespace riduve

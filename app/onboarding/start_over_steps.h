// Giving up an interrupted recovery (start over), and removing the local
// account of a computer the service refuses after a sign-out found changes
// that can no longer be uploaded.
//
// The steps block (keychain, files, the service) and run off the main
// actor; the `show` functions only assign fields. Neither lets a failure
// escape: each ends in a result the model shows.
#pragma once

#include <optional>

#include "app/onboarding/setup_derivation.h"
#include "app/onboarding/setup_fields.h"
#include "shared/account/account_client.h"
#include "shared/account/account_deletion.h"
#include "shared/account/credential_store.h"
#include "shared/account/sign_out.h"
#include "shared/account/sign_out_flow.h"

namespace riduve::SetupStartOver {

struct StartOver {
  enum class Kind {
    signedOut,  // this computer had signed out before the recovery: the signed-out screen (`record`)
    welcome,    // nothing of an account is left
    failed,     // the attempt could not be given up, or other account data remains
  };
  Kind kind = Kind::failed;
  std::optional<NativeSignOutRecord> record;
  SetupRefresh refresh;  // the stored records afterwards
};

// Abandons the stored recovery attempt (its journal moved aside after
// `requireCleanJournal`), then decides where the setup goes.
StartOver startOver(NativeAccountClient& client, const NativeCredentialStore& store, const SetupRecords& records,
                    const NativeSignOut::RequireCleanJournal& requireCleanJournal);

// Shows the result: the refresh applied, then the signed-out screen, the
// welcome screen, or the failure text (try again while the recovery is
// still there, else other saved account data). The model also forgets the
// setup mode and the connected account on success.
void show(AccountSetupFields& fields, const StartOver& result, bool hasPasskeys);

struct RefusedRemoval {
  enum class Kind {
    removed,       // the local account is removed as refused
    notConfirmed,  // no device, or the service does not refuse it: nothing removed
    blocked,       // files are open on the volume
    stuck,         // the removal failed with its record left (`error`)
    failed,        // the removal failed without a record
  };
  Kind kind = Kind::failed;
  std::exception_ptr error;
};

// Confirms with the service that it refuses the stored device, then
// removes the local account as refused (`disconnect` takes the volume
// down).
RefusedRemoval removeRefusedAccount(NativeAccountClient& client, const NativeCredentialStore& store,
                                    const NativeDeletion::Disconnect& disconnect);

// The texts of a removal that did not happen (`removed` shows the removal
// screen, `stuck` the deletion failure: both the model's).
void show(AccountSetupFields& fields, const RefusedRemoval& result);

}  // namespace riduve::SetupStartOver

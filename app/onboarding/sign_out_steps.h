// Signing out from the setup: how a failed sign-out is judged and shown,
// the signed-out screen, the retained folder the system kept when the
// volume was removed, and the checks before a new account is started on a
// signed-out computer.
//
// The judging and recording steps block (keychain, service, files) and run
// off the main actor; the `show` functions only assign fields.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>

#include "app/onboarding/setup_derivation.h"
#include "app/onboarding/setup_fields.h"
#include "shared/account/account_client.h"
#include "shared/account/credential_store.h"
#include "shared/account/sign_out.h"

namespace riduve::SetupSignOut {

inline constexpr const char* kUnit = "AccountSetup";
inline constexpr unsigned kNotAFolder = 1418;        // the retained folder given is not a folder
inline constexpr unsigned kNotSignedOutOnly = 1452;  // a new account on a computer not cleanly signed out

// What a failed sign-out comes to.
enum class Failure {
  deviceRefused,   // changes pending and the service no longer accepts this device: may be discarded
  pendingChanges,  // changes pending: finish syncing first
  journalMissing,  // this computer never finished connecting
  recorded,        // a sign-out record exists: the sign-out is incomplete
  unverified,      // no record (or none readable): nothing was verified
};

// Judges `error` of a sign-out. Pending changes ask the service whether it
// still accepts the stored device (no device or a failed read: not
// refused); any other error looks for the sign-out record in `directory`.
// Never throws.
Failure judge(const std::exception_ptr& error, NativeAccountClient& client, const NativeCredentialStore& store,
              const std::filesystem::path& directory);

// Shows a judged failure: its message and `signOutCanDiscard`;
// Failure::recorded shows the incomplete sign-out (showFailure below).
void showJudged(AccountSetupFields& fields, Failure failure, const std::exception_ptr& error);

// The signed-out screen for the finished record. The model also drops the
// connected account it holds.
void showSignedOut(AccountSetupFields& fields, const NativeSignOutRecord& record, bool hasPasskeys);

// An unfinished sign-out: removal uncertain asks for the retained folder,
// anything else offers to try again. Error style either way. The model also
// drops the connected account it holds.
void showFailure(AccountSetupFields& fields, const std::exception_ptr& error);

// Writes the removal receipt the unfinished sign-out waits for: `folder` (a
// folder that exists; anything else, a plain file included: validation
// kNotAFolder) or none retained.
void recordRetainedFolder(const std::optional<std::filesystem::path>& folder, const std::filesystem::path& directory);

// Returns when the computer is signed out and nothing else is stored: a
// complete sign-out record, no device, draft or recovery attempt, no
// leftovers (validation kNotSignedOutOnly otherwise; read failures pass).
void requireSignedOutOnly(const NativeCredentialStore& store, const SetupRecords& records);

}  // namespace riduve::SetupSignOut

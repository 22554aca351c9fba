// What the account client asks of the installation's local account state:
// the sign-out record in the state directory and the credential store over
// the keychain. The account-state layer implements it; the account client
// only reads through it and never changes what it holds.
//
// Implementations are called from any thread, several at once.
#pragma once

#include <filesystem>
#include <optional>

#include "shared/account/device_access.h"

namespace riduve {

class NativeAccountLocalState {
 public:
  virtual ~NativeAccountLocalState() = default;

  // The sign-out gate run before every account request and on every
  // answer: throws (validation ("NativeSignOut", 47)) while a sign-out
  // recorded in `directory` is not complete.
  virtual void requireNoSignOutInProgress(const std::filesystem::path& directory) = 0;

  // Throws (validation ("NativeSignOut", 51)) when the record in
  // `directory` is an unfinished sign-out, or a finished sign-out of the
  // device of `access`.
  virtual void requireNotSignedOut(const NativeDeviceAccess& access, const std::filesystem::path& directory) = 0;

  // Whether `directory` holds a sign-out record at all. Its read failures
  // are thrown.
  virtual bool hasSignOutRecord(const std::filesystem::path& directory) = 0;

  // The credentials stored for this installation, each loaded only when
  // asked for; keychain failures are thrown. The setup draft's access counts
  // only when its backup is confirmed and it holds a creation frame.
  virtual std::optional<NativeDeviceAccess> loadDevice() = 0;
  virtual std::optional<NativeDeviceAccess> loadRecoveryAttemptAccess() = 0;
  virtual std::optional<NativeDeviceAccess> loadConfirmedDraftAccess() = 0;
};

}  // namespace riduve

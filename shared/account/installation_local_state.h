// The installation's real local account state: the sign-out record in the
// state directory and the credential store over the keychain. Nothing is
// cached: every check reads the record again and every load reads the
// keychain, so a change made by another process is seen at once.
#pragma once

#include <filesystem>
#include <optional>

#include "shared/account/account_local_state.h"
#include "shared/account/credential_store.h"

namespace riduve {

class NativeInstallationLocalState final : public NativeAccountLocalState {
 public:
  // The store is only read through; it keeps no state, so any thread may
  // use this object.
  explicit NativeInstallationLocalState(NativeCredentialStore store);

  void requireNoSignOutInProgress(const std::filesystem::path& directory) override;
  void requireNotSignedOut(const NativeDeviceAccess& access, const std::filesystem::path& directory) override;
  bool hasSignOutRecord(const std::filesystem::path& directory) override;
  std::optional<NativeDeviceAccess> loadDevice() override;
  std::optional<NativeDeviceAccess> loadRecoveryAttemptAccess() override;
  std::optional<NativeDeviceAccess> loadConfirmedDraftAccess() override;

  const NativeCredentialStore& store() const { return store_; }

 private:
  const NativeCredentialStore store_;
};

}  // namespace riduve

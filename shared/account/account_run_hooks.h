// The account layer's part in the run operations: opens the installation's
// account client over its real local state (the keychain credential store
// and the sign-out record), and answers the run's sign-out and credential
// checks from the same sources.
//
// The connected account's snapshot belongs to the layers above, so a
// subclass there says which device access a snapshot holds.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/bundle/bundle.h"
#include "platform/keychain/keychain.h"
#include "shared/account/account_client.h"
#include "shared/account/credential_store.h"
#include "shared/foundation/run_configuration.h"

namespace riduve {

class NativeAccountRunHooks : public NativeRunAccountHooks {
 public:
  // `bundle` null means Bundle::main() at each use; `keychain` null means
  // the machine's keychain. `options` are handed to every client opened.
  explicit NativeAccountRunHooks(std::shared_ptr<const Bundle> bundle = nullptr,
                                 std::shared_ptr<Keychain> keychain = nullptr,
                                 NativeAccountClient::Options options = {});

  // Builds the installation's keychain credentials and a credential store
  // with a boundary that reports nothing (their failures pass through),
  // then the client with the settings, whose sign-out gate and credential
  // loads read the state directory's record and that store.
  std::shared_ptr<NativeAccountClient> openAccountClient(const NativeAccountClientSettings& settings) override;

  void requireNotSignedOut(const NativeAccountSnapshot& snapshot,
                           const std::filesystem::path& stateDirectory) override;
  StoredCredentials storedCredentials(const NativeAccountSnapshot& snapshot, const Uuid& installationID) override;
  // The removal with no location.
  void recordVolumeRemoval(const std::filesystem::path& stateDirectory) override;
  // NativeSignOutError removalUncertain and NativeDeletionBlocked.
  [[noreturn]] void throwRemovalUncertain() override;
  [[noreturn]] void throwDeletionBlocked() override;

  // The credential store of `installationID`, as the client gets it.
  NativeCredentialStore credentialStore(const Uuid& installationID) const;

 protected:
  // The device access the connected account's snapshot carries.
  virtual const NativeDeviceAccess& snapshotAccess(const NativeAccountSnapshot& snapshot) const = 0;

 private:
  std::shared_ptr<const Bundle> bundle_;
  std::shared_ptr<Keychain> keychain_;
  NativeAccountClient::Options options_;
};

}  // namespace riduve

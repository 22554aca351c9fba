// Test support: an installation whose account client runs on the real
// local account state, opened through the run hooks as the programs open
// it: the credential store over a file keychain in a private data
// directory (credential_scratch.h), and the sign-out record of a private
// state directory. Sign-out and deletion work on exactly these.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "shared/account/account_client.h"
#include "shared/account/account_run_hooks.h"
#include "shared/account/credential_store.h"
#include "shared/account/testing/credential_scratch.h"
#include "shared/account/testing/local_installation.h"

namespace riduve::testing {

// Run hooks for installations without a connected account's snapshot.
class SnapshotFreeRunHooks final : public NativeAccountRunHooks {
 public:
  using NativeAccountRunHooks::NativeAccountRunHooks;

 protected:
  // Throws NativeFailure unavailable.
  const NativeDeviceAccess& snapshotAccess(const NativeAccountSnapshot& snapshot) const override;
};

class KeychainInstallation {
 public:
  // A client for `endpoint` in `environment`; nothing is stored yet.
  KeychainInstallation(const std::string& endpoint, NativeServiceEnvironment environment,
                       NativeAccountClient::Options options = {});
  KeychainInstallation(const KeychainInstallation&) = delete;
  KeychainInstallation& operator=(const KeychainInstallation&) = delete;

  NativeAccountClient& client() { return *client_; }
  // The installation's store as the client reads it (a fresh object over
  // the same keychain each time).
  NativeCredentialStore store() const { return hooks_.credentialStore(installationID()); }
  // The keychain backend of the installation, to wrap in test doubles.
  std::shared_ptr<NativeCredentialBackend> backend() const;
  const std::filesystem::path& directory() const { return directory_.path(); }
  SnapshotFreeRunHooks& hooks() { return hooks_; }
  const CredentialScratch& scratch() const { return scratch_; }
  static Uuid installationID() { return CredentialScratch::installation(); }

  // Creates an account on the service through the client and installs its
  // first device in the keychain.
  CreatedAccount signIn();

 private:
  CredentialScratch scratch_;
  ScratchDirectory directory_;
  std::shared_ptr<const Bundle> bundle_;
  SnapshotFreeRunHooks hooks_;
  std::shared_ptr<NativeAccountClient> client_;
};

}  // namespace riduve::testing

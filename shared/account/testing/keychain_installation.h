// Test support: an installation whose account client runs on the real
// local account state, opened through the run hooks as the programs open
// it: the credential store over a file keychain in a private data
// directory (credential_scratch.h), and the sign-out record of a private
// state directory. Sign-out and deletion work on exactly these.
#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "shared/account/account_client.h"
#include "shared/account/account_run_hooks.h"
#include "shared/account/credential_store.h"
#include "shared/account/testing/credential_scratch.h"
#include "shared/account/testing/local_installation.h"

namespace riduve::testing {

// A stop injected at a step, standing for the process being killed there:
// the flows catch nothing on their way, so what is on disk afterwards is
// what a crash at that step leaves.
struct Stopped : std::exception {};

// A credential backend whose deletions stop (throw Stopped) while
// `failDeletes` is set; everything else passes through.
class StoppingBackend final : public NativeCredentialBackend {
 public:
  explicit StoppingBackend(std::shared_ptr<NativeCredentialBackend> inner) : inner_(std::move(inner)) {}
  std::optional<crypto::SecretBytes> read(std::string_view item) override { return inner_->read(item); }
  void write(std::string_view item, crypto::ByteView data) override { inner_->write(item, data); }
  void deleteItem(std::string_view item) override;
  bool failDeletes = false;

 private:
  std::shared_ptr<NativeCredentialBackend> inner_;
};

// The names at the top of `directory`.
std::set<std::string> entryNames(const std::filesystem::path& directory);
// Creates or replaces a file holding `text`.
void writeTextFile(const std::filesystem::path& path, const std::string& text);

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
  // A client for `endpoint` in `environment`; nothing is stored yet. The
  // state directory is a private scratch directory, or with `inAppGroup`
  // the installation's own place in the app-group container, where
  // NativeRun looks for it.
  KeychainInstallation(const std::string& endpoint, NativeServiceEnvironment environment,
                       NativeAccountClient::Options options = {}, bool inAppGroup = false);
  KeychainInstallation(const KeychainInstallation&) = delete;
  KeychainInstallation& operator=(const KeychainInstallation&) = delete;

  NativeAccountClient& client() { return *client_; }
  // The installation's store as the client reads it (a fresh object over
  // the same keychain each time).
  NativeCredentialStore store() const { return hooks_.credentialStore(installationID()); }
  // The keychain backend of the installation, to wrap in test doubles.
  std::shared_ptr<NativeCredentialBackend> backend() const;
  const std::filesystem::path& directory() const { return directory_; }
  // The bundle naming the app group and keychain groups.
  const std::shared_ptr<const Bundle>& bundle() const { return bundle_; }
  SnapshotFreeRunHooks& hooks() { return hooks_; }
  const CredentialScratch& scratch() const { return scratch_; }
  static Uuid installationID() { return CredentialScratch::installation(); }

  // Creates an account on the service through the client and installs its
  // first device in the keychain.
  CreatedAccount signIn();

 private:
  CredentialScratch scratch_;
  ScratchDirectory scratchDirectory_;
  std::shared_ptr<const Bundle> bundle_;
  std::filesystem::path directory_;
  SnapshotFreeRunHooks hooks_;
  std::shared_ptr<NativeAccountClient> client_;
};

}  // namespace riduve::testing

// Test support: one installation of the account client, with a private
// state directory (0700, removed afterwards) and a local account state whose
// sign-out record and stored credentials the test sets by hand; and an
// account created on a development service through the client's own
// transport.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/runtime/clock.h"
#include "shared/account/account_client.h"
#include "shared/account/account_local_state.h"
#include "shared/account/testing/chain_builder.h"
#include "devservice/devservice_fixture.h"
#include "shared/foundation/account_records.h"
#include "shared/foundation/native_keys.h"

namespace riduve::testing {

// Local account state set by the test. By default nothing is signed out
// and nothing is stored.
class ManualLocalState final : public NativeAccountLocalState {
 public:
  void requireNoSignOutInProgress(const std::filesystem::path& directory) override;
  void requireNotSignedOut(const NativeDeviceAccess& access, const std::filesystem::path& directory) override;
  bool hasSignOutRecord(const std::filesystem::path& directory) override;
  std::optional<NativeDeviceAccess> loadDevice() override;
  std::optional<NativeDeviceAccess> loadRecoveryAttemptAccess() override;
  std::optional<NativeDeviceAccess> loadConfirmedDraftAccess() override;

  void setSignOutInProgress(bool value);
  void setSignedOut(bool value);
  // A finished sign-out of another device, and what is stored since.
  void setSignOutRecord(bool present);
  void setDevice(std::optional<NativeDeviceAccess> access);
  void setRecoveryAttempt(std::optional<NativeDeviceAccess> access);
  void setConfirmedDraft(std::optional<NativeDeviceAccess> access);
  // How many times a stored credential was loaded.
  int loads() const;

 private:
  mutable std::mutex mutex_;
  bool signOutInProgress_ = false;
  bool signedOut_ = false;
  bool record_ = false;
  std::optional<NativeDeviceAccess> device_;
  std::optional<NativeDeviceAccess> attempt_;
  std::optional<NativeDeviceAccess> draft_;
  int loads_ = 0;
};

// A fresh 0700 directory, removed with its contents on destruction.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class LocalInstallation {
 public:
  // A client for `endpoint` in `environment` over a fresh state directory.
  LocalInstallation(const std::string& endpoint, NativeServiceEnvironment environment,
                    NativeAccountClient::Options options = {});
  // Another client over the same state directory (another process of the
  // same installation, as the extension is to the application).
  std::unique_ptr<NativeAccountClient> openAnother(NativeAccountClient::Options options = {}) const;

  NativeAccountClient& client() { return *client_; }
  ManualLocalState& localState() { return *localState_; }
  const std::filesystem::path& directory() const { return directory_.path(); }

 private:
  std::string endpoint_;
  NativeServiceEnvironment environment_;
  Uuid installationID_;
  ScratchDirectory directory_;
  std::shared_ptr<ManualLocalState> localState_;
  std::unique_ptr<NativeAccountClient> client_;
};

// An account made from fresh entropy and created on the service with a
// "create" request (a voucher code is sent when given).
struct CreatedAccount {
  crypto::Bytes entropy;
  NativeKeys::Material material;
  NativeBootstrap bootstrap;
  NativeAccountIdentity identity;

  // The device's access as creation leaves it (epoch 0, no journal key).
  NativeDeviceAccess access() const;
};
CreatedAccount createAccount(NativeAccountClient& client, const std::optional<std::string>& voucherCode = std::nullopt);

// Enrolls `count` more devices (key seeds 1, 2, ...) into `account` on the
// service, each enrolment signed by the creating device, with its grant
// set, through the service's frame-appending control. Returns the chain as
// the service now holds it.
std::unique_ptr<ChainBuilder> enrollDevices(DevServiceFixture& service, const CreatedAccount& account, int count);

// Appends the authority frames of `chain` from index `first` on, each with
// its grant set, to the account on the service (its frame-appending
// control, which applies the chain rules first).
void appendAuthorityFrames(DevServiceFixture& service, const ChainBuilder& chain, std::size_t first);

}  // namespace riduve::testing

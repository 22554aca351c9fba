// Test support: an account made the way a user makes one, for tests of the
// layers that need a connected installation.
//
// ConnectedAccount starts a development service of its own (the local proof
// transport on a free port, test controls on), points XDG_DATA_HOME at a
// scratch directory for its lifetime (the app-group container, the state
// directories and a file keychain all live there), and creates an account
// through the real flow: a setup draft with fresh keys saved in the
// keychain, NativeAccountConnection::createAccount (creation frame,
// "create", the first reconnection writing "checkpoint.json",
// "operation-result"), then the device installed. Further installations
// join the same account through the real recovery with the account's
// phrase, each in its own state directory of the same container.
//
// Everything is removed when the objects go: the service and its state, the
// scratch directory; XDG_DATA_HOME is restored. Construct one per test (the
// environment variable is process-wide) and destroy installations before
// their account.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "devservice/devservice_fixture.h"
#include "platform/bundle/bundle.h"
#include "platform/crypto/secret.h"
#include "platform/runtime/clock.h"
#include "shared/account/account_client.h"
#include "shared/account/credential_store.h"
#include "shared/account/testing/credential_scratch.h"
#include "shared/account/testing/local_installation.h"
#include "shared/connection/account_connection.h"
#include "shared/connection/recovery_setup.h"
#include "shared/foundation/run_configuration.h"
#include "shared/foundation/transfer_budget.h"
#include "shared/storage/account_snapshot.h"

namespace riduve::testing {

// A seedJournal hook that records its calls and fails while told to.
class RecordingSeedJournal {
 public:
  // The hook to put in a NativeRecoverySetup; it refers to this object.
  NativeRecoverySetup setup();
  // The next `count` calls throw NativeFailure unavailable.
  void failNext(int count);
  int calls() const;
  // The account identifier of each successful call's snapshot.
  std::vector<crypto::Bytes> accounts() const;

 private:
  mutable std::mutex mutex_;
  int calls_ = 0;
  int failures_ = 0;
  std::vector<crypto::Bytes> accounts_;
};

// One installation of the account: its identifier, state directory (with
// "onboarding-configuration.json" naming the service), credential store
// over the scratch file keychain, account client over the real local state
// and the connection flows over both.
class ConnectedInstallation {
 public:
  const Uuid& installationID() const { return settings_.installationID; }
  const std::filesystem::path& stateDirectory() const { return settings_.directory; }
  // The run configuration's settings of this installation's account client.
  const NativeAccountClientSettings& settings() const { return settings_; }
  NativeAccountClient& client() { return *client_; }
  const NativeCredentialStore& store() const { return *store_; }
  NativeAccountConnection& connection() { return *connection_; }
  // The device access in the keychain (throws when none is installed).
  NativeDeviceAccess device() const;
  // The snapshot of the flow that connected it (creation or recovery).
  const NativeAccountSnapshot& snapshot() const { return snapshot_; }
  // Another account client over the same state directory and keychain
  // (another process of the installation).
  std::unique_ptr<NativeAccountClient> openAnotherClient() const;

 private:
  friend class ConnectedAccount;
  explicit ConnectedInstallation(NativeAccountClientSettings settings) : settings_(std::move(settings)) {}

  NativeAccountClientSettings settings_;
  std::shared_ptr<NativeKeychainCredentials> backend_;
  std::unique_ptr<NativeCredentialStore> store_;
  NativeAccountClient::Options options_;
  std::unique_ptr<NativeAccountClient> client_;
  std::unique_ptr<NativeAccountConnection> connection_;
  NativeAccountSnapshot snapshot_;
};

class ConnectedAccount {
 public:
  struct Options {
    // The clock of every client; null: the real one. Must outlive this.
    Clock* clock = nullptr;
    // Start without creating the account (tests of creation itself).
    bool create = true;
    // Set: the service runs as the "local" environment's, on its fixed port
    // 8793 (the test program is registered with DEVSERVICE), with
    // this voucher code seeded and used for the creation. Unset: the local
    // proof transport on a free port, no voucher.
    std::optional<std::string> voucher;
  };
  // The service and the scratch directory, no account yet.
  static Options withoutAccount() {
    Options options;
    options.create = false;
    return options;
  }

  explicit ConnectedAccount(Options options);
  ConnectedAccount() : ConnectedAccount(Options{}) {}
  ~ConnectedAccount();
  ConnectedAccount(const ConnectedAccount&) = delete;
  ConnectedAccount& operator=(const ConnectedAccount&) = delete;

  DevServiceFixture& service() { return service_; }
  // The scratch data directory (XDG_DATA_HOME) and the app-group container.
  const std::filesystem::path& dataDirectory() const { return dataDirectory_; }
  std::filesystem::path container() const;
  // The bundle values the installations are built with.
  const Bundle& bundle() const { return *bundle_; }

  // The installation that created the account.
  ConnectedInstallation& first() { return *first_; }
  // The account's recovery entropy and its 12-word phrase.
  const crypto::SecretBytes& entropy() const { return entropy_; }
  std::string phrase() const;
  std::string accountHex() const;
  // The account as its creation made it (keys, creation frame, genesis),
  // for building chains that extend it (enrollDevices and ChainBuilder).
  CreatedAccount created() const;

  // A new installation with nothing stored, ready for a creation or a
  // recovery of its own.
  std::unique_ptr<ConnectedInstallation> newInstallation();
  // The same on another computer: a new installation whose state directory
  // and keychain items are in `computer`'s data directory (build it while
  // `computer` is the current one, so XDG_DATA_HOME points there).
  std::unique_ptr<ConnectedInstallation> newInstallationIn(const CredentialScratch& computer);
  // A new installation joined to the account through recovery with the
  // account's entropy and `setup` (no journal by default).
  std::unique_ptr<ConnectedInstallation> joinByRecovery(
      const NativeRecoverySetup& setup = NativeRecoverySetup::withoutJournal());

  // Creates an account on `installation` through the real flow (the draft
  // saved, createAccount, the device installed) and returns the draft. Used
  // by the constructor for first(); on another installation it makes a
  // second account on the same service.
  NativeSetupDraft createOn(ConnectedInstallation& installation);
  // The environment the installations' clients are built for.
  NativeServiceEnvironment environment() const;

  // Moves the account on as another device's publication does: the first
  // installation's device signs the next catalog revision (the same root
  // and page, a new operation) on the account's current head, and the
  // service appends it. Safe to call from a recovery's stage hook.
  void publishRevision();

  // dev/ controls of the service, JSON in and out.
  nlohmann::json control(const std::string& path, const nlohmann::json& body);
  // The service's request log since the last call (one object a request:
  // path, kind, command, view, label, purpose, status, ...), then cleared.
  std::vector<nlohmann::json> takeLog();
  // "<kind>" of each account request and "<label>/<purpose>" of each
  // storage request in `log`, in order ("command" kinds as their command).
  static std::vector<std::string> requestNames(const std::vector<nlohmann::json>& log);

 private:
  Options options_;
  std::unique_ptr<CredentialScratch> scratch_;
  std::filesystem::path dataDirectory_;
  std::shared_ptr<const Bundle> bundle_;
  DevServiceFixture service_;
  Clock& clock_;
  NativeTransferBudget accountBudget_;
  NativeTransferBudget transferBudget_;
  crypto::SecretBytes entropy_;
  std::optional<NativeSetupDraft> draft_;  // the first installation's
  std::unique_ptr<ConnectedInstallation> first_;
};

}  // namespace riduve::testing

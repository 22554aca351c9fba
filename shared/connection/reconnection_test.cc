// Reconnection and "checkpoint.json" against a development service of its
// own, including a service whose state is rolled back or forked under the
// installation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "shared/account/keychain_credentials.h"
#include "shared/account/testing/connected_account.h"
#include "shared/account/testing/local_installation.h"
#include "shared/connection/account_connection.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using testing::ConnectedAccount;
using testing::ConnectedInstallation;
using testing::expectFailure;
using testing::expectValidation;
using Connection = NativeAccountConnection;

constexpr std::size_t kMaxCheckpointFile = 1048576;

// The tests compare these raw bytes before and after a refused reconnection to show that the file
// was not changed.
crypto::Bytes checkpointBytes(const ConnectedInstallation& installation) {
  return NativeProfile::readFile(installation.stateDirectory() / "checkpoint.json", kMaxCheckpointFile);
}

// The service's whole state, copied while it is stopped, so that a test can
// put the service back where it stood.
class SavedServiceState {
 public:
  // Leaves the service running again on its original state; only the copy under "state" is kept
  // for `restore`.
  explicit SavedServiceState(ConnectedAccount& account) : account_(account) {
    account_.service().stop();
    std::filesystem::copy(account_.service().state_directory(), saved_.path() / "state",
                          std::filesystem::copy_options::recursive);
    account_.service().start();
  }
  void restore() {
    account_.service().stop();
    // The directory has to go first: the recursive copy does not overwrite, so a file still
    // present would make it fail, and files added since the save would survive the rollback.
    std::filesystem::remove_all(account_.service().state_directory());
    std::filesystem::copy(saved_.path() / "state", account_.service().state_directory(),
                          std::filesystem::copy_options::recursive);
    account_.service().start();
  }

 private:
  // Not owned, so the account must outlive this object; the tests declare it after the account,
  // which destroys it first.
  ConnectedAccount& account_;
  testing::ScratchDirectory saved_;
};

// With no change on the service the head is the one already stored, so the file is rewritten with
// identical bytes and the device keeps its epoch and keys.
TEST(Reconnection, ASecondReconnectionStandsOnTheSameHead) {
  ConnectedAccount account;
  ConnectedInstallation& first = account.first();
  const NativeDeviceAccess before = first.device();
  const crypto::Bytes file = checkpointBytes(first);

  const NativeAccountSnapshot snapshot = first.connection().reconnect(before, std::nullopt);

  EXPECT_EQ(snapshot.checkpoint.authorityFrame, first.snapshot().checkpoint.authorityFrame);
  EXPECT_EQ(checkpointBytes(first), file);
  EXPECT_EQ(first.device(), before);
  EXPECT_EQ(snapshot.access, before);
}

TEST(Reconnection, FollowsTheAccountForwardAndRefusesARollbackOrAFork) {
  ConnectedAccount account;
  ConnectedInstallation& first = account.first();
  // Saved before the enrolment, so restoring it takes the service back to a history one frame
  // shorter than the one the installation will have accepted.
  SavedServiceState genesis(account);

  // Another device enrolled: the head moves on and the installation follows.
  testing::enrollDevices(account.service(), account.created(), 1);
  const NativeAccountSnapshot moved = first.connection().reconnect(first.device(), std::nullopt);
  // The creation frame and the one enrolment.
  EXPECT_EQ(moved.checkpoint.authorityHistory->size(), 2u);
  const crypto::Bytes file = checkpointBytes(first);
  const NativeDeviceAccess device = first.device();

  // The service forgets the enrolment: its head is an ancestor of ours.
  genesis.restore();
  // The restored head still passes the state and epoch checks, so it is the descent from the
  // stored checkpoint that fails. The fork below ends in the same code, as its head does not
  // contain our second frame either.
  expectValidation([&] { first.connection().reconnect(first.device(), std::nullopt); }, "NativeAccountClient", 18);
  EXPECT_EQ(checkpointBytes(first), file);
  EXPECT_EQ(first.device(), device);

  // The service then takes another change on top of the forgotten state:
  // a head that holds the first device but not the state we stand on.
  account.joinByRecovery();
  expectValidation([&] { first.connection().reconnect(first.device(), std::nullopt); }, "NativeAccountClient", 18);
  EXPECT_EQ(checkpointBytes(first), file);
  EXPECT_EQ(first.device(), device);
}

// Joining by recovery raises the epoch to 1, and the first reconnection stores that in the device.
// The restored service is back at epoch 0, and since 0 < 1 is checked before descent, the failure
// is `kHeadNotUsable` and not the 18 of a plain rollback.
TEST(Reconnection, RefusesAHeadBelowTheDevicesEpoch) {
  ConnectedAccount account;
  ConnectedInstallation& first = account.first();
  SavedServiceState genesis(account);
  account.joinByRecovery();
  first.connection().reconnect(first.device(), std::nullopt);
  // An ASSERT because the rest proves nothing unless the device has really reached the higher
  // epoch.
  ASSERT_EQ(first.device().epoch, 1u);
  const crypto::Bytes file = checkpointBytes(first);

  genesis.restore();
  expectValidation([&] { first.connection().reconnect(first.device(), std::nullopt); }, "NativeAccountClient",
                   Connection::kHeadNotUsable);
  EXPECT_EQ(checkpointBytes(first), file);
}

TEST(Reconnection, RefusesAHeadWhileTheAccountIsRotating) {
  ConnectedAccount account;
  ConnectedInstallation& first = account.first();
  const testing::CreatedAccount created = account.created();
  const auto chain = testing::enrollDevices(account.service(), created, 1);
  // Brings the installation up to the enrolment, so that the revocation is the only new step the
  // next reconnection meets.
  first.connection().reconnect(first.device(), std::nullopt);
  const crypto::Bytes file = checkpointBytes(first);

  // The enrolled device is revoked: the account waits for a key rotation.
  const std::size_t next = chain->authorityFrames().size();
  chain->revoke(chain->device(created.material.deviceSigning(), created.material.deviceWrapping()),
                chain->device(1));
  testing::appendAuthorityFrames(account.service(), *chain, next);

  // This head does extend the stored checkpoint; it is refused because its state is not active,
  // and the file stays at the enrolment.
  expectValidation([&] { first.connection().reconnect(first.device(), std::nullopt); }, "NativeAccountClient",
                   Connection::kHeadNotUsable);
  EXPECT_EQ(checkpointBytes(first), file);
}

// The stored checkpoint is loaded before the service is asked for the history, so a foreign file
// stops the reconnection without a single request. The file is left as found, neither repaired nor
// removed.
TEST(Reconnection, RefusesACheckpointFileOfAnotherAccount) {
  ConnectedAccount account;
  ConnectedInstallation& first = account.first();
  auto other = account.newInstallation();
  account.createOn(*other);
  const crypto::Bytes foreign = checkpointBytes(*other);
  std::filesystem::copy_file(other->stateDirectory() / "checkpoint.json", first.stateDirectory() / "checkpoint.json",
                             std::filesystem::copy_options::overwrite_existing);
  const NativeDeviceAccess device = first.device();
  // Empties the log of the setup's own requests, so that the check at the end sees only those of
  // the refused reconnection.
  account.takeLog();

  expectValidation([&] { first.connection().reconnect(device, std::nullopt); }, "NativeAccountClient", 793);

  EXPECT_EQ(checkpointBytes(first), foreign);
  EXPECT_EQ(first.device(), device);
  EXPECT_TRUE(account.takeLog().empty());
}

// The installation's keychain, through which another process replaces the
// stored device just before the reconnection reads it the second time.
class DeviceReplacedBetweenReads final : public NativeCredentialBackend {
 public:
  explicit DeviceReplacedBetweenReads(NativeCredentialBackend& keychain) : keychain_(keychain) {}
  std::optional<crypto::SecretBytes> read(std::string_view item) override {
    // Only reads of "device" are counted, as the item is compared first. The first is the one
    // `reconnect` keeps as `deviceBefore`, the second its comparison under the checkpoint lock.
    // Later reads pass straight through.
    if (item == "device" && ++deviceReads_ == 2) {
      // Expects a stored device: the result is dereferenced unchecked, so this backend fits only
      // an installation that has one.
      const crypto::SecretBytes stored = *keychain_.read(item);
      nlohmann::json device = nlohmann::json::parse(std::string(stored.view().begin(), stored.view().end()));
      device["epoch"] = device["epoch"].get<std::uint64_t>() + 1;
      const std::string text = device.dump();
      // Written through to the real keychain, so the read below returns the replacement and it is
      // still there after the test's reconnection fails.
      keychain_.write(item, crypto::bytes_of(text));
    }
    return keychain_.read(item);
  }
  void write(std::string_view item, crypto::ByteView data) override { keychain_.write(item, data); }
  void deleteItem(std::string_view item) override { keychain_.deleteItem(item); }

 private:
  // Borrowed from the installation, which must outlive every store built on this backend.
  NativeCredentialBackend& keychain_;
  int deviceReads_ = 0;
};

TEST(Reconnection, ADeviceReplacedDuringTheReconnectionStopsItWithNothingWritten) {
  ConnectedAccount account;
  ConnectedInstallation& first = account.first();
  // Moves the head on, so a reconnection that went through would change the file; otherwise
  // unchanged bytes would prove nothing.
  testing::enrollDevices(account.service(), account.created(), 1);
  const crypto::Bytes file = checkpointBytes(first);
  const NativeDeviceAccess device = first.device();

  // The connection gets its own store over the replacing backend, while `first` keeps reading the
  // keychain directly and can show what was left there.
  const NativeCredentialStore store(first.installationID(),
                                    std::make_shared<DeviceReplacedBetweenReads>(first.store().backend()));
  NativeAccountConnection connection(first.client(), store);
  expectValidation([&] { connection.reconnect(device, std::nullopt); }, "NativeAccountClient", Connection::kDeviceChanged);

  EXPECT_EQ(checkpointBytes(first), file);
  // The other process's device is still stored, one epoch up: the reconnection stopped before it
  // could overwrite it with its own update.
  EXPECT_EQ(first.device().epoch, device.epoch + 1);
}

}  // namespace
}  // namespace riduve

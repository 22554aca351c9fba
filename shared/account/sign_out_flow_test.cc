// End-to-end: signing an installation out of an account created on the
// development service (localProof mode on a free port), the volume played
// by a test double, and resuming sign-outs stopped at each recorded step.
#include "shared/account/sign_out_flow.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devservice/devservice_fixture.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/x25519.h"
#include "shared/account/testing/keychain_installation.h"
#include "shared/account/testing/recovery_scene.h"
#include "shared/foundation/native_failure.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;
using namespace riduve::testing;
using Phase = NativeSignOutRecord::Phase;

// The installation's volume as the application's mount manager shows it.
struct VolumeDouble {
  bool mounted = true;
  bool pendingChanges = false;
  bool unmountFails = false;  // the volume stays mounted
  int unmounts = 0;
  int removals = 0;
  std::optional<fs::path> keptAt;   // where the system kept local files
  bool writesReceipt = true;        // as the application's removal does
  const fs::path* directory = nullptr;

  // Prepares the removal: the unmount, refused while changes are pending.
  NativeSignOut::FinderRoot finderRoot() {
    return [this]() -> std::optional<fs::path> {
      if (pendingChanges) throw NativeSignOutError(NativeSignOutError::Case::pendingChanges);
      ++unmounts;
      if (!unmountFails) mounted = false;
      return std::nullopt;
    };
  }
  NativeSignOut::RemoveFinderDomain removeFinderDomain() {
    return [this]() -> std::optional<fs::path> {
      ++removals;
      if (mounted) throw NativeSignOutError(NativeSignOutError::Case::removalUncertain);
      if (writesReceipt) NativeSignOut::recordRemoval(keptAt, *directory);
      return keptAt;
    };
  }
};

class SignOutFlowTest : public ::testing::Test {
 protected:
  SignOutFlowTest()
      : service_(DevServiceFixture::Options{.port = 0, .test_controls = true, .local_proof = true}),
        installation_(service_.base_url(), NativeServiceEnvironment::localProof),
        account_(installation_.signIn()) {
    volume_.directory = &directory();
    // The state a connected installation has: a journal, the checkpoint
    // reconnection stored, the device's session (written by the view read),
    // entitlement documents and the activity log.
    auto [access, checkpoint] = client().refreshAccess(account_.access());
    checkpoint_ = std::move(checkpoint);
    client().writeAtomically(NativeAccountClient::storedCheckpoint(checkpoint_), "checkpoint.json");
    fs::create_directory(directory() / "fskit-journal");
    writeTextFile(directory() / "fskit-journal" / "anchor", "journal");
    fs::create_directory(directory() / "entitlement");
    writeTextFile(directory() / "activity-v1.enc", "activity");
    service_.control("/dev/log/clear", "{}");
  }

  NativeAccountClient& client() { return installation_.client(); }
  const fs::path& directory() const { return installation_.directory(); }

  // The journal's checkpoint as the application reads it.
  NativeSignOut::SignOutCheckpoint journalCheckpoint() {
    return [this](NativeAccountClient&, const NativeDeviceAccess& access) {
      EXPECT_EQ(access, account_.access());
      return checkpoint_;
    };
  }

  NativeSignOutRecord signOut(const NativeCredentialStore& store) {
    return NativeSignOut::signOut(client(), store, volume_.finderRoot(), volume_.removeFinderDomain(),
                                  journalCheckpoint());
  }
  NativeSignOutRecord signOut() { return signOut(installation_.store()); }

  std::optional<Phase> phase() const {
    auto record = NativeSignOut::loadRecord(directory());
    if (!record) return std::nullopt;
    return record->phase;
  }

  // Requests the service received since the fixture was set up.
  std::size_t requestsSent() {
    return nlohmann::json::parse(service_.control("/dev/log", "{}")).at("log").size();
  }

  void expectSignedOut(const NativeSignOutRecord& record) {
    EXPECT_EQ(record.phase, Phase::complete);
    EXPECT_EQ(record.identity, account_.identity);
    EXPECT_EQ(record.deviceID, account_.access().deviceID());
    EXPECT_EQ(NativeSignOut::loadRecord(directory()), record);
    const fs::path archive = directory() / ("signed-out-" + record.archiveID.text());
    EXPECT_EQ(entryNames(archive),
              (std::set<std::string>{"fskit-journal", "checkpoint.json", "session-device.json", "entitlement"}));
    EXPECT_EQ(fs::status(archive).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(directory() / "activity-v1.enc"));
    EXPECT_FALSE(installation_.store().loadDevice());
    EXPECT_TRUE(NativeSignOut::loadRemoval(record.archiveID, directory()));
    // The credentials that signed out are refused from now on.
    EXPECT_THROW(NativeSignOut::requireNotSignedOut(account_.access(), directory()), NativeFailure);
  }

  DevServiceFixture service_;
  KeychainInstallation installation_;
  CreatedAccount account_;
  NativeCheckpoint checkpoint_;
  VolumeDouble volume_;
};

TEST_F(SignOutFlowTest, SignOutArchivesTheStateRemovesTheDeviceAndSendsNothing) {
  const NativeSignOutRecord record = signOut();
  expectSignedOut(record);
  EXPECT_EQ(volume_.unmounts, 1);
  EXPECT_FALSE(record.finderRoot);
  EXPECT_EQ(record.checkpoint, checkpoint_);
  EXPECT_TRUE(record.preservedLocations.empty());
  EXPECT_EQ(*NativeSignOut::loadRemoval(record.archiveID, directory()), NativeRemovalReceipt{});
  // What is not the account's state stays: the lock files taken.
  for (const char* lock : {"reconnect.lock", "sign-out.lock", "session.lock", "checkpoint.lock"}) {
    EXPECT_TRUE(fs::exists(directory() / lock)) << lock;
  }
  EXPECT_EQ(requestsSent(), 0u);

  // Once complete, a call without credentials only returns the record and
  // deletes an activity log written since.
  writeTextFile(directory() / "activity-v1.enc", "late");
  EXPECT_EQ(signOut(), record);
  EXPECT_FALSE(fs::exists(directory() / "activity-v1.enc"));
}

TEST_F(SignOutFlowTest, AVolumeStillMountedStopsInDisconnectingWhereEveryRequestIsRefused) {
  volume_.unmountFails = true;
  try {
    signOut();
    FAIL() << "signed out with the volume mounted";
  } catch (const NativeSignOutError& error) {
    EXPECT_EQ(error.value(), NativeSignOutError::Case::removalUncertain);
  }
  EXPECT_EQ(phase(), Phase::disconnecting);
  EXPECT_TRUE(installation_.store().loadDevice());
  try {
    client().discover(account_.identity);
    FAIL() << "a request left during a sign-out";
  } catch (const NativeFailure& failure) {
    EXPECT_EQ(failure.line(), NativeSignOut::kSignOutInProgress);
  }
  EXPECT_EQ(requestsSent(), 0u);

  // The next call retries the removal, not the unmount of the start.
  volume_.mounted = false;
  expectSignedOut(signOut());
  EXPECT_EQ(volume_.unmounts, 1);
  EXPECT_EQ(volume_.removals, 2);
}

TEST_F(SignOutFlowTest, ARemovalReceiptIsHonouredAndItsLocationListedOnce) {
  const fs::path kept = "/home/user/Riduve (kept)";
  volume_.keptAt = kept;
  // The removal is recorded, then the process stops before the record
  // moves on.
  auto stopAfterReceipt = [this]() -> std::optional<fs::path> {
    volume_.removeFinderDomain()();
    throw Stopped();
  };
  EXPECT_THROW(NativeSignOut::signOut(client(), installation_.store(), volume_.finderRoot(), stopAfterReceipt,
                                      journalCheckpoint()),
               Stopped);
  EXPECT_EQ(phase(), Phase::disconnecting);

  const NativeSignOutRecord record = signOut();
  expectSignedOut(record);
  EXPECT_EQ(volume_.removals, 1);  // the receipt stood for the removal
  EXPECT_EQ(record.preservedLocations, std::vector<fs::path>{kept});
}

TEST_F(SignOutFlowTest, ALocationReturnedWithoutAReceiptIsRecordedByTheFlow) {
  volume_.keptAt = "/home/user/kept";
  volume_.writesReceipt = false;
  const NativeSignOutRecord record = signOut();
  expectSignedOut(record);
  EXPECT_EQ(NativeSignOut::loadRemoval(record.archiveID, directory())->location, volume_.keptAt);
  EXPECT_EQ(record.preservedLocations, std::vector<fs::path>{*volume_.keptAt});
}

TEST_F(SignOutFlowTest, AStopWhileFinishingLeavesDomainRemovedAndTheNextCallCompletes) {
  auto backend = std::make_shared<StoppingBackend>(installation_.backend());
  const NativeCredentialStore stopping(KeychainInstallation::installationID(), backend);
  backend->failDeletes = true;
  EXPECT_THROW(signOut(stopping), Stopped);
  EXPECT_EQ(phase(), Phase::domainRemoved);
  // Archived already, the device item still there.
  EXPECT_FALSE(fs::exists(directory() / "checkpoint.json"));
  EXPECT_TRUE(installation_.store().loadDevice());

  // A file that reappeared is archived by the repeat; nothing archived
  // before is touched.
  writeTextFile(directory() / "challenge-device.json", "{}");
  backend->failDeletes = false;
  const NativeSignOutRecord record = signOut(stopping);
  EXPECT_EQ(record.phase, Phase::complete);
  EXPECT_TRUE(fs::exists(directory() / ("signed-out-" + record.archiveID.text()) / "challenge-device.json"));
  EXPECT_FALSE(installation_.store().loadDevice());
}

TEST_F(SignOutFlowTest, ARefusedStartChangesNothing) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<void(const std::exception_ptr&)> check;
    bool finderRootRuns;
  };
  auto failureOf = [](NativeFailure::Kind kind) {
    return [kind](const std::exception_ptr& error) {
      try {
        std::rethrow_exception(error);
      } catch (const NativeFailure& failure) {
        EXPECT_EQ(failure.kind(), kind);
      } catch (const std::exception& other) {
        ADD_FAILURE() << other.what();
      }
    };
  };
  std::optional<NativeStateLock> held;
  const std::vector<Case> cases = {
      {"pending changes in the journal", [&] { volume_.pendingChanges = true; },
       [](const std::exception_ptr& error) { EXPECT_THROW(std::rethrow_exception(error), NativeSignOutError); },
       false},
      {"a reconnection running",
       [&] { held = client().acquireLock("reconnect.lock", std::nullopt); },
       [](const std::exception_ptr& error) { EXPECT_THROW(std::rethrow_exception(error), NativeStorageFailure); },
       true},
      {"the activity store holding the sign-out lock",
       [&] { held = client().acquireLock("sign-out.lock", std::nullopt); },
       failureOf(NativeFailure::Kind::unavailable), true},
      {"a checkpoint behind checkpoint.json",
       [&] {
         // A checkpoint of another account cannot descend from the stored
         // one.
         auto other = testing::createAccount(client());
         checkpoint_ = other.bootstrap.checkpoint;
       },
       failureOf(NativeFailure::Kind::validation), true},
  };
  const NativeCheckpoint original = checkpoint_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    volume_ = VolumeDouble{};
    volume_.directory = &directory();
    checkpoint_ = original;
    c.arrange();
    std::exception_ptr error;
    try {
      signOut();
    } catch (...) {
      error = std::current_exception();
    }
    ASSERT_TRUE(error);
    c.check(error);
    held.reset();
    EXPECT_EQ(volume_.unmounts, c.finderRootRuns ? 1 : 0);
    EXPECT_FALSE(fs::exists(directory() / NativeSignOut::kRecordName));
    EXPECT_TRUE(installation_.store().loadDevice());
    EXPECT_TRUE(fs::exists(directory() / "checkpoint.json"));
  }
}

TEST_F(SignOutFlowTest, NothingToSignOutIsUnavailable) {
  installation_.store().removeDevice();
  try {
    signOut();
    FAIL();
  } catch (const NativeFailure& failure) {
    EXPECT_EQ(failure.kind(), NativeFailure::Kind::unavailable);
  }
  EXPECT_EQ(volume_.unmounts, 0);
}

TEST_F(SignOutFlowTest, ALaterSignOutOfOtherCredentialsCarriesTheKeptLocationsOver) {
  volume_.keptAt = "/home/user/first";
  const NativeSignOutRecord first = signOut();

  // Credentials the installation received since (as a recovery installs
  // them), of the same account.
  NativeDeviceAccess next = account_.access();
  next.deviceSigning = crypto::ed25519_generate().private_key;
  next.deviceWrapping = crypto::x25519_generate().private_key;
  installation_.store().installDevice(next);
  volume_ = VolumeDouble{};
  volume_.directory = &directory();
  volume_.keptAt = "/home/user/second";
  const NativeSignOutRecord second = NativeSignOut::signOut(
      client(), installation_.store(), volume_.finderRoot(), volume_.removeFinderDomain(),
      [this](NativeAccountClient&, const NativeDeviceAccess&) { return checkpoint_; });
  EXPECT_EQ(second.phase, Phase::complete);
  EXPECT_NE(second.archiveID, first.archiveID);
  EXPECT_EQ(second.deviceID, next.deviceID());
  EXPECT_EQ(second.preservedLocations,
            (std::vector<fs::path>{"/home/user/first", "/home/user/second"}));
}

TEST_F(SignOutFlowTest, ASignOutCannotBeginWhileASetupIsPending) {
  // Written to the keychain directly: the store's own rules never let a
  // draft join an installed device, but a stopped installation leaves one.
  NativeSetupDraft draft;
  draft.installationID = KeychainInstallation::installationID();
  draft.entropy = crypto::SecretBytes(account_.entropy);
  draft.access = account_.access();
  installation_.backend()->write("setup-draft", crypto::bytes_of(draft.toJson().dump()));
  try {
    signOut();
    FAIL();
  } catch (const NativeFailure& failure) {
    EXPECT_EQ(failure.line(), NativeSignOut::kSignOutPending);
  }
  EXPECT_EQ(volume_.unmounts, 0);
  EXPECT_FALSE(fs::exists(directory() / NativeSignOut::kRecordName));
  EXPECT_TRUE(installation_.store().loadDevice());
}

TEST_F(SignOutFlowTest, AnArchiveThatIsNotAPrivateDirectoryIsRefused) {
  const fs::path archive = directory() / "signed-out-test";
  fs::create_directory(archive);
  ::chmod(archive.c_str(), 0755);
  EXPECT_THROW(NativeSignOut::moveIntoArchive({"checkpoint.json"}, "signed-out-test", directory()), NativeFailure);
  fs::remove(archive);
  fs::create_symlink(directory() / "fskit-journal", archive);
  EXPECT_THROW(NativeSignOut::moveIntoArchive({"checkpoint.json"}, "signed-out-test", directory()), NativeFailure);
  EXPECT_TRUE(fs::exists(directory() / "checkpoint.json"));
}

TEST_F(SignOutFlowTest, AnAbandonedRecoveryIsArchivedOnlyWithACleanJournal) {
  auto abandon = [this](bool clean) {
    NativeSignOut::abandonRecovery(client(), installation_.store(), [&](NativeAccountClient&, const NativeDeviceAccess&) {
      if (!clean) throw NativeSignOutError(NativeSignOutError::Case::pendingChanges);
    });
  };
  // An installed device: no abandoned attempt.
  try {
    abandon(true);
    FAIL();
  } catch (const NativeFailure& failure) {
    EXPECT_EQ(failure.line(), NativeSignOut::kNotAbandoned);
  }

  // A recovery attempt left alone after the device went.
  const RecoveryScene scene(1, 0, 7);
  installation_.store().removeDevice();
  installation_.store().saveRecoveryAttempt(
      NativeStoredRecoveryAttempt::of(scene.attemptFor(scene.access(), 0, KeychainInstallation::installationID())),
      nullptr);
  // The lock files taken on the way are not state.
  auto stateNames = [this] {
    std::set<std::string> names = entryNames(directory());
    std::erase_if(names, [](const std::string& name) { return name.ends_with(".lock"); });
    return names;
  };
  const std::set<std::string> before = stateNames();

  EXPECT_THROW(abandon(false), NativeSignOutError);
  EXPECT_EQ(stateNames(), before);
  EXPECT_TRUE(installation_.store().loadRecoveryAttempt());

  abandon(true);
  EXPECT_FALSE(installation_.store().hasAbandonedRecoveryAttempt());
  EXPECT_FALSE(installation_.store().loadRecoveryAttempt());
  std::vector<fs::path> archives;
  for (const auto& entry : fs::directory_iterator(directory())) {
    if (entry.path().filename().string().starts_with("abandoned-recovery-")) archives.push_back(entry.path());
  }
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_EQ(entryNames(archives[0]),
            (std::set<std::string>{"fskit-journal", "checkpoint.json", "session-device.json", "entitlement"}));

  // Nothing left to archive: only the attempt goes.
  installation_.store().saveRecoveryAttempt(
      NativeStoredRecoveryAttempt::of(scene.attemptFor(scene.access(), 0, KeychainInstallation::installationID())),
      nullptr);
  abandon(false);  // no journal, so its cleanliness is not asked
  EXPECT_FALSE(installation_.store().loadRecoveryAttempt());
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(directory())) {
    count += entry.path().filename().string().starts_with("abandoned-recovery-");
  }
  EXPECT_EQ(count, 1u);
}

}  // namespace
}  // namespace riduve

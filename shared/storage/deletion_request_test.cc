// End-to-end: deleting an account with its recovery phrase against the
// development service (localProof mode on a free port), judging lost and
// refused answers, and removing the local account, also after the process
// stopped at each recorded step.
#include "shared/storage/deletion_request.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "devservice/devservice_fixture.h"
#include "shared/account/testing/keychain_installation.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/native_failure.h"

namespace riduve {
namespace {

namespace fs = std::filesystem;
using namespace riduve::testing;
using Phase = NativeDeletionRecord::Phase;

class DeletionTest : public ::testing::Test {
 protected:
  DeletionTest()
      : service_(DevServiceFixture::Options{.port = 0, .test_controls = true, .local_proof = true}),
        installation_(service_.base_url(), NativeServiceEnvironment::localProof),
        account_(installation_.signIn()) {
    // A connected installation's state: checkpoint, device session, the
    // run configuration, a journal holding its own lock, a lock file at the
    // top, and the activity log.
    auto [access, checkpoint] = client().refreshAccess(account_.access());
    client().writeAtomically(NativeAccountClient::storedCheckpoint(checkpoint), "checkpoint.json");
    writeTextFile(directory() / "onboarding-configuration.json", "{}");
    fs::create_directory(directory() / "fskit-journal");
    writeTextFile(directory() / "fskit-journal" / "writer.lock", "");
    writeTextFile(directory() / "requests.lock", "");
    writeTextFile(directory() / "activity-v1.enc", "activity");
    before_ = entryNames(directory());
    service_.control("/dev/log/clear", "{}");
  }

  NativeAccountClient& client() { return installation_.client(); }
  const fs::path& directory() const { return installation_.directory(); }
  NativeDeletion::Disconnect disconnect() {
    return [this] {
      ++disconnects_;
      if (blocked_) throw NativeDeletionBlocked();
    };
  }

  void deleteAccount(crypto::ByteView entropy) { NativeDeletion::deleteAccount(client(), entropy, disconnect()); }
  void deleteAccount() { deleteAccount(account_.entropy); }

  std::optional<Phase> phase() const {
    auto record = NativeDeletion::loadRecord(directory());
    if (!record) return std::nullopt;
    return record->phase;
  }

  // The purposes of the storage requests and the kinds of the account
  // requests the service received since the last call.
  std::vector<std::string> takeLog() {
    const auto log = nlohmann::json::parse(service_.control("/dev/log", "{}")).at("log");
    service_.control("/dev/log/clear", "{}");
    std::vector<std::string> out;
    for (const auto& entry : log) out.push_back(entry.value("purpose", entry.value("kind", "")));
    return out;
  }

  void fault(const nlohmann::json& match, const nlohmann::json& action) {
    service_.control("/dev/fault", nlohmann::json{{"match", match}, {"action", action}}.dump());
  }
  void killDuringRequest(const std::string& hold);
  bool accountAnswers() { return NativeDeletion::probeAccount(account_.identity, client()).value_or(false); }

  // As before the deletion began, but for what a deletion request leaves
  // even when refused: the recovery credential's session and the
  // entitlement directory of its storage client.
  void expectUntouched() {
    std::set<std::string> names = entryNames(directory());
    for (const char* left : {"entitlement", "session-recovery.json", "challenge-recovery.json"}) names.erase(left);
    EXPECT_EQ(names, before_);
    EXPECT_TRUE(installation_.store().loadDevice());
  }
  // Only the configuration and the top-level lock files remain, and no
  // credential item.
  void expectRemoved() {
    EXPECT_EQ(entryNames(directory()),
              (std::set<std::string>{"onboarding-configuration.json", "requests.lock", "session.lock",
                                     "checkpoint.lock"}));
    const NativeCredentialStore store = installation_.store();
    EXPECT_FALSE(store.loadDevice());
    EXPECT_FALSE(store.loadDraft());
    EXPECT_FALSE(store.loadRecoveryAttempt());
  }

  DevServiceFixture service_;
  KeychainInstallation installation_;
  CreatedAccount account_;
  std::set<std::string> before_;
  int disconnects_ = 0;
  bool blocked_ = false;
};

TEST_F(DeletionTest, ThePhraseDeletesTheAccountAndTheLocalAccountIsRemoved) {
  deleteAccount();
  EXPECT_EQ(phase(), Phase::accepted);
  EXPECT_EQ(NativeDeletion::loadRecord(directory())->refused, std::nullopt);
  // The key of an absent value is left out of the record.
  const crypto::Bytes stored = NativeProfile::readFile(directory() / NativeDeletion::kRecordName, 4096);
  EXPECT_EQ(std::string(stored.begin(), stored.end()).find("refused"), std::string::npos);
  const auto log = takeLog();
  EXPECT_EQ(log.front(), "discover");
  EXPECT_EQ(log.back(), "delete");
  // The service is deleting: discovery answers "denied".
  EXPECT_EQ(NativeDeletion::probeAccount(account_.identity, client()), false);
  EXPECT_EQ(disconnects_, 1);

  NativeDeletion::removeLocalData(client(), installation_.store(), disconnect());
  expectRemoved();
  EXPECT_EQ(disconnects_, 2);
  // Nothing left to finish.
  EXPECT_FALSE(NativeDeletion::completeInterruptedDeletion(client(), installation_.store(), disconnect()));
}

TEST_F(DeletionTest, APhraseOfAnotherAccountIsRefusedBeforeAnyRequest) {
  const CreatedAccount other = testing::createAccount(client());
  takeLog();
  try {
    deleteAccount(other.entropy);
    FAIL() << "deleted with another account's phrase";
  } catch (const NativeDeletionNotAccepted& refusal) {
    try {
      std::rethrow_exception(refusal.cause());
    } catch (const NativeFailure& failure) {
      EXPECT_EQ(failure.unit(), "NativeAccountClient");
      EXPECT_EQ(failure.line(), kDeletionPhraseOfAnotherAccount);
    }
  }
  EXPECT_TRUE(takeLog().empty());
  // It could delete nothing here, so the volume was left up.
  EXPECT_EQ(disconnects_, 0);
  expectUntouched();
  EXPECT_TRUE(accountAnswers());
}

TEST_F(DeletionTest, ARefusedRequestOfALiveAccountLeavesNoRecord) {
  fault({{"purpose", "delete"}}, {{"word", "maintenance"}});
  try {
    deleteAccount();
    FAIL() << "a refused deletion was accepted";
  } catch (const NativeDeletionNotAccepted& refusal) {
    EXPECT_THROW(std::rethrow_exception(refusal.cause()), NativeStorageFailure);
  }
  expectUntouched();
  EXPECT_TRUE(accountAnswers());
}

TEST_F(DeletionTest, AnAnswerForAnotherAccountIsRefusedAndResolvedLater) {
  // The service acts, but its answer names another account; the probe
  // right after cannot reach the service either.
  fault({{"purpose", "delete"}}, {{"applyThen", "replace"}, {"element", 3}, {"value", std::string(64, 'a')}});
  service_.control("/dev/fault", nlohmann::json{{"match", {{"kind", "discover"}}},
                                                {"skip", 1},
                                                {"action", {{"status", 503}}}}
                                     .dump());
  EXPECT_THROW(deleteAccount(), NativeDeletionUnconfirmed);
  EXPECT_EQ(phase(), Phase::requested);
  before_.insert(std::string(NativeDeletion::kRecordName));
  expectUntouched();

  // The next connection attempt asks again: the account is gone.
  EXPECT_TRUE(NativeDeletion::completeInterruptedDeletion(client(), installation_.store(), disconnect()));
  expectRemoved();
}

TEST_F(DeletionTest, ALostAnswerCountsAsAcceptedWhenTheAccountIsGone) {
  fault({{"purpose", "delete"}}, {{"applyThen", "drop"}});
  deleteAccount();
  EXPECT_EQ(phase(), Phase::accepted);
  NativeDeletion::removeLocalData(client(), installation_.store(), disconnect());
  expectRemoved();
}

TEST_F(DeletionTest, TheBeforeRequestStepFailingSendsNothing) {
  EXPECT_THROW(riduve::deleteAccount(client(), account_.entropy, [] { throw Stopped(); }), Stopped);
  const auto log = takeLog();
  EXPECT_TRUE(std::find(log.begin(), log.end(), "delete") == log.end());
  EXPECT_TRUE(accountAnswers());
}

TEST_F(DeletionTest, WithoutAStoredDeviceNothingIsSent) {
  installation_.store().removeDevice();
  try {
    riduve::deleteAccount(client(), account_.entropy, [] {});
    FAIL();
  } catch (const NativeFailure& failure) {
    EXPECT_EQ(failure.kind(), NativeFailure::Kind::unavailable);
  }
  EXPECT_TRUE(takeLog().empty());
}

TEST_F(DeletionTest, AVolumeThatCannotBeTakenDownStopsTheDeletionBeforeAnything) {
  blocked_ = true;
  EXPECT_THROW(deleteAccount(), NativeDeletionBlocked);
  EXPECT_TRUE(takeLog().empty());
  expectUntouched();
}

// The local removal stopped at each of its steps: the record stays
// "accepted" and the next connection attempt finishes it.
TEST_F(DeletionTest, AnInterruptedLocalRemovalIsFinishedByTheNextAttempt) {
  deleteAccount();
  auto backend = std::make_shared<StoppingBackend>(installation_.backend());
  const NativeCredentialStore stopping(KeychainInstallation::installationID(), backend);

  // The volume would not go down.
  blocked_ = true;
  EXPECT_THROW(NativeDeletion::removeLocalData(client(), stopping, disconnect()), NativeDeletionBlocked);
  blocked_ = false;
  EXPECT_EQ(phase(), Phase::accepted);
  EXPECT_TRUE(fs::exists(directory() / "checkpoint.json"));

  // The keychain failed.
  backend->failDeletes = true;
  EXPECT_THROW(NativeDeletion::removeLocalData(client(), stopping, disconnect()), Stopped);
  EXPECT_EQ(phase(), Phase::accepted);
  EXPECT_TRUE(fs::exists(directory() / "checkpoint.json"));
  backend->failDeletes = false;

  // The process died in the directory sweep: items and some files gone.
  stopping.removeAllCredentials();
  fs::remove_all(directory() / "fskit-journal");
  EXPECT_EQ(phase(), Phase::accepted);

  EXPECT_TRUE(NativeDeletion::completeInterruptedDeletion(client(), installation_.store(), disconnect()));
  expectRemoved();
}

// The process killed while its request is in the service's hands: the
// deletion process runs in a child that the service holds at the request.
void DeletionTest::killDuringRequest(const std::string& hold) {
  fault({{"purpose", "delete"}}, {{"hold", hold}});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      deleteAccount();
    } catch (...) {
    }
    ::_exit(0);
  }
  const auto held = nlohmann::json::parse(service_.control("/dev/held", R"({"count":1})")).at("held");
  ASSERT_EQ(held.size(), 1u);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(phase(), Phase::requested);
}

TEST_F(DeletionTest, KilledBeforeTheServiceActedTheAccountLivesOn) {
  killDuringRequest("before");
  EXPECT_FALSE(NativeDeletion::completeInterruptedDeletion(client(), installation_.store(), disconnect()));
  EXPECT_EQ(phase(), std::nullopt);
  expectUntouched();
  service_.control("/dev/release", "{}");
}

TEST_F(DeletionTest, KilledAfterTheServiceActedTheLocalAccountIsRemoved) {
  killDuringRequest("after");
  service_.control("/dev/release", "{}");
  EXPECT_TRUE(NativeDeletion::completeInterruptedDeletion(client(), installation_.store(), disconnect()));
  expectRemoved();
}

TEST_F(DeletionTest, ARefusedInstallationIsRemovedUnderARefusedRecord) {
  service_.control("/dev/deny-device", nlohmann::json{{"account", NativeProfile::hex(account_.identity.account)},
                                                      {"device", NativeProfile::hex(account_.access().deviceID())},
                                                      {"on", true}}
                                           .dump());
  ASSERT_TRUE(client().deviceRemoved(account_.access()));

  std::optional<NativeDeletionRecord> seen;
  NativeDeletion::removeRefusedInstallation(client(), installation_.store(), [&] {
    ++disconnects_;
    if (disconnects_ == 2) seen = NativeDeletion::loadRecord(directory());
  });
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->phase, Phase::accepted);
  EXPECT_EQ(seen->refused, true);
  EXPECT_EQ(seen->identity, account_.identity);
  expectRemoved();
  // The account itself lives on for its other devices.
  EXPECT_TRUE(accountAnswers());
}

TEST_F(DeletionTest, AnUnresolvedRecordIsNotMarkedAcceptedByAnotherPhrase) {
  // This account's deletion was requested and its answer lost; then a
  // phrase of an account that does not exist is entered. Its discovery is
  // refused, which must not count as this account being gone.
  NativeDeletion::recordRequested(account_.identity, directory());
  EXPECT_THROW(deleteAccount(NativeProfile::randomBytes(16)), NativeDeletionNotAccepted);
  const auto record = NativeDeletion::loadRecord(directory());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->identity, account_.identity);
  EXPECT_EQ(record->phase, Phase::requested);
  before_.insert(std::string(NativeDeletion::kRecordName));
  expectUntouched();
  EXPECT_TRUE(accountAnswers());
}

}  // namespace
}  // namespace riduve

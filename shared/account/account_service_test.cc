// End-to-end: the account client against the development service (its
// localProof mode on a free port, so these tests run in parallel).
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <atomic>
#include <map>

#include <nlohmann/json.hpp>

#include "devservice/devservice_fixture.h"
#include "platform/runtime/clock.h"
#include "shared/account/account_client.h"
#include "shared/account/testing/local_installation.h"
#include "shared/account/testing/offset_clock.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using riduve::testing::CreatedAccount;
using riduve::testing::LocalInstallation;
using riduve::testing::OffsetClock;
using riduve::testing::expectFailure;
using riduve::testing::expectValidation;
using Kind = NativeFailure::Kind;

// Gives each test its own service and its own installation. The order of the members matters:
// `installation_` takes its address from `service_`, so it is built second and destroyed first,
// while the service still stands.
class AccountServiceTest : public ::testing::Test {
 protected:
  AccountServiceTest()
      : service_(DevServiceFixture::Options{.port = 0, .test_controls = true, .local_proof = true}),
        installation_(service_.base_url(), NativeServiceEnvironment::localProof) {}

  NativeAccountClient& client() { return installation_.client(); }

  // Requests the service received since the last call, as (kind, view).
  std::vector<std::pair<std::string, std::string>> takeLog() {
    // The log is read and cleared in two requests, so call this only while no client is at work: a
    // request logged between the two would be cleared unread.
    const auto log = nlohmann::json::parse(service_.control("/dev/log", "{}")).at("log");
    service_.control("/dev/log/clear", "{}");
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& entry : log) {
      // A missing kind or view becomes an empty string, which is why a discovery compares as
      // {"discover", ""}.
      out.emplace_back(entry.value("kind", ""), entry.value("view", ""));
    }
    return out;
  }

  static std::size_t count(const std::vector<std::pair<std::string, std::string>>& log, const std::string& kind) {
    return static_cast<std::size_t>(
        std::count_if(log.begin(), log.end(), [&](const auto& entry) { return entry.first == kind; }));
  }

  DevServiceFixture service_;
  LocalInstallation installation_;
};

TEST_F(AccountServiceTest, DiscoversOpensADeviceSessionAndReadsEveryView) {
  const CreatedAccount account = testing::createAccount(client());
  const NativeDeviceAccess access = account.access();
  // Drops the requests that creating the account made, so the next list holds only what the calls
  // under test sent.
  takeLog();

  const auto history = client().discover(account.identity);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0], account.bootstrap.checkpoint.authorityFrame);

  const crypto::Bytes session = client().deviceSession(access, account.bootstrap.checkpoint);
  // The history read above is not handed over, so opening the session discovers again before the
  // intent and the answer.
  EXPECT_EQ(takeLog(), (std::vector<std::pair<std::string, std::string>>{{"discover", ""}, {"intent", ""}, {"answer", ""}}));
  // The session returned is byte for byte the stored file. The challenge file must be gone once
  // the handshake is complete, or a later handshake would find it.
  EXPECT_EQ(NativeProfile::readFile(installation_.directory() / "session-device.json", 4096), session);
  EXPECT_FALSE(std::filesystem::exists(installation_.directory() / "challenge-device.json"));

  // The stored session serves the next call without a request.
  EXPECT_EQ(client().deviceSession(access, account.bootstrap.checkpoint), session);
  EXPECT_TRUE(takeLog().empty());

  const auto [refreshed, checkpoint] = client().refreshAccess(access);
  const auto log = takeLog();
  std::vector<std::string> views;
  // Only commands carry a view worth comparing; the other requests of the refresh are left out of
  // this list.
  for (const auto& [kind, view] : log) {
    if (kind == "command") views.push_back(view);
  }
  EXPECT_EQ(views, (std::vector<std::string>{"head", "catalog", "grants", "root", "projection", "plans"}));
  // No intent means the refresh ran all six views on the session stored earlier.
  EXPECT_EQ(count(log, "intent"), 0u);
  EXPECT_EQ(refreshed.epoch, 0u);
  EXPECT_EQ(refreshed.epochKey.view().size(), 32u);
  EXPECT_TRUE(crypto::constant_time_equal(refreshed.epochKey, account.material.epochKey()));
  ASSERT_TRUE(refreshed.journalKey);
  // The epoch key of the access handed in comes back as the journal key of the refreshed one.
  EXPECT_TRUE(crypto::constant_time_equal(*refreshed.journalKey, access.epochKey));
  EXPECT_EQ(checkpoint.authorityFrame, account.bootstrap.checkpoint.authorityFrame);
  EXPECT_EQ(checkpoint.catalogFrame, account.bootstrap.checkpoint.catalogFrame);
  // Present but empty says the entries were read and there are none; a checkpoint that never asked
  // for them has no value here, as the next test shows.
  ASSERT_TRUE(checkpoint.payloadEntries);
  EXPECT_TRUE(checkpoint.payloadEntries->empty());
  ASSERT_TRUE(checkpoint.projection);
  EXPECT_EQ(checkpoint.projection->size(), 120u);

  // The authority and catalog frames of both checkpoints were found equal above, so both have to
  // count as the head.
  EXPECT_TRUE(client().isHead(access, checkpoint));
  EXPECT_TRUE(client().isHead(access, account.bootstrap.checkpoint));
}

// Where the account stands, read with the head and catalog views alone and
// against the history the caller read a moment ago; the history is
// discovered only when none is given or the authority moved past it.
TEST_F(AccountServiceTest, TheCurrentCheckpointReadsTheHeadAndCatalogAgainstTheGivenHistory) {
  using Log = std::vector<std::pair<std::string, std::string>>;
  const CreatedAccount account = testing::createAccount(client());
  const NativeDeviceAccess access = account.access();
  // The full refresh serves as the yardstick for the shorter read, and it leaves a stored session,
  // so the first list below needs no handshake.
  const NativeCheckpoint full = client().refreshAccess(access).second;
  std::vector<crypto::Bytes> history = client().discover(account.identity);
  takeLog();

  NativeCheckpoint checkpoint = client().currentCheckpoint(access, history);
  EXPECT_EQ(takeLog(), (Log{{"command", "head"}, {"command", "catalog"}}));
  EXPECT_EQ(checkpoint.authorityFrame, full.authorityFrame);
  EXPECT_EQ(checkpoint.catalogFrame, full.catalogFrame);
  EXPECT_EQ(checkpoint.authorityHistory, full.authorityHistory);
  EXPECT_EQ(checkpoint.catalogHistory, full.catalogHistory);
  // Projection and payload entries come from views this call does not send, so they stay absent
  // instead of empty.
  EXPECT_FALSE(checkpoint.projection);
  EXPECT_FALSE(checkpoint.payloadEntries);

  // An empty history counts as none given. The argument works both ways: the call discovers the
  // history and leaves it in `history`, as the last check of this step shows.
  history.clear();
  EXPECT_EQ(client().currentCheckpoint(access, history), checkpoint);
  EXPECT_EQ(takeLog(), (Log{{"discover", ""}, {"command", "head"}, {"command", "catalog"}}));
  EXPECT_EQ(history, full.authorityHistory);

  // The service refuses the head at the old authority: the history is
  // discovered again, and a session opened for the new authority.
  const auto chain = testing::enrollDevices(service_, account, 1);
  takeLog();
  checkpoint = client().currentCheckpoint(access, history);
  EXPECT_EQ(takeLog(), (Log{{"command", "head"},
                            {"discover", ""},
                            {"intent", ""},
                            {"answer", ""},
                            {"command", "head"},
                            {"command", "catalog"}}));
  EXPECT_EQ(history, chain->authorityFrames());
  EXPECT_EQ(checkpoint.authorityFrame, history.back());
  // The first device and the one enrolled above: 1 + 1 = 2.
  EXPECT_EQ(NativeAuthority(checkpoint.authorityFrame).roster.size(), 2u);
}

TEST_F(AccountServiceTest, ViewsWithTheRecoveryCredentialOpenTheRecoveryGrant) {
  const CreatedAccount account = testing::createAccount(client());
  const auto history = client().discover(account.identity);
  // In the "recovery" role the credential's identifier is the account's own, not a device's, and
  // the recovery keys sign and unwrap. The role also picks the session file, so no device session
  // may appear.
  const auto view = client().view(history, account.identity, "recovery", NativeProfile::hex(account.identity.account),
                                  account.material.recoverySigning(), account.material.recoveryWrapping());
  EXPECT_TRUE(crypto::constant_time_equal(view.epochKey, account.material.epochKey()));
  EXPECT_TRUE(std::filesystem::exists(installation_.directory() / "session-recovery.json"));
  EXPECT_FALSE(std::filesystem::exists(installation_.directory() / "session-device.json"));
  // An assertion that stops the test, because the comparison below starts at the second byte of
  // the root and would read past the end of a shorter one.
  ASSERT_EQ(view.root.size(), 35u);
  EXPECT_TRUE(std::equal(account.material.rootDirectoryID().begin(), account.material.rootDirectoryID().end(),
                         view.root.view().begin() + 1));
}

TEST_F(AccountServiceTest, TwoProcessesAskingAtOnceMakeOneHandshake) {
  const CreatedAccount account = testing::createAccount(client());
  const NativeAuthority authority(account.bootstrap.checkpoint.authorityFrame);
  const std::string deviceID = NativeProfile::hex(account.access().deviceID());
  takeLog();

  // Each child opens its own client over the shared state directory; the
  // pipe lets both start before either asks.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child closes its copy of the write end before reading; while that copy stayed open, its
    // own read would never see end-of-file. It leaves through _exit on every path, so neither the
    // remaining test body nor the fixture's teardown runs in it.
    if (child == 0) {
      ::close(go[1]);
      char byte;
      // End-of-file reads as 0 bytes and is the start signal. The exit codes tell the failures
      // apart: 3 for a read that gave something else, 2 for a session that differs from the stored
      // file, 1 for an exception.
      if (::read(go[0], &byte, 1) != 0) ::_exit(3);
      try {
        auto other = installation_.openAnother();
        const auto session = other->openSession(account.identity, authority, "device", deviceID,
                                                account.material.deviceSigning(), std::nullopt, 0, true);
        const auto stored = NativeProfile::readFile(installation_.directory() / "session-device.json", 4096);
        ::_exit(session == stored ? 0 : 2);
      } catch (...) {
        ::_exit(1);
      }
    }
    children.push_back(child);
  }
  ::close(go[0]);
  ::close(go[1]);  // both children read end-of-file and start
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal fails here too, as only a normal exit with 0 passes.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const auto log = takeLog();
  // Two callers but one handshake: the later one took the session the earlier one had stored.
  EXPECT_EQ(count(log, "intent"), 1u);
  EXPECT_EQ(count(log, "answer"), 1u);
}

TEST_F(AccountServiceTest, ForeignOrMalformedChallengeFileIsReplacedByAFreshIntent) {
  const CreatedAccount account = testing::createAccount(client());
  const CreatedAccount other = testing::createAccount(client());
  const NativeAuthority authority(account.bootstrap.checkpoint.authorityFrame);
  const std::string accountHex = NativeProfile::hex(account.identity.account);
  const auto challengePath = installation_.directory() / "challenge-recovery.json";

  // A challenge left by a recovery with another phrase: its own account's.
  const NativeAuthority otherAuthority(other.bootstrap.checkpoint.authorityFrame);
  // This handshake runs to its end, so it leaves a recovery session of the other account and no
  // challenge file. The loop removes that session before its first case.
  const auto firstSession =
      client().openSession(other.identity, otherAuthority, "recovery", NativeProfile::hex(other.identity.account),
                           other.material.recoverySigning(), std::nullopt, 0, true);
  (void)firstSession;
  ASSERT_FALSE(std::filesystem::exists(challengePath));
  // Each entry breaks at a different stage: parsing the JSON, the number of elements, their
  // Base64, their content, or their type. The exponent in the fifth is far beyond the largest
  // double, about 1.8e308.
  const std::vector<std::string> leftovers = {
      "",                                        // not JSON
      "[\"QQ==\"]",                              // one string
      "[\"QQ\",\"QQ==\"]",                       // not canonical Base64
      "[\"QQ==\",\"QQ==\"]",                     // not statements
      "[170e2771586,\"QQ==\"]",                // a number too large to hold
      "[1,\"QQ==\"]",                            // a number for a string
  };
  for (const auto& leftover : leftovers) {
    // Without a stored session the client has to make a handshake, and so meets the leftover
    // challenge. With one left from the case before, the file might never be looked at.
    std::filesystem::remove(installation_.directory() / "session-recovery.json");
    client().writeAtomically(crypto::bytes_of(leftover), "challenge-recovery.json");
    const auto session = client().openSession(account.identity, authority, "recovery", accountHex,
                                              account.material.recoverySigning(), std::nullopt, 0, true);
    // The session names the account asked for, so nothing of the leftover or of the other
    // account's session went into it.
    EXPECT_EQ(NativeSignedRequest::Session::parse(session).account(), accountHex) << leftover;
    EXPECT_FALSE(std::filesystem::exists(challengePath)) << leftover;
  }
}

TEST_F(AccountServiceTest, ASessionExpiringInTheQueueIsRenewedOnceAndTheCommandSent) {
  OffsetClock clock;
  NativeTransferBudget budget(1, 0, std::chrono::milliseconds(600), clock);
  // The client and its budget run on the same adjustable clock. Both are handed over by address,
  // so they are declared before the client and outlive it.
  auto timed = installation_.openAnother({.clock = &clock, .accountBudget = &budget});

  const CreatedAccount account = testing::createAccount(*timed);
  const NativeDeviceAccess access = account.access();
  const crypto::Bytes session = timed->deviceSession(access, account.bootstrap.checkpoint);
  const NativeAuthority authority(account.bootstrap.checkpoint.authorityFrame);
  takeLog();

  // Both clocks move to 2 s before the session's end (the service's never
  // ahead of the client's).
  clock.set(std::chrono::seconds(898));
  service_.control("/dev/clock", "{\"offset\":898}");
  // The payload names the view and the digest of the authority it is read at.
  const std::string payload = NativeProfile::canonicalArray(
      {"head", NativeSignedRequest::authorityDigest(authority.frame), "", "0", ""});
  // The session passed in is the old one, close to its end; the command has to replace it by
  // itself.
  const crypto::Bytes reply = timed->command("read-state", crypto::bytes_of(payload), account.identity, authority,
                                             session, account.material.deviceSigning(), 55);
  EXPECT_EQ(timed->page(reply, "head", NativeProfile::hex(account.identity.account), 0).rows.size(), 1u);
  const auto log = takeLog();
  // One intent shows a single renewal. One command shows that it went out only after that, not
  // first with the old session and then again.
  EXPECT_EQ(count(log, "intent"), 1u);
  EXPECT_EQ(count(log, "command"), 1u);
  // The renewed session has also replaced the stored one.
  EXPECT_NE(NativeProfile::readFile(installation_.directory() / "session-device.json", 4096), session);
}

// Replies read from the network: a number too large to hold is the JSON
// reader's error, a value of the wrong type the reply check's own.
TEST_F(AccountServiceTest, RepliesWithAHugeNumberOrAWrongTypeFailAsDeclared) {
  // Taken from the client, so the first reply carries the right version and only its number can be
  // at fault.
  const std::string version(client().transportVersion());
  const std::string huge = "170e2771586";
  const std::string accountHex(64, 'a');
  struct Case {
    std::string name;
    std::function<void()> read;
    bool jsonReadError;
  };
  const auto reply = [&](std::string text) {
    // The text is captured by value because the closure runs in the loop below, long after the
    // parameter is gone.
    return [this, text] { (void)client().checkReply(crypto::bytes_of(text)); };
  };
  const auto page = [&](std::string text) {
    return [this, text, accountHex] { (void)client().page(crypto::bytes_of(text), "discover", accountHex, 0); };
  };
  // The first text comes out as {"Version":"<version>","Value":170e2771586,"Error":null}. The flag
  // marks the cases that fail while the JSON is read; the others are well-formed JSON with a
  // number where a string belongs, and fail as invalidInput.
  const std::vector<Case> cases = {
      {"reply value too large", reply(R"({"Version":")" + version + R"(","Value":)" + huge + R"(,"Error":null})"),
       true},
      {"reply version a number", reply(R"({"Version":1,"Value":"","Error":null})"), false},
      {"page element too large", page("[" + huge + "]"), true},
      {"page head a number", page(R"([1,"","","","","","","",[]])"), false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    if (test.jsonReadError) {
      EXPECT_THROW(test.read(), JsonReadError);
    } else {
      expectFailure(test.read, Kind::invalidInput);
    }
  }
}

TEST_F(AccountServiceTest, RefusalWordsAndResendsAgainstTheService) {
  const CreatedAccount account = testing::createAccount(client());
  takeLog();
  // Two refusals and then the real answer make 2 + 1 = 3 discoveries, and the caller sees only the
  // success.
  service_.control("/dev/fault", R"({"match":{"kind":"discover"},"count":2,"action":{"status":429,"retryAfter":"1"}})");
  EXPECT_EQ(client().discover(account.identity).size(), 1u);
  EXPECT_EQ(count(takeLog(), "discover"), 3u);

  // With a third refusal the client gives up and reports busy, so three tries are the limit.
  service_.control("/dev/fault", R"({"match":{"kind":"discover"},"count":3,"action":{"status":429,"retryAfter":"1"}})");
  try {
    client().discover(account.identity);
    ADD_FAILURE() << "three 429 answers";
  } catch (const NativeStorageFailure& failure) {
    EXPECT_EQ(failure.value(), NativeStorageFailure::Case::busy);
  }
  // Removes whatever is left of the fault, so it cannot answer the requests of the cases below.
  service_.control("/dev/faults/clear", "{}");

  for (const auto& [word, expected] : std::vector<std::pair<std::string, Kind>>{{"stale-view", Kind::unavailable},
                                                                                {"clock", Kind::unavailable}}) {
    service_.control("/dev/fault", R"({"match":{"kind":"discover"},"action":{"accountError":")" + word + "\"}}");
    expectFailure([&] { client().discover(account.identity); }, expected);
  }
  // A 503 is not reported as busy, unlike the repeated 429; it fails as a validation of the
  // client.
  service_.control("/dev/fault", R"({"match":{"kind":"discover"},"action":{"status":503}})");
  expectValidation([&] { client().discover(account.identity); }, "NativeAccountClient", 285);

  // An account the service does not hold is "denied".
  CreatedAccount unknown = testing::createAccount(client());
  service_.control("/dev/delete-account", "{\"account\":\"" + NativeProfile::hex(unknown.identity.account) + "\"}");
  try {
    client().discover(unknown.identity);
    ADD_FAILURE() << "deleted account";
  } catch (const NativeStorageFailure& failure) {
    // Deletion relies on this case: probeAccount takes authentication to mean that the service
    // refuses the account, and any other failure as no answer.
    EXPECT_EQ(failure.value(), NativeStorageFailure::Case::authentication);
  }
}

TEST_F(AccountServiceTest, ReadsAnAccountWithAFullRoster) {
  const CreatedAccount account = testing::createAccount(client());
  const auto chain = testing::enrollDevices(service_, account, 15);
  const auto history = client().discover(account.identity);
  EXPECT_EQ(history, chain->authorityFrames());
  // The first device and the 15 enrolled make 16; the recovery grant beside theirs gives the 17
  // named below.
  ASSERT_EQ(NativeAuthority(history.back()).roster.size(), 16u);

  // A device enrolled last opens its own grant of the 17.
  const auto device = chain->device(15);
  const auto view = client().view(history, account.identity, "device", device.idHex, device.signing, device.wrapping);
  EXPECT_TRUE(crypto::constant_time_equal(view.epochKey, account.material.epochKey()));
  // The view was given the whole history and has to stand at its newest authority, not at the one
  // the account was created with.
  EXPECT_EQ(view.checkpoint.authorityFrame, history.back());
}

TEST_F(AccountServiceTest, AnAccountWhoseHeadMovedIsNotTheHead) {
  const CreatedAccount account = testing::createAccount(client());
  const NativeDeviceAccess access = account.access();
  const auto [refreshed, checkpoint] = client().refreshAccess(access);
  NativeCheckpoint other = checkpoint;
  // Flipping the lowest bit of the last byte is sure to change the frame and keeps its length.
  other.catalogFrame.back() ^= 1;
  // The checkpoint no longer verifies for the device.
  EXPECT_ANY_THROW(client().isHead(access, other));
  // The untouched checkpoint still passes, so the failure above comes from the flipped bit and not
  // from the account having moved.
  EXPECT_TRUE(client().isHead(refreshed, checkpoint));
}

}  // namespace
}  // namespace riduve

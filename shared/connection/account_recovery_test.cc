// Recovery from the phrase on a second installation, against a development
// service of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <stdexcept>
#include <thread>
#include <string>

#include "shared/account/native_authority.h"
#include "shared/account/sign_out.h"
#include "shared/account/testing/local_installation.h"
#include "shared/account/testing/offset_clock.h"
#include "shared/foundation/base64.h"
#include "shared/foundation/durable_file.h"
#include "shared/account/testing/connected_account.h"
#include "shared/connection/account_connection.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/test_support.h"
#include "shared/storage/testing/storage_service.h"

namespace riduve {
namespace {

using testing::ConnectedAccount;
using testing::ConnectedInstallation;
using testing::RecordingSeedJournal;
using Connection = NativeAccountConnection;
using testing::expectFailure;
using testing::expectValidation;

// The first column of a roster row is the device ID in hex. The IDs come back in roster order, so
// callers that don't depend on the order compare them unordered.
std::vector<std::string> rosterIDs(const NativeCheckpoint& checkpoint) {
  const NativeAuthority authority(checkpoint.authorityFrame);
  std::vector<std::string> ids;
  for (const auto& row : authority.roster) ids.push_back(row[0]);
  return ids;
}

// Tells a recovery that added a device ("recover") from one that took another device's place
// ("recover-replace").
std::string operationOf(const NativeCheckpoint& checkpoint) {
  return NativeAuthority(checkpoint.authorityFrame).record[AuthorityStatement::operation];
}

// Follows one undisturbed recovery from end to end: requests sent, roster and epoch reached, what
// is stored, and how the first installation catches up.
TEST(AccountRecovery, JoinsASecondInstallationToTheAccount) {
  ConnectedAccount account;
  RecordingSeedJournal journal;
  // The setup model's thread: the hook must run there, not on the
  // recovering thread.
  NativeRecoverySetup setup = journal.setup();
  std::vector<std::thread::id> hookThreads;
  // Runs the work on a thread of its own and waits for it. An exception is carried back by hand,
  // because one that left the thread's function would end the process.
  setup.onMainThread = [&](const std::function<void()>& work) {
    std::exception_ptr failure;
    std::jthread main([&] {
      hookThreads.push_back(std::this_thread::get_id());
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    // The join must come before `failure` is read: it makes the other thread's write visible here.
    main.join();
    if (failure) std::rethrow_exception(failure);
  };
  auto second = account.newInstallation();
  // Drops the requests that created the account, so the counts below belong to the recovery.
  account.takeLog();

  Connection::Recovered recovered =
      second->connection().recover(setup, second->installationID(), account.entropy().view());
  ASSERT_EQ(hookThreads.size(), 1u);
  EXPECT_NE(hookThreads[0], std::this_thread::get_id());

  // One change published: prepare, the root object, publish.
  const auto names = ConnectedAccount::requestNames(account.takeLog());
  EXPECT_EQ(std::count(names.begin(), names.end(), "riduve-reservation-v1/prepare"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "riduve-transfer-v1/put"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "riduve-publication-v1/publish"), 1);

  // The new device is in the roster beside the first, one epoch on.
  const NativeDeviceAccess device = second->device();
  EXPECT_EQ(device, recovered.snapshot.access);
  // The account was created at epoch 0 and fresh() gives the new device the next one, so 0 becomes
  // 1.
  EXPECT_EQ(device.epoch, 1u);
  EXPECT_EQ(operationOf(recovered.snapshot.checkpoint), "recover");
  EXPECT_THAT(rosterIDs(recovered.snapshot.checkpoint),
              ::testing::UnorderedElementsAre(NativeProfile::hex(device.deviceID()),
                                              NativeProfile::hex(account.first().device().deviceID())));
  // With the device installed the attempt must be gone. If it stayed, the next recover() would
  // take the path for a stored attempt in place of a plain reconnection.
  EXPECT_FALSE(second->store().loadRecoveryAttempt().has_value());
  EXPECT_TRUE(second->client().loadCheckpoint(device).has_value());
  EXPECT_EQ(journal.accounts(), std::vector<crypto::Bytes>{device.identity.account});

  // The epoch that stood before, as the recovery credential read it.
  ASSERT_TRUE(recovered.previous.has_value());
  // `previous` is filled by fresh() alone, with the epoch and key it read before its change was
  // published.
  EXPECT_EQ(recovered.previous->epoch, 0u);
  // The size is checked first because this form of std::equal reads as many bytes from the second
  // range as the first one has.
  EXPECT_TRUE(recovered.previous->epochKey.view().size() == 32 &&
              std::equal(recovered.previous->epochKey.view().begin(), recovered.previous->epochKey.view().end(),
                         account.first().device().epochKey.view().begin()));

  // The first installation follows the account into the new epoch; its
  // journal stays under the key it was made with.
  const NativeDeviceAccess before = account.first().device();
  // Given no checkpoint and the access of epoch 0, the reconnection has to find the recovery's
  // change by itself and move to epoch 1.
  const NativeAccountSnapshot followed = account.first().connection().reconnect(before, std::nullopt);
  EXPECT_EQ(followed.access.epoch, 1u);
  EXPECT_EQ(account.first().device(), followed.access);
  // The epoch key has changed but the journal key has not, so entries written before the recovery
  // can still be opened.
  EXPECT_TRUE(followed.access.sharesJournal(before));
  EXPECT_EQ(followed.access.epochKey.view().size(), 32u);
  EXPECT_FALSE(std::equal(followed.access.epochKey.view().begin(), followed.access.epochKey.view().end(),
                          before.epochKey.view().begin()));
}

// With no stored attempt and a device present, recover() goes to reconnectStoredDevice. That path
// does not reach finish(), so the journal is not seeded and no previous epoch is returned.
TEST(AccountRecovery, WithTheDeviceInstalledOnlyReconnects) {
  ConnectedAccount account;
  RecordingSeedJournal journal;
  ConnectedInstallation& first = account.first();
  account.takeLog();

  const Connection::Recovered recovered =
      first.connection().recover(journal.setup(), first.installationID(), account.entropy().view());

  EXPECT_FALSE(recovered.previous.has_value());
  EXPECT_EQ(journal.calls(), 0);
  const auto names = ConnectedAccount::requestNames(account.takeLog());
  // No reservation means that nothing was published, so the roster did not grow by a second device
  // for this installation.
  EXPECT_THAT(names, ::testing::Not(::testing::Contains("riduve-reservation-v1/prepare")));
}

// Thrown by a stage hook: the recovery stops there as a killed process would.
struct Stopped {};

// The stage name is captured by value, since the hook is called after this function has returned.
// The names in use are "attempt-stored", "published" and "reconnected", in the order a fresh
// recovery reaches them.
NativeAccountConnection::Stage stopAt(std::string stage) {
  return [stage](std::string_view reached) {
    if (reached == stage) throw Stopped{};
  };
}

// Runs the recovery of `account` on `installation` until it reaches `stage`.
void stopRecoveryAt(const std::string& stage, ConnectedAccount& account, ConnectedInstallation& installation,
                    const NativeRecoverySetup& setup = NativeRecoverySetup::withoutJournal()) {
  // A separate connection over the same client and store carries the hook. The installation's own
  // connection has none, so a later run through it is not stopped.
  NativeAccountConnection stopping(installation.client(), installation.store(), stopAt(stage));
  // Also fails when the stage is not reached, because recover() then returns without throwing.
  EXPECT_THROW(stopping.recover(setup, installation.installationID(), account.entropy().view()), Stopped);
}

// Puts the attempt together as recover() does: the keys are left out of the record and come from
// the access stored beside it. With nothing stored it throws, so the test ends there and no empty
// optional is read.
NativeRecoveryAttempt storedAttempt(const ConnectedInstallation& installation) {
  const auto stored = installation.store().loadRecoveryAttempt();
  if (!stored) throw std::logic_error("no recovery attempt stored");
  NativeRecoveryAttempt attempt = NativeRecoveryAttempt::fromJson(stored->record);
  attempt.access = stored->access.copy();
  return attempt;
}

// At "attempt-stored" the change has not been sent, so the second run prepares and publishes it
// once. At the two later stages discovery already shows the candidate frame, and the second run
// only finishes, with no reservation or publication.
TEST(AccountRecovery, ARunAfterAStopAtEachStoredStepFinishesTheSameChange) {
  ConnectedAccount account;
  struct Case {
    const char* stage;
    int prepares;   // reservations sent by the run that finishes
    int publishes;
  };
  for (const Case& c : {Case{"attempt-stored", 1, 1}, Case{"published", 0, 0}, Case{"reconnected", 0, 0}}) {
    SCOPED_TRACE(c.stage);
    RecordingSeedJournal journal;
    // The account is shared by the three cases, so each attempt stands on a head that includes the
    // device joined in the case before.
    auto installation = account.newInstallation();
    stopRecoveryAt(c.stage, account, *installation, journal.setup());
    // Read now because the run that finishes removes the stored attempt, and the checks below
    // still need its frame and device ID.
    const NativeRecoveryAttempt attempt = storedAttempt(*installation);
    // The device is installed after the last of the three stages, so none of the stops leaves one
    // behind.
    EXPECT_FALSE(installation->store().loadDevice().has_value());
    account.takeLog();

    // Another process of the installation runs the recovery again.
    const auto client = installation->openAnotherClient();
    // The new client has its own state in memory and shares the store, so the second run knows
    // only what was written down.
    NativeAccountConnection again(*client, installation->store());
    const Connection::Recovered recovered =
        again.recover(journal.setup(), installation->installationID(), account.entropy().view());

    const auto names = ConnectedAccount::requestNames(account.takeLog());
    EXPECT_EQ(std::count(names.begin(), names.end(), "riduve-reservation-v1/prepare"), c.prepares);
    EXPECT_EQ(std::count(names.begin(), names.end(), "riduve-publication-v1/publish"), c.publishes);
    // The same frame and device ID show that the stored change itself was completed, not replaced
    // by a new one.
    EXPECT_EQ(recovered.snapshot.checkpoint.authorityFrame, attempt.candidate.authorityFrame);
    EXPECT_EQ(installation->device(), recovered.snapshot.access);
    EXPECT_EQ(recovered.snapshot.access.deviceID(), attempt.access.deviceID());
    // A resumed attempt returns from recover() without passing through fresh(), so there is no
    // previous epoch to hand over.
    EXPECT_FALSE(recovered.previous.has_value());
    EXPECT_FALSE(installation->store().loadRecoveryAttempt().has_value());
    // One call even after the stop at "reconnected", because finish() reports that stage before it
    // seeds the journal.
    EXPECT_EQ(journal.calls(), 1);
  }
}

// Rests on the order in finish(): reconnect, then seed the journal, then install the device. A
// failure in the middle must leave the attempt in place, or the published device's keys would be
// lost.
TEST(AccountRecovery, AFailingJournalSeedLeavesTheKeychainForTheNextRun) {
  ConnectedAccount account;
  RecordingSeedJournal journal;
  auto installation = account.newInstallation();
  journal.failNext(1);

  EXPECT_THROW(installation->connection().recover(journal.setup(), installation->installationID(),
                                                  account.entropy().view()),
               NativeFailure);
  const NativeRecoveryAttempt attempt = storedAttempt(*installation);
  EXPECT_FALSE(installation->store().loadDevice().has_value());
  // The reconnection had already written its checkpoint when the seed failed, so a checkpoint
  // without an installed device is a state the next run must accept.
  EXPECT_TRUE(std::filesystem::exists(installation->stateDirectory() / "checkpoint.json"));

  const Connection::Recovered recovered =
      installation->connection().recover(journal.setup(), installation->installationID(), account.entropy().view());
  EXPECT_EQ(recovered.snapshot.checkpoint.authorityFrame, attempt.candidate.authorityFrame);
  // The failed call is counted too, giving 2, while the list of accounts holds just the successful
  // one.
  EXPECT_EQ(journal.calls(), 2);
  EXPECT_EQ(journal.accounts().size(), 1u);
  EXPECT_TRUE(installation->store().loadDevice().has_value());
}

// The publication takes effect and its answer is dropped. The recovery has to learn from the
// service that the change was taken, and must not report a failure.
TEST(AccountRecovery, ALostPublicationAnswerIsFoundInTheAccount) {
  ConnectedAccount account;
  auto installation = account.newInstallation();
  account.control("/dev/fault",
                  {{"match", {{"purpose", "publish"}}}, {"count", 1}, {"action", {{"applyThen", "drop"}}}});

  const Connection::Recovered recovered = installation->connection().recover(
      NativeRecoverySetup::withoutJournal(), installation->installationID(), account.entropy().view());

  // A previous epoch comes from fresh(), so the same run went on to the end after the lost answer
  // and did not need a second call.
  EXPECT_TRUE(recovered.previous.has_value());
  EXPECT_EQ(installation->device(), recovered.snapshot.access);
}

// Covers an attempt that was sent and refused until it was given up, and the run after it, which
// must build a new change.
TEST(AccountRecovery, APublicationNeverVerifiedIsSettledAndTheNextRunStartsAfresh) {
  ConnectedAccount account;
  auto installation = account.newInstallation();
  // The fault lasts for three publications, which is what one run sends. It is used up by then, so
  // the second run meets an ordinary service.
  account.control("/dev/fault",
                  {{"match", {{"purpose", "publish"}}}, {"count", 3}, {"action", {{"outcome", "not-verified"}}}});
  account.takeLog();

  // commitRecoveryAttempt settles the attempt as not published and returns false, which fresh()
  // turns into an uncertain failure. The attempt stays stored for the next run.
  expectFailure(
      [&] {
        installation->connection().recover(NativeRecoverySetup::withoutJournal(), installation->installationID(),
                                           account.entropy().view());
      },
      NativeFailure::Kind::uncertain);
  const auto names = ConnectedAccount::requestNames(account.takeLog());
  EXPECT_EQ(std::count(names.begin(), names.end(), "riduve-publication-v1/publish"), 3);
  EXPECT_THAT(names, ::testing::Contains("riduve-reservation-v1/cancel"));
  const NativeRecoveryAttempt settled = storedAttempt(*installation);
  EXPECT_FALSE(installation->store().loadDevice().has_value());

  // The settled attempt cannot publish any more: the next run replaces it
  // with a new change standing on the same head.
  const Connection::Recovered recovered = installation->connection().recover(
      NativeRecoverySetup::withoutJournal(), installation->installationID(), account.entropy().view());
  // The new change has keys and a device of its own, so its authority frame cannot be the settled
  // one.
  EXPECT_NE(recovered.snapshot.checkpoint.authorityFrame, settled.candidate.authorityFrame);
  EXPECT_TRUE(recovered.previous.has_value());
  // Two rows are the first device and the new one. The device of the settled attempt did not get
  // in.
  EXPECT_EQ(rosterIDs(recovered.snapshot.checkpoint).size(), 2u);
  EXPECT_EQ(installation->device(), recovered.snapshot.access);
}

// A recovery run through recoverWhileAccountMoves on a clock that skips its
// waits, with what it was told between its tries.
struct PersistentRecovery {
  // Declared before the account because the account's options hold its address: members are built
  // in this order and destroyed in reverse, so the clock outlives its user.
  testing::SkippingClock clock;
  ConnectedAccount account{[this] {
    ConnectedAccount::Options options;
    options.clock = &clock;
    return options;
  }()};
  std::unique_ptr<ConnectedInstallation> installation = account.newInstallation();
  std::vector<Duration> waits;
  std::vector<std::exception_ptr> failures;

  // Runs it; `stage` is the connection's stage hook, `quit` ends its waits.
  Connection::Recovered run(const Connection::Stage& stage = {}, std::stop_token quit = {}) {
    // Built anew for each run, so a stage hook lasts for that run and the store carries over
    // between runs.
    Connection connection(installation->client(), installation->store(), stage);
    return connection.recoverWhileAccountMoves(
        NativeRecoverySetup::withoutJournal(), installation->installationID(), account.entropy().view(),
        std::move(quit), [this](const std::exception_ptr& failure, Duration wait) {
          // Called before the wait starts, so a wait is recorded here even if a quit then cuts it
          // short.
          failures.push_back(failure);
          waits.push_back(wait);
        });
  }
  // A stage hook under which the first installation publishes a revision
  // each time one of the first `count` attempts is stored, before it is sent.
  Connection::Stage publishingUntil(int count) {
    // The counter is shared because a std::function may be copied on its way into the connection.
    // With a plain captured int, copies would count separately.
    return [this, left = std::make_shared<int>(count)](std::string_view stage) {
      if (stage == "attempt-stored" && *left > 0) {
        --*left;
        // The head moves between the storing of the attempt and its sending, so the state the
        // attempt was built on is no longer the newest.
        account.publishRevision();
      }
    };
  }
};

// The first installation publishes beneath three stored attempts and then stops, so a later try
// can find the account at rest.
TEST(AccountRecovery, AnAccountMovingOnBeneathTheRecoveryIsFollowedUntilATryFindsItStill) {
  PersistentRecovery recovery;
  const Connection::Recovered recovered = recovery.run(recovery.publishingUntil(3));

  // The wait starts at one second and doubles after each failed try: 1, 2, 4. The limit of eight
  // seconds is not reached here.
  EXPECT_EQ(recovery.waits, (std::vector<Duration>{std::chrono::seconds(1), std::chrono::seconds(2),
                                                   std::chrono::seconds(4)}));
  // Uncertain is one of the two failures after which recoverWhileAccountMoves tries again; the
  // other is a stale view. A failure outside these would have ended the loop.
  for (const auto& failure : recovery.failures) {
    expectFailure([&] { std::rethrow_exception(failure); }, NativeFailure::Kind::uncertain);
  }
  EXPECT_TRUE(recovered.previous.has_value());
  EXPECT_EQ(recovery.installation->device(), recovered.snapshot.access);
  // The tries that failed left no device behind: the two rows are the first installation's and
  // this one's.
  EXPECT_EQ(rosterIDs(recovered.snapshot.checkpoint).size(), 2u);
  EXPECT_FALSE(recovery.installation->store().loadRecoveryAttempt().has_value());
}

// When two failed tries see the same head, waiting longer cannot help. The authority history then
// decides: if it holds the stored change, a last recover() finishes it, otherwise the call ends in
// a conflict.
TEST(AccountRecovery, ATryFailingWhileTheAccountStandsStillIsSettledByReadingTheAccount) {
  struct Case {
    const char* name;
    std::vector<nlohmann::json> faults;
    bool taken;
    const char* request;  // sent `count` times in all
    int count;
  };
  // The second discovery of each try is refused as stale: the first try's
  // is its reconnection's, once its publication took effect (the lost
  // answer asked for again); the second try's follows the head read's. The account stands
  // still on the recovery's change throughout.
  const nlohmann::json discover = {{"kind", "discover"}};
  // A try that is not verified sends three publications, as in the single-run test above, so two
  // tries make the 6 of the second case. In the first case the single reservation shows that the
  // later tries did not start a new change.
  const std::vector<Case> cases{
      {"published, its answer lost",
       {{{"match", {{"purpose", "publish"}}}, {"count", 1}, {"action", {{"applyThen", "drop"}}}},
        {{"match", discover}, {"skip", 1}, {"count", 1}, {"action", {{"accountError", "stale-view"}}}},
        {{"match", discover}, {"skip", 1}, {"count", 1}, {"action", {{"accountError", "stale-view"}}}}},
       true, "riduve-reservation-v1/prepare", 1},
      {"never verified",
       {{{"match", {{"purpose", "publish"}}}, {"count", 6}, {"action", {{"outcome", "not-verified"}}}}},
       false, "riduve-publication-v1/publish", 6},
  };
  PersistentRecovery recovery;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new installation starts without a stored attempt or a device, so the case before cannot be
    // resumed. The recorded waits are cleared with it.
    recovery.installation = recovery.account.newInstallation();
    recovery.waits.clear();
    for (const auto& fault : c.faults) recovery.account.control("/dev/fault", fault);
    // Taken after the account and the installation are set up, so the counts cover this case's
    // tries alone.
    recovery.account.takeLog();

    std::optional<Connection::Recovered> recovered;
    try {
      recovered.emplace(recovery.run());
      EXPECT_TRUE(c.taken);
    } catch (const NativeFailure& failure) {
      EXPECT_FALSE(c.taken) << failure.what();
      EXPECT_EQ(failure.kind(), NativeFailure::Kind::conflict);
      // The conflict carries the failure of the last try inside it. Without a nested exception
      // std::rethrow_if_nested would do nothing, and the expected uncertain failure would be
      // missing.
      expectFailure([&] { std::rethrow_if_nested(failure); }, NativeFailure::Kind::uncertain);
    }
    // One wait: the second failure found the head where the first left it.
    EXPECT_EQ(recovery.waits, std::vector<Duration>{std::chrono::seconds(1)});
    const auto names = ConnectedAccount::requestNames(recovery.account.takeLog());
    EXPECT_EQ(std::count(names.begin(), names.end(), c.request), c.count);
    // The two items exclude each other: a taken change ends with a device and no attempt, and an
    // unsettled one with an attempt and no device.
    EXPECT_EQ(recovery.installation->store().loadRecoveryAttempt().has_value(), !c.taken);
    EXPECT_EQ(recovery.installation->store().loadDevice().has_value(), c.taken);
    if (recovered) {
      EXPECT_EQ(rosterIDs(recovered->snapshot.checkpoint).size(), 2u);
      EXPECT_EQ(recovery.installation->device(), recovered->snapshot.access);
    }
  }
}

// A quit does not interrupt a try in progress. It is looked at in the wait afterwards, which then
// rethrows that try's failure to the caller.
TEST(AccountRecovery, AQuitEndsTheWaitBetweenTwoTriesAndKeepsTheAttempt) {
  PersistentRecovery recovery;
  std::stop_source quit;
  // The first attempt must fail, otherwise the recovery would succeed and there would be no wait
  // to end. One revision published beneath it brings that about.
  const Connection::Stage publishing = recovery.publishingUntil(1);
  recovery.account.takeLog();

  expectFailure(
      [&] {
        recovery.run(
            [&](std::string_view stage) {
              publishing(stage);
              // The try goes on to its end; the wait after it does not begin.
              if (stage == "attempt-stored") quit.request_stop();
            },
            quit.get_token());
      },
      NativeFailure::Kind::uncertain);
  // The callback reports the wait of one second before pause() notices the quit, so one entry is
  // expected although no second try follows.
  EXPECT_EQ(recovery.waits.size(), 1u);
  const auto names = ConnectedAccount::requestNames(recovery.account.takeLog());
  // One reservation belongs to the first try. A second would mean that the loop had gone round
  // again.
  EXPECT_EQ(std::count(names.begin(), names.end(), "riduve-reservation-v1/prepare"), 1);
  EXPECT_TRUE(recovery.installation->store().loadRecoveryAttempt().has_value());
  EXPECT_FALSE(recovery.installation->store().loadDevice().has_value());
}

// First the refusal without a sign-out record, then the same recovery with one that names a
// rostered device.
TEST(AccountRecovery, AFullRosterMakesRoomOnlyForTheDeviceThatSignedOutHere) {
  ConnectedAccount account;
  // Fifteen enrolled devices and the first one make 16, which fills the roster.
  const auto chain = testing::enrollDevices(account.service(), account.created(), 15);
  auto installation = account.newInstallation();

  expectValidation(
      [&] {
        installation->connection().recover(NativeRecoverySetup::withoutJournal(), installation->installationID(),
                                           account.entropy().view());
      },
      "NativeAccountClient", Connection::kCannotRecover);
  // The roster is checked before the attempt is saved, so a refusal leaves no attempt that a later
  // run would try to resume.
  EXPECT_FALSE(installation->store().loadRecoveryAttempt().has_value());

  // This installation signed out of the account as rostered device 1.
  const testing::TestDevice replaced = chain->device(1);
  // Written by hand in place of a real sign-out. Of its fields fresh() itself uses the identity,
  // the device ID and the checkpoint.
  NativeSignOutRecord record;
  record.identity = account.first().device().identity;
  // The replaced device must be in the current roster; an ID not found there is refused like a
  // missing record.
  record.deviceID = NativeProfile::data(replaced.idHex, 32);
  // fresh() requires the account's head to descend from this checkpoint, so it has to be a state
  // this account has passed through.
  record.checkpoint = account.first().snapshot().checkpoint;
  record.archiveID = Uuid::random();
  record.phase = NativeSignOutRecord::Phase::complete;
  NativeSignOut::writeRecord(record, installation->stateDirectory());

  const Connection::Recovered recovered = installation->connection().recover(
      NativeRecoverySetup::withoutJournal(), installation->installationID(), account.entropy().view());
  EXPECT_EQ(operationOf(recovered.snapshot.checkpoint), "recover-replace");
  const auto roster = rosterIDs(recovered.snapshot.checkpoint);
  // One device leaves and one joins in the same change, so 16 stays 16. The two checks below tell
  // which is which.
  EXPECT_EQ(roster.size(), 16u);
  EXPECT_THAT(roster, ::testing::Contains(NativeProfile::hex(recovered.snapshot.access.deviceID())));
  EXPECT_THAT(roster, ::testing::Not(::testing::Contains(replaced.idHex)));
}

// The length and installation checks come first in recover(), before the store is read or the
// service is asked.
TEST(AccountRecovery, RefusesInputItCannotUseBeforeAnyRequest) {
  ConnectedAccount account;
  auto installation = account.newInstallation();
  const crypto::ByteView entropy = account.entropy().view();
  // The entropy has to be exactly 16 bytes, so the cases sit on both sides of it, at 15 and 17.
  const crypto::Bytes short15(entropy.begin(), entropy.end() - 1);
  crypto::Bytes long17(entropy.begin(), entropy.end());
  long17.push_back(0);
  account.takeLog();
  struct Case {
    const char* name;
    Uuid installationID;
    crypto::Bytes entropy;
  };
  // The last case carries the right entropy, so its refusal can come from the installation ID
  // alone. The three share one failure code.
  for (const Case& c : {Case{"15 bytes", installation->installationID(), short15},
                        Case{"17 bytes", installation->installationID(), long17},
                        Case{"another installation", Uuid::random(),
                             crypto::Bytes(entropy.begin(), entropy.end())}}) {
    SCOPED_TRACE(c.name);
    expectValidation(
        [&] { installation->connection().recover(NativeRecoverySetup::withoutJournal(), c.installationID, c.entropy); },
        "NativeAccountClient", Connection::kRecoveryInput);
  }
  EXPECT_TRUE(account.takeLog().empty());
  EXPECT_FALSE(installation->store().loadRecoveryAttempt().has_value());
}

// Two refusals on the same stored item. Neither may delete or rewrite it, because it holds the
// keys of a device whose change may yet be finished.
TEST(AccountRecovery, AStoredAttemptOfAnotherAccountOrTamperedWithIsRefusedAndKept) {
  ConnectedAccount account;
  auto installation = account.newInstallation();
  stopRecoveryAt("attempt-stored", account, *installation);
  auto& backend = installation->store().backend();
  const crypto::SecretBytes kept = *backend.read("recovery-attempt");

  // The phrase of another account.
  auto other = account.newInstallation();
  // Creates a second, valid account, so its entropy passes the input checks and is refused for its
  // identity.
  const NativeSetupDraft otherAccount = account.createOn(*other);
  // The requests of both setups are dropped here. The empty log at the end therefore speaks for
  // the two refusals below.
  account.takeLog();
  expectValidation(
      [&] {
        installation->connection().recover(NativeRecoverySetup::withoutJournal(), installation->installationID(),
                                           otherAccount.entropy.view());
      },
      "NativeAccountClient", Connection::kAttemptOfAnother);

  // An attempt whose prepared reservation was changed by one byte.
  nlohmann::json record = nlohmann::json::parse(std::string(kept.view().begin(), kept.view().end()));
  crypto::Bytes prepare = *base64Decode(record["preparePayload"].get<std::string>());
  // Flipping one bit and encoding again leaves valid JSON and valid base64, so the refusal comes
  // from the content of the payload and not from a parser.
  prepare.back() ^= 1;
  record["preparePayload"] = base64Encode(prepare);
  const std::string tampered = record.dump();
  backend.write("recovery-attempt", crypto::bytes_of(tampered));
  // The type of the exception is left open. What counts is that the record is rejected before
  // discovery, the first request recover() makes for a stored attempt.
  EXPECT_THROW(installation->connection().recover(NativeRecoverySetup::withoutJournal(), installation->installationID(),
                                                  account.entropy().view()),
               std::exception);
  const crypto::SecretBytes after = *backend.read("recovery-attempt");
  // The stored item must still be the changed one, byte for byte, so the failed run neither
  // removed nor replaced it.
  EXPECT_TRUE(std::equal(after.view().begin(), after.view().end(), tampered.begin(), tampered.end()));
  EXPECT_TRUE(account.takeLog().empty());
  EXPECT_FALSE(installation->store().loadDevice().has_value());
  EXPECT_FALSE(std::filesystem::exists(installation->stateDirectory() / "checkpoint.json"));
}

// The stored change was built on a head that has since been passed, and it is not in the history.
// recover() reports this and leaves the decision open, with the attempt untouched.
TEST(AccountRecovery, AStoredAttemptIsKeptWhenTheAccountMovedOnWithoutIt) {
  ConnectedAccount account;
  auto installation = account.newInstallation();
  stopRecoveryAt("attempt-stored", account, *installation);
  const crypto::SecretBytes kept = *installation->store().backend().read("recovery-attempt");
  // Another installation recovers first: the head is neither where the
  // stored attempt began nor where it leads.
  account.joinByRecovery();

  // Discovery returns a history without the candidate frame, so the change was not taken, and its
  // last frame is not the one the attempt began from. Together these lead to kHeadMovedOn.
  expectValidation(
      [&] {
        installation->connection().recover(NativeRecoverySetup::withoutJournal(), installation->installationID(),
                                           account.entropy().view());
      },
      "NativeAccountClient", Connection::kHeadMovedOn);
  const crypto::SecretBytes after = *installation->store().backend().read("recovery-attempt");
  EXPECT_TRUE(std::equal(after.view().begin(), after.view().end(), kept.view().begin(), kept.view().end()));
  EXPECT_FALSE(installation->store().loadDevice().has_value());
}

// Time runs out between the storing of an attempt and its resumption. The run has to settle the
// old change with the service before it may put a new one in its place.
TEST(AccountRecovery, AnAttemptResumedAfterItsEnrolmentExpiredIsSettledAndReplaced) {
  testing::OffsetClock clock;
  ConnectedAccount::Options options;
  options.clock = &clock;
  ConnectedAccount account(options);
  auto installation = account.newInstallation();
  stopRecoveryAt("attempt-stored", account, *installation);
  const NativeRecoveryAttempt expired = storedAttempt(*installation);

  // Both sides are now past the enrolment's 300 s.
  clock.set(std::chrono::seconds(400));
  account.control("/dev/clock", {{"offset", 400}});
  account.takeLog();

  const Connection::Recovered recovered = installation->connection().recover(
      NativeRecoverySetup::withoutJournal(), installation->installationID(), account.entropy().view());

  // The reservation of the expired attempt can never be taken; a session
  // issued after the expiry lets the service say so, and a new attempt
  // stands on the same head.
  const auto names = ConnectedAccount::requestNames(account.takeLog());
  EXPECT_THAT(names, ::testing::Contains("riduve-state-v1/result"));
  EXPECT_NE(recovered.snapshot.checkpoint.authorityFrame, expired.candidate.authorityFrame);
  // The expired attempt was settled as not published and no device was stored, so the run went on
  // into fresh(), which returns the previous epoch.
  EXPECT_TRUE(recovered.previous.has_value());
  // The device of the expired attempt is not among the rows: there is the first one and the one
  // just made.
  EXPECT_EQ(rosterIDs(recovered.snapshot.checkpoint).size(), 2u);
  EXPECT_EQ(installation->device(), recovered.snapshot.access);
}

}  // namespace
}  // namespace riduve

// Test support: an AccountSetup of one installation driven on a PlainLoop,
// the test's own thread standing in for the GUI thread.
//
// The hooks are the setup's own journal hooks and recording stand-ins for
// the application's (connect counts its calls; the Finder hooks retain no
// folder). Every hook checks that it runs off the main actor, every change
// announcement that it runs on it; `offMainActorViolations()` counts the
// breaches. Reads of the stored records go through `offMain`, since the
// credential store refuses the main actor.
//
// Build the installation (and anything it stores) before the harness: the
// loop makes the test thread the main actor for the harness's lifetime.
//
// A test that runs the application's own connection (a real mount) hands
// `ApplicationHooks`, which replace the stand-ins they set.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/onboarding/account_setup.h"
#include "app/onboarding/setup_hooks.h"
#include "platform/runtime/main_actor.h"
#include "shared/account/sign_out_error.h"
#include "shared/account/testing/connected_account.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/native_mnemonic.h"

namespace riduve::testing {

inline const RecoveryWordList& setupWordList() {
  static const RecoveryWordList list = NativeMnemonic::wordList(NativeMnemonic::bundledWordListResource());
  return list;
}

class SetupModelHarness {
 public:
  // `exitAt`: the process is killed when that step is reached:
  // "backupConfirmed" (the committed draft is saved), "createAnswered" (the
  // service created the account, nothing is installed yet).
  // `passkeys` (none: no passkey paths) must outlive the harness.
  using ApplicationHooks = std::function<void(AccountSetupHooks&)>;
  explicit SetupModelHarness(ConnectedInstallation& installation, const Clock& clock = Clock::system(),
                             std::string exitAt = {}, NativePasskeyCeremony* passkeys = nullptr,
                             const ApplicationHooks& application = {})
      : SetupModelHarness(installation.store(), installation.client(), clock, std::move(exitAt), passkeys,
                          application) {}
  // Over any credential store and client of one installation.
  SetupModelHarness(const NativeCredentialStore& store, NativeAccountClient& client, const Clock& clock,
                    std::string exitAt = {}, NativePasskeyCeremony* passkeys = nullptr,
                    const ApplicationHooks& application = {})
      : exitAt_(std::move(exitAt)) {
    AccountSetupHooks setupHooks = hooks();
    if (application) application(setupHooks);
    setup_ = std::make_unique<AccountSetup>(store, client, setupWordList(), passkeys, std::move(setupHooks), clock);
    changes_ = setup_->observeChanges([this] {
      if (!mainActor::isCurrent()) ++violations_;
    });
    settle();
  }
  ~SetupModelHarness() {
    settle();
    changes_.reset();
    setup_.reset();
  }

  AccountSetup& setup() { return *setup_; }
  const AccountSetupFields& fields() const { return setup_->fields(); }
  PlainLoop& loop() { return loop_; }

  // Runs the loop until no operation, refresh or creation step is in flight.
  void settle() {
    loop_.runUntil([this] { return setup_->idle(); });
  }
  template <class F>
  void run(F&& operation) {
    std::forward<F>(operation)(*setup_);
    settle();
  }

  // Runs `work` on another thread and returns what it gives: reads and
  // writes of the store and the service from the test.
  template <class F>
  static auto offMain(F&& work) {
    return std::async(std::launch::async, std::forward<F>(work)).get();
  }

  // Runs `body` in a child process, which is killed inside it (by the
  // harness's step) or right after it; a failure of the test when the
  // child ended otherwise.
  static void inChild(const std::function<void()>& body) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      body();
      ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }

  // What the hooks saw.
  int connects() const { return connects_.load(); }
  int offMainActorViolations() const { return violations_.load(); }
  std::vector<RiduveAnalyticsEvent> events() const { return events_; }
  // The credentials marked as security keys.
  const std::vector<crypto::Bytes>& securityKeys() const { return securityKeys_; }
  // The next connections fail with NativeFailure unavailable while set.
  void failConnect(bool fail) { failConnect_.store(fail); }
  // Disconnections before a deletion fail from the `nth` call on (the
  // service phase disconnects first, the local phase again); 0: none fail.
  void failDisconnectFrom(int nth) {
    disconnects_.store(0);
    failDisconnectFrom_.store(nth);
  }
  // While set, the Finder hooks refuse as the mount manager does for a
  // volume with pending changes (NativeSignOutError pendingChanges).
  void setPendingChanges(bool pending) { pendingChanges_.store(pending); }
  // While set, removing the Finder domain ends uncertain, as when a volume
  // stays mounted after its removal (NativeSignOutError removalUncertain).
  void setRemovalUncertain(bool uncertain) { removalUncertain_.store(uncertain); }
  // While set, connect waits here until `releaseConnect()`.
  void holdConnect() { held_.store(true); }
  void releaseConnect() {
    std::lock_guard lock(mutex_);
    held_.store(false);
    released_.notify_all();
  }

 private:
  void offMainActorHook() {
    if (mainActor::isCurrent()) ++violations_;
  }

  AccountSetupHooks hooks() {
    AccountSetupHooks hooks;
    hooks.connect = [this](const NativeAccountSnapshot&) {
      offMainActorHook();
      {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [this] { return !held_.load(); });
      }
      if (failConnect_.load()) throw NativeFailure::unavailable();
      ++connects_;
    };
    hooks.removeFinderDomain = [this]() -> std::optional<std::filesystem::path> {
      offMainActorHook();
      if (pendingChanges_.load()) throw NativeSignOutError(NativeSignOutError::Case::pendingChanges);
      if (removalUncertain_.load()) throw NativeSignOutError(NativeSignOutError::Case::removalUncertain);
      return std::nullopt;
    };
    hooks.finderRoot = [this]() -> std::optional<std::filesystem::path> {
      offMainActorHook();
      if (pendingChanges_.load()) throw NativeSignOutError(NativeSignOutError::Case::pendingChanges);
      return std::nullopt;
    };
    hooks.prepareRecovery = [this](const Uuid&) { offMainActorHook(); };
    hooks.signOutCheckpoint = [this](NativeAccountClient& client, const NativeDeviceAccess& access) {
      offMainActorHook();
      return SetupHooks::journalCheckpoint(client, access);
    };
    hooks.seedJournal = [this](NativeAccountClient& client, const NativeAccountSnapshot& snapshot) {
      offMainActorHook();
      if (exitAt_ == "createAnswered") ::kill(::getpid(), SIGKILL);
      SetupHooks::seedJournal(client, snapshot);
    };
    hooks.requireCleanJournal = [this](NativeAccountClient& client, const NativeDeviceAccess& access) {
      offMainActorHook();
      SetupHooks::requireCleanJournal(client, access);
    };
    hooks.disconnectForDeletion = [this] {
      offMainActorHook();
      const int call = ++disconnects_;
      const int from = failDisconnectFrom_.load();
      if (from > 0 && call >= from) throw NativeFailure::unavailable();
    };
    hooks.analytics = [this](const RiduveAnalyticsEvent& event) {
      if (!mainActor::isCurrent()) ++violations_;
      events_.push_back(event);
    };
    hooks.markSecurityKey = [this](const crypto::Bytes& credential) {
      if (!mainActor::isCurrent()) ++violations_;
      securityKeys_.push_back(credential);
    };
    hooks.phraseChecked = [this](const crypto::Bytes&) {
      if (exitAt_ == "backupConfirmed") ::kill(::getpid(), SIGKILL);
    };
    return hooks;
  }

  std::string exitAt_;
  std::unique_ptr<AccountSetup> setup_;
  Observation changes_;
  std::vector<crypto::Bytes> securityKeys_;
  std::atomic<int> connects_{0};
  std::atomic<int> violations_{0};
  std::atomic<bool> failConnect_{false};
  std::atomic<int> disconnects_{0};
  std::atomic<int> failDisconnectFrom_{0};
  std::atomic<bool> held_{false};
  std::atomic<bool> pendingChanges_{false};
  std::atomic<bool> removalUncertain_{false};
  std::mutex mutex_;
  std::condition_variable released_;
  std::vector<RiduveAnalyticsEvent> events_;
  // Last, so it goes first: its end joins the workers (an operation given
  // up may still be in a hook) while the hooks' state is there.
  PlainLoop loop_;
};

}  // namespace riduve::testing

// Recording stand-ins for what the application delegate drives, for its
// tests. The volume is called on workers (its record is locked); the rest
// on the main actor. Continuations of the setup run at once unless the
// test holds them.
#pragma once

#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/delegate/delegate_ports.h"
#include "app/mount/fskit_mount.h"
#include "app/shell/login_startup.h"
#include "app/shell/update_safety.h"
#include "platform/runtime/main_actor.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/update_failure.h"

namespace riduve::testing {

// Unless held, an operation runs its continuation before it returns, so whatever it changes in the
// state must be set before done() is called.
class FakeSetup final : public DelegateSetup {
 public:
  AccountSetupFields state;
  bool signOutAllowed = true;
  bool settled = true;
  bool recoverable = true;
  Uuid id = Uuid::random();
  std::string hint = "The hint.";
  bool strongHint = false;
  // What the sign-out leaves behind.
  std::function<void(AccountSetupFields&)> signOutOutcome;
  bool removesRefusedAccount = true;
  // These three are handed to the continuation as its error, not thrown; null means the operation
  // succeeded.
  std::exception_ptr holdFailure;
  std::exception_ptr releaseFailure;
  std::exception_ptr manualUpdateFailure;
  std::optional<NativeStorageTimeline> timeline;

  // While set, the connection, the sign-out and beginQuit wait for
  // release().
  bool holdRetry = false;
  bool holdSignOut = false;
  bool holdQuit = false;
  // The list is emptied before anything runs, so a continuation that starts another held operation
  // queues it for the next release() and does not change the vector being walked. The hold flags
  // stay as they are.
  void release() {
    auto waiting = std::exchange(waiting_, {});
    for (auto& next : waiting) next();
  }

  std::vector<std::string> calls;

  const AccountSetupFields& fields() const override { return state; }
  bool canSignOut() const override { return signOutAllowed; }
  bool isSettled() const override { return settled; }
  bool canRecoverAccount() const override { return recoverable; }
  Uuid installationID() const override { return id; }
  Observation observeChanges(std::function<void()> changed) override { return changes_.add(std::move(changed)); }
  void changed() { changes_.notify(); }

  void refresh() override { calls.push_back("refresh"); }
  void retryConnection(std::function<void()> done) override {
    calls.push_back("retryConnection");
    if (holdRetry) return waiting_.push_back(std::move(done));
    done();
  }
  void beginRecovery(std::function<void()> done) override {
    calls.push_back("beginRecovery");
    // Set before the continuation, which therefore already finds recovery required.
    state.state = NativeSetupState::recoveryRequired;
    done();
  }
  void signOutHint(std::function<void(std::string, bool)> done) override { done(hint, strongHint); }
  void signOut(std::function<void()> done) override {
    calls.push_back("signOut");
    // The outcome is applied even when the sign-out is held: the fields then show the signed-out
    // state while the continuation still waits, and a test can look at that moment.
    if (signOutOutcome) signOutOutcome(state);
    if (holdSignOut) return waiting_.push_back(std::move(done));
    done();
  }
  void removeRefusedAccount(std::function<void(bool)> done) override {
    calls.push_back("removeRefusedAccount");
    done(removesRefusedAccount);
  }
  // Passes the launch-at-login choice to the reporter and succeeds only when the reporter returns
  // nothing; a returned value means the setup is not complete.
  bool completeSetup(const LoginStartupReporter& loginStartup) override {
    return !loginStartup(state.launchAtLogin).has_value();
  }
  void serviceTimeline(std::function<void(std::optional<NativeStorageTimeline>)> done) override {
    calls.push_back("serviceTimeline");
    done(timeline);
  }
  void beginQuit(std::function<void()> done) override {
    calls.push_back("beginQuit");
    // Busy from the request on, also while the continuation is held; only releaseHold() clears it
    // here.
    state.busy = true;
    if (holdQuit) return waiting_.push_back(std::move(done));
    done();
  }
  void holdAccessForUpdate(DelegateDone done) override {
    calls.push_back("holdAccessForUpdate");
    // A refused hold leaves busy untouched, so the caller has nothing to give back. After a
    // successful one, releaseUpdateAccess() does not clear busy; releaseHold() does.
    if (!holdFailure) state.busy = true;
    done(holdFailure);
  }
  void releaseUpdateAccess(DelegateDone done) override {
    calls.push_back("releaseUpdateAccess");
    done(releaseFailure);
  }
  void confirmSafeForManualUpdate(DelegateDone done) override {
    calls.push_back("confirmSafeForManualUpdate");
    done(manualUpdateFailure);
  }
  void releaseHold() override {
    calls.push_back("releaseHold");
    state.busy = false;
    state.quitProgress.reset();
  }

 private:
  ObserverList<> changes_;
  std::vector<std::function<void()>> waiting_;
};

class FakeStorage final : public DelegateStorage {
 public:
  explicit FakeStorage(std::optional<std::filesystem::path> root = std::nullopt, bool paused = false)
      : root(std::move(root)), madePaused(paused) {}

  std::optional<std::filesystem::path> root;
  // Keeps the constructor's argument for the test to read. It is separate from paused, which
  // starts false whatever was passed.
  bool madePaused;
  bool paused = false;
  bool busy = false;
  bool serviceRunning = false;
  long long pending = 0;
  int starts = 0;
  int stops = 0;
  int storageRequests = 0;
  std::vector<std::optional<std::filesystem::path>> attached;
  std::vector<std::string> calls;
  std::function<std::optional<NativeStorageTimeline>()> timelineRead;

  bool storagePaused() const override { return paused; }
  long long pendingCount() const override { return pending; }
  void startService() override {
    // Counts every request, but the service runs only when storage is not paused: a start while
    // paused raises starts and leaves serviceRunning false.
    ++starts;
    if (!paused) serviceRunning = true;
  }
  void stopService() override {
    ++stops;
    serviceRunning = false;
  }
  // While set, a stop waits for endRefresh(), as the real model waits for
  // the refresh under way.
  bool refreshRunning = false;
  // The flag falls first, so a continuation that stops the service again completes at once and
  // does not wait for a refresh that has ended. The exchange keeps the walked list apart from new
  // waiters.
  void endRefresh() {
    refreshRunning = false;
    for (auto& done : std::exchange(stopWaiters_, {})) done();
  }
  void stopServiceAndWait(std::function<void()> done) override {
    // The service stops at once in either case; only the continuation waits for the refresh.
    stopService();
    if (refreshRunning) return stopWaiters_.push_back(std::move(done));
    done();
  }
  void attach(std::optional<std::filesystem::path> newRoot) override { attached.push_back(std::move(newRoot)); }
  void pauseForUpdate() override {
    // Refuses before changing anything, so a failed pause needs no resume. A second pause without
    // a resume in between fails too.
    if (paused || busy) throw RiduveUpdateSafety::Failure();
    paused = true;
  }
  void resumeAfterUpdate() override {
    calls.push_back("resumeAfterUpdate");
    // Must come before startService(), which would otherwise count a start without running the
    // service.
    paused = false;
    startService();
  }
  void prepareForQuit(Step unmount, Step pause, Step resume, DelegateDone done) override {
    calls.push_back("prepareForQuit");
    // Stops on the caller's side before the worker begins. The worker pauses, then unmounts; a
    // failed unmount resumes and passes its error on, while a failed pause skips both the unmount
    // and the resume. With any error the completion starts the service again, so a failed quit
    // adds one to stops and one to starts. The fake must outlive the completion, which captures
    // it.
    stopService();
    runOnWorker(
        [unmount, pause, resume] {
          pause();
          try {
            unmount();
          } catch (...) {
            resume();
            throw;
          }
        },
        [this, done](Outcome<void> outcome) {
          if (outcome.error()) startService();
          done(outcome.error());
        });
  }
  void openInFinder() override { calls.push_back("openInFinder"); }
  void requestRefreshIfActive() override { calls.push_back("requestRefresh"); }
  void addStorageRequest() override { ++storageRequests; }
  Observation observeObservation(std::function<void(const RiduveStorageObservation&)> changed) override {
    // Delivers a default observation before subscribing, so the handler runs once inside this call
    // and must be ready for it.
    changed(RiduveStorageObservation{});
    return observers_.add(std::move(changed));
  }
  void setServiceTimeline(std::function<std::optional<NativeStorageTimeline>()> read) override {
    timelineRead = std::move(read);
  }

 private:
  ObserverList<RiduveStorageObservation> observers_;
  std::vector<std::function<void()>> stopWaiters_;
};

class FakeVolume final : public DelegateVolume {
 public:
  // The mount point, or nothing when not mounted.
  std::optional<std::filesystem::path> mounted = std::filesystem::path("/home/user/Riduve Dev");
  bool resumeDisappears = false;
  // Operations that fail (by name) and how.
  std::map<std::string, std::exception_ptr> failures;

  // Returns a copy taken under the lock, so a test can read it while a worker is still adding
  // calls.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::filesystem::path resume(const NativeAccountSnapshot&) override {
    // A failure listed for "resume" wins over resumeDisappears, since note() throws first. On the
    // normal path mounted must hold a path.
    note("resume");
    if (resumeDisappears) throw FSKitMount::MountDisappeared();
    return *mounted;
  }
  void unmountForSignOut() override { note("unmountForSignOut"); }
  std::optional<std::filesystem::path> confirmRemoval() override {
    note("confirmRemoval");
    return std::nullopt;
  }
  void unmountForDeletion() override { note("unmountForDeletion"); }
  // The two directions are recorded under separate names, so failures can make the pause fail and
  // let the resume succeed, or the reverse.
  void setQuitPaused(bool paused) override { note(paused ? "pause-quit" : "resume-quit"); }
  std::optional<std::filesystem::path> mountedVolume() override {
    note("mountedVolume");
    std::lock_guard lock(mutex_);
    return mounted;
  }
  void unmount(const std::filesystem::path&) override {
    // Noted before the reset: when "unmount" is set to fail, the exception leaves here and the
    // volume still counts as mounted.
    note("unmount");
    std::lock_guard lock(mutex_);
    mounted.reset();
  }
  void installedModule() override { note("installedModule"); }
  void unmountForUpdate() override {
    note("unmountForUpdate");
    std::lock_guard lock(mutex_);
    mounted.reset();
  }
  void verifyStopped() override { note("verifyStopped"); }

 private:
  // Records the call first, so a failing operation still appears in calls(). The exception is
  // picked up under the lock and thrown after it is released. Callers lock the same non-recursive
  // mutex once this returns, so they must not hold it when calling. An entry in failures is not
  // used up: the operation fails each time until the test removes it.
  void note(const std::string& call) {
    std::exception_ptr failure;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
      if (auto found = failures.find(call); found != failures.end()) failure = found->second;
    }
    if (failure) std::rethrow_exception(failure);
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Keeps the rule that arming and writing markers need the lock held exclusively, so a delegate
// that gets the order wrong fails with EBUSY.
class FakeLock final : public DelegateLock {
 public:
  bool exclusive = false;
  // Another program holds the lock shared: taking it exclusively fails.
  bool otherHolder = false;
  bool failDisarm = false;
  std::optional<std::string> armedBuild;
  std::map<std::string, std::string> markers;
  std::vector<std::string> calls;

  void takeExclusive() override {
    calls.push_back("takeExclusive");
    // The attempt is already recorded, and exclusive keeps its former value.
    if (otherHolder) throw PosixError(EBUSY, "flock");
    exclusive = true;
  }
  void releaseExclusive() override {
    calls.push_back("releaseExclusive");
    exclusive = false;
  }
  void arm(const std::string& targetBuild) override {
    calls.push_back("arm");
    if (!exclusive) throw PosixError(EBUSY, "arm");
    armedBuild = targetBuild;
  }
  void disarm() override {
    calls.push_back("disarm");
    // Thrown before the reset, so the build stays armed and hasOwnedMarker() still answers true.
    if (failDisarm) throw PosixError(EBUSY, "disarm");
    armedBuild.reset();
  }
  // Follows arm() and disarm() alone; files put in markers by writeMarker() do not count.
  bool hasOwnedMarker() const override { return armedBuild.has_value(); }
  void removeManualUpdateMarker() override {
    calls.push_back("removeManualUpdateMarker");
    markers.erase("manual-update-ready.json");
  }
  void writeMarker(const std::string& bytes, const std::string& name) override {
    // Not added to calls; a test sees a write through markers, where a second write under the same
    // name replaces the first.
    if (!exclusive) throw PosixError(EBUSY, "writeMarker");
    markers[name] = bytes;
  }
  nlohmann::json currentRecord() const override {
    if (recordFailure) std::rethrow_exception(recordFailure);
    return {{"version", 1}, {"build", "7"}};
  }
  std::exception_ptr recordFailure;  // what currentRecord() throws, when set
};

class FakeWindow final : public DelegateWindow {
 public:
  explicit FakeWindow(int& shows, int& closes) : shows_(shows), closes_(closes) {}
  void show() override { ++shows_; }
  void close() override { ++closes_; }

 private:
  // References to the test's counters, so the counts can still be read after the window is
  // destroyed; the counters must outlive it.
  int& shows_;
  int& closes_;
};

class FakeStatus final : public DelegateStatus {
 public:
  explicit FakeStatus(std::vector<std::string>& calls, bool tray = true) : calls_(calls), tray_(tray) {}
  void attach(DelegateStorage&) override { calls_.push_back("attach"); }
  void detachModel() override { calls_.push_back("detachModel"); }
  void openMenu() override { calls_.push_back("openMenu"); }
  void closeMenu() override { calls_.push_back("closeMenu"); }
  bool hasTray() const override { return tray_; }

 private:
  // Belongs to the test and must outlive this object; sharing one vector with other recorders
  // would give a single order of calls.
  std::vector<std::string>& calls_;
  bool tray_;
};

class FakePlatform final : public DelegatePlatform {
 public:
  std::vector<DelegateAlert> alerts;
  // The buttons pressed, in order; the first button when none is left.
  std::vector<std::size_t> answers;
  int terminationRequests = 0;
  std::vector<bool> replies;
  int activations = 0;
  std::vector<std::string> sections;

  std::size_t runAlert(const DelegateAlert& alert) override {
    alerts.push_back(alert);
    // With answers {1}, the first alert returns 1 and the next returns 0. The value is not checked
    // against the alert's buttons.
    if (answers.empty()) return 0;
    const std::size_t answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  }
  // Only counted: no termination answer follows by itself, so the test has to take that step.
  void requestTermination() override { ++terminationRequests; }
  void replyToTermination(bool terminate) override { replies.push_back(terminate); }
  void activate() override { ++activations; }
  void setSettingsSection(const std::string& page) override { sections.push_back(page); }
};

class FakeLoginItems final : public LoginItemService {
 public:
  LoginItemStatus current = LoginItemStatus::notRegistered;
  // What a registration leaves (the status), and whether it throws.
  LoginItemStatus afterRegister = LoginItemStatus::enabled;
  bool failChange = false;

  LoginItemStatus status() const override { return current; }
  void registerItem() override {
    // Thrown before the status changes, so a failed change leaves the item as it was.
    if (failChange) throw std::system_error(EACCES, std::generic_category(), "autostart");
    current = afterRegister;
  }
  void unregisterItem() override {
    if (failChange) throw std::system_error(EACCES, std::generic_category(), "autostart");
    current = LoginItemStatus::notRegistered;
  }
};

// The stage at which an update preparation failed, or nothing when `error`
// is no preparation failure.
inline std::optional<NativeUpdateFailure::Stage> stageOf(const std::exception_ptr& error) {
  // Rethrowing is how the type behind an exception_ptr is found; error must not be null, as
  // rethrowing a null pointer is undefined.
  try {
    std::rethrow_exception(error);
  } catch (const NativeUpdateFailure& failure) {
    return failure.stage();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace riduve::testing

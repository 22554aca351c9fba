// A scriptable update framework for tests: it records what the updater asks
// of it, and plays the framework's side of an update cycle, asking and
// announcing through the updater's delegate role as the real one would.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/update_framework.h"
#include "platform/runtime/observable.h"

namespace riduve::testing {

class FakeUpdateFramework final : public UpdateFramework {
 public:
  explicit FakeUpdateFramework(UpdateFrameworkDelegate& delegate) : delegate_(delegate) {}

  // A factory that makes one fake and leaves its address in `made`.
  static UpdateFrameworkFactory factory(FakeUpdateFramework*& made) {
    return [&made](UpdateFrameworkDelegate& delegate) {
      auto framework = std::make_unique<FakeUpdateFramework>(delegate);
      made = framework.get();
      return framework;
    };
  }

  // What the updater asked for: the starts, and each check by its kind
  // (a user-initiated one through the controller, or a background one).
  int starts = 0;
  std::vector<UpdateCheck> requestedChecks;
  // The settings as the framework stores them.
  bool automaticallyChecks = true;
  bool automaticallyDownloads = false;

  void setCanCheck(bool value) {
    canCheck_ = value;
    canCheckObservers_.notify(value);
  }
  // A change of a setting from the framework's side (its own window).
  void changeAutomaticallyChecks(bool value) {
    automaticallyChecks = value;
    checksObservers_.notify(value);
  }

  // How a cycle went as far as the framework got.
  enum class Cycle {
    checkRefused,  // the may-check question was answered with an error
    declined,      // the found update was refused
    proceeding,    // the update goes on; the test announces the rest
  };
  // Starts a cycle of `kind` that finds `build`. A refused check ends the
  // cycle at once with that error; otherwise the cycle stays open until
  // endCycle(), which reports the refusal of a declined update (if any).
  // The error is kept in lastError.
  Cycle runCycle(UpdateCheck kind, const std::string& build) {
    lastError = nullptr;
    try {
      delegate_.mayPerformUpdateCheck();
    } catch (...) {
      lastError = std::current_exception();
      delegate_.didFinishUpdateCycle(lastError);
      return Cycle::checkRefused;
    }
    try {
      delegate_.shouldProceedWithUpdate({build}, kind);
    } catch (...) {
      lastError = std::current_exception();
      return Cycle::declined;
    }
    return Cycle::proceeding;
  }
  void endCycle() { delegate_.didFinishUpdateCycle(lastError); }
  std::exception_ptr lastError;

  // UpdateFramework.
  void startUpdater() override { ++starts; }
  bool canCheckForUpdates() const override { return canCheck_; }
  void checkForUpdates() override { requestedChecks.push_back(UpdateCheck::userInitiated); }
  void checkForUpdatesInBackground() override { requestedChecks.push_back(UpdateCheck::scheduled); }
  bool automaticallyChecksForUpdates() const override { return automaticallyChecks; }
  void setAutomaticallyChecksForUpdates(bool value) override {
    ++settingWrites;
    automaticallyChecks = value;
    checksObservers_.notify(value);
  }
  bool automaticallyDownloadsUpdates() const override { return automaticallyDownloads; }
  void setAutomaticallyDownloadsUpdates(bool value) override {
    ++settingWrites;
    automaticallyDownloads = value;
    downloadsObservers_.notify(value);
  }
  Observation observeCanCheckForUpdates(std::function<void(bool)> observer) override {
    observer(canCheck_);
    return canCheckObservers_.add(std::move(observer));
  }
  Observation observeAutomaticallyChecks(std::function<void(bool)> observer) override {
    observer(automaticallyChecks);
    return checksObservers_.add(std::move(observer));
  }
  Observation observeAutomaticallyDownloads(std::function<void(bool)> observer) override {
    observer(automaticallyDownloads);
    return downloadsObservers_.add(std::move(observer));
  }
  int settingWrites = 0;

 private:
  UpdateFrameworkDelegate& delegate_;
  bool canCheck_ = true;
  ObserverList<bool> canCheckObservers_;
  ObserverList<bool> checksObservers_;
  ObserverList<bool> downloadsObservers_;
};

}  // namespace riduve::testing

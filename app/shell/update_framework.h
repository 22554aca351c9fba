// The software-update framework as the application sees it: what the
// updater asks of it (UpdateFramework) and the questions and announcements
// it sends back (UpdateFrameworkDelegate). The framework checks a signed
// feed, downloads, verifies and installs; the application only decides when
// it may, and answers. All calls in both directions are on the main actor.
//
// This platform has no such framework: platformUpdateFramework() never
// makes one, and the updater then says updates are unavailable.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/observable.h"

namespace riduve {

// An update the feed offers.
struct UpdateItem {
  // The build the update installs (the feed item's version string).
  std::string versionString;
};

// Why a check runs. Only a scheduled background check is automatic.
enum class UpdateCheck { userInitiated = 0, scheduled = 1, probing = 2 };

inline bool isAutomatic(UpdateCheck kind) { return kind == UpdateCheck::scheduled; }

// An error in the framework's own domain.
class UpdateFrameworkError : public std::exception {
 public:
  static constexpr std::string_view kDomain = "UpdateFrameworkErrorDomain";
  // The application declined a found update.
  static constexpr int kInstallationCanceled = 4007;

  explicit UpdateFrameworkError(int code) : code_(code) {}
  int code() const { return code_; }
  const char* what() const noexcept override { return "update framework error"; }

 private:
  int code_;
};

class UpdateFramework {
 public:
  virtual ~UpdateFramework() = default;

  // Starts the framework's updater (it then schedules its own checks).
  virtual void startUpdater() = 0;
  // Whether a check may start now (no other cycle runs).
  virtual bool canCheckForUpdates() const = 0;
  // A user-initiated check through the standard controller: the framework
  // shows its own progress and result windows.
  virtual void checkForUpdates() = 0;
  // A background check: no window unless an update is found.
  virtual void checkForUpdatesInBackground() = 0;

  // The framework's two persisted settings.
  virtual bool automaticallyChecksForUpdates() const = 0;
  virtual void setAutomaticallyChecksForUpdates(bool value) = 0;
  virtual bool automaticallyDownloadsUpdates() const = 0;
  virtual void setAutomaticallyDownloadsUpdates(bool value) = 0;

  // Observations that deliver the current value at once and then every
  // change.
  virtual Observation observeCanCheckForUpdates(std::function<void(bool)> observer) = 0;
  virtual Observation observeAutomaticallyChecks(std::function<void(bool)> observer) = 0;
  virtual Observation observeAutomaticallyDownloads(std::function<void(bool)> observer) = 0;
};

// What the framework asks and announces. Answers the framework does not
// ask of this role keep its defaults.
class UpdateFrameworkDelegate {
 public:
  virtual ~UpdateFrameworkDelegate() = default;

  // A check of any kind is about to begin; throws to refuse it.
  virtual void mayPerformUpdateCheck() = 0;
  // A found update: returns to let it proceed, throws to refuse it.
  virtual void shouldProceedWithUpdate(const UpdateItem& item, UpdateCheck kind) = 0;
  // An update cycle ended, with the error that ended it or none.
  virtual void didFinishUpdateCycle(std::exception_ptr error) = 0;
  // Extra query parameters of the feed request.
  virtual std::vector<std::pair<std::string, std::string>> feedParameters() = 0;
  // The system-profile keys that may be sent.
  virtual std::vector<std::string> allowedSystemProfileKeys() = 0;

  virtual void willExtractUpdate(const UpdateItem& item) = 0;
  virtual void willInstallUpdate(const UpdateItem& item) = 0;
  // The framework can install at once; true keeps that offer, false lets
  // it install when the application quits.
  virtual bool willInstallUpdateOnQuit(const UpdateItem& item) = 0;
  // True postpones the relaunch after an installation.
  virtual bool shouldPostponeRelaunch(const UpdateItem& item) = 0;

  // Of the standard user interface.
  virtual bool supportsGentleScheduledUpdateReminders() = 0;
  virtual bool shouldHandleShowingScheduledUpdate(const UpdateItem& item, bool immediateFocus) = 0;
  virtual void willHandleShowingUpdate(bool handleShowingUpdate, const UpdateItem& item) = 0;
  virtual void willFinishUpdateSession() = 0;
};

// Makes the framework's standard controller, its updater not started, with
// `delegate` as both of its delegates; or nothing when this build has no
// updates.
using UpdateFrameworkFactory = std::function<std::unique_ptr<UpdateFramework>(UpdateFrameworkDelegate& delegate)>;

// This platform's factory: nothing unless the running bundle is configured
// for updates, and nothing then either, as no framework exists here.
std::unique_ptr<UpdateFramework> platformUpdateFramework(UpdateFrameworkDelegate& delegate);

}  // namespace riduve

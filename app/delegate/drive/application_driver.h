// Drives the running application as its user would, from the application's
// own event loop: each step is tried on every turn of a short timer until it
// reports itself done, and the steps run in order. Keys and clicks go
// through Qt's test functions to the real windows; each step may keep a
// screenshot of what it saw.
//
// The driver is made before the program's entry function runs and starts
// from a routine Qt calls when the application exists (`startWhenRunning`).
// A step that does not finish within its time ends the run through the
// application's quit path, with the failure kept for the caller. While it
// waits, the driver says every 30 seconds which step it waits for (from
// `startWhenRunning` on: first for the application to start), so that a run
// ended from outside still names it.
//
// Every wait is bounded, also where the application's own thread cannot
// give up: the application's start within the step time; a step within the
// step time and the quit time together (its turns cannot end it while the
// event loop is stuck or a dialog's loop runs inside the step); the quit
// asked after a failure, or by the flow (`expectQuit`), within the quit
// time (a quit the application refuses shows a dialog nobody answers). A
// wait past its bound is said on standard error and ends the process with
// status 1.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/delegate/drive/wait_reporter.h"

class QWidget;

namespace riduve {

class AccountSetupView;
struct RiduveFileRowData;
class RiduveStatusPopup;

class ApplicationDriver {
 public:
  // `screenshots`: the folder the steps' screenshots go to (none: kept
  // nowhere).
  explicit ApplicationDriver(std::optional<std::filesystem::path> screenshots = std::nullopt,
                             std::chrono::seconds stepLimit = std::chrono::minutes(5),
                             std::chrono::seconds quitLimit = std::chrono::minutes(2));
  ~ApplicationDriver();
  ApplicationDriver(const ApplicationDriver&) = delete;
  ApplicationDriver& operator=(const ApplicationDriver&) = delete;

  // Adds a step: `attempt` is called on each turn until it returns true.
  void then(std::string name, std::function<bool()> attempt);
  // Starts the steps as soon as the next application exists; one driver
  // at a time.
  void startWhenRunning();

  // Keeps `window`'s picture as "<NN>-<name>.png" (numbered in order);
  // false while the window has nothing drawn yet (a step then tries again).
  bool screenshot(QWidget& window, const std::string& name);

  bool finished() const { return next_ == steps_.size(); }
  // The step that failed, with what it waited for.
  const std::optional<std::string>& failure() const { return failure_; }
  const std::vector<std::filesystem::path>& screenshots() const { return shots_; }
  // Called when every step is done (by default nothing: the application
  // keeps running).
  std::function<void()> whenFinished;
  // From now on the application is quitting (the flow's last step asked it
  // to): it must end within the quit time.
  void expectQuit();

 private:
  struct Step {
    std::string name;
    std::function<bool()> attempt;
  };
  void start();
  void turn();
  void fail(const std::string& why);

  std::optional<std::filesystem::path> folder_;
  std::chrono::seconds stepLimit_;
  std::chrono::seconds quitLimit_;
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  std::chrono::steady_clock::time_point stepStarted_;
  std::optional<std::string> failure_;
  std::vector<std::filesystem::path> shots_;
  bool inTurn_ = false;
  WaitReporter waiting_;
};

// ---- What the steps look at -----------------------------------------------

// The setup window when it is shown.
AccountSetupView* shownSetupWindow();
// The status popup when it is shown.
RiduveStatusPopup* shownStatusPopup();
// The titles of the popup's rows, in order.
std::vector<std::string> popupTitles(const RiduveStatusPopup& popup);
bool popupShows(const RiduveStatusPopup& popup, const std::string& title);
// Whether the popup shows the connected menu with nothing in progress and
// no notice (the idle menu has no state line: it starts with recent
// activity or the storage).
bool popupIsUpToDate(const RiduveStatusPopup& popup);
// The recent-activity row of the file named `name`, if the popup shows one.
const RiduveFileRowData* popupFileRow(const RiduveStatusPopup& popup, const std::string& name);
// Clicks the popup's row titled `title`; false when there is none or it
// is disabled.
bool clickPopupRow(RiduveStatusPopup& popup, const std::string& title);
// Whether a file system is mounted at `path`, from the mount table.
bool isMountPoint(const std::filesystem::path& path);
// Asks the running application to show itself, as a second start does.
void postReopen();
// Asks the running application to quit through its quit path, as the
// session's end does.
void requestQuit();

// ---- Flows ----------------------------------------------------------------

// A first start: the welcome screen, the voucher typed, the phrase read and
// confirmed through the check, the account ready and its volume mounted,
// then the status popup (reopened) up to date. `phrase` receives
// the twelve words shown.
void addFirstStart(ApplicationDriver& driver, std::string voucher, std::filesystem::path volume,
                   std::vector<std::string>* phrase = nullptr);
// A later start: the volume mounted without any setup window, the popup
// (reopened) up to date.
void addLaterStart(ApplicationDriver& driver, std::filesystem::path volume);
// The volume listed in the user's file-manager bookmarks, as the sidebar
// agent keeps it for the running application while the sidebar switch is
// on.
void addSidebarListing(ApplicationDriver& driver, std::filesystem::path volume);
// A small file copied into the volume until recent activity shows it
// uploaded.
void addUpload(ApplicationDriver& driver, std::filesystem::path volume, std::string name);
// "Quit Riduve" chosen in the popup.
void addQuitFromPopup(ApplicationDriver& driver);

}  // namespace riduve

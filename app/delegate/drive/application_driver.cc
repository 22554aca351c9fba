/*
 * Runs a list of named steps against the live application from a 50 ms timer on its own thread,
 * and builds the ready-made flows from such steps. A flow function only queues closures; they run
 * later, one at a time, once a Qt start routine has handed control to the driver. A step reports
 * by its result: true moves on, false asks for another try, and an exception stops the run with a
 * screenshot and a quit request. Beside this, a reporter thread holds a bound for the current wait
 * and ends the process if the application's thread can't. Steps must therefore be queued before
 * the run starts, and whatever they refer to must outlive it.
 */
#include "app/delegate/drive/application_driver.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include <QApplication>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include "app/delegate/program_entry.h"
#include "app/onboarding/window/account_setup_view.h"
#include "app/onboarding/window/backup_confirmation_view.h"
#include "app/onboarding/window/passkey_setup_view.h"
#include "app/onboarding/window/setup_scrolling_screen.h"
#include "app/onboarding/window/voucher_entry_view.h"
#include "app/onboarding/window/welcome_view.h"
#include "app/onboarding/window/word_field.h"
#include "app/status/tray/menu_rows.h"
#include "app/status/tray/status_popup.h"
#include "finder/sidebar_bookmarks.h"
#include "platform/fs/mount_info.h"
#include "platform/notice/notice_centre.h"
#include "shared/foundation/run_configuration.h"

namespace riduve {
namespace {

// The driver the next application starts (Qt's start routines take no
// argument).
ApplicationDriver* pending = nullptr;

// Gives the first visible top-level widget of the wanted type; a window that exists but is hidden
// counts as absent. The pointer is borrowed, so steps look it up again on each turn instead of
// keeping it.
template <class Widget>
Widget* shownWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* found = dynamic_cast<Widget*>(widget); found != nullptr && found->isVisible()) return found;
  }
  return nullptr;
}

}  // namespace

namespace {

// A wait past its bound, which the application's thread could not end.
void endOverdue(const std::string& what, std::chrono::seconds waited) {
  std::fprintf(stderr, "riduve-drive: gave up waiting for %s after %lld s; ending the application\n", what.c_str(),
               static_cast<long long>(waited.count()));
  // _Exit runs no destructors or exit handlers, which could block on the stuck thread. It need not
  // write out buffered output either, so that is done first.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

// The reporter's thread starts here but has nothing to report until startWhenRunning names the
// first wait.
ApplicationDriver::ApplicationDriver(std::optional<std::filesystem::path> screenshots, std::chrono::seconds stepLimit,
                                     std::chrono::seconds quitLimit)
    : folder_(std::move(screenshots)),
      stepLimit_(stepLimit),
      quitLimit_(quitLimit),
      waiting_("riduve-drive", std::chrono::seconds(30), endOverdue) {}

ApplicationDriver::~ApplicationDriver() {
  // A driver destroyed before any application started must not be left for the next one to call.
  if (pending == this) pending = nullptr;
}

// Not to be called from inside an attempt: turn() holds a reference into steps_, which growing the
// vector could invalidate.
void ApplicationDriver::then(std::string name, std::function<bool()> attempt) {
  steps_.push_back({std::move(name), std::move(attempt)});
}

void ApplicationDriver::startWhenRunning() {
  pending = this;
  waiting_.waitingFor("the application to start", stepLimit_);
  // Qt keeps a start routine for the life of the process and runs it for each application made, so
  // it is added once, by the static's initialiser. A second driver in the same process only sets
  // `pending` again. The exchange empties `pending`, so that a later application without a driver
  // doesn't start an old one.
  static const bool added = (qAddPreRoutine([] {
                               if (ApplicationDriver* driver = std::exchange(pending, nullptr)) driver->start();
                             }),
                             true);
  (void)added;
}

void ApplicationDriver::start() {
  stepStarted_ = std::chrono::steady_clock::now();
  // turn() gives up by itself after the step limit; this longer bound is for when it can't. With
  // the default limits that is 5 + 2 = 7 minutes.
  if (!finished()) waiting_.waitingFor(steps_[next_].name, stepLimit_ + quitLimit_);
  // The application owns the timer, so it goes when the application does. The callback uses
  // `this`, so the driver must still exist while the event loop runs.
  auto* timer = new QTimer(qApp);
  timer->setInterval(50);
  QObject::connect(timer, &QTimer::timeout, [this, timer] {
    turn();
    if (finished() || failure_) timer->stop();
  });
  timer->start();
}

// Tries the current step once and moves on by at most one step, so that the application handles
// its own events between steps.
void ApplicationDriver::turn() {
  // A step may run a modal loop (a dialog), within which the timer fires
  // again: that turn waits for the outer one.
  if (inTurn_ || finished() || failure_) return;
  inTurn_ = true;
  const Step& step = steps_[next_];
  bool done = false;
  // An exception must not pass through Qt's event loop, so it becomes the run's failure here. The
  // flag is cleared on this path too.
  try {
    done = step.attempt();
  } catch (const std::exception& failure) {
    inTurn_ = false;
    return fail(step.name + ": " + failure.what());
  }
  inTurn_ = false;
  if (done) {
    if (!step.name.empty()) std::fprintf(stderr, "riduve-drive: %s\n", step.name.c_str());
    ++next_;
    stepStarted_ = std::chrono::steady_clock::now();
    if (finished()) {
      // Cleared before the callback, so that a bound the callback sets with expectQuit() stays in
      // force.
      waiting_.done();
      if (whenFinished) whenFinished();
    } else {
      waiting_.waitingFor(steps_[next_].name, stepLimit_ + quitLimit_);
    }
    return;
  }
  // Looked at only after an attempt that was not done: a step that succeeds late still counts.
  if (std::chrono::steady_clock::now() - stepStarted_ > stepLimit_) fail(step.name + ": not reached in time");
}

void ApplicationDriver::expectQuit() { waiting_.waitingFor("the application to quit", quitLimit_); }

void ApplicationDriver::fail(const std::string& why) {
  // Set first, since a failure is what stops further turns; the quit's bound comes next, so that
  // it also covers the screenshots below.
  failure_ = why;
  waiting_.waitingFor("the application to quit after the failure", quitLimit_);
  if (const RiduveStatusPopup* popup = shownStatusPopup()) {
    *failure_ += " (the popup shows:";
    for (const std::string& title : popupTitles(*popup)) *failure_ += " “" + title + "”";
    *failure_ += ")";
  }
  std::fprintf(stderr, "riduve-drive: stopped at %s\n", failure_->c_str());
  // What was on the screen instead.
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window->isVisible()) screenshot(*window, "not-reached");
  }
  requestQuit();
}

// The result tells a step whether to try again, not whether a file was written: without a folder,
// or when saving fails, it is true, so that a run doesn't stall over its pictures.
bool ApplicationDriver::screenshot(QWidget& window, const std::string& name) {
  if (!folder_) return true;
  // Its widgets where the user sees them: a layout asked for is done first.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  // A window just shown may not be drawn yet: nothing to keep.
  const QPixmap picture = window.grab();
  if (picture.isNull()) return false;
  std::error_code error;
  std::filesystem::create_directories(*folder_, error);
  char number[8];
  // The number counts saved pictures: after three, the next file starts with “04-”. A failed save
  // uses up no number.
  std::snprintf(number, sizeof number, "%02zu-", shots_.size() + 1);
  const std::filesystem::path file = *folder_ / (number + name + ".png");
  if (!picture.save(QString::fromStdString(file.string()))) {
    std::fprintf(stderr, "riduve-drive: screenshot %s not saved\n", file.c_str());
    return true;
  }
  shots_.push_back(file);
  return true;
}

// ---- What the steps look at -----------------------------------------------

AccountSetupView* shownSetupWindow() { return shownWindow<AccountSetupView>(); }
RiduveStatusPopup* shownStatusPopup() { return shownWindow<RiduveStatusPopup>(); }

std::vector<std::string> popupTitles(const RiduveStatusPopup& popup) {
  std::vector<std::string> titles;
  for (const RiduveMenuRow* row : popup.rows()) titles.push_back(row->accessibleName().toStdString());
  return titles;
}

bool popupShows(const RiduveStatusPopup& popup, const std::string& title) {
  for (const std::string& shown : popupTitles(popup)) {
    if (shown == title) return true;
  }
  return false;
}

// Only the first row decides: “Storage” on top passes, while a notice above it, or a popup without
// rows, does not.
bool popupIsUpToDate(const RiduveStatusPopup& popup) {
  const std::vector<std::string> titles = popupTitles(popup);
  if (titles.empty() || titles.front() == "Syncing…" || titles.front() == "Connecting…") return false;
  // The first section is the state line and the notices: with none, the
  // menu starts with recent activity or the storage.
  return titles.front() == "Recent activity" || titles.front() == "Storage";
}

const RiduveFileRowData* popupFileRow(const RiduveStatusPopup& popup, const std::string& name) {
  for (const RiduveMenuRow* row : popup.rows()) {
    if (const auto* file = dynamic_cast<const RiduveFileRow*>(row); file != nullptr && file->data().name == name) {
      // Points into the row itself, so it is good only while that row exists; use it within the
      // same turn.
      return &file->data();
    }
  }
  return nullptr;
}

// True means that the click is queued, not that it has happened. The row is the timer's context
// object, so a row destroyed before then drops the click.
bool clickPopupRow(RiduveStatusPopup& popup, const std::string& title) {
  for (RiduveMenuRow* row : popup.rows()) {
    if (row->accessibleName().toStdString() == title && row->itemEnabled()) {
      // After this turn: what the row runs may open a modal question, whose
      // loop the next steps answer.
      QTimer::singleShot(0, row, [row] { QTest::mouseClick(row, Qt::LeftButton, Qt::NoModifier, row->rect().center()); });
      return true;
    }
  }
  return false;
}

bool isMountPoint(const std::filesystem::path& path) {
  return posix::topmostMountAt(posix::readMountInfo(), path) != nullptr;
}

void postReopen() { NoticeCentre::inContainer(NativeRun().groupContainer()).post(kReopenNotice); }

// Relies on the application handling SIGTERM; by the signal's default action the process would end
// at once.
void requestQuit() { ::raise(SIGTERM); }

// ---- Flows ----------------------------------------------------------------

namespace {

// The popup, reopening the application every 40 turns while it is not
// shown (a window the user closed, say).
std::function<RiduveStatusPopup*()> popupReopened() {
  // The count is shared because std::function may copy the closure. It grows only on turns without
  // a popup: the first such turn posts (0 % 40 is 0), then the 41st, about two seconds later at 50
  // ms a turn.
  return [turns = std::make_shared<int>(0)]() -> RiduveStatusPopup* {
    RiduveStatusPopup* popup = shownStatusPopup();
    if (popup == nullptr && (*turns)++ % 40 == 0) postReopen();
    return popup;
  };
}

// Reopens the application until its popup shows the connected menu with
// nothing in progress: the storage read from the volume, no state line.
void addUpToDatePopup(ApplicationDriver& driver) {
  driver.then("the status popup shows the volume up to date", [&driver, shown = popupReopened()] {
    RiduveStatusPopup* popup = shown();
    return popup != nullptr && popupIsUpToDate(*popup) && driver.screenshot(*popup, "status-up-to-date");
  });
}

}  // namespace

void addFirstStart(ApplicationDriver& driver, std::string voucher, std::filesystem::path volume,
                   std::vector<std::string>* phrase) {
  // Shared by the steps below, which run after this function has returned. `phrase` is a plain
  // pointer and must stay valid until the account is ready.
  auto words = std::make_shared<std::vector<std::string>>();
  driver.then("the setup window shows the welcome screen", [&driver, voucher] {
    AccountSetupView* view = shownSetupWindow();
    if (view == nullptr || view->welcome() == nullptr) return false;
    // The screenshots' results are ignored from here on: a retry would type the voucher a second
    // time.
    driver.screenshot(*view, "welcome");
    QLineEdit& code = view->welcome()->voucher()->codeField();
    code.setFocus();
    QTest::keyClicks(&code, QString::fromStdString(voucher));
    driver.screenshot(*view, "voucher-typed");
    QTest::keyClick(&code, Qt::Key_Return);
    return true;
  });
  driver.then("the recovery phrase is shown", [&driver, words] {
    AccountSetupView* view = shownSetupWindow();
    if (view != nullptr && view->passkeySetup() != nullptr && view->passkeySetup()->phraseButton().isVisible() &&
        view->passkeySetup()->phraseButton().isEnabled()) {
      // Where a passkey could be made, the phrase is chosen instead.
      driver.screenshot(*view, "passkey-offered");
      view->passkeySetup()->phraseButton().click();
      // Not done yet: later turns of this same step wait for the phrase page.
      return false;
    }
    if (view == nullptr || view->backup() == nullptr || !view->backup()->savePage().isVisible()) return false;
    // The step may run again after reading too few words, and they must not pile up.
    words->clear();
    for (const QString& word : view->backup()->shownWords()) words->push_back(word.toStdString());
    if (words->size() != 12) return false;
    driver.screenshot(*view, "phrase");
    view->backup()->verifyButton().click();
    return true;
  });
  driver.then("the phrase is confirmed", [&driver, words] {
    AccountSetupView* view = shownSetupWindow();
    if (view == nullptr || view->backup() == nullptr || !view->backup()->verifyPage().isVisible()) return false;
    const std::vector<int> asked = view->model().fields().backupIndices;
    if (asked.size() != 3) return false;
    for (std::size_t row = 0; row < asked.size(); ++row) {
      QLineEdit& field = view->backup()->answerField(static_cast<int>(row)).edit();
      field.setFocus();
      // The indices count from zero: an asked 4 types the fifth word. One out of range makes at()
      // throw, which fails the step.
      QTest::keyClicks(&field, QString::fromStdString(words->at(static_cast<std::size_t>(asked[row]))));
    }
    driver.screenshot(*view, "phrase-check");
    view->backup()->createButton().click();
    return true;
  });
  driver.then("the account is ready", [&driver, words, phrase] {
    AccountSetupView* view = shownSetupWindow();
    if (view == nullptr) return false;
    const AccountSetupFields& fields = view->model().fields();
    // A message in any other state is taken as an error and ends the run now, not at the step
    // limit.
    if (fields.message && fields.state != NativeSetupState::ready && fields.state != NativeSetupState::creating &&
        fields.state != NativeSetupState::finalizing) {
      throw std::runtime_error("the setup window says: " + *fields.message);
    }
    if (fields.state != NativeSetupState::ready) return false;
    // The ready screen as a user sees it: a widget added to a window on
    // show is shown at the next turn of the event loop, so its footer's
    // buttons are waited for.
    const SetupScrollingScreen* screen = view->scrolling();
    if (screen == nullptr || screen->footerButtons().empty()) return false;
    for (const QPushButton* button : screen->footerButtons()) {
      if (!button->isVisible()) return false;
    }
    driver.screenshot(*view, "ready");
    if (phrase != nullptr) *phrase = *words;
    return true;
  });
  driver.then("the volume is mounted", [volume] { return isMountPoint(volume); });
  addUpToDatePopup(driver);
}

void addLaterStart(ApplicationDriver& driver, std::filesystem::path volume) {
  driver.then("the volume is mounted", [volume] {
    // Checked before the mount, so that an unexpected setup window fails the step at once.
    if (shownSetupWindow() != nullptr) throw std::runtime_error("the setup window opened");
    return isMountPoint(volume);
  });
  addUpToDatePopup(driver);
}

void addSidebarListing(ApplicationDriver& driver, std::filesystem::path volume) {
  const std::optional<std::filesystem::path> bookmarks = SidebarBookmarks::defaultFile();
  // Thrown while the flow is being built, so it reaches the caller and not the driver's failure().
  if (!bookmarks) throw std::runtime_error("the user has no bookmarks file");
  const std::string listed = SidebarBookmarks::uri(volume) + " " + volume.filename().string();
  driver.then("the user's bookmarks list the volume", [bookmarks = *bookmarks, listed] {
    // Opened afresh on each turn to see later changes; a file that can't be opened yields no
    // lines, and the step tries again.
    std::ifstream in(bookmarks);
    for (std::string line; std::getline(in, line);) {
      if (line == listed) return true;
    }
    return false;
  });
}

void addUpload(ApplicationDriver& driver, std::filesystem::path volume, std::string name) {
  driver.then("a file is copied into the volume", [volume, name] {
    std::ofstream out(volume / name, std::ios::binary);
    out << "Copied into Riduve by its driver.\n";
    // Closed before the check, so that an error in writing out the buffer is noticed too.
    out.close();
    if (!out) throw std::runtime_error("the file could not be written");
    return true;
  });
  driver.then("recent activity shows the file uploaded", [&driver, name, shown = popupReopened()] {
    RiduveStatusPopup* popup = shown();
    if (popup == nullptr) return false;
    const RiduveFileRowData* row = popupFileRow(*popup, name);
    if (row == nullptr || row->progress || row->warning || row->trailing == "Uploading…") return false;
    return driver.screenshot(*popup, "uploaded");
  });
}

// The step is done once the click is queued; a flow that ends here can bound the quit itself with
// expectQuit().
void addQuitFromPopup(ApplicationDriver& driver) {
  driver.then("“Quit Riduve” is chosen", [shown = popupReopened()] {
    RiduveStatusPopup* popup = shown();
    return popup != nullptr && clickPopupRow(*popup, "Quit Riduve");
  });
}

}  // namespace riduve

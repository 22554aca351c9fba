#include "platform/ui/testing/ui_test.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QSettings>
#include <QTimer>

#include "platform/ui/qt_main_actor.h"

// LeakSanitizer's suppressions: sanitizer-suppressions.txt, generated.
#include "lsan_suppressions.inc"

namespace riduve::ui::testing {

namespace {

// A folder of the process's own for the settings Qt keeps for the user,
// removed when the process ends.
class OwnSettingsFolder {
 public:
  OwnSettingsFolder() {
    const char* temporary = std::getenv("TMPDIR");
    std::string pattern = std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") +
                          "/riduve-ui-settings-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("riduve-ui-test: a settings folder");
      std::abort();
    }
    path_ = pattern;
  }
  ~OwnSettingsFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  OwnSettingsFolder(const OwnSettingsFolder&) = delete;
  OwnSettingsFolder& operator=(const OwnSettingsFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

QApplication& testApplication() {
  static int argc = 1;
  static char name[] = "riduve-ui-test";
  static char* argv[] = {name, nullptr};
  // Kept until the process ends, never destroyed: Qt's own globals may be
  // gone by the time static destructors run.
  static QApplication* application = nullptr;
  if (application == nullptr) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Qt's settings for the user (a file dialog's last folder and history)
    // are the process's own: a dialog a test opens starts where the test
    // puts it, never at a folder some other run left in the user's
    // settings, whose look would hang on a stuck mount there, and the
    // test leaves the user's settings as they were.
    static const OwnSettingsFolder settings;
    for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat}) {
      QSettings::setPath(format, QSettings::UserScope, QString::fromStdString(settings.path().string()));
    }
    application = new QApplication(argc, argv);
    new QtMainActor();
  }
  return *application;
}

bool processEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Its time-out is an event: the wait below ends by the deadline at the
  // latest.
  QTimer wake;
  wake.setSingleShot(true);
  wake.start(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

XvfbServer::XvfbServer() {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    failure_ = "pipe failed";
    return;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    failure_ = "fork failed";
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  if (pid == 0) {
    // The server ends with the test program, however that ends (a suite
    // that keeps its server to the end, a crash, a time-out's kill).
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    // The display number comes back on `ready` once the server accepts
    // clients; -displayfd makes Xvfb choose a free one.
    const int fd = ::dup(ready[1]);  // without close-on-exec
    char fdText[16];
    std::snprintf(fdText, sizeof fdText, "%d", fd);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    ::execlp("Xvfb", "Xvfb", "-displayfd", fdText, "-nolisten", "tcp", "-noreset", "-screen", "0",
             "1280x1024x24", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pid_ = pid;
  ::close(ready[1]);
  std::string number;
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(ready[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    number += c;
  }
  ::close(ready[0]);
  if (number.empty()) {
    failure_ = "Xvfb did not start (is the xvfb package installed?)";
    return;
  }
  display_ = ":" + number;
  ::setenv("DISPLAY", display_.c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
}

XvfbServer::~XvfbServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::filesystem::path screenshotFolder(const std::string& test) {
  const std::filesystem::path folder = std::filesystem::path(RIDUVE_SCREENSHOT_ROOT) / test;
  std::filesystem::create_directories(folder);
  return folder;
}

std::filesystem::path saveScreenshot(const std::string& test, const std::string& name, const QImage& image) {
  const std::filesystem::path file = screenshotFolder(test) / (name + ".png");
  image.save(QString::fromStdString(file.string()), "PNG");
  return file;
}

}  // namespace riduve::ui::testing

#include <QPalette>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>
#include <QWindow>

namespace riduve::ui::testing {

void useScheme(bool dark) {
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  if (!dark) {
    QApplication::setPalette(QApplication::style()->standardPalette());
    return;
  }
  QPalette p;
  const QColor window(0x2b, 0x2b, 0x2b), base(0x1e, 0x1e, 0x1e), text(0xe8, 0xe8, 0xe8);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3a));
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::PlaceholderText, QColor(0xa0, 0xa0, 0xa0));
  p.setColor(QPalette::ToolTipBase, base);
  p.setColor(QPalette::ToolTipText, text);
  QApplication::setPalette(p);
}

namespace {

// Counts the events delivered to any object of the main thread.
class DeliveredEvents : public QObject {
 public:
  DeliveredEvents() { QCoreApplication::instance()->installEventFilter(this); }
  ~DeliveredEvents() override { QCoreApplication::instance()->removeEventFilter(this); }
  int count = 0;

 protected:
  bool eventFilter(QObject*, QEvent*) override {
    ++count;
    return false;
  }
};

}  // namespace

QImage screenshotOf(QWidget& window) {
  window.show();
  // A window shown again right after it was closed still reads as exposed
  // until the window system's unmap arrives, but the widget is marked
  // unmapped at once and paints nothing until its own exposure comes back.
  while (window.windowHandle() == nullptr || !window.windowHandle()->isExposed() ||
         !window.testAttribute(Qt::WA_Mapped)) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  // Work posted before the call (rows shown later, layouts redone) lands
  // before the paint; each round delivers what the previous one posted.
  // The rounds are bounded only in case something posts without end.
  DeliveredEvents delivered;
  for (int round = 0; round < 100; ++round) {
    delivered.count = 0;
    QCoreApplication::sendPostedEvents();
    if (delivered.count == 0) break;
  }
  // A synchronous paint puts the pixels on the server before the read,
  // which the same connection orders after it.
  window.repaint();
  QScreen* screen = window.screen();
  return screen->grabWindow(window.winId()).toImage();
}

}  // namespace riduve::ui::testing

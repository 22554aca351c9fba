// Support for widget and screenshot tests.
//
// Widget tests (libraries built with riduve_folder_library(... UI ...)) run
// on Qt's offscreen platform: ctest sets QT_QPA_PLATFORM=offscreen. Each
// test process makes one application with `testApplication()` and the Qt
// main actor with it.
//
// Screenshot tests run a real X server: `XvfbServer` starts Xvfb on a free
// display (it picks the number itself) with no TCP listener, points DISPLAY
// at it and uses Qt's xcb platform. They call it before the application is
// made, and skip with the printed reason when Xvfb cannot start. Pictures
// go to build/artifacts/screenshots/<test>/.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <QApplication>
#include <QImage>

namespace riduve::ui::testing {

// The process's application (made on first call, with the Qt main actor
// installed) on the platform chosen by QT_QPA_PLATFORM, offscreen when it
// is unset.
QApplication& testApplication();

// Processes events (waiting for them) until `done` holds; false when it
// did not within `limit`.
bool processEventsUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds limit = std::chrono::minutes(1));

class XvfbServer {
 public:
  // Starts Xvfb with one 1280x1024x24 screen. Check `failure()` after.
  XvfbServer();
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // Why the server is not running, or nothing when it is.
  const std::optional<std::string>& failure() const { return failure_; }
  // ":<n>".
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::optional<std::string> failure_;
};

// build/artifacts/screenshots/<test>/, created when missing.
std::filesystem::path screenshotFolder(const std::string& test);

// Saves `image` as <folder>/<name>.png and returns the path.
std::filesystem::path saveScreenshot(const std::string& test, const std::string& name, const QImage& image);

}  // namespace riduve::ui::testing

namespace riduve::ui::testing {

// Switches the application to Qt's Fusion style with a light or a dark
// palette, as a desktop in that scheme would.
void useScheme(bool dark);

// Shows `window` and waits until the window system has exposed it and its
// pixels are on screen; then returns what the screen shows of it.
QImage screenshotOf(QWidget& window);

}  // namespace riduve::ui::testing

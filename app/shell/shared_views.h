// Small views that every window of the application shares, so that busy
// states, messages and notices look the same everywhere. None of them
// keeps state beyond its fields. Main actor only.
#pragma once

#include <functional>

#include <QColor>
#include <QLabel>
#include <QString>
#include <QWidget>

class QBoxLayout;
class QMessageBox;
class QTimer;

namespace riduve {

// A title that shows `busyTitle` while busy and `title` otherwise, always
// as wide and tall as the larger of the two, so a row never shifts when it
// flips. Assistive technologies read only the visible text.
class RiduveBusyTitle : public QLabel {
 public:
  RiduveBusyTitle(const QString& title, const QString& busyTitle, bool busy, QWidget* parent = nullptr);

  void setBusy(bool busy);
  bool busy() const { return busy_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 private:
  QString title_;
  QString busyTitle_;
  bool busy_;
};

// A 16 by 16 square with a small indeterminate spinner while busy, empty
// (but still taking its place) otherwise. `setSide` makes it the regular
// size of a spinner that stands alone (32).
class RiduveBusySpinner : public QWidget {
 public:
  explicit RiduveBusySpinner(bool busy, QWidget* parent = nullptr);

  void setBusy(bool busy);
  bool busy() const { return busy_; }
  void setSide(int side);
  QSize sizeHint() const override { return {side_, side_}; }
  QSize minimumSizeHint() const override { return {side_, side_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool busy_;
  int side_ = 16;
  int step_ = 0;
  QTimer* timer_;
};

// A message: in the error style with the error symbol, in "ErrorColor";
// otherwise plain in the secondary text colour. The text wraps to the
// container's width and keeps all of its lines.
class RiduveMessage : public QWidget {
 public:
  RiduveMessage(const QString& text, bool isError, QWidget* parent = nullptr);

  QLabel& label() { return *label_; }
  bool isError() const { return isError_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 private:
  QLabel* label_;
  bool isError_;
};

// The widget property that tells a notice inside it to draw plain (false);
// notices anywhere else are boxed. Settings forms set it to false.
inline constexpr const char* kNoticeBoxedProperty = "riduveNoticeBoxed";  // not user text

// A notice: a title with a symbol in `colour`, an explanation, and the
// caller's action buttons (added to `actions()`, tinted "AccentTextColor").
// Boxed: 12 points of padding, a rounded fill of `colour` at 8 % and a
// border of `colour` at 25 %. Plain: none of these, and the explanation in
// the larger subheadline size.
class RiduvePanelNotice : public QWidget {
 public:
  RiduvePanelNotice(const QString& title, const QString& explanation, std::string_view symbol, const QColor& colour,
                    QWidget* parent = nullptr);

  QBoxLayout& actions() { return *actions_; }
  bool boxed() const { return boxed_; }
  QLabel& explanationLabel() { return *explanation_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void applyBoxed();

  QColor colour_;
  QLabel* explanation_;
  QWidget* actionsHolder_;
  QBoxLayout* actions_;
  bool boxed_ = true;
};

// The platform's text styles by size (body 13, callout 12, subheadline 11,
// caption 10 points relative to each other).
enum class TextStyle { body, callout, subheadline, caption };
QFont styledFont(const QFont& body, TextStyle style);

// A label of plain `text` in `style` and the secondary text colour,
// wrapping to its width.
QLabel* secondaryText(const QString& text, TextStyle style, QWidget* parent);

// Reads the notice setting of `widget`'s nearest ancestor (or itself) that
// sets kNoticeBoxedProperty; true when none does.
bool noticeBoxedFor(const QWidget& widget);

// What showFileSystemExtensionSettings() does, replaceable in tests.
struct FileSystemSettingsActions {
  // Opens the system's file-system settings; true on success.
  std::function<bool()> openSettings;
  // Brings the application's windows to the front.
  std::function<void()> bringToFront;
  // Runs the alert modally.
  std::function<void(QMessageBox&)> runModal;
};
// The actions of this platform: there is no settings screen to open, so
// the alert always shows.
FileSystemSettingsActions platformFileSystemSettingsActions();

// Opens the file-system settings, or tells the user how to enable the file
// system in an alert, after bringing the application to the front.
void showFileSystemExtensionSettings(const FileSystemSettingsActions& actions = platformFileSystemSettingsActions());

}  // namespace riduve

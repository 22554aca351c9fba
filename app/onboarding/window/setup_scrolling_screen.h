// The setup window's scrolling screen, for the states ready, file system
// unavailable, signed out and needing attention: the state's own part, the
// model's message, the retained-folder question, the retained-files
// notices, and the footer buttons under the scroll view. Also the notices
// alone, which the busy screen shows as its footer. Main actor only.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <QWidget>

#include "app/onboarding/setup_fields.h"

class QAbstractButton;
class QCheckBox;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace riduve {

class AccountSetupView;
class VoucherEntryView;

// The retained-files notices for `fields`, or null when there is nothing
// to tell. `showRetainedFiles` is the notice button's action.
QWidget* retainedFilesNotices(const AccountSetupFields& fields, std::function<void()> showRetainedFiles,
                              QWidget* parent);

class SetupScrollingScreen : public QWidget {
 public:
  SetupScrollingScreen(AccountSetupView& window, QWidget* parent = nullptr);

  void draw(const AccountSetupFields& fields);

  // The first item's title (signed out, attention, ready, file system).
  QLabel* title() const { return title_; }
  QLabel* message() const { return message_; }
  // The retained-folder question's two buttons, null while not asked.
  QPushButton* selectFolderButton() const { return selectFolder_; }
  QPushButton* noFolderButton() const { return noFolder_; }
  QWidget* notices() const { return notices_; }
  VoucherEntryView* voucher() const { return voucher_; }
  // Ready screen.
  QWidget* secondPasskeyRow() const { return secondPasskey_; }
  QGroupBox* preferences() const { return preferences_; }
  QCheckBox* launchAtLogin() const { return launchAtLogin_; }
  QPushButton* loginItemsButton() const { return loginItems_; }
  QWidget* analyticsControls() const { return analytics_; }
  QLabel* mark() const { return mark_; }
  // The footer's buttons, left to right.
  const std::vector<QPushButton*>& footerButtons() const { return footerButtons_; }
  QPushButton* footerButton(std::string_view title) const;

 private:
  using Key = std::tuple<NativeSetupState, std::optional<std::string>, bool, bool, bool,
                         std::vector<std::filesystem::path>, std::vector<std::filesystem::path>, bool, bool, bool,
                         bool, bool, bool, RiduveSetupConnectionStage, bool, bool, RiduveSetupProgress, bool, bool,
                         bool, std::optional<std::string>>;
  static Key layoutKey(const AccountSetupFields& fields);

  void clear();
  void drawSignedOut();
  void drawAttention(const AccountSetupFields& fields);
  void drawReady(const AccountSetupFields& fields);
  void drawFileSystem();
  void drawRetainedQuestion();
  void drawFooter(const AccountSetupFields& fields);
  QLabel* addTitle(std::string_view text);
  void footerAction(std::string_view title);

  AccountSetupView& window_;
  QScrollArea* scroll_;
  QWidget* content_ = nullptr;
  QVBoxLayout* column_ = nullptr;
  QWidget* footer_ = nullptr;
  QHBoxLayout* footerRow_;
  QLabel* title_ = nullptr;
  QLabel* message_ = nullptr;
  QPushButton* selectFolder_ = nullptr;
  QPushButton* noFolder_ = nullptr;
  QWidget* notices_ = nullptr;
  VoucherEntryView* voucher_ = nullptr;
  QWidget* secondPasskey_ = nullptr;
  QGroupBox* preferences_ = nullptr;
  QCheckBox* launchAtLogin_ = nullptr;
  QPushButton* loginItems_ = nullptr;
  QWidget* analytics_ = nullptr;
  QLabel* mark_ = nullptr;
  std::vector<QPushButton*> footerButtons_;
  bool helpExpanded_ = false;
  std::optional<Key> drawn_;
};

}  // namespace riduve

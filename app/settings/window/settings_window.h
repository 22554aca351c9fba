// The settings window: a sidebar of three pages (General, Storage,
// Account) with their attention marks, the quit control and the version
// line, beside a stack that keeps every page alive, so that typed text, an
// open resize editor, a running passkey operation or an open deletion sheet
// survive page switches. Each page has a header, the page-top notices and
// its own sections.
//
// The window redraws (coalesced, on the next turn of the event loop)
// whenever the storage model, the account setup or the login startup
// announces a change. Everything it does outside itself goes through the
// configuration's closures. Main actor only; the models must outlive it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "app/settings/account_deletion.h"
#include "app/settings/settings_account.h"
#include "app/settings/settings_navigation.h"
#include "app/settings/storage_resize.h"
#include "app/settings/voucher_redemption.h"
#include "app/shell/login_startup.h"
#include "app/status/storage_model.h"

class QLabel;
class QListWidget;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QCheckBox;
class QVBoxLayout;

namespace riduve {

class RiduveUpdater;
class RiduveDeleteAccountSection;
class RiduveRedeemSection;
class RiduveResizeSection;
class RiduveStorageUsage;
class RiduveThisMacStorage;

struct RiduveSettingsConfiguration {
  StorageModel* model = nullptr;             // required
  RiduveSettingsAccount* account = nullptr;  // required
  LoginStartup* startup = nullptr;           // required
  // The login item's status now; read when the window shows and whenever
  // the application becomes active. Empty: not read again.
  std::function<LoginItemStatus()> readStartupStatus;
  RiduveUpdater* updates = nullptr;  // none: no updates section
  // The usage-data controls, told how to report that they want attention.
  std::function<QWidget*(std::function<void(bool)> attention)> makeUsageControls;
  // The page's long-lived models, each made once.
  std::function<std::shared_ptr<RiduveRedemption>()> makeRedemption;
  std::function<std::shared_ptr<RiduveResize>()> makeResize;  // again whenever the section returns
  std::function<std::shared_ptr<RiduveAccountDeletion>()> makeDeletion;
  std::function<QWidget*()> makePasskeysSection;  // the passkey and recovery-phrase section
  // The selected page as kept in the preferences ("general", "storage",
  // "account"; anything else reads as General).
  std::function<std::string()> readPage;
  std::function<void(const std::string&)> writePage;
  std::function<void()> quit;
  std::function<void()> signOut;
  std::function<void()> recoverAccount;  // empty: no account-recovery buttons
  std::function<void()> openLoginItems;
  std::function<void()> showFinderExtensions;
  std::function<void()> showFileSystemSettings;
  std::string version;
  std::string build;
  bool development = false;
};

class RiduveSettingsWindow : public QWidget {
 public:
  explicit RiduveSettingsWindow(RiduveSettingsConfiguration configuration, QWidget* parent = nullptr);
  ~RiduveSettingsWindow() override;

  // Fits the window into the visible screen area (kNoScreenFrame without a
  // screen), given the height the window frame adds to the content.
  void configureWindow(const RiduveRect& visible, double chrome);

  RiduveSettingsPage page() const;
  // Reads the kept page again (after someone else wrote it).
  void showKeptPage();
  // An arrow key in the sidebar: true when it moved the selection.
  bool moveSelection(int step);
  // "Add storage": the storage page, scrolled to the voucher section.
  void requestAddStorage();
  // The window's notice list.
  std::vector<RiduveStorageNotice> notices() const;
  // Redraws now instead of on the next turn of the event loop.
  void refreshNow();

  QListWidget* sidebar() const { return sidebar_; }
  QStackedWidget* pages() const { return stack_; }
  QWidget* pageWidget(RiduveSettingsPage page) const;
  QLabel* versionLabel() const { return version_; }
  QPushButton* quitButton() const { return quit_; }
  QCheckBox* launchAtLogin() const { return launch_; }
  QLabel* startupLine() const { return startupLine_; }
  QWidget* startupPanel() const { return startupPanel_; }
  QPushButton* openFinderButton() const { return openFinder_; }
  QWidget* sidebarPanel() const { return sidebarPanel_; }
  QPushButton* copyButton() const { return copy_; }
  QPushButton* signOutButton() const { return signOut_; }
  RiduveRedeemSection* redeemSection() const { return redeem_; }
  RiduveResizeSection* resizeSection() const { return resize_; }
  RiduveDeleteAccountSection* deletionSection() const { return deletion_; }
  RiduveStorageUsage* usage() const { return usage_; }
  // The notice panels at the top of `page`, in order.
  std::vector<QWidget*> pageTopPanels(RiduveSettingsPage page) const;
  bool usageAttention() const { return usageAttention_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  struct Page;
  void buildSidebar(QVBoxLayout& layout);
  QWidget* buildPage(RiduveSettingsPage page);
  void buildGeneral(QVBoxLayout& form);
  void buildStorage(QVBoxLayout& form);
  void buildAccount(QVBoxLayout& form);
  void scheduleRefresh();
  void refresh();
  void refreshSidebar();
  void refreshNotices();
  void refreshGeneral();
  void refreshStorage();
  void refreshAccount();
  void select(RiduveSettingsPage page);
  QWidget* noticePanel(const RiduveStorageNotice& notice, QWidget* parent);
  void runAction(RiduveStorageNotice::Action action);
  void scrollToAddStorage();
  void readStartup();

  RiduveSettingsConfiguration configuration_;
  StorageModel& model_;
  RiduveSettingsAccount& account_;
  LoginStartup& startup_;
  std::vector<Observation> observations_;
  bool refreshPending_ = false;
  bool usageAttention_ = false;
  QListWidget* sidebar_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  std::vector<std::unique_ptr<Page>> pages_;
  QLabel* version_ = nullptr;
  QPushButton* quit_ = nullptr;
  QCheckBox* launch_ = nullptr;
  QLabel* startupLine_ = nullptr;
  QWidget* startupPanel_ = nullptr;
  QVBoxLayout* startupLayout_ = nullptr;
  QPushButton* openFinder_ = nullptr;
  QWidget* sidebarPanel_ = nullptr;
  QVBoxLayout* finderLayout_ = nullptr;
  QLabel* accountID_ = nullptr;
  QWidget* accountRow_ = nullptr;
  QPushButton* copy_ = nullptr;
  QPushButton* signOut_ = nullptr;
  RiduveRedeemSection* redeem_ = nullptr;
  RiduveResizeSection* resize_ = nullptr;
  QVBoxLayout* resizeHolder_ = nullptr;
  RiduveDeleteAccountSection* deletion_ = nullptr;
  RiduveStorageUsage* usage_ = nullptr;
  RiduveThisMacStorage* thisMac_ = nullptr;
};

}  // namespace riduve

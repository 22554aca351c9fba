/*
 * Builds the settings window once and afterwards only updates it. The sidebar list and the page
 * stack share one row numbering, and the page to show is the one the preferences hold, read
 * through page(). Changes in the storage model, the account or the login startup call
 * scheduleRefresh(), which folds a burst of them into one refresh() on the next event-loop turn.
 * refresh() reads the models afresh, replaces the notice and problem panels and updates the
 * long-lived widgets in place. Clicks go the other way, to the models or the configuration's
 * closures.
 */
#include "app/settings/window/settings_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QEvent>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/settings/settings_notices.h"
#include "app/settings/settings_strings.h"
#include "app/settings/window/deletion_views.h"
#include "app/settings/window/settings_widgets.h"
#include "app/settings/window/storage_sections.h"
#include "app/settings/window/usage_views.h"
#include "app/shell/shared_views.h"
#include "app/shell/update_settings_view.h"
#include "platform/ui/assets.h"
#include "platform/ui/plain_text.h"

namespace riduve {

namespace text = strings::settings;

// One page of the stack. The pointers own nothing: the widgets belong to Qt's parent tree under
// stack_. pages_ is filled in settingsPages() order but indexed by the enum's value, so the two
// orders must agree; the sidebar rows and the stack's indices rely on the same rule (General 0,
// Storage 1, Account 2).
struct RiduveSettingsWindow::Page {
  RiduveSettingsPage page;
  QWidget* root = nullptr;
  QScrollArea* scroll = nullptr;
  QVBoxLayout* notices = nullptr;  // the page-top notice sections
  // The panels now in `notices`, in order. refreshNotices() replaces them on each refresh, so a
  // pointer taken from here goes stale with the next one.
  std::vector<QWidget*> panels;
};

namespace {

// There is no default case, so a compiler can warn when a status is added without a line. A value
// outside the enum gets the unknown text.
std::string_view startupStatusLine(LoginItemStatus status) {
  switch (status) {
    case LoginItemStatus::notRegistered: return text::kStartupOff;
    case LoginItemStatus::enabled: return text::kStartupOn;
    case LoginItemStatus::requiresApproval: return text::kStartupApproval;
    case LoginItemStatus::notFound: return text::kStartupNotFound;
  }
  return text::kStartupUnknown;
}

// General leaves the switch and shares the gear with a value outside the enum.
std::string_view pageSymbol(RiduveSettingsPage page) {
  switch (page) {
    case RiduveSettingsPage::storage: return ui::symbol::kDrive;
    case RiduveSettingsPage::account: return ui::symbol::kKey;
    case RiduveSettingsPage::general: break;
  }
  return ui::symbol::kGear;
}

}  // namespace

// The three required pointers are dereferenced without a check, so they must be set. They are read
// from configuration_ and not from the parameter, which has been moved from by then; this works
// because configuration_ is declared before the references and is therefore initialised first.
RiduveSettingsWindow::RiduveSettingsWindow(RiduveSettingsConfiguration configuration, QWidget* parent)
    : QWidget(parent),
      configuration_(std::move(configuration)),
      model_(*configuration_.model),
      account_(*configuration_.account),
      startup_(*configuration_.startup) {
  setWindowTitle(ui::text(text::kWindowTitle));
  auto* root = new QHBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  auto* sidebar = new QWidget(this);
  sidebar->setFixedWidth(200);
  auto* sidebarLayout = new QVBoxLayout(sidebar);
  sidebarLayout->setSpacing(12);
  // The row-change handler connected in here uses stack_, which is created only below, so no row
  // may become current before select() at the end.
  buildSidebar(*sidebarLayout);
  root->addWidget(sidebar);
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::VLine);
  root->addWidget(divider);
  stack_ = new QStackedWidget(this);
  root->addWidget(stack_, 1);
  for (RiduveSettingsPage page : settingsPages()) stack_->addWidget(buildPage(page));

  // These observers only schedule. A will-change callback can come before the new value is stored,
  // so redrawing at once could show the old one.
  observations_.push_back(model_.observeWillChange([this] { scheduleRefresh(); }));
  observations_.push_back(account_.observeChanges([this] { scheduleRefresh(); }));
  observations_.push_back(startup_.observeWillChange([this] { scheduleRefresh(); }));
  // Scrolling hangs on the count itself, so a request raised elsewhere through the model scrolls
  // the page as well as one from requestAddStorage().
  observations_.push_back(model_.addStorageRequests.observe([this](const int&) { scrollToAddStorage(); }));
  // A filter on the application sees the events of its objects, which is how the window learns
  // that the application became active.
  qApp->installEventFilter(this);
  // The first refresh runs directly, so the widgets hold real values before the constructor
  // returns; select() then turns to the kept page without writing it back.
  refresh();
  select(page());
}

// The filter comes off first, so that no application event reaches eventFilter() while the members
// and child widgets are being torn down.
RiduveSettingsWindow::~RiduveSettingsWindow() { qApp->removeEventFilter(this); }

void RiduveSettingsWindow::buildSidebar(QVBoxLayout& layout) {
  auto* header = new QHBoxLayout;
  auto* mark = new QLabel;
  mark->setPixmap(QPixmap::fromImage(ui::markImage(ui::asset::kMenuMark, palette().color(QPalette::WindowText), 
                                                   devicePixelRatioF())));
  mark->setAccessibleName(QString());
  header->addWidget(mark);
  auto* name = new QLabel(ui::text(text::kSidebarTitle));
  QFont font = name->font();
  font.setPointSizeF(font.pointSizeF() * 1.4);
  font.setWeight(QFont::DemiBold);
  name->setFont(font);
  header->addWidget(name, 1);
  layout.addLayout(header);

  sidebar_ = new QListWidget;
  sidebar_->setFrameShape(QFrame::NoFrame);
  sidebar_->setSpacing(2);
  sidebar_->setAccessibleName(ui::text(text::kSidebarTitle));
  for (RiduveSettingsPage page : settingsPages()) {
    auto* item = new QListWidgetItem(ui::symbolIcon(pageSymbol(page)), ui::text(pageTitle(page)), sidebar_);
    item->setData(Qt::AccessibleTextRole, ui::text(pageTitle(page)));
  }
  // Up and down stop at the ends; nothing wraps.
  sidebar_->installEventFilter(this);
  // Runs for clicks and for setCurrentRow() alike. The page is written only when it differs from
  // the kept one, so showing a kept page does not write it again: with "foo" kept, page() reads
  // General, row 0 becomes current and "foo" stays in the preferences.
  connect(sidebar_, &QListWidget::currentRowChanged, this, [this](int row) {
    // The list reports -1 when nothing is current; cast to an index, that would lie far past the
    // last page.
    if (row < 0) return;
    const RiduveSettingsPage chosen = settingsPages()[static_cast<std::size_t>(row)];
    if (chosen != page() && configuration_.writePage) configuration_.writePage(std::string(rawValue(chosen)));
    stack_->setCurrentIndex(row);
  });
  layout.addWidget(sidebar_, 1);

  quit_ = textButton(text::kQuit);
  quit_->setIcon(ui::symbolIcon(ui::symbol::kPower));
  quit_->setFlat(true);
  quit_->setShortcut(QKeySequence::Quit);
  connect(quit_, &QPushButton::clicked, this, [this] {
    if (configuration_.quit) configuration_.quit();
  });
  layout.addWidget(quit_, 0, Qt::AlignLeft);
  version_ = new QLabel;
  const QString line = ui::text(versionLine(configuration_.version, configuration_.build, configuration_.development));
  ui::setPlainText(*version_, line);
  version_->setAccessibleName(line);
  version_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  version_->setFont(styledFont(version_->font(), TextStyle::caption));
  version_->setForegroundRole(QPalette::PlaceholderText);
  layout.addWidget(version_);
}

// Makes the frame common to the pages, then lets the page's own builder append its sections to the
// form. The entry is stored only at the end, so those builders cannot look their page up in pages_
// yet.
QWidget* RiduveSettingsWindow::buildPage(RiduveSettingsPage which) {
  auto entry = std::make_unique<Page>();
  entry->page = which;
  entry->root = new QWidget;
  auto* layout = new QVBoxLayout(entry->root);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* header = new QVBoxLayout;
  header->setContentsMargins(28, 18, 28, 14);
  header->setSpacing(2);
  auto* title = new QLabel(ui::text(pageTitle(which)));
  QFont font = title->font();
  font.setPointSizeF(font.pointSizeF() * 1.5);
  font.setWeight(QFont::DemiBold);
  title->setFont(font);
  title->setAccessibleName(title->text());
  header->addWidget(title);
  header->addWidget(secondaryText(ui::text(pageDescription(which)), TextStyle::body, entry->root));
  layout->addLayout(header);
  auto* rule = new QFrame;
  rule->setFrameShape(QFrame::HLine);
  layout->addWidget(rule);

  entry->scroll = new QScrollArea;
  entry->scroll->setWidgetResizable(true);
  entry->scroll->setFrameShape(QFrame::NoFrame);
  auto* form = new QWidget;
  form->setProperty(kNoticeBoxedProperty, false);
  auto* formLayout = new QVBoxLayout(form);
  formLayout->setContentsMargins(20, 12, 20, 20);
  formLayout->setSpacing(14);
  // Empty for now: it holds the notices' place above the sections until refreshNotices() fills it.
  entry->notices = new QVBoxLayout;
  formLayout->addLayout(entry->notices);
  switch (which) {
    case RiduveSettingsPage::general: buildGeneral(*formLayout); break;
    case RiduveSettingsPage::storage: buildStorage(*formLayout); break;
    case RiduveSettingsPage::account: buildAccount(*formLayout); break;
  }
  // The stretch takes up the spare height, so the sections of a short page stay at the top instead
  // of spreading out.
  formLayout->addStretch(1);
  entry->scroll->setWidget(form);
  layout->addWidget(entry->scroll, 1);
  // Taken before the move, because `entry` is null afterwards.
  QWidget* made = entry->root;
  pages_.push_back(std::move(entry));
  return made;
}

void RiduveSettingsWindow::buildGeneral(QVBoxLayout& form) {
  auto* startup = new QGroupBox(ui::text(text::kStartupSection));
  // The order of the rows matters: refreshGeneral() inserts the problem panel at index 1, which is
  // between the toggle row and the footer.
  startupLayout_ = new QVBoxLayout(startup);
  auto* toggleRow = new QHBoxLayout;
  auto* labels = new QVBoxLayout;
  labels->addWidget(new QLabel(ui::text(text::kLaunchAtLogin)));
  startupLine_ = secondaryText(QString(), TextStyle::subheadline, startup);
  labels->addWidget(startupLine_);
  toggleRow->addLayout(labels, 1);
  launch_ = new QCheckBox;
  launch_->setAccessibleName(ui::text(text::kLaunchAtLogin));
  // clicked() comes from the user's action and not from setChecked(), so refreshGeneral() can set
  // the box without asking startup_ for a change. With toggled() each redraw that altered the box
  // would write back.
  connect(launch_, &QCheckBox::clicked, this, [this](bool on) { startup_.setEnabled(on); });
  toggleRow->addWidget(launch_);
  startupLayout_->addLayout(toggleRow);
  startupLayout_->addWidget(secondaryText(ui::text(text::kStartupFooter), TextStyle::subheadline, startup));
  form.addWidget(startup);
  if (configuration_.updates != nullptr) form.addWidget(new RiduveUpdateSettings(*configuration_.updates));
  auto* usage = new QGroupBox(ui::text(text::kUsageDataSection));
  auto* usageLayout = new QVBoxLayout(usage);
  if (configuration_.makeUsageControls) {
    // The flag belongs to none of the observed models, so the callback keeps it in the window and
    // asks for the refresh itself; refreshSidebar() then passes it to the attention rules.
    usageLayout->addWidget(configuration_.makeUsageControls([this](bool attention) {
      usageAttention_ = attention;
      scheduleRefresh();
    }));
  }
  form.addWidget(usage);
}

void RiduveSettingsWindow::buildStorage(QVBoxLayout& form) {
  // The usage view gets its notices and its panels through these closures, so the notices it shows
  // carry the same buttons, leading to runAction(), as those at the top of a page.
  usage_ = new RiduveStorageUsage(
      model_, [this] { return notices(); },
      [this](const RiduveStorageNotice& notice, QWidget* parent) { return noticePanel(notice, parent); });
  form.addWidget(usage_);
  // Without a factory redeem_ stays null, and scrollToAddStorage() then does nothing.
  if (configuration_.makeRedemption) {
    redeem_ = new RiduveRedeemSection(configuration_.makeRedemption());
    redeem_->setObjectName(QStringLiteral("add-storage"));  // not user text
    form.addWidget(redeem_);
  }
  // Keeps the place of the resize section, which comes and goes with the allowance, above the
  // Finder section.
  resizeHolder_ = new QVBoxLayout;
  form.addLayout(resizeHolder_);

  auto* finder = new QGroupBox(ui::text(text::kFinderSection));
  finderLayout_ = new QVBoxLayout(finder);
  openFinder_ = textButton(text::kOpenFinder);
  connect(openFinder_, &QPushButton::clicked, this, [this] { model_.openInFinder(); });
  finderLayout_->addWidget(
      labelledRow(ui::text(text::kRiduveFolder), ui::text(text::kRiduveFolderDescription), openFinder_, finder));
  form.addWidget(finder);
  thisMac_ = new RiduveThisMacStorage(model_, false);
  form.addWidget(thisMac_);
}

void RiduveSettingsWindow::buildAccount(QVBoxLayout& form) {
  auto* section = new QGroupBox(ui::text(text::kAccountSection));
  auto* layout = new QVBoxLayout(section);
  auto* copy = textButton(text::kCopy);
  copy->setAccessibleName(ui::text(text::kCopyAccountID));
  copy_ = copy;
  // The identifier is read at the click and not from the label. Without one the clipboard keeps
  // what it had.
  connect(copy_, &QPushButton::clicked, this, [this] {
    if (auto id = account_.accountID()) {
      QClipboard* clipboard = QGuiApplication::clipboard();
      clipboard->clear();
      clipboard->setText(ui::text(*id));
    }
  });
  // The identifier is shown as the row's secondary line: labelledRow() hands that label back
  // through accountID_, and refreshAccount() fills it.
  accountRow_ = labelledRow(ui::text(text::kAccountID), QString(), copy_, section, &accountID_);
  accountID_->setFont(QFont(QStringLiteral("monospace"),  // not user text
                            styledFont(font(), TextStyle::caption).pointSize()));
  accountID_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  accountID_->setWordWrap(true);
  layout->addWidget(accountRow_);
  signOut_ = textButton(text::kSignOutAction);
  connect(signOut_, &QPushButton::clicked, this, [this] {
    if (configuration_.signOut) configuration_.signOut();
  });
  layout->addWidget(
      labelledRow(ui::text(text::kSignOutTitle), ui::text(text::kSignOutDescription), signOut_, section));
  form.addWidget(section);
  if (configuration_.makePasskeysSection) form.addWidget(configuration_.makePasskeysSection());
  if (configuration_.makeDeletion) {
    deletion_ = new RiduveDeleteAccountSection(configuration_.makeDeletion(), account_);
    form.addWidget(deletion_);
  }
}

// Sizes are cut to whole pixels. A visible area of 700 by 500 with 28 of chrome gives a content of
// 700 by 472 (500 - 28) and a minimum of 680 by 472. The minimum is set first because resize() is
// clamped to the one in force, and a larger one from an earlier call would win.
void RiduveSettingsWindow::configureWindow(const RiduveRect& visible, double chrome) {
  const RiduveSettingsGeometry geometry = settingsGeometry(visible, chrome);
  setMinimumSize(static_cast<int>(geometry.minimumWidth), static_cast<int>(geometry.minimumHeight));
  resize(static_cast<int>(geometry.width), static_cast<int>(geometry.height));
  move(static_cast<int>(geometry.x), static_cast<int>(geometry.y));
}

// Asks the preferences each time and keeps no copy, so a page written elsewhere counts here at
// once; the widgets follow with showKeptPage().
RiduveSettingsPage RiduveSettingsWindow::page() const {
  return settingsPageFromRaw(configuration_.readPage ? configuration_.readPage() : std::string());
}

void RiduveSettingsWindow::showKeptPage() { select(page()); }

// Callers write the preference first: the handler fired by setCurrentRow() then finds it equal and
// does not write a second time. The stack is set here too, because no signal comes when the row is
// already current.
void RiduveSettingsWindow::select(RiduveSettingsPage chosen) {
  const int row = static_cast<int>(chosen);
  if (sidebar_->currentRow() != row) sidebar_->setCurrentRow(row);
  stack_->setCurrentIndex(row);
  refreshSidebar();
}

// Steps from the kept page, not from the list's row. movedSelection() yields nothing past either
// end, so from Account a step of 1 returns false and writes nothing, while from Storage a step of
// -1 keeps "general".
bool RiduveSettingsWindow::moveSelection(int step) {
  const auto moved = movedSelection(page(), step);
  if (!moved) return false;
  if (configuration_.writePage) configuration_.writePage(std::string(rawValue(*moved)));
  select(*moved);
  return true;
}

void RiduveSettingsWindow::requestAddStorage() {
  if (configuration_.writePage) configuration_.writePage(std::string(rawValue(RiduveSettingsPage::storage)));
  select(RiduveSettingsPage::storage);
  // Raised last, when the storage page is already current, because the change sets off
  // scrollToAddStorage(). With a count and not a flag, a second request (1 to 2) is a change too.
  model_.addStorageRequests = model_.addStorageRequests.get() + 1;
}

void RiduveSettingsWindow::scrollToAddStorage() {
  if (model_.addStorageRequests.get() <= 0 || redeem_ == nullptr) return;
  QScrollArea* scroll = pages_[static_cast<std::size_t>(RiduveSettingsPage::storage)]->scroll;
  // The form's size is settled before the position is read. redeem_ is a direct child of the form,
  // so its y() is already the scroll offset; the scroll bar clamps it when the form ends sooner.
  scroll->widget()->adjustSize();
  scroll->verticalScrollBar()->setValue(redeem_->y());
}

// Built anew on each call; refreshNotices() and refreshSidebar() each start from it, so panels and
// marks of one refresh rest on the same state.
std::vector<RiduveStorageNotice> RiduveSettingsWindow::notices() const {
  return settingsNotices(model_.observation->statusLines(model_.providerDisabled.get()), account_.setupNotice());
}

QWidget* RiduveSettingsWindow::pageWidget(RiduveSettingsPage which) const {
  return pages_[static_cast<std::size_t>(which)]->root;
}

std::vector<QWidget*> RiduveSettingsWindow::pageTopPanels(RiduveSettingsPage which) const {
  return pages_[static_cast<std::size_t>(which)]->panels;
}

// The buttons fit the state at this moment only. A later change, such as the account becoming
// busy, shows when the next refresh builds a new panel.
QWidget* RiduveSettingsWindow::noticePanel(const RiduveStorageNotice& notice, QWidget* parent) {
  const RiduveNoticeLook look = noticeLook(notice.kind);
  auto* panel = new RiduvePanelNotice(ui::text(notice.title), ui::text(notice.explanation), look.symbol,
                                      look.error ? ui::assetColour(ui::asset::kErrorColor) : warningColour(), parent);
  // Filled by position, so the order must match the fields of RiduveNoticeContext; two swapped
  // flags would still compile.
  const RiduveNoticeContext context{model_.busy.get(),
                                    account_.busy(),
                                    model_.canOpenFinder(),
                                    model_.providerDisabled.get(),
                                    account_.canRecoverAccount(),
                                    static_cast<bool>(configuration_.recoverAccount),
                                    account_.canSignOut()};
  for (RiduveStorageNotice::Action action : notice.actions) {
    const auto shown = noticeButton(action, context);
    // An action that does not apply gets no button, while one that applies but cannot run now gets
    // a disabled one, as "Sign out…" does when signing out is not allowed.
    if (!shown) continue;
    QPushButton* actionButton = textButton(shown->title, panel);
    actionButton->setEnabled(shown->enabled);
    connect(actionButton, &QPushButton::clicked, this, [this, action] { runAction(action); });
    panel->actions().addWidget(actionButton);
  }
  return panel;
}

void RiduveSettingsWindow::runAction(RiduveStorageNotice::Action action) {
  using Action = RiduveStorageNotice::Action;
  switch (action) {
    case Action::retryConnection:
      // The states are passed as closures, not as values, so they can be asked again after
      // account_.retryConnection() reports that it is done. They are matched by position.
      retryConnection({[this] { return account_.hasConnectionFailure(); }, [this] { return account_.busy(); },
                       [this] { return model_.storagePaused(); }, [this] { model_.retryPendingUploads(); },
                       [this](std::function<void()> done) { account_.retryConnection(std::move(done)); },
                       [this] { model_.refreshEvents().request(true); }});
      return;
    // This retries the pending uploads; redrawing the window is the work of scheduleRefresh().
    case Action::refresh: model_.retryPendingUploads(); return;
    case Action::enableProvider:
      if (configuration_.showFileSystemSettings) configuration_.showFileSystemSettings();
      return;
    case Action::openFinder: model_.openInFinder(); return;
    case Action::addStorage: requestAddStorage(); return;
    case Action::recoverAccount:
      if (configuration_.recoverAccount) configuration_.recoverAccount();
      return;
    case Action::signOut:
      if (configuration_.signOut) configuration_.signOut();
      return;
  }
}

void RiduveSettingsWindow::scheduleRefresh() {
  if (refreshPending_) return;
  refreshPending_ = true;
  // The window is the timer's context object, so no call arrives once it has been destroyed.
  QTimer::singleShot(0, this, [this] { refresh(); });
}

void RiduveSettingsWindow::refreshNow() { refresh(); }

void RiduveSettingsWindow::refresh() {
  // Cleared before the work, so that a change announced during the redraw schedules another one
  // instead of being dropped. A timer still queued when refreshNow() is called fires anyway and
  // redraws once more.
  refreshPending_ = false;
  refreshNotices();
  refreshSidebar();
  refreshGeneral();
  refreshStorage();
  refreshAccount();
}

void RiduveSettingsWindow::refreshSidebar() {
  const RiduveAttentionInputs inputs{notices(), usageAttention_, startup_.status.get(),
                                     startup_.errorMessage->has_value()};
  const RiduveSettingsPage current = page();
  for (RiduveSettingsPage which : settingsPages()) {
    QListWidgetItem* item = sidebar_->item(static_cast<int>(which));
    const QString title = ui::text(pageTitle(which));
    QFont font = item->font();
    font.setWeight(which == current ? QFont::DemiBold : QFont::Normal);
    item->setFont(font);
    if (needsAttention(which, inputs)) {
      const QColor colour = hasErrorAttention(which, inputs) ? ui::assetColour(ui::asset::kErrorColor) : warningColour();
      item->setIcon(QIcon(ui::symbolPixmap(ui::symbol::kError, colour, 16, devicePixelRatioF())));
      item->setData(Qt::AccessibleDescriptionRole, title + ui::text(text::kNeedsAttentionSuffix));
      // The level of the mark: 0 for none, 1 for a warning, 2 for an error. A capacity notice
      // gives Storage 1; an account notice gives both Storage and Account 2.
      item->setData(Qt::UserRole, hasErrorAttention(which, inputs) ? 2 : 1);
    } else {
      // The items live as long as the list, so an earlier mark has to be taken back explicitly.
      item->setIcon(ui::symbolIcon(pageSymbol(which)));
      item->setData(Qt::AccessibleDescriptionRole, QString());
      item->setData(Qt::UserRole, 0);
    }
  }
}

void RiduveSettingsWindow::refreshNotices() {
  // The same notices go on top of each page, but a widget has only one parent, so each page gets
  // panels of its own.
  const std::vector<RiduveStorageNotice> top = pageTopNotices(notices());
  for (auto& entry : pages_) {
    for (QWidget* panel : entry->panels) {
      entry->notices->removeWidget(panel);
      // Hidden at once because deleteLater() waits for the event loop; until then the old panel
      // would show beside its replacement. The delay lets a button's click handler that is still
      // running finish first.
      panel->hide();
      panel->deleteLater();
    }
    entry->panels.clear();
    for (const RiduveStorageNotice& notice : top) {
      // The root is only the first parent: adding the panel to the layout moves it under the form,
      // inside the scroll area.
      QWidget* panel = noticePanel(notice, entry->root);
      entry->notices->addWidget(panel);
      entry->panels.push_back(panel);
    }
  }
}

void RiduveSettingsWindow::refreshGeneral() {
  const LoginItemStatus status = startup_.status.get();
  // The box shows what startup_ reports, so a click that had no effect is undone here.
  launch_->setChecked(startup_.isEnabled());
  const QString line = ui::text(startupStatusLine(status));
  ui::setPlainText(*startupLine_, line);
  delete startupPanel_;
  startupPanel_ = nullptr;
  std::optional<RiduveProblem> problem;
  // A failed change outranks the status: with an error set while approval is pending, only the
  // error is shown. Without an error, the statuses for on and off leave no panel.
  if (const auto& error = startup_.errorMessage.get()) {
    problem = RiduveProblem{std::string(text::kStartupFailedTitle), *error};
  } else if (status == LoginItemStatus::requiresApproval) {
    problem = RiduveProblem{std::string(text::kStartupApprovalTitle), std::string(text::kStartupApproval)};
  } else if (status == LoginItemStatus::notFound) {
    problem = RiduveProblem{std::string(text::kStartupUnavailableTitle), std::string(text::kStartupNotFound)};
  }
  if (problem) {
    auto* panel = problemPanel(*problem, launch_->parentWidget());
    QPushButton* open = textButton(text::kOpenLoginItems, panel);
    connect(open, &QPushButton::clicked, this, [this] {
      if (configuration_.openLoginItems) configuration_.openLoginItems();
    });
    panel->actions().addWidget(open);
    startupLayout_->insertWidget(1, panel);
    startupPanel_ = panel;
  }
}

void RiduveSettingsWindow::refreshStorage() {
  usage_->refresh();
  thisMac_->refresh();
  const auto& allowance = model_.observation->allowance;
  // An unknown allowance, an allowance of 0 or a missing factory means no section. While the
  // condition holds the existing section is kept, so a refresh does not throw away an open editor.
  const bool resizable = allowance && *allowance != 0 && configuration_.makeResize;
  if (resizable && resize_ == nullptr) {
    resize_ = new RiduveResizeSection(configuration_.makeResize());
    resizeHolder_->addWidget(resize_);
  } else if (!resizable && resize_ != nullptr) {
    resizeHolder_->removeWidget(resize_);
    resize_->hide();
    resize_->deleteLater();
    // Cleared now although the widget lives until the event loop deletes it, so resizeSection() is
    // null at once and a returning allowance builds a new section.
    resize_ = nullptr;
  }
  openFinder_->setEnabled(model_.canOpenFinder() && !model_.providerDisabled.get());
  delete sidebarPanel_;
  sidebarPanel_ = nullptr;
  if (const auto& notice = model_.sidebarNotice.get()) {
    auto* panel = problemPanel({std::string(text::kFinderSidebar), *notice}, openFinder_->parentWidget());
    QPushButton* extensions = textButton(text::kFinderExtensions, panel);
    connect(extensions, &QPushButton::clicked, this, [this] {
      if (configuration_.showFinderExtensions) configuration_.showFinderExtensions();
    });
    panel->actions().addWidget(extensions);
    finderLayout_->addWidget(panel);
    sidebarPanel_ = panel;
  }
}

void RiduveSettingsWindow::refreshAccount() {
  const auto id = account_.accountID();
  // Without an identifier the whole row goes, copy button included, and the label is emptied so
  // that no earlier identifier stays in it.
  accountRow_->setVisible(id.has_value());
  ui::setPlainText(*accountID_, ui::text(id.value_or(std::string())));
  signOut_->setEnabled(account_.canSignOut());
}

void RiduveSettingsWindow::readStartup() {
  // Assigning the status announces the change, which schedules the refresh, so nothing is redrawn
  // here.
  if (configuration_.readStartupStatus) startup_.status = configuration_.readStartupStatus();
}

void RiduveSettingsWindow::showEvent(QShowEvent* event) {
  readStartup();
  QWidget::showEvent(event);
}

bool RiduveSettingsWindow::eventFilter(QObject* watched, QEvent* event) {
  // The application's filter delivers an arrow press with the list as `watched` before the list's
  // own filter would. Returning true ends the delivery, so one press moves one step and not two.
  if (watched == sidebar_ && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down) {
      // Handled or not, the list's own wrapping-free move is not wanted:
      // the selection follows the kept page.
      if (moveSelection(key->key() == Qt::Key_Up ? -1 : 1)) return true;
      // At either end the key is marked as not accepted, so Qt can offer it to the parent widgets.
      event->ignore();
      return true;
    }
  }
  // Activation is only noted: the event goes on to the base class and is not consumed.
  if (watched == qApp && event->type() == QEvent::ApplicationActivate) readStartup();
  return QWidget::eventFilter(watched, event);
}

}  // namespace riduve

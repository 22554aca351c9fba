/*
 * Draws the account setup window: a sidebar with the steps beside an area that holds one screen at
 * a time. The model owns the state. Each change it reports runs redraw, which picks the screen
 * from the fields, builds a new one only if the kind changed, and then draws the fields into it.
 * User actions go the other way, through callbacks into the model, whose next change brings the
 * view up to date. Dialogs, file reveal and links go through the host's functions, with defaults
 * filled in by the constructor.
 */
#include "app/onboarding/window/account_setup_view.h"

#include <algorithm>
#include <vector>

#include <QDesktopServices>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/onboarding/setup_derivation.h"
#include "app/onboarding/window/backup_confirmation_view.h"
#include "app/onboarding/window/onboarding_strings.h"
#include "app/onboarding/window/passkey_setup_view.h"
#include "app/onboarding/window/passkey_state_card.h"
#include "app/onboarding/window/recovery_entry_view.h"
#include "app/onboarding/window/reveal_in_file_manager.h"
#include "app/onboarding/window/setup_scrolling_screen.h"
#include "app/onboarding/window/setup_sidebar_view.h"
#include "app/onboarding/window/voucher_entry_view.h"
#include "app/onboarding/window/welcome_view.h"
#include "platform/ui/assets.h"
#include "platform/ui/plain_text.h"

namespace riduve {
namespace {

namespace text = strings::onboarding;

constexpr int kWidth = 760;
constexpr int kHeight = 520;

template <class View>
View* as(QWidget* widget) {
  // Gives null when the widget is of another type or null itself, so the accessors below can be
  // called whatever screen is up.
  return dynamic_cast<View*>(widget);
}

// The busy screen: the progress card with the retained-files notices as
// its footer.
class BusyScreen : public PasskeyStateCard {
 public:
  explicit BusyScreen(std::function<void()> showRetainedFiles, QWidget* parent)
      : PasskeyStateCard(parent), showRetainedFiles_(std::move(showRetainedFiles)) {}

  void drawBusy(const AccountSetupFields& fields) {
    // Built anew on each draw, and null when the fields give no notice to show. Its buttons are
    // disabled while work is running.
    QWidget* notices = retainedFilesNotices(fields, showRetainedFiles_, nullptr);
    if (notices) {
      notices->setMaximumWidth(440);
      notices->setEnabled(!fields.busy);
    }
    draw({NativePasskeyCard::Style::progress, setupBusyHeadline(fields.state, fields.connectionStage).toStdString(),
          std::string(text::kBusyDetail)},
         notices);
  }

 private:
  std::function<void()> showRetainedFiles_;
};

// Puts `message` above everything else in Qt's own file dialog, whose
// grid has no row for one: every item moves one row down.
void addMessageLine(QFileDialog& dialog, const QString& message) {
  // Relies on the dialog's layout being a grid. If it isn't, the dialog stays usable, only without
  // the message.
  auto* grid = qobject_cast<QGridLayout*>(dialog.layout());
  if (!grid) return;
  struct Placed {
    QLayoutItem* item;
    int row, column, rows, columns;
  };
  // Positions are all read before any item is taken out, because taking one shifts the indices of
  // the rest and loses its place.
  std::vector<Placed> placed;
  for (int i = 0; i < grid->count(); ++i) {
    Placed p{grid->itemAt(i), 0, 0, 0, 0};
    grid->getItemPosition(i, &p.row, &p.column, &p.rows, &p.columns);
    placed.push_back(p);
  }
  while (grid->count() > 0) grid->takeAt(0);
  // An item from row 2 goes back at row 3 and one from row 0 at row 1, with columns and spans
  // unchanged, which leaves row 0 free for the label.
  for (const Placed& p : placed) grid->addItem(p.item, p.row + 1, p.column, p.rows, p.columns);
  auto* label = new QLabel(&dialog);
  ui::setPlainText(*label, message);
  label->setWordWrap(true);
  label->setObjectName(QStringLiteral("message"));  // not user text
  label->setContentsMargins(0, 0, 0, 6);
  // Spans all columns so that the message can wrap over the full width of the dialog.
  grid->addWidget(label, 0, 0, 1, std::max(1, grid->columnCount()));
}

void chooseFolderWithDialog(QWidget* parent, std::function<void(std::optional<std::filesystem::path>)> done) {
  auto* dialog = new QFileDialog(parent);
  // The dialog outlives this function, which returns as soon as it is open, so it deletes itself
  // when closed.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // Qt's own dialog: the desktop's has no place for the message.
  dialog->setOption(QFileDialog::DontUseNativeDialog, true);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly, true);
  dialog->setWindowTitle(ui::text(text::kSelectRetainedFolder));
  dialog->setLabelText(QFileDialog::Accept, ui::text(text::kFinishSignOut));
  addMessageLine(*dialog, ui::text(text::kSelectRetainedFolderMessage));
  // The finished signal comes for acceptance and for cancelling, so done hears of both.
  // Cancelling, or accepting with nothing selected, passes no folder.
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
    const QStringList chosen = dialog->selectedFiles();
    if (result != QDialog::Accepted || chosen.isEmpty()) return done(std::nullopt);
    done(std::filesystem::path(chosen.front().toStdString()));
  });
  dialog->open();
}

}  // namespace

AccountSetupView::AccountSetupView(SetupWindowModel& model, SetupWindowHost host, QWidget* parent)
    : QWidget(parent), model_(model), host_(std::move(host)) {
  setFixedSize(kWidth, kHeight);
  setAutoFillBackground(true);
  // The text accent tints the whole window (selections, focus, links);
  // prominent buttons and the login checkbox set the accent of their own.
  QPalette tint = palette();
  const QColor accentText = ui::assetColour(ui::asset::kAccentTextColor);
  tint.setColor(QPalette::Highlight, accentText);
  // Keeps selected text readable on the accent: a lightness of 139 gets white text, 140 gets
  // black.
  tint.setColor(QPalette::HighlightedText, accentText.lightness() < 140 ? Qt::white : Qt::black);
  tint.setColor(QPalette::Link, accentText);
  setPalette(tint);
  auto* columns = new QHBoxLayout(this);
  columns->setContentsMargins(0, 0, 0, 0);
  columns->setSpacing(0);
  sidebar_ = new SetupSidebarView(host_.usesLocalService, this);
  sidebar_->setAutoFillBackground(true);
  QPalette material = sidebar_->palette();
  // Paints the sidebar in the palette's alternate base colour, which sets it apart from the area
  // and follows the colour scheme.
  material.setColor(QPalette::Window, material.color(QPalette::AlternateBase));
  sidebar_->setPalette(material);
  columns->addWidget(sidebar_);
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::VLine);
  divider->setFrameShadow(QFrame::Plain);
  QPalette line = divider->palette();
  // A quiet separator in either scheme: the text colour, mostly transparent.
  QColor separator = line.color(QPalette::WindowText);
  separator.setAlphaF(0.15);
  line.setColor(QPalette::WindowText, separator);
  divider->setPalette(line);
  columns->addWidget(divider);
  area_ = new QVBoxLayout();
  area_->setContentsMargins(28, 28, 28, 28);
  columns->addLayout(area_, 1);

  // Defaults are set only where the host left a function empty. After this block all four can be
  // called without a check.
  if (!host_.runModal) host_.runModal = [](QMessageBox& box) { box.exec(); };
  if (!host_.chooseFolder)
    host_.chooseFolder = [this](std::function<void(std::optional<std::filesystem::path>)> done) {
      chooseFolderWithDialog(this, std::move(done));
    };
  if (!host_.revealInFileManager) host_.revealInFileManager = revealInFileManager;
  if (!host_.openLink) host_.openLink = [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); };

  // The callback captures this view, so the observation must end before the view does; the
  // destructor sees to that.
  changes_ = model_.observeChanges([this] { redraw(); });
  activation_ = QObject::connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    // Retained folders can be moved or deleted while another application is in front, so their
    // availability is checked again on return.
    if (state == Qt::ApplicationActive) model_.updatePreservedFileAvailability();
  });
  // No change has been reported yet, so the first screen is built here.
  redraw();
}

AccountSetupView::~AccountSetupView() {
  // Dropped first, so that a model change during teardown can't call redraw on a view that is half
  // gone.
  changes_.reset();
  QObject::disconnect(activation_);
}

void AccountSetupView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Covers the time the window was hidden, when the folders may have changed without the
  // application becoming active.
  model_.updatePreservedFileAvailability();
}

// Lets Return or Enter press the current screen's default button wherever the focus is. Other
// keys, and Return without a matching button, go on to the base class.
void AccountSetupView::keyPressEvent(QKeyEvent* event) {
  if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) return QWidget::keyPressEvent(event);
  if (current_) {
    for (QPushButton* button : current_->findChildren<QPushButton*>()) {
      // A default button that is hidden or disabled is passed over, so Return can't trigger an
      // action the user couldn't click.
      if (button->isDefault() && button->isVisibleTo(this) && button->isEnabled()) {
        // Accepted before the click, and the function returns right after it, because the click
        // may replace the screen whose buttons are being looped over.
        event->accept();
        button->click();
        return;
      }
    }
  }
  QWidget::keyPressEvent(event);
}

WelcomeView* AccountSetupView::welcome() const { return as<WelcomeView>(current_); }
BackupConfirmationView* AccountSetupView::backup() const { return as<BackupConfirmationView>(current_); }
PasskeySetupView* AccountSetupView::passkeySetup() const { return as<PasskeySetupView>(current_); }
RecoveryEntryView* AccountSetupView::recovery() const { return as<RecoveryEntryView>(current_); }
SetupPasskeyCard* AccountSetupView::passkeyCard() const { return as<SetupPasskeyCard>(current_); }
PasskeyStateCard* AccountSetupView::busyCard() const {
  // Checks the screen kind as well as the type, so a state card shown by a different screen isn't
  // taken for the busy one.
  return screen_ == SetupScreen::busy ? as<PasskeyStateCard>(current_) : nullptr;
}
SetupScrollingScreen* AccountSetupView::scrolling() const { return as<SetupScrollingScreen>(current_); }

// Brings the window in line with the model. While the screen kind stays the same the widget is
// kept and only drawn again, so it isn't rebuilt for each change.
void AccountSetupView::redraw() {
  const AccountSetupFields& fields = model_.fields();
  const bool passkeys = model_.hasPasskeys();
  sidebar_->draw(setupSteps(fields, passkeys), setupStep(fields, passkeys), fields.presentationProgress);
  const SetupScreen screen = chooseSetupScreen(fields);
  // built_ covers the first call, when screen_ holds no drawn screen yet and comparing with it
  // would mean nothing.
  if (!built_ || screen != screen_) {
    // A screen that goes may be inside its own click: it is deleted once
    // control is back in the event loop.
    if (currentHolder_) {
      // Hidden at once, since the deletion comes later and the old screen would otherwise stay
      // visible beside the new one.
      currentHolder_->hide();
      currentHolder_->deleteLater();
    }
    screen_ = screen;
    built_ = true;
    current_ = makeScreen(screen);
    placeScreen(current_, screen == SetupScreen::welcome);
  }
  switch (screen_) {
    case SetupScreen::passkeyCard:
      // Dereferences the card without a check, so chooseSetupScreen must choose this screen only
      // when the fields have a card.
      passkeyCard()->draw(fields, *fields.passkeyCard());
      break;
    case SetupScreen::busy:
      // The static cast relies on makeScreen building a BusyScreen for this kind; both switches
      // have to change together.
      static_cast<BusyScreen*>(current_)->drawBusy(fields);
      break;
    case SetupScreen::welcome:
      welcome()->draw(fields);
      break;
    case SetupScreen::backup:
      backup()->draw(fields);
      break;
    case SetupScreen::passkeySetup:
      passkeySetup()->draw(fields);
      break;
    case SetupScreen::recovery:
      recovery()->draw(fields);
      break;
    case SetupScreen::scrolling:
      scrolling()->draw(fields);
      break;
  }
}

// Builds the widget for a screen kind and wires its actions to the model. It draws nothing itself;
// redraw does that once the screen is placed.
QWidget* AccountSetupView::makeScreen(SetupScreen screen) {
  // The lambdas capture m by reference, which binds them to the model itself and not to this local
  // name. They stay valid after the return for as long as the model lives.
  SetupWindowModel& m = model_;
  switch (screen) {
    case SetupScreen::passkeyCard:
      return new SetupPasskeyCard({.cancelRequest = [&m] { m.cancelPasskeyRequest(); },
                                   .retryPasskey = [&m] { m.retryPasskey(); },
                                   .dismissFailure = [&m] { m.dismissPasskeyFailure(); },
                                   .beginRecovery = [&m] { m.beginRecovery(); },
                                   .usePhraseInstead = [&m] { m.usePhraseInstead(); },
                                   .replaceSetupPasskey = [&m] { m.replaceSetupPasskey(); }});
    case SetupScreen::busy:
      return new BusyScreen([this] { showRetainedFiles(); }, nullptr);
    case SetupScreen::welcome: {
      WelcomeView::Actions actions{
          .voucher = {.setVoucherCode = [&m](std::string code) { m.setVoucherCode(std::move(code)); },
                      .openFollowLink = [this] { host_.openLink(QString::fromUtf8(kFollowLinkTarget)); }},
          .signInWithPasskey = {},
          .beginRecovery = [&m] { m.beginRecovery(); },
          .createAccount = [&m] { m.createAccount(); }};
      // Left empty when passkeys aren't available, which is how the screen learns that it has no
      // such sign-in to offer.
      if (m.hasPasskeys()) actions.signInWithPasskey = [&m] { m.signInWithPasskey(); };
      return new WelcomeView(m.environment(), std::move(actions));
    }
    case SetupScreen::backup:
      return new BackupConfirmationView(
          m.wordList(), m.environment(),
          {.returnToWelcome = [&m] { m.returnToWelcome(); },
           .replacePhrase = [&m] { m.replacePhrase(); },
           .beginBackupCheck = [&m] { m.beginBackupCheck(); },
           .showPhraseAgain = [&m] { m.showPhraseAgain(); },
           .clearBackupMismatch = [&m](int position) { m.clearBackupMismatch(position); },
           .verifyBackup = [&m](std::vector<std::string> answers) { m.verifyBackup(std::move(answers)); }});
    case SetupScreen::passkeySetup:
      return new PasskeySetupView({.returnToWelcome = [&m] { m.returnToWelcome(); },
                                   .replaceSetupPasskey = [&m] { m.replaceSetupPasskey(); },
                                   .usePhraseInstead = [&m] { m.usePhraseInstead(); },
                                   .createPasskey = [&m] { m.createPasskey(); },
                                   .confirmPasskey = [&m] { m.confirmPasskey(); },
                                   .setPasskeyName = [&m](std::string name) { m.setPasskeyName(std::move(name)); }});
    case SetupScreen::recovery: {
      RecoveryEntryView::Actions actions{.leaveRecovery = [&m] { m.cancelRecovery(); },
                                         .recover = [&m](std::string phrase) { m.recover(std::move(phrase)); },
                                         .signInWithPasskey = {}};
      // Same rule as on the welcome screen: no passkeys, no action.
      if (m.hasPasskeys()) actions.signInWithPasskey = [&m] { m.signInWithPasskey(); };
      return new RecoveryEntryView(m.wordList(), std::move(actions));
    }
    case SetupScreen::scrolling:
      return new SetupScrollingScreen(*this);
  }
  return nullptr;
}

// Wraps the screen in a holder of its own, so that the screen and the stretches around it can be
// hidden and deleted as one.
void AccountSetupView::placeScreen(QWidget* screen, bool centred) {
  currentHolder_ = new QWidget(this);
  auto* box = new QVBoxLayout(currentHolder_);
  box->setContentsMargins(0, 0, 0, 0);
  if (centred) {
    // The welcome screen sits in the middle of the area.
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    // Stretch factors of 1, 100 and 1 give the screen about 98% of the width, 100 parts of 102,
    // unless its own size limits leave more for the sides.
    row->addWidget(screen, 100);
    row->addStretch(1);
    box->addStretch(1);
    box->addLayout(row);
    box->addStretch(1);
  } else {
    box->addWidget(screen, 1);
  }
  area_->addWidget(currentHolder_, 1);
  // Needed because a child added to a window that is already visible stays hidden until it is
  // shown.
  currentHolder_->show();
}

void AccountSetupView::showRetainedFiles() {
  // Checks the disk first, so the two lists read below match what is there now.
  model_.updatePreservedFileAvailability();
  const AccountSetupFields& fields = model_.fields();
  // Both parts can happen in one call: with one folder present and one missing, the first is
  // revealed and the second is named in the warning.
  if (!fields.availablePreservedFiles.empty()) host_.revealInFileManager(fields.availablePreservedFiles);
  // A copy, so the list being shown stays the same if the model updates its fields while the box
  // is open. It is emptied again once the box closes.
  unavailableRetainedFolders_ = fields.unavailablePreservedFiles;
  if (unavailableRetainedFolders_.empty()) return;
  QStringList paths;
  for (const auto& path : unavailableRetainedFolders_) paths << QString::fromStdString(path.string());
  QMessageBox box(this);
  box.setIcon(QMessageBox::Warning);
  box.setText(ui::text(text::kRetainedUnavailableTitle));
  box.setInformativeText(ui::text(text::kRetainedUnavailablePrefix) + paths.join(QLatin1Char('\n')) +
                         ui::text(text::kRetainedUnavailableSuffix));
  ui::makePlain(box);
  box.addButton(ui::text(text::kOK), QMessageBox::RejectRole);
  runModal(box);
  unavailableRetainedFolders_.clear();
}

void AccountSetupView::chooseRetainedFolder() {
  SetupWindowModel& model = model_;
  host_.chooseFolder([&model](std::optional<std::filesystem::path> folder) {
    // Cancelling must do nothing here. To the model an empty folder means that none was retained,
    // which would finish the sign-out, and that answer has its own confirmation below.
    if (folder) model.confirmRetainedFolder(std::move(folder));
  });
}

void AccountSetupView::confirmNoRetainedFolder() {
  QMessageBox box(this);
  box.setIcon(QMessageBox::Warning);
  box.setText(ui::text(text::kFinishWithoutFolderTitle));
  box.setInformativeText(ui::text(text::kFinishWithoutFolderMessage));
  ui::makePlain(box);
  // Cancel first: it is the default, so Return keeps the sign-out waiting.
  QPushButton* cancel = box.addButton(ui::text(text::kCancel), QMessageBox::RejectRole);
  QPushButton* finish = box.addButton(ui::text(text::kFinishSignOut), QMessageBox::AcceptRole);
  box.setDefaultButton(cancel);
  // Escape and closing the box count as Cancel, so only a click on the finish button gets past the
  // check below.
  box.setEscapeButton(cancel);
  runModal(box);
  // Passes no folder on purpose: this is the explicit answer that the system retained nothing.
  if (box.clickedButton() == finish) model_.confirmRetainedFolder(std::nullopt);
}

void AccountSetupView::confirmStartOver() {
  // Stays true exactly while the box is open, and is cleared before the model is called, so a
  // redraw caused by startOver no longer sees a pending confirmation.
  confirmingStartOver_ = true;
  QMessageBox box(this);
  box.setIcon(QMessageBox::Warning);
  box.setText(ui::text(text::kStartOverTitle));
  box.setInformativeText(ui::text(text::kStartOverMessage));
  ui::makePlain(box);
  QPushButton* startOver = box.addButton(ui::text(text::kStartOverConfirm), QMessageBox::DestructiveRole);
  QPushButton* cancel = box.addButton(ui::text(text::kCancel), QMessageBox::RejectRole);
  // Escape leaves the recovery as it is; starting over takes a click on the destructive button.
  box.setEscapeButton(cancel);
  runModal(box);
  confirmingStartOver_ = false;
  if (box.clickedButton() == startOver) model_.startOver();
}

// The one route by which this view shows its message boxes. A host's replacement has to return
// only after the box is answered, because callers keep the box on the stack and read clickedButton
// next.
void AccountSetupView::runModal(QMessageBox& box) { host_.runModal(box); }

}  // namespace riduve

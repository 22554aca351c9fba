/*
 * Draws the passkey list and opens the dialogs that act on it, with the model as the source of
 * what is shown. Clicks write model properties or call model methods; the model's change notice
 * then schedules one redraw, which builds the list anew and brings the dialogs into line with the
 * model. Dialogs survive a redraw, but the list's widgets do not, so pointers to its buttons last
 * only until the next one. Closing a dialog clears the property that opened it, and clearing that
 * property elsewhere takes the dialog down.
 */
#include "app/passkeys/section/passkeys_section.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/passkeys/clean_name.h"
#include "app/passkeys/passkey_preferences.h"
#include "app/passkeys/section/passkey_sheet.h"
#include "app/shell/shared_views.h"
#include "platform/ui/assets.h"
#include "platform/ui/controls.h"
#include "platform/ui/plain_text.h"

namespace riduve {
namespace {

// Keeps the fraction: a time 1,500 ms after the epoch gives 1.5, in the double that the model's
// date formatter takes.
double unixSeconds(RiduvePasskeys::Date date) {
  return std::chrono::duration<double>(date.time_since_epoch()).count();
}

QLabel* errorMark() {
  auto* mark = new QLabel;
  mark->setPixmap(ui::symbolPixmap(ui::symbol::kErrorFilled, ui::assetColour(ui::asset::kErrorColor), 16,
                                   mark->devicePixelRatioF()));
  mark->setAccessibleName(QString());
  return mark;
}

// A row of a spinner and a text, read as its text.
QWidget* progressRow(const QString& text) {
  auto* row = new QWidget;
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  line->addWidget(new RiduveBusySpinner(true));
  line->addWidget(secondaryText(text, TextStyle::body, nullptr));
  row->setAccessibleName(text);
  return row;
}

// Takes a dialog off the screen without its close handlers on `receiver`.
void dismiss(QDialog* dialog, QObject* receiver) {
  // Cut first, so that a late finished signal cannot reach the section and write to the model
  // again. Only the dialog's own signals are cut, not those of the buttons inside it.
  dialog->disconnect(receiver);
  dialog->hide();
  // Deletion waits for the event loop, so the dialog outlives any handler of its own that is still
  // on the stack.
  dialog->deleteLater();
}

}  // namespace

RiduvePasskeysSection::RiduvePasskeysSection(std::unique_ptr<RiduvePasskeys> passkeys, Preferences& defaults,
                                             QWidget* parent)
    : QWidget(parent), passkeys_(std::move(passkeys)), defaults_(defaults) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // The notice only schedules. The redraw runs later from the event loop, after the write that
  // raised the notice has finished, and so reads the new values.
  modelChanges_ = passkeys_->observeWillChange([this] { schedule(); });
  accountChanges_ = passkeys_->account().observeChanges([this] {
    // Until the first show there is no load key, so an account change on a hidden new section asks
    // for nothing; showEvent makes the first request.
    if (loadKey_) runLoadTask();
  });
  redraw();
}

// The model is built on the adapter, so the adapter is made first and handed to the section
// afterwards. Moving the unique_ptr does not move the adapter itself, so the model's use of it
// stays valid. Since account_ is declared before passkeys_, it is also destroyed after it.
RiduvePasskeysSection* RiduvePasskeysSection::forSetup(AccountSetup& setup, Preferences& defaults,
                                                     AbbreviatedDate date, QWidget* parent) {
  auto account = std::make_unique<SetupPasskeyAccount>(setup);
  auto passkeys = std::make_unique<RiduvePasskeys>(*account, defaults, std::move(date));
  auto* section = new RiduvePasskeysSection(std::move(passkeys), defaults, parent);
  section->account_ = std::move(account);
  return section;
}

// Observers go first, so nothing calls into a section that is being torn down. The sheet works on
// the model, and members die before QWidget deletes its children, so the sheet has to be deleted
// here while passkeys_ still exists.
RiduvePasskeysSection::~RiduvePasskeysSection() {
  modelChanges_.reset();
  accountChanges_.reset();
  // The dialogs are children; they go with the section, unobserved.
  delete sheet_;
}

void RiduvePasskeysSection::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Holds for the first show only, because the load task records a key even when no account is
  // connected.
  if (!loadKey_) runLoadTask();
}

// The outer optional tells whether the task has run, the inner one whether there was an account
// then. Shown without an account, it stores an empty inner value and loads nothing; when an
// account connects, the keys differ and it loads; a further notice for the same account returns
// early. Disconnecting stores the empty value again, so reconnecting the same account loads
// afresh.
void RiduvePasskeysSection::runLoadTask() {
  std::optional<crypto::Bytes> key = passkeys_->account().accountID();
  if (loadKey_ && *loadKey_ == key) return;
  // Stored before load(), so a notice raised while that runs finds the key unchanged and returns.
  loadKey_ = key;
  if (key) passkeys_->load();
}

// Merges changes: three properties written in one handler cause one redraw. The timer has the
// section as its context, so it is dropped if the section dies first.
void RiduvePasskeysSection::schedule() {
  if (scheduled_) return;
  scheduled_ = true;
  QTimer::singleShot(0, this, [this] { redraw(); });
}

void RiduvePasskeysSection::redraw() {
  // Cleared before drawing, so a change made during the drawing schedules another pass instead of
  // being lost. After a direct call, a timer that was already pending still fires and draws once
  // more.
  scheduled_ = false;
  rebuild();
  present();
}

// Row buttons are recorded here too, ahead of the bottom ones, so a title that several rows share
// finds the first row's button.
QPushButton* RiduvePasskeysSection::button(const QString& title) const {
  for (QPushButton* candidate : buttons_) {
    if (candidate->text() == title) return candidate;
  }
  return nullptr;
}

QPushButton* RiduvePasskeysSection::rowButton(const crypto::Bytes& credential, const QString& title) const {
  for (const auto& [id, candidate] : rowButtons_) {
    if (id == credential && candidate->text() == title) return candidate;
  }
  return nullptr;
}

std::vector<QString> RiduvePasskeysSection::texts() const {
  std::vector<QString> all;
  if (!content_) return all;
  for (QLabel* label : content_->findChildren<QLabel*>()) {
    // Visibility is taken relative to the content widget, so the texts are reported even while the
    // section itself is hidden. Labels without text, such as the error mark, are left out.
    if (!label->text().isEmpty() && label->isVisibleTo(content_)) all.push_back(label->text());
  }
  return all;
}

QLabel* RiduvePasskeysSection::addNote(QVBoxLayout& column, const QString& text) {
  QLabel* note = secondaryText(text, TextStyle::subheadline, nullptr);
  column.addWidget(note);
  return note;
}

// Replaces the whole content. The old widgets are deleted at once, so this must not run inside the
// click handler of one of these buttons; going through schedule() ensures that. The two button
// lists hold plain pointers into the content and are emptied with it.
void RiduvePasskeysSection::rebuild() {
  delete content_;
  buttons_.clear();
  rowButtons_.clear();
  RiduvePasskeys& model = *passkeys_;
  const bool busy = model.busy;
  content_ = new QWidget(this);
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  layout()->addWidget(content_);
  // Makes every button of the list, keeping its accessible name equal to its title and recording
  // it in buttons_. Row buttons are recorded in rowButtons_ as well, by the caller.
  const auto addButton = [this](QBoxLayout& row, const QString& title, bool enabled, std::function<void()> action) {
    auto* button = new QPushButton(title);
    button->setAccessibleName(title);
    button->setEnabled(enabled);
    QObject::connect(button, &QPushButton::clicked, this, [action = std::move(action)] { action(); });
    row.addWidget(button);
    buttons_.push_back(button);
    return button;
  };

  auto* header = new QLabel("Passkeys");
  QFont bold = header->font();
  bold.setBold(true);
  header->setFont(bold);
  column->addWidget(header);

  // 1. The load state, until a list has arrived once.
  if (!model.loaded) {
    // The error counts only until a first list has arrived; a later failed load leaves the rows as
    // they are and draws nothing here.
    if (model.loadError->has_value()) {
      auto* row = new QHBoxLayout;
      row->setSpacing(8);
      row->addWidget(errorMark());
      QLabel* text = secondaryText(ui::text(model.loadError->value()), TextStyle::subheadline, nullptr);
      row->addWidget(text, 1);
      addButton(*row, "Try again", !busy, [this] { passkeys_->load(); });
      column->addLayout(row);
    } else {
      column->addWidget(progressRow("Loading passkeys…"));
    }
  }

  // 2. The passkeys.
  for (const NativePasskeyEntry& entry : model.entries.get()) {
    auto* row = new QWidget;
    row->setMinimumHeight(36);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    auto* label = new QVBoxLayout;
    label->setSpacing(2);
    auto* name = new QLabel;
    // The model supplies a text for a passkey without a name, so the row is not blank.
    ui::setPlainText(*name, ui::text(model.displayName(entry)));
    name->setWordWrap(true);
    name->setAccessibleName(name->text());
    label->addWidget(name);
    label->addWidget(
        secondaryText(ui::text("Added " + model.abbreviatedDate()(entry.created)), TextStyle::subheadline, nullptr));
    // The model holds one row error at a time, and it is drawn under the passkey it names.
    if (model.rowError->has_value() && model.rowError->value().credential == entry.credential) {
      auto* error = new QHBoxLayout;
      error->addWidget(errorMark());
      auto* text = new QLabel;
      ui::setPlainText(*text, ui::text(model.rowError->value().text));
      QPalette palette = text->palette();
      palette.setColor(QPalette::WindowText, ui::assetColour(ui::asset::kErrorColor));
      text->setPalette(palette);
      text->setWordWrap(true);
      error->addWidget(text, 1);
      label->addLayout(error);
    }
    line->addLayout(label, 1);
    // The row at work swaps its buttons for a progress text. The other rows keep theirs, disabled
    // through busy.
    if (model.workingRow.get() == entry.credential) {
      line->addWidget(progressRow(ui::text(model.workingLabel.get())));
    } else {
      const QString renameTitle = QStringLiteral("Rename…");
      const QString removeTitle = QStringLiteral("Remove…");
      // The entry is captured by value, because the model's list can be replaced between drawing
      // and click.
      rowButtons_.emplace_back(entry.credential, addButton(*line, renameTitle, !busy, [this, entry] {
        // A passkey without a name starts from an empty field, not from the substitute text its
        // row shows.
        passkeys_->editedName = entry.name.value_or(std::string());
        passkeys_->renaming = entry;
      }));
      rowButtons_.emplace_back(entry.credential,
                               addButton(*line, removeTitle, !busy, [this, entry] { passkeys_->removing = entry; }));
    }
    column->addWidget(row);
  }

  // 3 and 4. The empty list, or a note on a single passkey.
  if (model.loaded && model.entries->empty()) addNote(*column, kNoPasskeys);
  // With two or more passkeys neither note is drawn, even if one of them is a security key.
  if (model.entries->size() == 1) {
    const bool securityKey = NativePasskey::isSecurityKey(model.entries->front().credential, defaults_);
    addNote(*column, securityKey ? kSecurityKeyNote : kOnePasskeyNote);
  }
  // 5. The last passed paper-backup check.
  if (model.phraseChecked->has_value()) {
    addNote(*column, ui::text("Backup check passed on this computer on " +
                              model.abbreviatedDate()(unixSeconds(model.phraseChecked->value())) + "."));
  }
  // 6. The sheets.
  auto* bottom = new QHBoxLayout;
  const bool ready = model.loaded && !busy;
  addButton(*bottom, "Add a passkey…", ready, [this] { openSheet(RiduvePasskeys::Sheet::add); });
  addButton(*bottom, ui::text(model.backupTitle()), ready, [this] { openSheet(RiduvePasskeys::Sheet::paperBackup); });
  bottom->addStretch(1);
  column->addLayout(bottom);
  // Shown explicitly, since a child added to an already visible parent does not appear at once by
  // itself.
  content_->show();
}

// Both writes happen before the deferred redraw, so present() sees only the final kind. The close
// has to come first, or it would undo the new request.
void RiduvePasskeysSection::openSheet(RiduvePasskeys::Sheet kind) {
  passkeys_->closeSheet();
  passkeys_->sheet = kind;
}

// Handles each dialog in two steps: take it down if its property is empty, then open one if the
// property is set and none is up. Running it again on an unchanged model therefore opens nothing
// twice.
void RiduvePasskeysSection::present() {
  RiduvePasskeys& model = *passkeys_;

  // The add or paper-backup sheet.
  if (sheet_ && (!model.sheet->has_value() || sheet_->kind() != *model.sheet.get())) {
    // The member is nulled before the old sheet goes, so a change of kind takes down one sheet and
    // opens the other in the same pass.
    dismiss(std::exchange(sheet_, nullptr), this);
  }
  if (!sheet_ && model.sheet->has_value()) {
    sheet_ = new RiduvePasskeySheet(model, *model.sheet.get(), this);
    sheet_->setWindowModality(Qt::WindowModal);
    QObject::connect(sheet_, &QDialog::finished, this, [this] {
      // The model may have cleared the property already; closeSheet() is called only if it has
      // not.
      if (passkeys_->sheet->has_value()) passkeys_->closeSheet();
    });
    sheet_->open();
  }

  // The rename dialog.
  if (rename_ && !model.renaming->has_value()) {
    dismiss(std::exchange(rename_, nullptr), this);
    // These three live inside the dialog and would dangle once it is deleted.
    renameField_ = nullptr;
    renameButton_ = nullptr;
    renameMessage_ = nullptr;
  }
  if (!rename_ && model.renaming->has_value()) {
    rename_ = new QDialog(this);
    rename_->setWindowModality(Qt::WindowModal);
    rename_->setFixedWidth(360);
    auto* column = new QVBoxLayout(rename_);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    auto* title = new QLabel("Rename passkey");
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    column->addWidget(title);
    renameField_ = new QLineEdit;
    renameField_->setPlaceholderText("Passkey name");
    renameField_->setAccessibleName("Passkey name");
    renameField_->setText(ui::text(model.editedName.get()));
    // textEdited is raised by the user's typing but not by setText, so the refresh further down
    // does not write back into the model.
    QObject::connect(renameField_, &QLineEdit::textEdited, this,
                     [this](const QString& text) { passkeys_->editedName = text.toStdString(); });
    column->addWidget(renameField_);
    auto* message = new RiduveMessage(QString(), true);
    renameMessage_ = &message->label();
    column->addWidget(message);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* cancel = new QPushButton("Cancel");
    cancel->setAccessibleName("Cancel");
    // Push buttons in a dialog are auto-default, so without this Return in the name field could
    // press Cancel.
    cancel->setAutoDefault(false);
    QObject::connect(cancel, &QPushButton::clicked, rename_, &QDialog::reject);
    row->addWidget(cancel);
    renameButton_ = new QPushButton("Rename");
    renameButton_->setAccessibleName("Rename");
    ui::makeProminent(*renameButton_);
    QObject::connect(renameButton_, &QPushButton::clicked, this, [this] { passkeys_->saveRename(); });
    row->addWidget(renameButton_);
    column->addLayout(row);
    QObject::connect(rename_, &QDialog::finished, this, [this] { passkeys_->renaming = std::nullopt; });
    rename_->open();
  }
  if (rename_) {
    const QString edited = ui::text(model.editedName.get());
    // Compared first, because setText moves the cursor to the end and would disturb typing in the
    // middle of the name.
    if (renameField_->text() != edited) renameField_->setText(edited);
    renameMessage_->parentWidget()->setVisible(model.message->has_value());
    ui::setPlainText(*renameMessage_, ui::text(model.message->value_or(std::string())));
    // Tests the cleaned name, so a field holding only spaces keeps the button disabled.
    renameButton_->setEnabled(!model.busy && !NativePasskey::cleanName(model.editedName.get()).empty());
  }

  // The removal confirmation.
  if (removal_ && !model.removing->has_value()) {
    dismiss(std::exchange(removal_, nullptr), this);
  }
  if (!removal_ && model.removing->has_value()) {
    // A copy, as the handler below empties the model's property before it uses the entry.
    const NativePasskeyEntry entry = *model.removing.get();
    removal_ = new QMessageBox(this);
    removal_->setWindowModality(Qt::WindowModal);
    removal_->setText("Remove this passkey?");
    removal_->setInformativeText(ui::text(model.removalWarning(entry)));
    ui::makePlain(*removal_);
    // A choice that is not offered stays null, which the handler has to allow for.
    QAbstractButton* remove = nullptr;
    QAbstractButton* backUp = nullptr;
    QAbstractButton* lost = nullptr;
    if (model.isSafeToRemove(entry)) {
      remove = removal_->addButton("Remove", QMessageBox::DestructiveRole);
    } else {
      backUp = removal_->addButton("Back up recovery phrase", QMessageBox::AcceptRole);
      lost = removal_->addButton("This passkey is lost or stolen…", QMessageBox::DestructiveRole);
    }
    removal_->addButton("Cancel", QMessageBox::RejectRole);
    QMessageBox* box = removal_;
    QObject::connect(box, &QMessageBox::finished, this, [this, box, entry, remove, backUp, lost] {
      QAbstractButton* clicked = box->clickedButton();
      // Cleared before the choice is acted on. A follow-up set below is then picked up by the same
      // redraw, which drops this box and opens the sheet or the second confirmation.
      passkeys_->removing = std::nullopt;
      // The null test matters: closing the box without a button gives a null clicked, which would
      // otherwise equal a remove that was not offered and start a removal.
      if (clicked && clicked == remove) {
        passkeys_->remove(entry);
      } else if (clicked && clicked == backUp) {
        openSheet(RiduvePasskeys::Sheet::paperBackup);
      } else if (clicked && clicked == lost) {
        passkeys_->lostRemoving = entry;
      }
    });
    removal_->open();
  }

  // The lost-passkey confirmation.
  if (lost_ && !model.lostRemoving->has_value()) {
    dismiss(std::exchange(lost_, nullptr), this);
  }
  if (!lost_ && model.lostRemoving->has_value()) {
    const NativePasskeyEntry entry = *model.lostRemoving.get();
    lost_ = new QMessageBox(this);
    lost_->setWindowModality(Qt::WindowModal);
    lost_->setText("Remove your only passkey?");
    lost_->setInformativeText(
        "After you sign out of this computer, your account can’t be recovered unless you have your recovery phrase. Your "
        "files stay on the service, but Riduve can’t get them back for you.");
    ui::makePlain(*lost_);
    QAbstractButton* remove = lost_->addButton("Remove passkey", QMessageBox::DestructiveRole);
    lost_->addButton("Cancel", QMessageBox::RejectRole);
    QMessageBox* box = lost_;
    QObject::connect(box, &QMessageBox::finished, this, [this, box, entry, remove] {
      // Read before the property is cleared. Here remove is always set, so a box closed without a
      // button compares unequal and counts as a cancel.
      const bool confirmed = box->clickedButton() == remove;
      passkeys_->lostRemoving = std::nullopt;
      if (confirmed) passkeys_->removeLost(entry);
    });
    lost_->open();
  }
}

}  // namespace riduve

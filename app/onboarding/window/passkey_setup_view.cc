/*
 * Builds the two passkey screens of the setup as one widget tree and switches between them by
 * showing, hiding and relabelling parts. The constructor makes the lasting widgets once and wires
 * the buttons and the name field to the callbacks in actions_; draw() then maps an
 * AccountSetupFields onto them and can run again whenever the fields change. A click only calls
 * out, and the screen changes at the next draw(). created_ is kept between draws because the
 * primary button's handler needs to know the step.
 */
#include "app/onboarding/window/passkey_setup_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/onboarding/window/onboarding_strings.h"
#include "app/passkeys/clean_name.h"
#include "app/shell/shared_views.h"
#include "platform/ui/assets.h"
#include "platform/ui/controls.h"
#include "platform/ui/plain_text.h"

namespace riduve {
namespace {

namespace text = strings::onboarding;

// The warning's pale yellow box with a rounded edge.
class WarningBox : public QWidget {
 public:
  explicit WarningBox(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(10);
    auto* lock = new QLabel(this);
    lock->setPixmap(ui::symbolPixmap(ui::symbol::kLock, QColor(255, 149, 0), 16, devicePixelRatioF()));
    row->addWidget(lock, 0, Qt::AlignTop);
    auto* warning = new QLabel(ui::text(text::kSyncedPasskeyWarning), this);
    warning->setWordWrap(true);
    warning->setFont(styledFont(font(), TextStyle::callout));
    row->addWidget(warning, 1);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor yellow(255, 204, 0);
    yellow.setAlphaF(0.08);
    painter.setPen(Qt::NoPen);
    painter.setBrush(yellow);
    painter.drawRoundedRect(rect(), 8, 8);
  }
};

}  // namespace

PasskeySetupView::PasskeySetupView(Actions actions, QWidget* parent) : QWidget(parent), actions_(std::move(actions)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  contentHolder_ = new QWidget(this);
  contentHolder_->setMaximumWidth(440);
  content_ = new QVBoxLayout(contentHolder_);
  content_->setContentsMargins(0, 0, 0, 0);
  content_->setSpacing(18);
  auto* header = new QVBoxLayout();
  header->setSpacing(8);
  title_ = new QLabel(contentHolder_);
  QFont titleFont = font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 22.0 / 13.0);
  titleFont.setBold(true);
  title_->setFont(titleFont);
  title_->setWordWrap(true);
  header->addWidget(title_);
  subtitle_ = secondaryText(QString(), TextStyle::body, contentHolder_);
  header->addWidget(subtitle_);
  content_->addLayout(header);

  nameSection_ = new QWidget(contentHolder_);
  auto* nameColumn = new QVBoxLayout(nameSection_);
  nameColumn->setContentsMargins(0, 0, 0, 0);
  nameColumn->setSpacing(6);
  auto* nameTitle = new QLabel(ui::text(text::kPasskeyName), nameSection_);
  QFont headline = font();
  headline.setBold(true);
  nameTitle->setFont(headline);
  nameColumn->addWidget(nameTitle);
  name_ = new QLineEdit(nameSection_);
  name_->setAccessibleName(ui::text(text::kPasskeyName));
  nameTitle->setBuddy(name_);
  // textEdited fires for the user's typing but not for setText(), so the text that draw() puts in
  // is not reported back as an edit.
  QObject::connect(name_, &QLineEdit::textEdited, this, [this](const QString& typed) {
    if (actions_.setPasskeyName) actions_.setPasskeyName(typed.toStdString());
  });
  nameColumn->addWidget(name_);
  nameColumn->addWidget(secondaryText(ui::text(text::kPasskeyNameNote), TextStyle::callout, nameSection_));
  content_->addWidget(nameSection_);

  warning_ = new WarningBox(contentHolder_);
  content_->addWidget(warning_);

  // The holder's stretch of 100 against 1 on either side gives it nearly the whole row until its
  // 440 maximum; in a 600-pixel row it stops at 440 and the two stretches share the other 160.
  auto* centred = new QHBoxLayout();
  centred->addStretch(1);
  centred->addWidget(contentHolder_, 100);
  centred->addStretch(1);
  column->addLayout(centred);
  column->addStretch(1);
  column->addSpacing(24);

  buttonRow_ = new QWidget(this);
  auto* row = new QHBoxLayout(buttonRow_);
  row->setContentsMargins(0, 0, 0, 0);
  back_ = new QPushButton(ui::text(text::kBack), buttonRow_);
  QObject::connect(back_, &QPushButton::clicked, this, [this] {
    if (actions_.returnToWelcome) actions_.returnToWelcome();
  });
  row->addWidget(back_);
  another_ = new QPushButton(ui::text(text::kUseAnotherPasskey), buttonRow_);
  QObject::connect(another_, &QPushButton::clicked, this, [this] {
    if (actions_.replaceSetupPasskey) actions_.replaceSetupPasskey();
  });
  row->addWidget(another_);
  phrase_ = new QPushButton(ui::text(text::kUseRecoveryPhrase), buttonRow_);
  QObject::connect(phrase_, &QPushButton::clicked, this, [this] {
    if (actions_.usePhraseInstead) actions_.usePhraseInstead();
  });
  row->addWidget(phrase_);
  row->addStretch(1);
  primary_ = new QPushButton(buttonRow_);
  ui::makeProminent(*primary_);
  QObject::connect(primary_, &QPushButton::clicked, this, [this] {
    // Read at click time, so one connection serves both steps: createPasskey before the passkey
    // exists, confirmPasskey after, whether the button says Continue or Confirm passkey.
    const auto& action = created_ ? actions_.confirmPasskey : actions_.createPasskey;
    if (action) action();
  });
  row->addWidget(primary_);
  column->addWidget(buttonRow_);
  draw(AccountSetupFields{});
}

void PasskeySetupView::draw(const AccountSetupFields& fields) {
  created_ = fields.passkeyCreated;
  // Only the cleaned name decides whether there is one: "  Key  " counts, blanks alone do not. The
  // field itself still gets the name uncleaned.
  const bool named = !NativePasskey::cleanName(fields.passkeyName).empty();
  ui::setPlainText(*title_, ui::text(created_ ? text::kPasskeyStep2Title : text::kPasskeyStep1Title));
  ui::setPlainText(*subtitle_, ui::text(created_ ? text::kPasskeyStep2Subtitle : text::kPasskeyStep1Subtitle));
  nameSection_->setVisible(created_ && !fields.passkeyLocked);
  const QString name = QString::fromStdString(fields.passkeyName);
  // setText() moves the cursor to the end and drops the selection and undo history, so an
  // unchanged name is left alone; otherwise a redraw after each keystroke would disturb typing in
  // the middle.
  if (name_->text() != name) name_->setText(name);

  // Deleting the old message also takes it out of the layout; the new one is appended, which puts
  // it below the warning.
  delete message_;
  message_ = nullptr;
  if (fields.message) {
    message_ = new RiduveMessage(ui::text(*fields.message), fields.messageIsError, contentHolder_);
    content_->addWidget(message_);
  }

  back_->setVisible(!fields.draftCommitted);
  another_->setVisible(created_);
  // passkeyLocked counts only once the passkey is created: created false with locked true still
  // gives Create passkey.
  primary_->setText(ui::text(!created_                ? text::kCreatePasskey
                             : !fields.passkeyLocked ? text::kContinue
                                                     : text::kConfirmPasskey));
  // Step 1 needs no name yet; step 2 does, even when the name is locked and its field hidden.
  primary_->setEnabled(!created_ || named);
  // Disabling the two containers leaves each child's own setting alone, so a primary button
  // disabled for want of a name stays so once busy ends.
  contentHolder_->setEnabled(!fields.busy);
  buttonRow_->setEnabled(!fields.busy);
}

}  // namespace riduve

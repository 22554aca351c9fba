/*
 * Lays out the start screen once and lets draw adjust it to the model's fields. Two parts are
 * optional and fixed at construction: the voucher block, left out in localProof, and the passkey
 * button, made only when its action is set. Their pointers stay null otherwise, so code that uses
 * them must test them first. Clicks leave through the actions; the view changes nothing in the
 * model itself.
 */
#include "app/onboarding/window/welcome_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/onboarding/window/feature_row.h"
#include "app/onboarding/window/onboarding_strings.h"
#include "app/shell/shared_views.h"
#include "platform/ui/assets.h"
#include "platform/ui/controls.h"
#include "platform/ui/plain_text.h"

namespace riduve {
namespace {

namespace text = strings::onboarding;

}  // namespace

WelcomeView::WelcomeView(NativeServiceEnvironment environment, Actions actions, QWidget* parent)
    : QWidget(parent), environment_(environment), actions_(std::move(actions)), column_(new QVBoxLayout(this)) {
  setMaximumWidth(440);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(16);
  auto* titles = new QVBoxLayout();
  titles->setSpacing(8);
  auto* title = new QLabel(ui::text(text::kWelcomeTitle), this);
  QFont titleFont = font();
  // Scales the user's own font size instead of fixing one: a 13 point base gives 22, and a 10
  // point base about 16.9.
  titleFont.setPointSizeF(titleFont.pointSizeF() * 22.0 / 13.0);
  titleFont.setBold(true);
  title->setFont(titleFont);
  titles->addWidget(title);
  auto* subtitle = new QLabel(ui::text(text::kWelcomeSubtitle), this);
  QFont title3 = font();
  title3.setPointSizeF(title3.pointSizeF() * 15.0 / 13.0);
  subtitle->setFont(title3);
  titles->addWidget(subtitle);
  column_->addLayout(titles);
  column_->addWidget(featureRow(ui::symbol::kLock, text::kPrivateTitle, text::kPrivateDetail, this));
  column_->addWidget(featureRow(ui::symbol::kDownload, text::kOnDemandTitle, text::kOnDemandDetail, this));

  auto* voucherBlock = new QVBoxLayout();
  voucherBlock->setSpacing(12);
  voucherBlock->addWidget(secondaryText(ui::text(text::kNoNameNeeded), TextStyle::callout, this));
  if (environment_ != NativeServiceEnvironment::localProof) {
    // Reads the member actions_, since the constructor's parameter has already been moved from.
    voucher_ = new VoucherEntryView(actions_.voucher, this);
    voucherBlock->addWidget(voucher_);
  }
  resumeNote_ = secondaryText(QString(), TextStyle::callout, this);
  voucherBlock->addWidget(resumeNote_);
  column_->addLayout(voucherBlock);
  column_->addStretch(1);
  column_->addSpacing(24);

  auto* buttons = new QHBoxLayout();
  if (actions_.signInWithPasskey) {
    passkey_ = new QPushButton(ui::text(text::kSignInWithPasskey), this);
    // Needs no test for an empty action, unlike the other buttons, because this button exists only
    // when the action is set.
    QObject::connect(passkey_, &QPushButton::clicked, this, [this] { actions_.signInWithPasskey(); });
    buttons->addWidget(passkey_);
  }
  recover_ = new QPushButton(ui::text(text::kRecoverAccount), this);
  QObject::connect(recover_, &QPushButton::clicked, this, [this] {
    if (actions_.beginRecovery) actions_.beginRecovery();
  });
  buttons->addWidget(recover_);
  buttons->addStretch(1);
  spinner_ = new RiduveBusySpinner(false, this);
  buttons->addWidget(spinner_);
  continue_ = new QPushButton(ui::text(text::kContinue), this);
  ui::makeProminent(*continue_);
  QObject::connect(continue_, &QPushButton::clicked, this, [this] {
    if (actions_.createAccount) actions_.createAccount();
  });
  buttons->addWidget(continue_);
  column_->addLayout(buttons);
  // Must come last, as draw touches the widgets made above.
  draw(AccountSetupFields{});
}

void WelcomeView::draw(const AccountSetupFields& fields) {
  if (voucher_) {
    voucher_->draw(fields);
    // An unfinished draft locks the code as well as a running request does.
    voucher_->setEnabled(!fields.busy && !fields.draftNeedsBackup);
  }
  resumeNote_->setVisible(fields.draftNeedsBackup);
  // With a passkey button and no phrase chosen, the note speaks of the voucher alone; in the other
  // cases it names the phrase too.
  const bool voucherOnly = passkey_ != nullptr && !fields.phraseChosen;
  ui::setPlainText(*resumeNote_, ui::text(voucherOnly ? text::kVoucherSaved : text::kPhraseAndVoucherSaved));
  if (passkey_) {
    passkey_->setVisible(!fields.draftNeedsBackup);
    passkey_->setEnabled(!fields.busy);
  }
  recover_->setVisible(!fields.draftNeedsBackup);
  recover_->setEnabled(!fields.busy);
  spinner_->setBusy(fields.busy);
  continue_->setText(ui::text(fields.busy ? text::kChecking : text::kContinue));
  // Spaces and line breaks alone count as no code. The environment is tested first, so localProof
  // never needs one.
  const bool voucherMissing = environment_ != NativeServiceEnvironment::localProof &&
                              QString::fromStdString(fields.voucherCode).trimmed().isEmpty();
  continue_->setEnabled(!fields.busy && !voucherMissing);

  // The message is made anew at each draw. Deleting the old one also takes it out of the layout,
  // which the index below relies on.
  delete message_;
  message_ = nullptr;
  if (fields.message) {
    message_ = new RiduveMessage(ui::text(*fields.message), fields.messageIsError, this);
    // The last three items are the stretch, the spacing and the buttons. With seven items the
    // index is 4, directly under the voucher block.
    column_->insertWidget(column_->count() - 3, message_);
  }
}

}  // namespace riduve

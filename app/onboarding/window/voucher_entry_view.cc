/*
 * Builds the voucher block once and then redraws it from the model's fields. Typing goes out
 * through setVoucherCode, and the model's text comes back in through draw. The two directions
 * cannot loop, because only user edits emit textEdited. The state decides which of two closing
 * lines is shown.
 */
#include "app/onboarding/window/voucher_entry_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/onboarding/window/onboarding_strings.h"
#include "app/shell/shared_views.h"
#include "platform/ui/assets.h"
#include "platform/ui/plain_text.h"

namespace riduve {

namespace text = strings::onboarding;

// Child widgets get this view or the follow row as parent, so Qt deletes them with it. Either
// action may be empty.
VoucherEntryView::VoucherEntryView(Actions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)), code_(new QLineEdit(this)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  auto* heading = new QLabel(ui::text(text::kVoucherCode), this);
  QFont headline = font();
  headline.setBold(true);
  heading->setFont(headline);
  column->addWidget(heading);

  code_->setPlaceholderText(ui::text(text::kVoucherPlaceholder));
  code_->setAccessibleName(ui::text(text::kVoucherCode));
  // A code is not a word, so prediction and automatic capitals would only alter it.
  code_->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase | Qt::ImhSensitiveData);
  QObject::connect(code_, &QLineEdit::textEdited, this, [this](const QString& typed) {
    if (actions_.setVoucherCode) actions_.setVoucherCode(typed.toStdString());
  });
  column->addWidget(code_);
  column->addWidget(secondaryText(ui::text(text::kVoucherPolicy), TextStyle::callout, this));

  // The caption and the link share one widget, so draw can hide both with a single call.
  followRow_ = new QWidget(this);
  auto* row = new QHBoxLayout(followRow_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  row->addWidget(secondaryText(ui::text(text::kNoVoucher), TextStyle::callout, followRow_));
  follow_ = new QPushButton(ui::text(text::kFollowForVoucher), followRow_);
  follow_->setFlat(true);
  follow_->setCursor(Qt::PointingHandCursor);
  follow_->setFont(styledFont(font(), TextStyle::callout));
  follow_->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; color: %1; }")  // not user text
                             .arg(ui::assetColour(ui::asset::kAccentTextColor).name()));
  ui::setPlainToolTip(*follow_, ui::text(text::kFollowHelp));
  follow_->setAccessibleDescription(ui::text(text::kFollowHint));
  QObject::connect(follow_, &QPushButton::clicked, this, [this] {
    if (actions_.openFollowLink) actions_.openFollowLink();
  });
  row->addWidget(follow_);
  row->addStretch();
  column->addWidget(followRow_);
  needed_ = secondaryText(ui::text(text::kVoucherNeeded), TextStyle::callout, this);
  column->addWidget(needed_);
  // Sets the visibility of both closing lines before the first real draw.
  draw(AccountSetupFields{});
}

void VoucherEntryView::draw(const AccountSetupFields& fields) {
  const QString code = QString::fromStdString(fields.voucherCode);
  // Setting equal text would still move the cursor to the end, which would disturb typing in the
  // middle of the code.
  if (code_->text() != code) code_->setText(code);
  const bool welcome = fields.state == NativeSetupState::welcome;
  // Exactly one of the two lines is left unhidden, whatever the state.
  followRow_->setVisible(welcome);
  needed_->setVisible(!welcome);
}

void VoucherEntryView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Runs at each show, so coming back to the screen puts the cursor in the code field again.
  code_->setFocus(Qt::OtherFocusReason);
}

}  // namespace riduve

/*
 * Carries a passkey ceremony's progress, PIN questions and cancellation between the ceremony's
 * thread and a Qt window on the main thread. Requests to show something are queued to the window,
 * and askPin then blocks its caller until a window handler stores an answer or the stop token
 * fires. The mutex guards the question's state, asking_ and answer_, not the widgets, which are
 * used on the window's thread. askPin must not be called on that thread, since its wait would keep
 * the queued prompt from running.
 */
#include "app/passkeys/sheet/passkey_sheet_dialog.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/passkeys/sheet/passkey_sheet_strings.h"
#include "platform/crypto/secret.h"
#include "platform/ui/controls.h"
#include "platform/ui/plain_text.h"

namespace riduve {

namespace texts = strings::passkeys;

PasskeySheetDialog::PasskeySheetDialog(QWidget* parent) : window_(std::make_unique<QDialog>(parent)) {
  window_->setWindowTitle(ui::text(texts::kSheetTitle));
  window_->setWindowModality(Qt::ApplicationModal);
  auto* layout = new QVBoxLayout(window_.get());
  // The window owns its widgets, so these raw pointers last as long as window_ does.
  message_ = new QLabel(window_.get());
  message_->setWordWrap(true);
  message_->setTextFormat(Qt::PlainText);
  layout->addWidget(message_);
  pin_ = new QLineEdit(window_.get());
  pin_->setEchoMode(QLineEdit::Password);
  pin_->setPlaceholderText(ui::text(texts::kPinPlaceholder));
  layout->addWidget(pin_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  cancelButton_ = new QPushButton(ui::text(texts::kCancel), window_.get());
  continue_ = new QPushButton(ui::text(texts::kContinue), window_.get());
  ui::makeProminent(*continue_);
  buttons->addWidget(cancelButton_);
  buttons->addWidget(continue_);
  layout->addLayout(buttons);

  QObject::connect(cancelButton_, &QPushButton::clicked, window_.get(), [this] { cancelled(); });
  QObject::connect(continue_, &QPushButton::clicked, window_.get(), [this] { answerPin(); });
  QObject::connect(pin_, &QLineEdit::returnPressed, window_.get(), [this] { answerPin(); });
  // Escape and the window's close button reject the dialog.
  QObject::connect(window_.get(), &QDialog::rejected, window_.get(), [this] { cancelled(); });
  showWaiting(true);
}

PasskeySheetDialog::~PasskeySheetDialog() = default;

// Work for the window, from the ceremony's thread: queued on the window's
// (the main) thread, and dropped by Qt if the window is gone by then.
template <class Job>
void PasskeySheetDialog::onWindow(Job job) {
  QMetaObject::invokeMethod(window_.get(), std::move(job), Qt::QueuedConnection);
}

void PasskeySheetDialog::sheetOpened(bool securityKey) {
  onWindow([this, securityKey] {
    showWaiting(securityKey);
    window_->show();
    window_->raise();
    window_->activateWindow();
  });
}

void PasskeySheetDialog::sheetClosed() {
  onWindow([this] {
    pin_->clear();
    // hide() does not reject: closing after the ceremony is not a cancel.
    window_->hide();
  });
}

std::optional<std::string> PasskeySheetDialog::askPin(bool again, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // Set before the prompt is queued, so even an immediate answer is accepted; the reset drops
  // anything left from an earlier question.
  asking_ = true;
  answer_.reset();
  lock.unlock();
  onWindow([this, again] { showPin(again); });
  lock.lock();
  // The predicate is checked before sleeping, so an answer that came first is not missed. A stop
  // ends the wait with answer_ still empty, and the caller gets nullopt.
  answered_.wait(lock, stop, [this] { return answer_.has_value(); });
  asking_ = false;
  std::optional<std::string> pin;
  if (answer_) pin = std::move(*answer_);
  answer_.reset();
  return pin;
}

void PasskeySheetDialog::showWaiting(bool securityKey) {
  pin_->clear();
  ui::setPlainText(*message_, ui::text(securityKey ? texts::kTouchSecurityKey : texts::kConfirmPasskey));
  pin_->hide();
  continue_->hide();
}

void PasskeySheetDialog::showPin(bool again) {
  ui::setPlainText(*message_, ui::text(again ? texts::kWrongPin : texts::kEnterPin));
  pin_->clear();
  pin_->show();
  continue_->show();
  pin_->setFocus();
}

void PasskeySheetDialog::answerPin() {
  // Taking an answer hides the field, so a second click or Enter does nothing.
  if (!pin_->isVisibleTo(window_.get())) return;
  QByteArray typed = pin_->text().toUtf8();
  pin_->clear();
  {
    const std::lock_guard lock(mutex_);
    // An answer that comes after askPin has stopped waiting is dropped. An empty field still
    // answers, with an empty string rather than nullopt.
    if (asking_) answer_ = std::optional<std::string>(std::string(typed.constData(), typed.size()));
  }
  crypto::wipe(typed.data(), static_cast<std::size_t>(typed.size()));
  answered_.notify_all();
  showWaiting(true);
}

void PasskeySheetDialog::cancelled() {
  {
    const std::lock_guard lock(mutex_);
    // Stores an answer that holds no PIN, which wakes askPin and makes it return nullopt.
    if (asking_) answer_ = std::optional<std::string>();
  }
  answered_.notify_all();
  showWaiting(true);
  window_->hide();
  // Called with the mutex released, so the callback may wake the asking thread, which needs that
  // mutex to go on.
  if (cancel_) cancel_();
}

}  // namespace riduve

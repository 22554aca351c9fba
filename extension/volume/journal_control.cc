#include "extension/volume/journal_control.h"

#include <cerrno>

#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"

namespace riduve {

RiduveJournalControl::RiduveJournalControl(std::shared_ptr<NativeFSJournal> journal) : journal_(std::move(journal)) {}

crypto::Bytes RiduveJournalControl::status() {
  const std::string text = journal_->status().encode();
  return crypto::Bytes(text.begin(), text.end());
}

void RiduveJournalControl::sync() { refuseWork("sync"); }

void RiduveJournalControl::refresh(bool) { refuseWork("refresh"); }

void RiduveJournalControl::pauseForQuit() {
  std::lock_guard lock(mutex_);
  quitPaused_ = true;
}

void RiduveJournalControl::resumeQuit() {
  std::lock_guard lock(mutex_);
  if (!stopping_) quitPaused_ = false;
}

void RiduveJournalControl::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
}

bool RiduveJournalControl::quitPaused() const {
  std::lock_guard lock(mutex_);
  return quitPaused_;
}

void RiduveJournalControl::refuseWork(const char* command) const {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) throw PosixError(EBADF, command);
    if (quitPaused_) throw PosixError(EBUSY, command);
  }
  throw NativeFailure::unavailable();
}

}  // namespace riduve

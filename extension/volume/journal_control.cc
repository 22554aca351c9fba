#include "extension/volume/journal_control.h"

namespace riduve {

RiduveJournalControl::RiduveJournalControl(std::shared_ptr<NativeFSJournal> journal) : journal_(std::move(journal)) {}

crypto::Bytes RiduveJournalControl::status() {
  const std::string text = journal_->status().encode();
  return crypto::Bytes(text.begin(), text.end());
}

void RiduveJournalControl::sync() { journal_->sync(); }

void RiduveJournalControl::refresh(bool force) { journal_->refresh(force); }

void RiduveJournalControl::pauseForQuit() { journal_->pauseForQuit(); }

void RiduveJournalControl::resumeQuit() { journal_->resumeQuit(); }

bool RiduveJournalControl::quitPaused() const { return journal_->quitPaused(); }

}  // namespace riduve

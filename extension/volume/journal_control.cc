#include "extension/volume/journal_control.h"

namespace riduve {

RiduveJournalControl::RiduveJournalControl(std::shared_ptr<NativeFSJournal> journal,
                                           std::function<void()> installWrites,
                                           std::function<void()> awaitReleases)
    : journal_(std::move(journal)),
      installWrites_(std::move(installWrites)),
      awaitReleases_(std::move(awaitReleases)) {}

crypto::Bytes RiduveJournalControl::status() {
  const std::string text = journal_->status().encode();
  return crypto::Bytes(text.begin(), text.end());
}

// Whoever asks waits for the answer: a failure that a later pass may
// settle (another installation's publication, an answer not known yet) is
// settled within the journal's bound before it is handed over.
// A program's "cmd > file; riduve-account sync": the file's release may
// reach the volume after the sync, and the rewrite it ends must not be
// left behind.
void RiduveJournalControl::sync() {
  if (awaitReleases_) awaitReleases_();
  if (installWrites_) installWrites_();
  journal_->syncSettling();
}

// The application asks for a refresh before it reads the status each time
// its status menu opens: joining a running upload would hold that status
// read for the whole upload.
void RiduveJournalControl::refresh(bool force) { journal_->refresh(force, false); }

void RiduveJournalControl::pauseForQuit() {
  if (installWrites_) installWrites_();
  journal_->pauseForQuit();
}

void RiduveJournalControl::resumeQuit() { journal_->resumeQuit(); }

bool RiduveJournalControl::quitPaused() const { return journal_->quitPaused(); }

}  // namespace riduve

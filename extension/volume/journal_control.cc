#include "extension/volume/journal_control.h"

#include <unistd.h>

#include <chrono>

namespace riduve {

RiduveJournalControl::RiduveJournalControl(std::shared_ptr<NativeFSJournal> journal,
                                           std::function<void()> installWrites,
                                           std::function<void()> awaitReleases, Clock& clock)
    : journal_(std::move(journal)),
      installWrites_(std::move(installWrites)),
      awaitReleases_(std::move(awaitReleases)),
      clock_(clock) {}

void RiduveJournalControl::attachRequests(std::shared_ptr<const fskit::RequestsUnderWay> requests) {
  const std::lock_guard lock(mutex_);
  requests_ = std::move(requests);
}

crypto::Bytes RiduveJournalControl::status() {
  NativeFSStatus status = journal_->status();
  std::shared_ptr<const fskit::RequestsUnderWay> requests;
  {
    const std::lock_guard lock(mutex_);
    requests = requests_;
  }
  if (const auto oldest = requests ? requests->oldest() : std::nullopt) {
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - oldest->since).count();
    if (waited >= 0 && static_cast<std::uint64_t>(waited) >= NativeFSStatus::kStallSeconds) {
      status.stalled = NativeFSStatus::Stall{oldest->operation, static_cast<std::uint64_t>(waited), oldest->count,
                                             static_cast<std::int64_t>(getpid())};
    }
  }
  const std::string text = status.encode();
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

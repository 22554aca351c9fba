// The control commands carried out on a volume's journal.
//
// "status" answers the journal's status JSON. The quit pause is kept here:
// "pause-quit" holds back the journal's background work until
// "resume-quit", and every command is still served meanwhile. "sync" and
// "refresh" refuse with EBADF once the volume is stopping and with EBUSY
// while paused; otherwise they fail with NativeFailure unavailable, since
// this daemon has no upload or refresh pass to run (the control server
// answers that EIO).
//
// Thread-safe: commands arrive on several connection threads at once.
#pragma once

#include <memory>
#include <mutex>

#include "extension/journal/journal.h"
#include "extension/volume/control_handler.h"

namespace riduve {

class RiduveJournalControl final : public RiduveControlTarget {
 public:
  // `journal` must not be null.
  explicit RiduveJournalControl(std::shared_ptr<NativeFSJournal> journal);

  RiduveJournalControl(const RiduveJournalControl&) = delete;
  RiduveJournalControl& operator=(const RiduveJournalControl&) = delete;

  // Failures of the journal's status are thrown unchanged.
  crypto::Bytes status() override;
  void sync() override;
  void refresh(bool force) override;
  void pauseForQuit() override;
  void resumeQuit() override;

  // The volume is stopping: from now on "sync" and "refresh" are EBADF and
  // "resume-quit" changes nothing.
  void stop();

  bool quitPaused() const;

 private:
  // EBADF while stopping, EBUSY while paused; otherwise nothing can run.
  [[noreturn]] void refuseWork(const char* command) const;

  const std::shared_ptr<NativeFSJournal> journal_;
  mutable std::mutex mutex_;
  bool stopping_ = false;    // guarded by mutex_
  bool quitPaused_ = false;  // guarded by mutex_
};

}  // namespace riduve

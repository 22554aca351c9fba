// The control commands carried out on a volume's journal.
//
// "status" answers the journal's status JSON; "sync" runs the journal's
// upload pass and "refresh" its remote refresh (forced), each answering
// once the pass has ended, with its failure (a "refresh" that meets an
// upload running reads only the usage and timeline beside it); "pause-quit" holds back the
// journal's background work and answers once its tasks have ended, and
// "resume-quit" starts it again when the volume had been mounted. While
// paused "sync" and "refresh" are EBUSY, and once the journal is stopping
// they are EBADF; every other command is still served. "sync" and
// "pause-quit" first install the writes the volume still gathers; "sync"
// first waits for the releases of files a program has just closed. The
// status names a request of the volume that has waited too long
// (NativeFSStatus::stalled), once it is told of the requests under way.
//
// Thread-safe: commands arrive on several connection threads at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "extension/journal/journal.h"
#include "extension/volume/control_handler.h"
#include "platform/fskit/volume.h"
#include "platform/runtime/clock.h"

namespace riduve {

class RiduveJournalControl final : public RiduveControlTarget {
 public:
  // `journal` must not be null. `installWrites` (may be empty) installs
  // the writes the volume gathers; its failure is the command's.
  // `awaitReleases` (may be empty) waits for the releases a sync must
  // not run ahead of.
  // `clock` times the requests under way.
  explicit RiduveJournalControl(std::shared_ptr<NativeFSJournal> journal, std::function<void()> installWrites = {},
                                std::function<void()> awaitReleases = {}, Clock& clock = Clock::system());

  // The requests the volume is answering, whose oldest the status names
  // once it has waited NativeFSStatus::kStallSeconds.
  void attachRequests(std::shared_ptr<const fskit::RequestsUnderWay> requests);

  RiduveJournalControl(const RiduveJournalControl&) = delete;
  RiduveJournalControl& operator=(const RiduveJournalControl&) = delete;

  // Failures of the journal are thrown unchanged.
  crypto::Bytes status() override;
  void sync() override;
  void refresh(bool force) override;
  void pauseForQuit() override;
  void resumeQuit() override;

  bool quitPaused() const;

 private:
  const std::shared_ptr<NativeFSJournal> journal_;
  const std::function<void()> installWrites_;
  const std::function<void()> awaitReleases_;
  Clock& clock_;
  mutable std::mutex mutex_;
  std::shared_ptr<const fskit::RequestsUnderWay> requests_;  // guarded by mutex_
};

}  // namespace riduve

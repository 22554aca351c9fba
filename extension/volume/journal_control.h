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
// first waits for the releases of files a program has just closed.
//
// Thread-safe: commands arrive on several connection threads at once.
#pragma once

#include <functional>
#include <memory>

#include "extension/journal/journal.h"
#include "extension/volume/control_handler.h"

namespace riduve {

class RiduveJournalControl final : public RiduveControlTarget {
 public:
  // `journal` must not be null. `installWrites` (may be empty) installs
  // the writes the volume gathers; its failure is the command's.
  // `awaitReleases` (may be empty) waits for the releases a sync must
  // not run ahead of.
  explicit RiduveJournalControl(std::shared_ptr<NativeFSJournal> journal, std::function<void()> installWrites = {},
                                std::function<void()> awaitReleases = {});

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
};

}  // namespace riduve

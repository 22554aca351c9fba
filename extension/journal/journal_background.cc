// Sync and refresh, and the journal's background work: the refresh loop,
// the retry task and the quit pause.
#include "extension/journal/journal.h"
#include "extension/journal/journal_internal.h"

#include <cerrno>

#include "shared/foundation/posix_error.h"

namespace riduve {

void NativeFSJournal::sync() { fail(ENOSYS, "sync"); }

void NativeFSJournal::refresh(bool) { fail(ENOSYS, "refresh"); }

void NativeFSJournal::refreshRemote() { fail(ENOSYS, "refreshRemote"); }

void NativeFSJournal::startBackgroundWork() {}

void NativeFSJournal::scheduleRetry() {}

std::pair<std::uint64_t, bool> NativeFSJournal::retryOnce() { return {0, true}; }

void NativeFSJournal::pauseForQuit() {}

void NativeFSJournal::resumeQuit() {}

void NativeFSJournal::stop() {
  std::shared_ptr<NativeRangeReading> reader, background;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    writer_.reset();
    publicationReadCollection_.reset();
    reader = reader_;
    background = backgroundReader_;
  }
  if (reader) reader->invalidate();
  if (background) background->invalidate();
}

}  // namespace riduve

#include "extension/journal/journal_support.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

#include "shared/foundation/posix_error.h"

namespace riduve {

namespace fs = std::filesystem;

bool pathExists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

const Logger& journalLog() {
  static const Logger log("app.riduve.Riduve.fs", "journal");
  return log;
}

void fail(int code, const char* what) { throw PosixError(code, what); }

void requireSpace(const NativeFSJournalContext& context, const NativeFSJournalHooks& hooks, std::uint64_t bytes) {
  std::uint64_t free = 0;
  if (hooks.freeSpace) {
    free = hooks.freeSpace();
  } else {
    struct statvfs figures {};
    // A file system that cannot say leaves the writes to meet its own
    // limit.
    if (::statvfs(context.journalDirectory.c_str(), &figures) != 0) return;
    free = static_cast<std::uint64_t>(figures.f_bavail) * figures.f_frsize;
  }
  if (bytes > std::numeric_limits<std::uint64_t>::max() - journal::kSpaceReserve ||
      free < bytes + journal::kSpaceReserve) {
    fail(ENOSPC, "the space kept for removals");
  }
}

NativeFSContentStore::Snapshot toStore(const NativeFSContentSnapshot& snapshot) {
  return {snapshot.size, snapshot.root};
}
NativeFSContentSnapshot toRecord(const NativeFSContentStore::Snapshot& snapshot) {
  return {snapshot.size, snapshot.root};
}

bool sameOperation(const std::optional<NativePreparedMutation>& a, const std::optional<NativePreparedMutation>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || a->operationID == b->operationID;
}

bool storageDeleted(const std::optional<NativeStorageTimeline>& timeline) {
  return timeline && timeline->stage == NativeStorageTimeline::Stage::deleted;
}

}  // namespace riduve

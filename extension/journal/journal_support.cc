/*
 * Small helpers that the journal's parts call for disk room, path checks, logging, errors and
 * comparing records. They keep no journal state of their own, so callers pass in what is to be
 * examined.
 */
#include "extension/journal/journal_support.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <limits>

namespace riduve {

namespace fs = std::filesystem;

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  // Comparing with most - b avoids the wrap itself: for b = 10, a = most - 10 still adds up to
  // most exactly, and anything larger is clamped.
  return a > most - b ? most : a + b;
}

bool pathExists(const fs::path& path) {
  // The error_code overload reports a failed lookup through the status instead of throwing.
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

const Logger& journalLog() {
  static const Logger log("app.riduve.Riduve.fs", "journal");
  return log;
}

void fail(int code, const char* what) { throw PosixError(code, what); }

std::optional<NativeFSDiskRoom> diskRoom(const NativeFSJournalContext& context, const NativeFSJournalHooks& hooks) {
  if (hooks.freeSpace) return NativeFSDiskRoom{hooks.freeSpace()};
  struct statvfs figures {};
  if (::statvfs(context.journalDirectory.c_str(), &figures) != 0) return std::nullopt;
  // f_bavail counts units of f_frsize, so 1000 of them at 4096 give 4096000 bytes; the floor of 1
  // keeps the block size nonzero.
  const std::uint64_t block = std::max<std::uint64_t>(figures.f_frsize != 0 ? figures.f_frsize : figures.f_bsize, 1);
  return NativeFSDiskRoom{static_cast<std::uint64_t>(figures.f_bavail) * block, block};
}

NativeFSContentStore::Snapshot toStore(const NativeFSContentSnapshot& snapshot) {
  return {snapshot.size, snapshot.root};
}
NativeFSContentSnapshot toRecord(const NativeFSContentStore::Snapshot& snapshot) {
  return {snapshot.size, snapshot.root};
}

bool sameOperation(const std::optional<NativePreparedMutation>& a, const std::optional<NativePreparedMutation>& b) {
  if (a.has_value() != b.has_value()) return false;
  // Past the first check, an empty a means both are empty.
  return !a || a->operationID == b->operationID;
}

bool storageDeleted(const std::optional<NativeStorageTimeline>& timeline) {
  return timeline && timeline->stage == NativeStorageTimeline::Stage::deleted;
}

}  // namespace riduve

#include "extension/journal/journal_support.h"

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

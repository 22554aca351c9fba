// Helpers shared by the journal's parts; not for other code.
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include "extension/content/content_store.h"
#include "extension/journal/journal_context.h"
#include "extension/journal/journal_lock.h"
#include "platform/log/log.h"
#include "shared/account/entitlement_documents.h"
#include "shared/foundation/posix_error.h"
#include "shared/fs/journal_records.h"

namespace riduve {

// Whether something exists at `path` (a link is not followed).
bool pathExists(const std::filesystem::path& path);

// The journal's log.
const Logger& journalLog();

// Throws PosixError(code) naming `what`.
[[noreturn]] void fail(int code, const char* what);

// a + b, or the largest value where that would wrap: room counted past
// the disk's size refuses as surely as the exact figure would.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b);

// The room on the journal directory's file system: the bytes free for
// this user, and the size of the blocks in which its files take their
// room. None where the file system cannot say; with hooks.freeSpace set,
// its figure and blocks of 4096 bytes.
struct NativeFSDiskRoom {
  std::uint64_t available = 0;
  std::uint64_t block = 4096;
};
std::optional<NativeFSDiskRoom> diskRoom(const NativeFSJournalContext& context, const NativeFSJournalHooks& hooks);

// ENOSPC for new content that would take the room kept for removals
// (journal::kSpaceReserve): `missing` more bytes would have to be free.
class NativeFSNoRoom : public PosixError {
 public:
  explicit NativeFSNoRoom(std::uint64_t missing)
      : PosixError(ENOSPC, "the space kept for removals"), missing_(missing) {}
  std::uint64_t missing() const { return missing_; }

 private:
  std::uint64_t missing_;
};

// A content snapshot as the store and as the journal record hold it.
NativeFSContentStore::Snapshot toStore(const NativeFSContentSnapshot& snapshot);
NativeFSContentSnapshot toRecord(const NativeFSContentStore::Snapshot& snapshot);

// Whether both hold no attempt, or attempts of one operation id.
bool sameOperation(const std::optional<NativePreparedMutation>& a, const std::optional<NativePreparedMutation>& b);

// Whether the account's storage is deleted, as far as `timeline` knows.
bool storageDeleted(const std::optional<NativeStorageTimeline>& timeline);

}  // namespace riduve

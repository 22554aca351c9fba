// Helpers shared by the journal's parts; not for other code.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "extension/content/content_store.h"
#include "extension/journal/journal_context.h"
#include "platform/log/log.h"
#include "shared/account/entitlement_documents.h"
#include "shared/fs/journal_records.h"

namespace riduve {

// The journal's one mutex, as every part holds it.
using NativeFSJournalLock = std::unique_lock<std::mutex>;

// Releases the journal's mutex for a wait and takes it back, on every path.
class NativeFSJournalUnlocked {
 public:
  explicit NativeFSJournalUnlocked(NativeFSJournalLock& lock) : lock_(lock) { lock_.unlock(); }
  ~NativeFSJournalUnlocked() { lock_.lock(); }
  NativeFSJournalUnlocked(const NativeFSJournalUnlocked&) = delete;
  NativeFSJournalUnlocked& operator=(const NativeFSJournalUnlocked&) = delete;

 private:
  NativeFSJournalLock& lock_;
};

// Whether something exists at `path` (a link is not followed).
bool pathExists(const std::filesystem::path& path);

// The journal's log.
const Logger& journalLog();

// Throws PosixError(code) naming `what`.
[[noreturn]] void fail(int code, const char* what);

// ENOSPC unless `bytes` more fit in the journal directory's file system
// with journal::kSpaceReserve still free after them.
void requireSpace(const NativeFSJournalContext& context, const NativeFSJournalHooks& hooks, std::uint64_t bytes);

// A content snapshot as the store and as the journal record hold it.
NativeFSContentStore::Snapshot toStore(const NativeFSContentSnapshot& snapshot);
NativeFSContentSnapshot toRecord(const NativeFSContentStore::Snapshot& snapshot);

// Whether both hold no attempt, or attempts of one operation id.
bool sameOperation(const std::optional<NativePreparedMutation>& a, const std::optional<NativePreparedMutation>& b);

// Whether the account's storage is deleted, as far as `timeline` knows.
bool storageDeleted(const std::optional<NativeStorageTimeline>& timeline);

}  // namespace riduve

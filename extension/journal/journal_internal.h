// Helpers shared by the files that implement NativeFSJournal; not for
// other code.
#pragma once

#include <optional>

#include "extension/content/content_store.h"
#include "platform/log/log.h"
#include "shared/account/entitlement_documents.h"
#include "shared/fs/journal_records.h"

namespace riduve {

// The journal's log.
const Logger& journalLog();

// Throws PosixError(code) naming `what`.
[[noreturn]] void fail(int code, const char* what);

// A content snapshot as the store and as the journal record hold it.
NativeFSContentStore::Snapshot toStore(const NativeFSContentSnapshot& snapshot);
NativeFSContentSnapshot toRecord(const NativeFSContentStore::Snapshot& snapshot);

// Whether both hold no attempt, or attempts of one operation id.
bool sameOperation(const std::optional<NativePreparedMutation>& a, const std::optional<NativePreparedMutation>& b);

// Whether the account's storage is deleted, as far as `timeline` knows.
bool storageDeleted(const std::optional<NativeStorageTimeline>& timeline);

}  // namespace riduve

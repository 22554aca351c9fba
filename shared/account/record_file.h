// Small JSON records kept in the state directory ("sign-out.json",
// "delete-account.json"): read whole with the capped reader, replaced as a
// whole so that a reader sees the old or the new record, never a mixture.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/crypto/secret.h"
#include "shared/foundation/native_failure.h"

namespace riduve::NativeRecordFile {

// False only when nothing at all is at `path` (a dangling link exists);
// lstat errors other than "missing" are PosixError.
bool isPresent(const std::filesystem::path& path);

// The JSON of the whole file: the capped reader's failures (a link, not a
// regular file, above `maxBytes`); not JSON: invalidInput.
nlohmann::json read(const std::filesystem::path& path, std::size_t maxBytes);

// Replaces `name` in `directory` with `bytes`: written create-only and
// durably as `stagePrefix` + a new UUID, renamed over `name`, then the
// directory synced. The stage name never outlives the call. A failed
// rename throws `renameFailure` and leaves the previous file in place.
void replace(crypto::ByteView bytes, const std::filesystem::path& directory, std::string_view stagePrefix,
             std::string_view name, const NativeFailure& renameFailure);

}  // namespace riduve::NativeRecordFile

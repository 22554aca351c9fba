// Private state files: a capped whole-file read that never follows a link
// and refuses a file that changes under it, a create-only durable write,
// directory sync, and random bytes from the system generator.
//
// All operations are synchronous and block for their system calls.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/crypto/secret.h"

namespace riduve::NativeProfile {

// The whole regular file at `path`, at most maxBytes long. A failing
// no-follow open (a missing file, a final symbolic link or a path holding a
// zero byte included):
// validation ("NativeProfile", 146); not a regular file (a FIFO with no
// writer included: the open does not wait for one) or above maxBytes: 148; a read error or early end: 155; size, modification or status-change
// time changed while reading: 158.
crypto::Bytes readFile(const std::filesystem::path& path, std::size_t maxBytes);

// Makes renames, links and removals in the directory durable. Throws
// PosixError from open or fsync (EINVAL for a path holding a zero byte).
void syncDirectory(const std::filesystem::path& directory);

// Creates `path` holding `bytes` (mode 0600 less the umask) once its bytes
// and directory entry are on disk: writes a temporary "." + UUID +
// ".preparing" beside it, fsyncs, links it to the final name, syncs the
// directory. Never replaces a file: an existing final name throws PosixError
// EEXIST; a path holding a zero byte, EINVAL. The temporary name is removed
// on every path.
void createFile(crypto::ByteView bytes, const std::filesystem::path& path);

// True for a name of the form createFile gives its temporaries; one found
// where no write runs is the leftover of an interrupted write.
bool isTemporaryName(std::string_view name);

// `count` bytes from the system's cryptographic generator (getrandom).
// A generator failure is validation ("NativeProfile", 67).
crypto::Bytes randomBytes(std::size_t count);

// Tests only: called with the descriptor after readFile has read the bytes
// and before it takes the status again. Pass nullptr to remove.
void setReadFileHookForTesting(std::function<void(int)> hook);

}  // namespace riduve::NativeProfile

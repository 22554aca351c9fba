// A cross-process lock that another process held longer than a wait for it
// may last. The waiter fails with NativeFailure unavailable, as before, and
// nests a LockBusy under it that names the lock file and how long it waited,
// so that a command's detail line says which lock it gave up on.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>

namespace riduve {

class LockBusy : public std::runtime_error {
 public:
  // `waited` absent: a lock that is never waited for (taken at once or
  // refused).
  LockBusy(const std::filesystem::path& path, std::optional<std::chrono::duration<double>> waited);

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Throws NativeFailure unavailable with a LockBusy for `path` and `waited`
// nested under it (std::throw_with_nested): callers that tell failures apart
// by kind see what they saw before.
[[noreturn]] void throwLockBusy(const std::filesystem::path& path,
                                std::optional<std::chrono::duration<double>> waited);

// A lock that could not be taken for another reason than another holder
// (flock failing with `error`, not EWOULDBLOCK): NativeFailure unavailable
// with a PosixError naming the lock file nested under it, so that the
// detail line says what failed rather than "held elsewhere".
[[noreturn]] void throwLockFailed(const std::filesystem::path& path, int error);

}  // namespace riduve

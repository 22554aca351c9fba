/*
 * Builds the failures for a lock that was not obtained, each a NativeFailure with the specific
 * cause nested inside.
 */
#include "shared/foundation/lock_busy.h"

#include <cstdio>
#include <exception>
#include <string>

#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"

namespace riduve {
namespace {

std::string describe(const std::filesystem::path& path, std::optional<std::chrono::duration<double>> waited) {
  std::string text = "the lock " + path.string() + " was held elsewhere";
  if (!waited) return text + "; it is not waited for";
  char seconds[32];
  // One decimal is kept, so a wait of 2.5 seconds ends the message with "gave up after 2.5 s".
  std::snprintf(seconds, sizeof seconds, "%.1f", waited->count());
  return text + "; gave up after " + seconds + " s";
}

}  // namespace

LockBusy::LockBusy(const std::filesystem::path& path, std::optional<std::chrono::duration<double>> waited)
    : std::runtime_error(describe(path, waited)), path_(path) {}

void throwLockBusy(const std::filesystem::path& path, std::optional<std::chrono::duration<double>> waited) {
  // std::throw_with_nested captures the exception being handled at that moment, so the LockBusy
  // has to be thrown and caught first; outside the handler nothing would be nested.
  try {
    throw LockBusy(path, waited);
  } catch (const LockBusy&) {
    std::throw_with_nested(NativeFailure::unavailable());
  }
}

void throwLockFailed(const std::filesystem::path& path, int error) {
  try {
    throw PosixError(error, "flock " + path.string());
  } catch (const PosixError&) {
    std::throw_with_nested(NativeFailure::unavailable());
  }
}

}  // namespace riduve

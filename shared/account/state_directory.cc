// State-directory locks, atomic replace-writes, quiet removal and the
// local-state gate.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/crypto/secret.h"
#include "platform/runtime/task.h"
#include "shared/account/account_client.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/lock_busy.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/uuid.h"
#include "platform/runtime/main_actor.h"

namespace riduve {
namespace {

// Tests match a validation failure by this unit name together with its number, so changing either
// one breaks that match.
constexpr std::string_view kDirectoryUnit = "NativeAccountClient";
constexpr unsigned kRenameFailed = 319;
constexpr unsigned kLockNotOpened = 327;
constexpr unsigned kNotCurrentDevice = 363;

// Every lock wait ends by then, whatever the caller's deadline.
constexpr auto kLongestLockWait = std::chrono::seconds(35);
// flock has no timeout, so a wait is a series of non-blocking attempts this far apart.
constexpr auto kLockPoll = std::chrono::milliseconds(10);

}  // namespace

// A negative descriptor owns nothing, as after a move. The explicit unlock matters when a forked
// child still has a copy of the descriptor: close alone would then leave the lock held.
NativeStateLock::~NativeStateLock() {
  if (descriptor_ >= 0) {
    ::flock(descriptor_, LOCK_UN);
    ::close(descriptor_);
  }
}

// Swallows every error, so that cleanup inside a catch block cannot replace the failure being
// reported.
void removeItemQuietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

NativeStateLock NativeAccountClient::acquireLock(std::string_view name, std::optional<WallTime> deadline) {
  mainActor::enterOffMainActor("account client");
  const std::filesystem::path path = directory_ / std::string(name);
  // O_CLOEXEC: a helper program started while the lock is held must not
  // inherit it and keep it past this process.
  const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  // A symbolic link under this name or a missing directory ends here.
  if (descriptor < 0) throw NativeFailure::validation(kDirectoryUnit, kLockNotOpened);
  // From here on the descriptor has an owner, so each throw below also closes it.
  NativeStateLock lock(descriptor);

  Duration wait = kLongestLockWait;
  if (deadline) {
    // A deadline 100 s ahead gives 35 s, and one already past gives zero, which still allows one
    // attempt.
    wait = std::clamp(std::chrono::duration_cast<Duration>(*deadline - clock_.wallNow()), Duration::zero(),
                      Duration(kLongestLockWait));
  }
  const Instant start = clock_.now();
  const Instant until = start + wait;
  for (;;) {
    const int result = ::flock(descriptor, LOCK_EX | LOCK_NB);
    // Saved at once, because the calls that follow may overwrite errno.
    const int error = errno;
    throwIfCancelled();
    if (result == 0) return lock;
    const Instant now = clock_.now();
    if (error != EWOULDBLOCK) throw NativeFailure::unavailable();
    if (now >= until) throwLockBusy(path, now - start);
    // The last sleep is cut short at the limit: with 4 ms left it lasts 4 ms, and one more attempt
    // follows.
    clock_.sleepUntil(std::min(now + Duration(kLockPoll), until));
  }
}

void NativeAccountClient::writeAtomically(crypto::ByteView data, std::string_view name) {
  // The stage lies in the target's own directory, so the rename stays on one file system and
  // readers see the old or the new file whole.
  std::string stageName = ".";
  stageName += Uuid::random().text();
  const std::filesystem::path stage = directory_ / stageName;
  const std::filesystem::path target = directory_ / std::string(name);
  try {
    NativeProfile::createFile(data, stage);
  } catch (...) {
    removeItemQuietly(stage);
    throw;
  }
  if (::rename(stage.c_str(), target.c_str()) != 0) {
    removeItemQuietly(stage);
    throw NativeFailure::validation(kDirectoryUnit, kRenameFailed);
  }
  // A failure here is thrown although the target has already been replaced.
  NativeProfile::syncDirectory(directory_);
}

void NativeAccountClient::removeIfPresent(std::string_view name) {
  const std::filesystem::path path = directory_ / std::string(name);
  std::error_code error;
  // Looks at the link itself, so a dangling symbolic link is removed too.
  const auto status = std::filesystem::symlink_status(path, error);
  if (error || !std::filesystem::exists(status)) return;
  // ENOENT means that someone else removed the file after the check above.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throwErrno("unlink");
  NativeProfile::syncDirectory(directory_);
}

void NativeAccountClient::requireCurrentAccess(const NativeDeviceAccess& access) {
  localState_->requireNotSignedOut(access, directory_);
  if (!localState_->hasSignOutRecord(directory_)) return;
  // A finished sign-out of another device is on record: only the credentials
  // set up since then may act.
  std::optional<NativeDeviceAccess> reference = localState_->loadDevice();
  // The first source that yields an access decides; later ones are not consulted, even if their
  // device differs.
  if (!reference) reference = localState_->loadRecoveryAttemptAccess();
  if (!reference) reference = localState_->loadConfirmedDraftAccess();
  if (!reference) throw NativeFailure::unavailable();
  if (!crypto::constant_time_equal(reference->deviceID(), access.deviceID())) {
    throw NativeFailure::validation(kDirectoryUnit, kNotCurrentDevice);
  }
}

}  // namespace riduve

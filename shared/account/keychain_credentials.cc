/*
 * Maps an installation's credential items onto keychain addresses and guards changes to them with
 * a file lock. Construction reads the group names from the bundle, prepares the lock directory and
 * only then settles the keychain, so a finished backend has all its parts. Read, write and delete
 * first turn the item name into an address, then call the keychain through one error translator.
 * They do not take the lock themselves: a caller wraps a read-check-write sequence in
 * withCredentialsLock, which opens and checks the lock file anew each time.
 */
#include "shared/account/keychain_credentials.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/bundle/app_group.h"
#include "platform/keychain/system_keychain.h"
#include "shared/foundation/lock_busy.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"

namespace riduve {
namespace {

constexpr std::string_view kLocksDirectory = "NativeOnboardingLocks";
constexpr std::string_view kLockName = "credentials.lock";

// Creates `path` with mode 0700 unless something exists there.
void makeDirectory(const std::filesystem::path& path) {
  // An existing entry of whatever kind passes here, even a link, so the caller must check what it
  // got. One level is made per call, parent first.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throwErrno("mkdir " + path.string());
}

// 0700 & 077 is 0 and passes; 0755 & 077 is 055 and fails.
bool ownedPrivately(const struct stat& info) { return info.st_uid == ::getuid() && (info.st_mode & 077) == 0; }

// The one place where the keychain's failures become the store's: a locked
// keychain is something absent for now, everything else passes through.
template <typename Call>
auto translated(Call&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const KeychainError& error) {
    if (error.code() == KeychainError::Code::locked) throw NativeFailure::unavailable();
    throw;
  }
}

}  // namespace

NativeKeychainCredentials::NativeKeychainCredentials(const Uuid& installationID)
    : NativeKeychainCredentials(installationID, *Bundle::main(), nullptr) {}

NativeKeychainCredentials::NativeKeychainCredentials(const Uuid& installationID, const Bundle& bundle,
                                                     std::shared_ptr<Keychain> keychain)
    : installationID_(installationID) {
  std::optional<std::string> shared = bundle.string("RiduveKeychainGroup");
  std::optional<std::string> drafts = bundle.string("RiduveDraftKeychainGroup");
  // Evaluation stops at the first true test, so the dereferences are reached only when both values
  // exist.
  if (!shared || !drafts || shared->empty() || drafts->empty() || *shared == *drafts) {
    throw NativeFailure::unavailable();
  }
  std::optional<std::string> group = bundle.string("RiduveGroup");
  if (!group) throw NativeFailure::unavailable();
  std::optional<std::filesystem::path> container = appGroupContainer(*group);
  if (!container) throw NativeFailure::unavailable();

  const std::filesystem::path lockDirectory = *container / kLocksDirectory / installationID.text();
  makeDirectory(lockDirectory.parent_path());
  makeDirectory(lockDirectory);
  struct stat info {};
  // lstat describes the entry itself, so a link to a private directory fails S_ISDIR.
  if (::lstat(lockDirectory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !ownedPrivately(info)) {
    throw NativeFailure::validation(kUnit, kLockDirectory);
  }

  // The groups must be stored before the keychain is chosen: keychainItem below reads them to
  // build the three addresses.
  sharedGroup_ = std::move(*shared);
  draftGroup_ = std::move(*drafts);
  lockDirectory_ = lockDirectory;
  keychain_ = keychain ? std::move(keychain)
                       : systemKeychain({keychainItem(kDevice), keychainItem(kSetupDraft),
                                         keychainItem(kRecoveryAttempt)});
}

KeychainItem NativeKeychainCredentials::keychainItem(std::string_view item) const {
  if (item != kDevice && item != kSetupDraft && item != kRecoveryAttempt) {
    throw NativeFailure::validation(kUnit, kUnknownItem);
  }
  return KeychainItem{std::string(kService), installationID_.text() + "/" + std::string(item),
                      item == kDevice ? sharedGroup_ : draftGroup_};
}

std::optional<crypto::SecretBytes> NativeKeychainCredentials::read(std::string_view item) {
  KeychainItem address = keychainItem(item);
  return translated([&] { return keychain_->read(address); });
}

void NativeKeychainCredentials::write(std::string_view item, crypto::ByteView data) {
  KeychainItem address = keychainItem(item);
  const KeychainAccessibility accessibility = item == kDevice
                                                  ? KeychainAccessibility::afterFirstUnlockThisDeviceOnly
                                                  : KeychainAccessibility::whenUnlockedThisDeviceOnly;
  translated([&] { keychain_->write(address, data, accessibility); });
}

void NativeKeychainCredentials::deleteItem(std::string_view item) {
  KeychainItem address = keychainItem(item);
  translated([&] { keychain_->remove(address); });
}

NativeKeychainCredentials::CredentialsLock::CredentialsLock(const NativeKeychainCredentials& credentials) {
  const std::filesystem::path path = credentials.lockDirectory_ / kLockName;
  // The mode counts only when this call creates the file; an existing one keeps its own, hence the
  // check below.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) throw NativeFailure::validation(kUnit, kLockOpen);
  struct stat info {};
  // fstat examines the file that was opened, whatever the path names by now. The destructor does
  // not run for a constructor that throws, so the failure paths close the descriptor themselves.
  if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode) || !ownedPrivately(info)) {
    ::close(fd_);
    throw NativeFailure::validation(kUnit, kLockFile);
  }
  int taken = 0;
  while ((taken = ::flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (taken != 0) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    ::close(fd_);
    // Only writers take it, briefly, and none waits for it: the failure
    // names it. Only EWOULDBLOCK means another holder.
    if (error == EWOULDBLOCK) throwLockBusy(path, std::nullopt);
    throwLockFailed(path, error);
  }
}

NativeKeychainCredentials::CredentialsLock::~CredentialsLock() {
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

}  // namespace riduve

// The replacement lock and the update markers in the app-group container.
//
// Every running program of the installation holds "replacement.lock"
// shared while it runs; update preparation converts the application's hold
// to an exclusive one, which succeeds only while no other program runs.
// Under the exclusive hold the application writes the armed-update marker
// "riduve-update-armed.json"; the next start of any build reads it and
// decides whether the update completed (the marker is rewritten
// "complete"), never happened (this build starts in update-recovery mode)
// or must be refused. "manual-update-ready.json" records the installed
// bundles at a clean quit, so that a build installed by hand can carry the
// state forward.
//
// The installed bundle record describes what is installed now: the running
// program's bundle (the directory of its riduve-bundle.json), its identity
// and build, and the SHA-256 of the executable of every component listed
// in the install record "riduve-install.json" beside it (written by the
// build and by cmake --install). A marker is trusted only after
// verifyRunningCode(): the running executable is the one that lies on disk
// and that the install record names.
//
// Failures are PosixError with EACCES, EBUSY, EINVAL or EIO as each
// operation states; errors of the JSON reader and of file reads inside the
// record pass through. Used from one thread (the main actor in the
// application); no internal locking.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/fs/file_descriptor.h"
#include "shared/foundation/posix_error.h"

namespace riduve {

class NativeReplacementAccess {
 public:
  static constexpr std::string_view kLockName = "replacement.lock";
  static constexpr std::string_view kArmedMarkerName = "riduve-update-armed.json";
  static constexpr std::string_view kManualMarkerName = "manual-update-ready.json";
  static constexpr std::string_view kInstallRecordName = "riduve-install.json";
  static constexpr std::size_t kMarkerLimit = 65536;

  // Opens the lock and evaluates the markers, in this order: `root` must be
  // a directory (not a link) of the real user (else EACCES); the lock is
  // opened read-write, created 0600, never through a link (else EACCES);
  // it must be a regular 0600 file of the user and take a shared,
  // non-blocking flock (else EBUSY). Then, when an armed-update marker
  // exists, it is read (readMarkerFile) and
  //   - with `checkMarker` (the application): parsed and compared with the
  //     installed bundle record; a marker this very build armed for an
  //     update that never happened sets recoveryTargetBuild() and leaves
  //     everything as it is; otherwise the settled marker replaces the
  //     stored one under a short exclusive hold when it differs;
  //   - without (the file-system daemon): verifyExtensionMarker.
  // Last, a manual-update marker is removed (not in recovery). Any failure
  // closes the descriptor and throws.
  NativeReplacementAccess(const std::filesystem::path& root, bool checkMarker);
  // Closing the descriptor drops the hold.
  ~NativeReplacementAccess() = default;
  NativeReplacementAccess(NativeReplacementAccess&&) noexcept = default;
  NativeReplacementAccess& operator=(NativeReplacementAccess&&) noexcept = default;
  NativeReplacementAccess(const NativeReplacementAccess&) = delete;
  NativeReplacementAccess& operator=(const NativeReplacementAccess&) = delete;

  const std::filesystem::path& root() const { return root_; }
  bool exclusive() const { return exclusive_; }
  // The target build of an update this build armed that never happened.
  const std::optional<std::string>& recoveryTargetBuild() const { return recoveryTargetBuild_; }
  bool hasOwnedMarker() const { return ownedMarker_.has_value(); }

  // How long a refused conversion tries to take the shared hold back.
  static constexpr std::chrono::milliseconds kRestoreWithin{500};

  // Converts the hold to exclusive (a no-op while exclusive). EBUSY while
  // another program holds the lock, after the shared hold is back; EIO when
  // the shared hold cannot be restored: another program holds the lock
  // exclusively for longer than `restoreWithin` (never waited for in one
  // piece: the caller is the application's main thread), or flock fails.
  void takeExclusive(std::chrono::milliseconds restoreWithin = kRestoreWithin);
  // Tests: runs `hook` after a refused conversion, before the shared hold
  // is taken back (nothing: no hook).
  static void setConversionRefusedHookForTesting(std::function<void()> hook);
  // Back to shared. EBUSY when refused.
  void releaseExclusive();
  // Writes an armed-update marker for `targetBuild` (which must be a build
  // number above the running one, else EINVAL). Needs the exclusive hold
  // (else EBUSY, nothing written). The marker that stood before the first
  // arming of this process is kept to be restored by disarm(). A failed
  // write changes neither the file nor what this object owns.
  void arm(const std::string& targetBuild);
  // Withdraws the marker this process armed: restores the earlier one or
  // removes the file. EBUSY without the exclusive hold, without an owned
  // marker, when the file changed or is no longer armed by this build; EIO
  // when it cannot be removed.
  void disarm();
  // Deletes "manual-update-ready.json" if present (EIO when unlink fails
  // other than ENOENT), then syncs the root.
  void removeManualUpdateMarker();
  // Durably replaces `name` in the root with `bytes`: a temporary
  // ".replacement-<UUID>" (0600, exclusive, no links), fsync, rename, root
  // sync. Needs the exclusive hold (else EBUSY, nothing written); other
  // failures EIO; the temporary name never remains.
  void writeMarker(std::string_view bytes, std::string_view name);
  // The marker that must replace `bytes` at start-up (`bytes` themselves
  // when nothing changes).
  std::string settledMarker(const std::string& bytes);
  // Flushes the root's directory entries. EIO.
  void syncRoot();

  // Reads a marker: opened without following links (else EIO); a regular
  // file of the user, mode exactly 0600, 1 to 65,536 bytes (else EINVAL);
  // a short or long read is EIO.
  static std::string readMarkerFile(const std::filesystem::path& file);

  // --- The installed bundle record and settlement (no lock, no writes) ---

  // The record of the running bundle: "version" 1, "path", "bundle",
  // "build", "group", "environment", "digests". ENOENT when the bundle has
  // no install record (a build run where it was built); EINVAL when an
  // identity value, a valid build number, a readable install record or a
  // component's identifier is missing, or an identifier repeats.
  static nlohmann::json currentRecord();
  // currentRecord()'s failure when the install record is not there.
  class NoInstallRecord : public PosixError {
   public:
    NoInstallRecord() : PosixError(ENOENT, "install record") {}
  };
  // ASCII digits only, not empty, non-zero, fitting 64 bits.
  static std::optional<std::uint64_t> buildNumber(std::string_view text);
  // A marker as a JSON object: version 1 and this bundle's group and
  // environment, nesting no deeper than JSON that is read (else EINVAL),
  // after verifyRunningCode().
  static nlohmann::json parseMarker(std::string_view bytes);
  // EACCES unless the running executable is the one on disk in the bundle,
  // not replaced or deleted, with the digest the install record gives.
  static void verifyRunningCode();
  // The target build when the marker is armed by this very build with the
  // same bundles; none when not armed or armed by another build. EINVAL for
  // invalid build numbers, EACCES for the same build with another identity.
  static std::optional<std::string> recoveryTarget(const nlohmann::json& marker, const nlohmann::json& current);
  // The marker that a start of `current` leaves on disk (see the settlement
  // table in the tests). EINVAL, EACCES or EBUSY.
  static nlohmann::json settle(const nlohmann::json& marker, const nlohmann::json& current,
                               const std::optional<nlohmann::json>& manual);
  // Whether the file-system daemon may start with this marker: only a
  // "complete" one of its application with its own current digest. EBUSY.
  static void verifyExtensionMarker(std::string_view bytes);

  // Tests only: a symbolic link standing for /proc/self/exe, or nothing for
  // the real one.
  static void setRunningExecutableLink(std::optional<std::filesystem::path> link);

 private:
  void open(bool checkMarker);
  std::filesystem::path at(std::string_view name) const { return root_ / std::string(name); }
  void lockShared();

  std::filesystem::path root_;
  posix::FileDescriptor descriptor_;
  bool exclusive_ = false;
  std::optional<std::string> priorMarker_;
  std::optional<std::string> ownedMarker_;
  std::optional<std::string> recoveryTargetBuild_;
};

}  // namespace riduve

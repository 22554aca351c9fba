// The application's mount manager: mounts the installation's volume by
// starting the file-system daemon at ~/<volume name>, finds it in the mount
// table, unmounts it (for a sign-out or an update only when the daemon has
// nothing left to upload; a quit leaves what is left in the journal), proves
// to update preparation that the file system is stopped, and passes status,
// sync and quit-pause requests to the daemon over its control socket.
//
// Whether and where the volume is mounted is read from the mount table on
// every call, never remembered. The only state is the table of mounts in
// flight: concurrent mount() calls for one installation share one attempt
// (one daemon) and its outcome.
//
// All operations block; call them off the UI thread where that matters.
// Thread-safe.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/bundle/bundle.h"
#include "platform/crypto/secret.h"
#include "platform/fs/file_descriptor.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/run_configuration.h"
#include "shared/foundation/uuid.h"
#include "shared/foundation/volume_mount.h"
#include "shared/fs/control_socket.h"

namespace riduve {

// What the mount manager needs of the journal and the credentials.
class FSKitMountHooks {
 public:
  virtual ~FSKitMountHooks() = default;

  // Binds the installation's journal to its resource file (written when
  // missing) and returns the file's path; failures are thrown.
  virtual std::filesystem::path bindResource(const Uuid& installationID) = 0;
  // The installation clean check: passes without a journal; throws the
  // sign-out refusal "pending changes" when another process holds the
  // journal's writer lease or the journal has pending changes.
  virtual void requireClean(const Uuid& installationID) = 0;
  // Whether the installation's device access is in the keychain (keychain
  // failures are thrown).
  virtual bool hasDeviceAccess(const Uuid& installationID) = 0;
  // Throws the sign-out refusal "pending changes".
  [[noreturn]] virtual void throwPendingChanges() = 0;
};

class FSKitMount : public NativeVolumeMount {
 public:
  // The volume just mounted is not, or no longer, in the mount table.
  class MountDisappeared : public std::exception {
   public:
    const char* what() const noexcept override { return "the mounted volume disappeared"; }
  };

  // The daemon serving the volume is stopped (SIGSTOP, a debugger): it
  // answers nothing until it goes on. A PosixError ETIMEDOUT, as for any
  // daemon that does not answer, that names the process.
  class DaemonStopped : public PosixError {
   public:
    DaemonStopped(pid_t pid, std::filesystem::path mountPoint)
        : PosixError(ETIMEDOUT, "file-system daemon stopped"), pid_(pid), mountPoint_(std::move(mountPoint)) {}
    pid_t pid() const { return pid_; }
    const std::filesystem::path& mountPoint() const { return mountPoint_; }

   private:
    pid_t pid_;
    std::filesystem::path mountPoint_;
  };

  struct Configuration {
    std::shared_ptr<const Bundle> bundle;  // null: the running program's
    std::filesystem::path daemon;          // empty: "riduve-fs" beside this program
    std::filesystem::path home;            // empty: $HOME
    std::filesystem::path mountTable = "/proc/self/mountinfo";
    std::filesystem::path fuseDevice = "/dev/fuse";
  };

  // How long an unmount waits for the daemon to end (and so release the
  // journal) before the journal is checked.
  static constexpr std::chrono::seconds kDaemonExitWait{5};
  // How long a mount is given to answer whether its daemon ended: one that
  // does not answer by then has a daemon, though a wedged one.
  static constexpr std::chrono::seconds kStaleCheckWait{5};
  // How long a sync or the quit waits for the kernel to send the daemon
  // the writes it holds for the volume before it goes on without them,
  // looking every kStoppedCheck whether the daemon was stopped.
  static constexpr std::chrono::seconds kKernelWritesWait{60};
  static constexpr std::chrono::seconds kStoppedCheck{1};

  // `run` and `hooks` must outlive the manager.
  FSKitMount(const NativeRun& run, FSKitMountHooks& hooks, Configuration configuration);
  FSKitMount(const NativeRun& run, FSKitMountHooks& hooks);

  // NativeVolumeMount.
  // Finds the mounted volume, or: checks readiness, binds the resource,
  // prepares the mount point (in the home with its links resolved, as the
  // mount table shows it; made 0700 when missing; refused with
  // PosixError ENOTEMPTY when it holds anything, or its own error), starts
  // the daemon (its failure is the PosixError it reports) and confirms the
  // new mount (MountDisappeared when the table does not show it;
  // NativeFailure uncertain when it shows it elsewhere). A mount whose
  // daemon ended without unmounting (ENOTCONN) is taken away, lazily, once
  // that daemon has ended, and mounted anew.
  std::filesystem::path mount(const Uuid& installationID) override;
  // The mount point of the installation's volume, or nothing. Type name
  // missing: validation ("NativeFSMount", 110); table unreadable: EIO.
  std::optional<std::filesystem::path> mountedVolume(const Uuid& installationID) override;
  // Sends "pause-quit" or "resume-quit"; nothing when not mounted or when
  // no daemon serves the volume (a stale mount, nobody on the socket).
  // The kernel sends the daemon the writes it still holds at the unmount
  // that follows, which installs them: a syncfs here would leave the
  // daemon an open of the volume's root until the kernel's release of it
  // reached it, and the unmount would find the volume in use.
  void setQuitPaused(const Uuid& installationID, bool paused) override;
  // Unmounts the FUSE mount at `mountPoint` ("fusermount3 -u"; EBUSY while
  // in use) and waits up to 5 s for its daemon to end.
  void unmount(const std::filesystem::path& mountPoint) override;

  // Unmounts the installation's volume when the daemon reports no pending
  // change, then runs the clean check (also when nothing was mounted).
  // With `forUpdate`, failures other than the lookup's come as
  // NativeUpdateFailure: a pending change at stage "pending", deferred;
  // another status failure "pending"; the unmount "unmount"; the clean
  // check "journal".
  void unmount(const Uuid& installationID, bool forUpdate);
  // Unmounts (not for an update) when the installation has device access.
  void disconnect(const Uuid& installationID);
  // For update preparation: nothing mounted (else the pending-changes
  // refusal, at stage "recheck", as are lookup failures) and a clean
  // journal (stage "journal").
  void verifyStopped(const Uuid& installationID);
  // The daemon's status JSON, after a "refresh" whose failure is ignored
  // when asked. Not mounted: NativeFailure unavailable.
  nlohmann::json status(const Uuid& installationID, bool refresh);
  // Has the kernel send the daemon the writes it still holds for the
  // volume (with write-back caching, a program's writes without an fsync
  // stay in its pages until the kernel sends them), then runs an upload
  // pass in the daemon and waits for it. Not mounted: NativeFailure
  // unavailable. While it waits, the daemon's status is read
  // every kProgressInterval and handed to `progress` (may be empty); the
  // wait is given up with PosixError ETIMEDOUT when the status cannot be
  // read or shows no progress (pending count, admitted fractions) for
  // kSyncStallLimit. The upload itself goes on in the daemon.
  //
  // Every request to the volume's daemon (these, status(), the unmount)
  // is refused with DaemonStopped when the daemon is stopped, at once or
  // once it does not answer.
  using SyncProgress = std::function<void(const nlohmann::json& status)>;
  void sync(const Uuid& installationID, const SyncProgress& progress = {});
  // The readiness test: the daemon is installed (else NativeFailure
  // unavailable) and FUSE is usable (/dev/fuse opens, fusermount3 exists;
  // else providerDisabled).
  void installedModule() const;
  // The change notice's name (PosixError EINVAL without "RiduveGroup").
  std::string changedNotificationName(const Uuid& installationID) const;

  // How long an exchange waits for the reply: `limit` of silence, then
  // `extend` is asked (when there is one) whether to wait another `limit`.
  struct ReplyWait {
    std::chrono::milliseconds limit;
    std::function<bool()> extend;
  };
  // Connecting (a daemon too busy to accept) and handing over the request
  // line are bounded alike.
  static constexpr std::chrono::seconds kConnectWait{5};
  // The reply of "status", "pause-quit" and "resume-quit": local work in
  // the daemon. "refresh" talks to the service, a few requests of up to
  // 60 s each. "sync" uploads; sent alone it gets an hour, sync() waits
  // as long as the upload makes progress.
  static constexpr std::chrono::seconds kReplyWait{60};
  static constexpr std::chrono::minutes kRefreshReplyWait{10};
  static constexpr std::chrono::minutes kSyncReplyWait{60};
  static constexpr std::chrono::seconds kProgressInterval{2};
  static constexpr std::chrono::minutes kSyncStallLimit{10};
  // The wait for `command`'s reply when nothing else is said.
  static ReplyWait replyWait(ControlCommand command);

  // One control-socket exchange: the reply's payload, or the PosixError
  // of its error number (EIO for a number the system does not define, a
  // reply of fewer than 4 bytes); EMSGSIZE for a reply above 1 MiB;
  // ETIMEDOUT when connecting or writing the request takes longer than
  // kConnectWait, or the reply does not come within `wait`.
  static crypto::Bytes send(ControlCommand command, const Uuid& installationID,
                            const std::filesystem::path& socketPath);
  static crypto::Bytes send(ControlCommand command, const Uuid& installationID,
                            const std::filesystem::path& socketPath, const ReplyWait& wait);

  // The reply size cap.
  static constexpr std::size_t kReplyLimit = 1 << 20;

 private:
  std::filesystem::path mountTask(const Uuid& installationID);
  std::filesystem::path confirm(const Uuid& installationID, const std::filesystem::path& expected);
  std::filesystem::path preparedMountPoint() const;
  void startDaemon(const std::filesystem::path& mountPoint, const std::filesystem::path& resource) const;
  std::filesystem::path socketPath() const;
  std::filesystem::path daemonPath() const;
  std::string typeName() const;
  // One exchange with the daemon serving `mountPoint` (see DaemonStopped).
  crypto::Bytes sendToVolume(ControlCommand command, const Uuid& installationID,
                             const std::filesystem::path& mountPoint) const;
  crypto::Bytes sendToVolume(ControlCommand command, const Uuid& installationID,
                             const std::filesystem::path& mountPoint, const ReplyWait& wait) const;
  // Throws DaemonStopped when the daemon serving `mountPoint` is stopped.
  void requireRunning(const std::filesystem::path& mountPoint) const;
  // Has the kernel send the daemon the writes it holds for the volume
  // (syncfs), waiting kKernelWritesWait at most; a daemon that does not
  // take them by then is let be, unless it is stopped.
  void sendKernelWrites(const std::filesystem::path& mountPoint) const;
  void unmountMounted(const Uuid& installationID, const std::filesystem::path& mountPoint, bool forUpdate);

  const NativeRun& run_;
  FSKitMountHooks& hooks_;
  Configuration configuration_;
  std::shared_ptr<const Bundle> bundle_;

  std::mutex mutex_;
  std::map<Uuid, std::shared_future<std::filesystem::path>> inFlight_;  // guarded by mutex_
};

// The mount manager as a sign-out drives it: its unmount of the
// installation's volume is unmount(installationID, false), so a daemon that
// reports pending changes refuses before anything is unmounted and the
// journal's clean check follows. The other operations pass through.
class FSKitSignOutMount final : public NativeVolumeMount {
 public:
  // `mount` must outlive this.
  FSKitSignOutMount(FSKitMount& mount, const Uuid& installationID) : mount_(mount), installationID_(installationID) {}

  std::filesystem::path mount(const Uuid& installationID) override { return mount_.mount(installationID); }
  std::optional<std::filesystem::path> mountedVolume(const Uuid& installationID) override {
    return mount_.mountedVolume(installationID);
  }
  void setQuitPaused(const Uuid& installationID, bool paused) override {
    mount_.setQuitPaused(installationID, paused);
  }
  // `mountPoint` is where the lookup found the installation's volume.
  void unmount(const std::filesystem::path&) override { mount_.unmount(installationID_, false); }

 private:
  FSKitMount& mount_;
  Uuid installationID_;
};

// The daemons serving `mountPoint`: processes of `daemon`'s file name whose
// first argument is the mount point, opened as process descriptors (each
// becomes readable when its process ends). Empty when none runs.
std::vector<posix::FileDescriptor> daemonsServing(const std::filesystem::path& daemon,
                                                  const std::filesystem::path& mountPoint);
// The first of those that is stopped (SIGSTOP, a debugger's stop), if any.
std::optional<pid_t> stoppedDaemonServing(const std::filesystem::path& daemon,
                                          const std::filesystem::path& mountPoint);

}  // namespace riduve

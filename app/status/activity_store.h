// The activity log kept across launches for one installation: one file,
// "activity-v1.enc" in the installation's state directory, sealed with
// AES-256-GCM under a key derived from this Mac's device keys and bound to
// the account and the installation.
//
// The file: a 32-byte HKDF salt, a 12-byte nonce, the ciphertext of the
// JSON record {"log":...,"version":1} (sorted keys, compact, the platform
// encoder's form) and the 16-byte tag; 60 + n bytes for n bytes of JSON.
// Both salt and nonce are new on every write.
//
// Every read and write holds the state directory's "sign-out.lock"
// (exclusive, never waited for), which sign-out takes too, and fails once
// this device has signed out. A store that refused its file (its shape,
// owner or mode, its seal or its record) never writes it: the file may be
// another installation's, or written under another key, and is kept as it
// is. A read that fails in a system call refuses nothing: the next read
// tries again.
//
// Failures:
//   - the state directory: NativeSource's opening failure; not this
//     user's, or open to group or others: validation kDirectory;
//   - "sign-out.lock" does not open: validation kLockOpen; held elsewhere:
//     RiduveActivityStore::Busy; another flock failure: unavailable;
//   - the calling task cancelled: Cancelled;
//   - the sign-out check's own failure;
//   - reading: not a private regular file of this user of 60 bytes to
//     32 MiB: validation kFileShape; the capped reader's failure; a file
//     that does not open under the key: validation kSealed; JSON that does
//     not decode: JsonReadError or invalidInput; a version other than 1:
//     validation kVersion; the log's own entry check;
//   - writing: after a failed read, validation kUnreadable; the log's own
//     entry check; JSON above kMaxJSON bytes: validation kTooLarge; the
//     durable write's failure; a failed rename: validation kRename; the
//     directory sync's failure.
//
// Synchronous; the file work runs on the calling thread, never the main
// actor's (debug builds stop there). Not thread-safe: its owner uses it
// from one thread at a time, through RiduveActivityQueue below.
#pragma once

#include <cstddef>
#include <exception>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/status/activity_log.h"
#include "platform/crypto/secret.h"
#include "shared/account/device_access.h"
#include "shared/foundation/uuid.h"

namespace riduve {

class RiduveActivityStore {
 public:
  // Sign-out (or another store) holds the lock.
  class Busy : public std::exception {
   public:
    const char* what() const noexcept override { return "the activity log is locked by sign-out"; }
  };

  static constexpr const char* kUnit = "RiduveActivityStore";
  static constexpr unsigned kDirectory = 41;
  static constexpr unsigned kLockOpen = 47;
  static constexpr unsigned kFileShape = 88;
  static constexpr unsigned kSealed = 97;
  static constexpr unsigned kVersion = 103;
  static constexpr unsigned kUnreadable = 121;
  static constexpr unsigned kTooLarge = 131;
  static constexpr unsigned kRename = 146;

  static constexpr const char* kFileName = "activity-v1.enc";
  static constexpr const char* kLockName = "sign-out.lock";
  // The first 32 bytes of the key context. Fixed forever: a file sealed
  // under another label cannot be read.
  static constexpr std::string_view kLabel = "Riduve native recent activity v1";
  static constexpr std::size_t kSaltSize = 32;
  static constexpr std::size_t kMinFile = 60;
  static constexpr std::size_t kMaxFile = 33'554'432;
  static constexpr std::size_t kMaxJSON = kMaxFile - kMinFile;

  // `directory` is the installation's state directory (never created
  // here); `keys` the device access the key is derived from.
  RiduveActivityStore(std::filesystem::path directory, NativeDeviceAccess keys, Uuid installationID);

  RiduveActivityStore(const RiduveActivityStore&) = delete;
  RiduveActivityStore& operator=(const RiduveActivityStore&) = delete;

  // The stored log; the empty log when there is no file (nothing is
  // created). A refused file makes the store unreadable for good.
  RiduveActivityLog load();
  // Writes `log` unless it equals what the file holds. Loads first when
  // nothing was read or written yet, so an unreadable file is never
  // overwritten.
  void save(const RiduveActivityLog& log);

  bool readable() const { return readable_; }

  // The record's JSON bytes: {"log":<log>,"version":1}, sorted keys.
  static std::string encodeRecord(const RiduveActivityLog& log);
  // The log of a record's JSON bytes, checked (version 1, the log's entry
  // check). Failures as for reading above.
  static RiduveActivityLog decodeRecord(std::string_view json);

 private:
  template <typename Work>
  auto locked(Work&& work);
  RiduveActivityLog read(int directory);
  void write(int directory, const RiduveActivityLog& log);
  crypto::Bytes context() const;
  crypto::SecretBytes fileKey(crypto::ByteView salt) const;

  std::filesystem::path directory_;
  NativeDeviceAccess keys_;
  Uuid installationID_;
  std::optional<RiduveActivityLog> saved_;  // the file's log as last read or written
  bool readable_ = true;
};

// A store's loads and saves off the main actor: they run one at a time on
// workers, in the order asked; a save asked while an earlier save still
// waits to start replaces it (the last save wins). Each job's outcome comes
// back on the main actor. Main actor only; dropping the queue lets the job
// under way finish and reports nothing more.
class RiduveActivityQueue {
 public:
  struct Result {
    std::exception_ptr error;              // null on success
    std::optional<RiduveActivityLog> log;  // what a load read
    bool readable = true;                  // the store still reads its file
  };
  using Done = std::function<void(const Result&)>;

  // `open` makes the store; it runs on the worker of the first job.
  explicit RiduveActivityQueue(std::function<std::unique_ptr<RiduveActivityStore>()> open);
  ~RiduveActivityQueue();
  RiduveActivityQueue(const RiduveActivityQueue&) = delete;
  RiduveActivityQueue& operator=(const RiduveActivityQueue&) = delete;

  void load(Done done);
  void save(RiduveActivityLog log, Done done);
  // Runs `then` once every job asked so far has ended: at once when idle.
  void whenIdle(std::function<void()> then);
  bool idle() const;
  // A wait for the job under way that stays usable once the queue is
  // dropped (which drops the jobs not yet started): called with `then`, it
  // runs `then` once that job has ended, at once when none runs. A queue
  // dropped for new keys may still be saving with the old ones.
  using JobWait = std::function<void(std::function<void()>)>;
  JobWait jobUnderWay() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace riduve

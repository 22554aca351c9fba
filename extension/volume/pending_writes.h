// The writes the kernel sent for the volume's files and the volume has not
// yet installed in the journal.
//
// With writeback caching the kernel sends a file's writes when it pleases,
// in requests of up to 1 MiB, many for one fsync or close. Installing each
// as a durable change of its own would cost a journal change per request;
// instead a file's writes are gathered here and installed as one change
// when the kernel closes or syncs the file, before any operation that needs
// the journal to hold them, and whenever a file gathers more than
// kItemLimit bytes (or all files together more than kTotalLimit). Until
// then they live only in memory: a crash loses them, as the kernel's own
// cache would have.
//
// A file's gathered writes are kept as separate, non-overlapping extents:
// a later write replaces what it covers of earlier ones, and writes that
// meet are joined. Reads see them on top of the journal's content, also
// while they are being installed.
//
// Installations of one file run one at a time, in the order their writes
// arrived: a second waits for the first. An installation that fails drops
// what it took (as the kernel drops cached pages it could not write); when
// it was started by a write passing the limits, the failure is reported
// once more by the next install() of the file, so a close or fsync does not
// answer success for writes that were lost. An installation answered
// EAGAIN (the file changed while its remote content was copied in) is
// tried again, three times, then fails with EIO.
//
// Thread-safe (an actor): one mutex guards the gathered writes, released
// while the journal installs them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "extension/journal/journal.h"
#include "platform/crypto/secret.h"
#include "platform/fskit/volume.h"
#include "platform/runtime/clock.h"

namespace riduve {

class RiduvePendingWrites {
 public:
  // The most bytes one file gathers, and all files together, before they
  // are installed (the journal takes at most 8 MiB in one change).
  static constexpr std::uint64_t kItemLimit = NativeFSJournal::kMaxTransfer;
  static constexpr std::uint64_t kTotalLimit = 8 * kItemLimit;

  // Installs one file's writes in the journal as one change, with the
  // modification time the kernel gave them, if any.
  using Install = std::function<void(fskit::ItemID item, std::span<const NativeFSJournal::Extent> extents,
                                     std::optional<WallTime> modified)>;

  explicit RiduvePendingWrites(Install install);
  RiduvePendingWrites(const RiduvePendingWrites&) = delete;
  RiduvePendingWrites& operator=(const RiduvePendingWrites&) = delete;

  // Gathers `data` written at `offset` (PosixError EFBIG above kItemLimit).
  // What the file gathered before is installed first when `data` would
  // take it past kItemLimit, and every file's when all together pass
  // kTotalLimit; their failures are thrown.
  void add(fskit::ItemID item, std::uint64_t offset, crypto::ByteView data);
  // Records the modification time the kernel gives the file's gathered
  // writes; false (nothing recorded) when none are gathered.
  bool setModified(fskit::ItemID item, WallTime modified);

  // Installs what the file has gathered, after any installation of it that
  // runs, then throws the failure of this installation or the one kept
  // from an earlier one (see above).
  void install(fskit::ItemID item);
  // install() for every file with gathered writes; the first failure is
  // thrown once all were tried.
  void installAll();
  // Installs what the file has gathered, for somebody other than its
  // close or fsync: never fails, and a failure is kept for the file's next
  // install() (as for an installation a write started).
  void settle(fskit::ItemID item) noexcept;

  // What a read or an attribute request adds to the journal's answer.
  struct Overlay {
    // Copies of the gathered bytes that meet the range asked, oldest first.
    std::vector<std::pair<std::uint64_t, crypto::Bytes>> pieces;
    // The end of the furthest gathered write (0 without any).
    std::uint64_t end = 0;
    std::optional<WallTime> modified;
  };
  Overlay overlay(fskit::ItemID item, std::uint64_t offset, std::uint64_t count) const;
  // `bytes`, read from the journal at `offset` for at most `count` bytes,
  // with `overlay` laid on top: extended (with zeros for holes) up to the
  // gathered end, within `count`.
  static void apply(const Overlay& overlay, std::uint64_t offset, std::uint64_t count, crypto::Bytes& bytes);

  // Bytes gathered and not yet taken by an installation, all files.
  std::uint64_t gatheredBytes() const;

 private:
  using Extents = std::map<std::uint64_t, crypto::Bytes>;
  struct Taken {
    Extents extents;
    std::optional<WallTime> modified;
  };
  struct Item {
    Extents extents;
    std::uint64_t bytes = 0;
    std::optional<WallTime> modified;
    std::shared_ptr<const Taken> installing;  // still seen by reads
    std::optional<int> lost;                  // errno of dropped writes
  };
  using Lock = std::unique_lock<std::mutex>;

  // Waits for a running installation of `item`, then installs what it has
  // gathered; throws that installation's failure.
  void installLocked(Lock& lock, fskit::ItemID item, bool keepFailure);
  void gather(Item& item, std::uint64_t offset, crypto::ByteView data);

  const Install install_;
  mutable std::mutex mutex_;
  std::condition_variable installed_;
  std::unordered_map<fskit::ItemID, Item> items_;  // guarded by mutex_
  std::uint64_t total_ = 0;                       // guarded by mutex_
};

}  // namespace riduve

// The writes the kernel sent for the volume's files and the volume has not
// yet installed in the journal.
//
// With writeback caching the kernel sends a file's writes when it pleases,
// in requests of up to 1 MiB, many for one fsync or close. Installing each
// as a durable change of its own would cost a journal change per request;
// instead a file's writes are gathered here and installed as one change
// (kItemLimit bytes at most, what the journal takes at once; more in as
// many) when the kernel closes or syncs the file (finish()), before any
// operation that needs the journal to hold them (install()), and whenever
// a file gathers more than kItemLimit bytes (or all files together more
// than kTotalLimit). Until then they live only in memory: a crash loses
// them, as the kernel's own cache would have.
//
// A file's gathered writes are kept as separate, non-overlapping extents:
// a later write replaces what it covers of earlier ones, and writes that
// meet are joined. Reads see them on top of the journal's content, also
// while they are being installed.
//
// Writes installed ahead of their close or fsync leave the file's content
// unfinished in the journal (not published) until the close or fsync
// installs the rest (NativeFSJournal::write). Installed ahead for the
// limits or an upload, a file's writes go in file order: only the extents
// that continue the journal's content without a gap, so that what a crash
// leaves of a file written from start to end is its beginning, never a
// hole with later bytes after it. The kernel sends a file's writes in
// concurrent requests, which arrive a little out of order: past kItemLimit
// a file goes on gathering, up to kItemCap, until kItemLimit bytes
// continue it, so that each installation is still a full one. Only at the
// cap, and when none continues the file, do the limits install its writes
// as they are.
//
// Installations of one file run one at a time, in the order their writes
// arrived: a second waits for the first. An installation that fails drops
// what it took (as the kernel drops cached pages it could not write), and
// the volume is told (Lost): the journal then holds the file as it
// was before that installation. Until the failure is reported, by the
// install() or finish() that follows it, the file's later writes are
// refused and dropped as well, so that none lands past what was lost. An
// installation answered EAGAIN (the file changed while its remote content
// was copied in) is tried again, three times, then fails with EIO.
//
// Thread-safe (an actor): one mutex guards the gathered writes, released
// while the journal installs them and while the volume is told.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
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
  // The most one file gathers while a gap keeps its writes from continuing
  // it for a full installation.
  static constexpr std::uint64_t kItemCap = 2 * kItemLimit;

  // Installs one file's writes in the journal as one change, with the
  // modification time the kernel gave them, if any; `finished` for its
  // close or fsync (then possibly with no extents: what ends the writes
  // installed before).
  using Install = std::function<void(fskit::ItemID item, std::span<const NativeFSJournal::Extent> extents,
                                     std::optional<WallTime> modified, bool finished)>;
  // Told, without the lock, after an installation of the file failed and
  // its writes were dropped; may be empty. Must not fail.
  using Lost = std::function<void(fskit::ItemID item)>;

  explicit RiduvePendingWrites(Install install, Lost lost = {});
  RiduvePendingWrites(const RiduvePendingWrites&) = delete;
  RiduvePendingWrites& operator=(const RiduvePendingWrites&) = delete;

  // Gathers `data` written at `offset` (PosixError EFBIG above kItemLimit)
  // into the file, which the journal holds at `size` bytes. What the file
  // gathered before is installed first when `data` would take it past
  // kItemLimit (see above for the gaps), and every file's when all
  // together pass kTotalLimit; their failures are thrown. Refused (the
  // failure's errno) while a failure of the file is still to be reported.
  void add(fskit::ItemID item, std::uint64_t offset, crypto::ByteView data, std::uint64_t size);
  // Records the modification time the kernel gives the file's gathered
  // writes; false (nothing recorded) when none are gathered.
  bool setModified(fskit::ItemID item, WallTime modified);

  // Installs what the file has gathered, for an operation that needs the
  // journal to hold it, after any installation of it that runs, then
  // throws the failure of this installation or the one kept from an
  // earlier one (see above).
  void install(fskit::ItemID item);
  // install() for the file's close or fsync: its writes so far are all
  // there, and what earlier installations left unfinished is finished.
  void finish(fskit::ItemID item);
  // install() for every file with gathered writes; the first failure is
  // thrown once all were tried.
  void installAll();
  // Installs what the file has gathered in file order (see above), for an
  // upload: never fails, and a failure is kept for the file's next
  // install() or finish() (as for an installation a write started).
  void settle(fskit::ItemID item) noexcept;
  // install() for the removal or the replacement of the file: never fails,
  // so that a file whose writes could not be kept (a full disk) can still
  // be removed; a failure, this installation's or one kept from before,
  // stays for the file's close or fsync.
  void installForRemoval(fskit::ItemID item) noexcept;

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
    std::optional<int> lost;                  // errno of dropped writes, not yet reported
    std::uint64_t size = 0;                   // what the journal holds, as far as known
    bool unfinished = false;                  // installed ahead, not yet finished
  };
  using Lock = std::unique_lock<std::mutex>;
  // What one installation takes, kItemLimit bytes at most, in file order.
  // Ahead of the close or fsync: the extents that continue the file
  // (`inOrder`: nothing when none does; `limit`: then the first ones), or
  // the first ones (`all`). For the close or fsync: the first ones, its
  // last installation finishing the writes (`finish`).
  enum class Take { inOrder, limit, all, finish };

  // Waits for a running installation of `item`, then installs what it has
  // gathered; throws that installation's failure (kept for the file's next
  // install() or finish() with `keepFailure`).
  void installLocked(Lock& lock, fskit::ItemID item, Take take, bool keepFailure);
  void gather(Item& item, std::uint64_t offset, crypto::ByteView data);
  // installLocked() until the file has nothing gathered left (`all` and
  // `finish`).
  void installWhole(Lock& lock, fskit::ItemID item, Take take, bool keepFailure);
  // installLocked() for every file with gathered writes (installWhole()
  // with `all`), each failure kept; returns the first.
  std::exception_ptr installEach(Take take);
  // The bytes of the extents that continue the journal's content.
  static std::uint64_t inOrderBytes(const Item& item);
  // Moves the first extents (only those that continue the journal's
  // content, `inOrder`), kItemLimit bytes at most, into `taken`, the last
  // one split there; returns their bytes.
  static std::uint64_t takeFront(Item& item, bool inOrder, Extents& taken);
  // Erases the item when it holds nothing any more.
  void forgetIfIdle(fskit::ItemID id);
  // The failure kept for the file, thrown once.
  void reportLost(Lock& lock, fskit::ItemID id);

  const Install install_;
  const Lost lost_;
  mutable std::mutex mutex_;
  std::condition_variable installed_;
  std::unordered_map<fskit::ItemID, Item> items_;  // guarded by mutex_
  std::uint64_t total_ = 0;                       // guarded by mutex_
};

}  // namespace riduve

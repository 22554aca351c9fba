// The writes the kernel sent for the volume's files and the volume has not
// yet installed in the journal, with the size changes they follow.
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
// A file's write is one unit until its close or fsync, the size change
// that starts it included: a rewrite in place (an open that truncates, a
// size change through a descriptor of the file) is kept here as a cut
// (truncate()), installed together with the writes that follow it, as
// one change. Until then the journal, and what an upload publishes, keep
// the version the file had; a crash leaves that version. A new file
// opened for writing starts such a unit too (beginNew()).
//
// A file's gathered writes are kept as separate, non-overlapping extents:
// a later write replaces what it covers of earlier ones, and writes that
// meet are joined; a cut drops what lies past it. Reads and attributes see
// them on top of the journal's content, also while they are being
// installed.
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
// as they are. An upload, a sync or the quit never installs a cut that
// drops bytes the journal holds: the version the file had is what may be
// published, and what is left if the writer never closes the file.
//
// Installations of one file run one at a time, in the order their writes
// arrived: a second waits for the first. An installation that fails drops
// what it took (as the kernel drops cached pages it could not write), and
// what was gathered meanwhile, and the volume is told (Lost) from which
// byte on the writes are missing: the journal then holds the file as it
// was before that installation, and cuts a file that holds part of the
// writes there, so that it is a beginning of them. Until the failure is
// reported, by the close or fsync (finish()) that follows it, the file's
// later writes are refused and dropped as well, so that none lands past
// what was lost. An installation for another operation (install(), a
// rename or a removal of the file) or an upload never fails: its failure
// is kept for the close or fsync. An installation answered EAGAIN (the
// file changed while its remote content was copied in) is tried again,
// three times, then fails with EIO.
//
// Thread-safe (an actor): one mutex guards the gathered writes, released
// while the journal installs them and while the volume is told.
#pragma once

#include <cerrno>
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

  using Cut = NativeFSJournal::Cut;
  // Installs one file's writes in the journal as one change, after `cut`
  // when one is given, with the modification time the kernel gave them, if
  // any; `finished` for its close or fsync (then possibly with no extents
  // and no cut: what ends the writes installed before).
  using Install = std::function<void(fskit::ItemID item, std::span<const NativeFSJournal::Extent> extents,
                                     std::optional<Cut> cut, std::optional<WallTime> modified, bool finished)>;
  // What an installation that failed dropped: its errno, and the first
  // byte of the file the writes installed so far leave missing (the
  // lowest offset of the dropped writes or of a cut dropped with them, or
  // a gap the writes installed ahead of their close left before later
  // ones), when there is one.
  struct Loss {
    int error = EIO;
    std::optional<std::uint64_t> firstMissing;
  };
  // Told, without the lock, after an installation of the file failed and
  // its writes were dropped; may be empty. Must not fail.
  using Lost = std::function<void(fskit::ItemID item, const Loss& loss)>;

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
  // Gathers a change of the file's size to `size`, part of its writes (an
  // open that truncates, a size change through a descriptor), the journal
  // holding it at `held` bytes: what was gathered past `size` goes, and
  // the cut is installed with the writes that follow it. Never fails.
  void truncate(fskit::ItemID item, std::uint64_t size, std::uint64_t held);
  // The first writer of a new file (empty, never published): its writes
  // start from nothing, a cut that cuts nothing, so that an upload meanwhile
  // finds the file unfinished rather than publishing it empty. Nothing
  // when the file has writes or a cut gathered or installed ahead.
  void beginNew(fskit::ItemID item);
  // Records the modification time the kernel gives the file's gathered
  // writes; false (nothing recorded) when none are gathered, nor a cut.
  bool setModified(fskit::ItemID item, WallTime modified);

  // Installs what the file has gathered, for another operation that needs
  // the journal to hold it (a rename, a removal or replacement, a size or
  // time change not made through the writer), after any installation of
  // it that runs. Never fails, so that a file whose writes could not be
  // kept (a full disk) can still be renamed or removed: a failure, this
  // installation's or one kept from before, stays for the file's close or
  // fsync.
  void install(fskit::ItemID item) noexcept;
  // Installs what the file has gathered for its close or fsync: its writes
  // so far are all there, and what earlier installations left unfinished
  // is finished. Throws the failure of this installation or the one kept
  // from an earlier one (see above).
  void finish(fskit::ItemID item);
  // Installs what every file has gathered (a sync, the quit, the
  // unmount), ahead of their close, but for a rewrite in place (a cut that
  // drops bytes the journal holds), which waits for its close: the file
  // keeps the version it had. The first failure is thrown once all were
  // tried, and each stays for its file's close or fsync.
  void installAll();
  // Installs what the file has gathered in file order (see above), for an
  // upload: never fails, and a failure is kept for the file's next close
  // or fsync (as for an installation a write started).
  void settle(fskit::ItemID item) noexcept;

  // What a read or an attribute request lays on the journal's answer: the
  // writes being installed, then those gathered, each after its cut.
  struct Overlay {
    struct Layer {
      std::optional<Cut> cut;
      // Copies of the gathered bytes that meet the range asked, in order.
      std::vector<std::pair<std::uint64_t, crypto::Bytes>> pieces;
      // The end of the furthest write (0 without any).
      std::uint64_t end = 0;
    };
    std::vector<Layer> layers;  // oldest first
    std::optional<WallTime> modified;

    // The file's size, the journal holding `held` bytes.
    std::uint64_t size(std::uint64_t held) const;
    // From where on nothing the journal holds shows (a cut), if anywhere.
    std::optional<std::uint64_t> hiddenFrom() const;
  };
  Overlay overlay(fskit::ItemID item, std::uint64_t offset, std::uint64_t count) const;
  // `bytes`, read from the journal at `offset` for at most `count` bytes,
  // with `overlay` laid on top: cut, and extended (with zeros for holes)
  // up to the gathered end, within `count`.
  static void apply(const Overlay& overlay, std::uint64_t offset, std::uint64_t count, crypto::Bytes& bytes);

  // Bytes gathered and not yet taken by an installation, all files.
  std::uint64_t gatheredBytes() const;

 private:
  using Extents = std::map<std::uint64_t, crypto::Bytes>;
  struct Taken {
    Extents extents;
    std::optional<Cut> cut;
    std::optional<WallTime> modified;
  };
  struct Item {
    Extents extents;
    std::uint64_t bytes = 0;
    std::optional<Cut> cut;  // a size change not yet installed; goes first
    std::optional<WallTime> modified;
    std::shared_ptr<const Taken> installing;  // still seen by reads
    std::optional<int> lost;                  // errno of dropped writes, not yet reported
    std::uint64_t size = 0;                   // what the journal holds, as far as known
    bool unfinished = false;                  // installed ahead, not yet finished
    // The first byte a gap left before writes installed ahead, since the
    // writes began (it may have been filled since).
    std::optional<std::uint64_t> gap;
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
  // close or fsync with `keepFailure`).
  void installLocked(Lock& lock, fskit::ItemID item, Take take, bool keepFailure);
  void gather(Item& item, std::uint64_t offset, crypto::ByteView data);
  // installLocked() until the file has nothing gathered left (`all` and
  // `finish`).
  void installWhole(Lock& lock, fskit::ItemID item, Take take, bool keepFailure);
  // installLocked() for every file with gathered writes (installWhole()
  // with `all`), each failure kept; returns the first.
  std::exception_ptr installEach(Take take);
  // Where the journal's content ends once the file's cut is installed.
  static std::uint64_t base(const Item& item);
  // The file's cut drops bytes the journal holds.
  static bool dropsHeld(const Item& item);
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

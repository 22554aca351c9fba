// The writes the kernel sent for the volume's files and the volume has not
// yet installed in the journal, with the size changes they follow.
//
// With writeback caching the kernel sends a file's writes when it pleases,
// in requests of up to 1 MiB, many for one fsync or close. Installing each
// as a durable change of its own would cost a journal change per request;
// instead a file's writes are gathered here and installed as one change
// (kItemLimit bytes at most, what the journal takes at once; more in as
// many) when a descriptor of the file is closed or synced, before an
// operation that needs the journal to hold them, at a sync, and whenever
// a file gathers more than kItemLimit bytes (or all files together more
// than kTotalLimit): the table below says which. Until then they live
// only in memory: a crash loses them, as the kernel's own cache would
// have.
//
// A file's writes are one change until its writers are done, the size
// change that starts them included. A rewrite (an open that truncates; a
// size change through a descriptor that drops bytes the journal holds;
// the first writes of a new file) replaces what the file held: it is
// kept here, its cut (truncate()) with the writes that follow it, until
// the release of the file's last open for writing (released()) or an
// fsync (finish()) installs it as one change. The close of one descriptor
// (flush()) does not end it: a shell's "cmd > file", dd, a program that
// starts a child, close(dup(fd)) and a mapping all close a descriptor
// before the writer is done. Until then the journal, and what an upload
// publishes, keep the version the file had, and a crash leaves that
// version (a new file stays unpublished). Other writes (in place, or
// appended) are installed at each flush, and at a sync.
//
// A file's gathered writes are kept as separate, non-overlapping extents:
// a later write replaces what it covers of earlier ones, and writes that
// meet are joined; a cut drops what lies past it. Reads and attributes see
// them on top of the journal's content, also while they are being
// installed.
//
// Writes installed ahead of their end leave the file's content unfinished
// in the journal (not published) until the change that ends them
// (NativeFSJournal::write). Installed ahead for the limits or an upload, a
// file's writes go in file order: only the extents that continue the
// beginning of what was written without a gap (inOrderFrom(): neither
// past a gap nor past zeros a cut set ahead of the writes), so that a
// crash keeps as much as it can of a file written from start to end. The
// kernel sends a file's writes in concurrent requests, which arrive a
// little out of order: past kItemLimit a file goes on gathering, up to
// kItemCap, until kItemLimit bytes continue it, so that each installation
// is still a full one. Only at the cap, and when none continues the file,
// do the limits install its writes as they are. Whatever went in, the
// journal records where that beginning ends, and after a crash cuts the
// file there: it is a beginning of what was written, never a hole with
// later bytes after it.
//
// What each entry point installs (a cut that drops held bytes is the
// start of a rewrite; installed ahead of the rewrite's end, a crash
// leaves a beginning of the new bytes, named damaged, instead of the
// version the file had):
//
//   entry point            | a cut that drops     | ends the change        | its failure goes to
//                          | held bytes           | (finished)             |
//   -----------------------+----------------------+------------------------+---------------------------
//   add(), a file past     | yes: the documented  | no                     | that write, and the
//     kItemLimit           | cap                  |                        |   writer's next flush/fsync
//   add(), all files past  | only when the files  | no                     | each file's writer
//     kTotalLimit          | that keep their      |                        |
//                          | version were not     |                        |
//                          | enough               |                        |
//   flush()                | no (a rewrite waits) | yes, but a rewrite's   | the close (and a kept one;
//                          |                      |                        |   a rewrite's: no room)
//   released(), the last   | yes                  | yes                    | nobody: logged
//     writing open         |                      |                        |
//   finish(), synchronize()| yes (a reader's:     | yes (a reader's: but a | the fsync (and a kept one)
//     (fsync)              | no)                  | rewrite)               |
//   install() (a removal,  | no                   | no                     | the writer
//     a time set by name)  |                      |                        |
//   installAll() (sync,    | no                   | yes for a file that is | the first is thrown; each
//     quit, unmount)       |                      | no rewrite and holds   |   also goes to its writer
//                          |                      | no hole                |
//   settle() (an upload)   | no                   | no                     | the writer
//
// A rename installs nothing: it needs the entry, not the content. Nor
// does a size change by name (resize()): it joins a rewrite, or the
// journal's size changes under the gathered writes, which wait for their
// writers' close or fsync (installed with it, in place writes the kernel
// still caches would be missing from what a crash leaves).
//
// Installations of one file run one at a time, in the order their writes
// arrived: a second waits for the first. An installation that fails drops
// what it took (as the kernel drops cached pages it could not write), and
// what was gathered meanwhile, and the volume is told (Lost) from which
// byte on the writes are missing: the journal then holds the file as it
// was before that installation, and cuts a file that holds part of the
// writes there, so that it is a beginning of them. Until the failure is
// reported, by the flush or fsync that follows it, the file's later
// writes are refused and dropped as well, so that none lands past what
// was lost; and until the file's last writer is done its writes, its
// size changes and its reads are refused, so that no program reads back
// bytes it did not write. An installation for another operation or an
// upload never fails: its failure is kept for the writer. An installation
// answered EAGAIN (the file changed while its remote content was copied
// in) is tried again, three times, then fails with EIO. A rewrite's flush
// installs nothing, so it checks that the journal has room for what was
// gathered: without it, the writes are dropped as by a failed
// installation, and the close is told (ENOSPC); a cut alone that does
// not grow the file needs no room.
//
// Thread-safe (an actor): one mutex guards the gathered writes and the
// opens, released while the journal installs them and while the volume is
// told.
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
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include "extension/journal/journal.h"
#include "platform/crypto/secret.h"
#include "platform/fskit/volume.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/condition.h"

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
  using WriteBatch = NativeFSJournal::WriteBatch;
  // Installs one file's writes in the journal as one change.
  using Install = std::function<void(fskit::ItemID item, const WriteBatch& batch)>;
  // How long a sync waits for the release of a rewritten file one of whose
  // descriptors was just closed (see awaitReleases()).
  static constexpr std::chrono::seconds kReleaseWait{5};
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
  // Throws PosixError ENOSPC when the journal has no room to install
  // writes over `ranges` of a file that holds `size` bytes once its cut is
  // made; may be empty.
  using Room = std::function<void(fskit::ItemID item, std::span<const NativeFSJournal::Range> ranges,
                                  std::uint64_t size)>;

  // `clock` times the wait of awaitReleases().
  explicit RiduvePendingWrites(Install install, Lost lost = {}, Room room = {}, Clock& clock = Clock::system());
  RiduvePendingWrites(const RiduvePendingWrites&) = delete;
  RiduvePendingWrites& operator=(const RiduvePendingWrites&) = delete;

  // Gathers `data` written at `offset` (PosixError EFBIG above kItemLimit)
  // into the file, which the journal holds at `size` bytes. What the file
  // gathered is then installed while it passes kItemLimit (see above for
  // the gaps), its failure thrown (`data` was gathered before any wait,
  // so that the writes sent meanwhile are never installed ahead of it);
  // and other
  // files' when all together pass kTotalLimit (installPastTotal()), their
  // failures kept for their writers. Refused (the failure's errno) while
  // a failure of the file is still to be reported, or its writes are
  // refused (see above).
  void add(fskit::ItemID item, std::uint64_t offset, crypto::ByteView data, std::uint64_t size);
  // Gathers a change of the file's size to `size`, part of its writes (an
  // open that truncates, a size change through a descriptor), the journal
  // holding it at `held` bytes: what was gathered past `size` goes, and
  // the cut is installed with the writes that follow it; one that drops
  // held bytes starts a rewrite. Refused (the errno) while the file's
  // writes are refused.
  void truncate(fskit::ItemID item, std::uint64_t size, std::uint64_t held);
  // An open that truncates the file, the journal holding it at `held`
  // bytes: truncate() to nothing, and a rewrite whatever the file held
  // (the program replaces its content, even an empty one).
  void beginRewrite(fskit::ItemID item, std::uint64_t held);
  // A change of the file's size by its name, the journal holding it at
  // `held` bytes: while the file's writers gather a rewrite, it joins it
  // (as truncate()) and returns true; otherwise it returns false, after
  // any installation of the file that runs, and the caller changes the
  // journal's size. What the file gathered then stays gathered for its
  // writers, cut to `size`, and a cut of theirs makes the file `size`
  // bytes long.
  bool resize(fskit::ItemID item, std::uint64_t size, std::uint64_t held);
  // The first writer of a new file (empty, never published): its writes
  // start from nothing, a cut that cuts nothing, and are a rewrite, so
  // that neither a flush nor an upload meanwhile publishes the file empty
  // or half written. Nothing when the file has writes or a cut gathered,
  // an installation ahead, or another writer.
  void beginNew(fskit::ItemID item);
  // A write of the file was refused (`error`) before it was gathered, as
  // the disk had no room for it: what the file gathered goes as a failed
  // installation's writes go, a rewrite's cut too, so that the journal
  // keeps the version the file had, and the volume is told (Lost).
  void refuse(fskit::ItemID item, int error);
  // Records the modification time the kernel gives the file's gathered
  // writes; false (nothing recorded) when none are gathered, nor a cut.
  bool setModified(fskit::ItemID item, WallTime modified);

  // An open of the file to write (for writing, or truncating) begins.
  void opened(fskit::ItemID item, fskit::OpenID open);
  // A descriptor of an open of the file was closed: for an open to write,
  // installs the file's writes so far and ends them, unless they are a
  // rewrite, which waits for its last writer. Throws the failure of this
  // installation, or the one kept from an earlier one (see above). A
  // reader's close ends nothing: another program's writes go on.
  void flush(fskit::ItemID item, fskit::OpenID open);
  // The open's last reference went. The release of the file's last open
  // to write installs what it gathered and ends its writes (a rewrite
  // too), as finish(); throws as finish().
  void released(fskit::ItemID item, fskit::OpenID open);
  // Installs what the file has gathered for an fsync: its writes so far
  // are all there, and what earlier installations left unfinished is
  // finished, a rewrite too. Throws the failure of this installation or
  // the one kept from an earlier one (see above).
  void finish(fskit::ItemID item);
  // An fsync through the open: finish(), but through an open that does
  // not write, a rewrite is left to its writers (as a reader's close
  // leaves it) and nothing is reported.
  void synchronize(fskit::ItemID item, fskit::OpenID open);
  // Installs what the file has gathered, ahead of its end, for another
  // operation that needs the journal to hold it (a removal, a time change
  // not made through the writer), after any installation of it that runs;
  // a rewrite's cut that drops held bytes stays gathered. Never fails, so
  // that a file whose writes could not be kept (a full disk) can still be
  // removed: a failure, this installation's or one kept from before,
  // stays for the file's writer.
  void install(fskit::ItemID item) noexcept;
  // For a sync: waits until the rewritten files whose last descriptor may
  // just have been closed have had their release, and their installation
  // has ended. The kernel sends a release when the open's last reference
  // goes, right after that close's flush returned to the program, but it
  // does not wait for it: a program's close (a shell's "cmd > file") may
  // return, and a sync be asked, before the release reaches the volume.
  // So a rewritten file with writers is waited for until kReleaseWait
  // after its last flush, and kReleaseWait after the wait began at most;
  // one whose writer keeps it open longer is not (its new content goes
  // out at its close: stillWriting()).
  void awaitReleases();
  // Installs what every file has gathered (a sync, the quit, the
  // unmount), ahead of their writers' end, but for a rewrite's cut that
  // drops held bytes, which waits for the rewrite's end: the file keeps
  // the version it had. A file that is no rewrite and whose writes leave
  // no hole (bytes appended to it, or written in place) is ended too, so
  // that what a program appends to a file it keeps open goes out at a
  // sync. The first failure is thrown once all were tried, and each stays
  // for its file's writer.
  void installAll();
  // Installs what the file has gathered in file order (see above), for an
  // upload: never fails, and a failure is kept for the file's writer.
  void settle(fskit::ItemID item) noexcept;
  // The files a program still has open for writing whose new content
  // goes out only when the last of them closes it (a rewrite, or writes
  // that leave a hole), and the rewrites whose last release is being
  // installed: what a crash now would leave of them is not their new
  // content.
  std::vector<fskit::ItemID> stillWriting() const;
  // The files a program has open for writing (those of stillWriting()
  // among them).
  std::vector<fskit::ItemID> openToWrite() const;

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
    // The errno of the file's refused writes: reads fail with it.
    std::optional<int> refused;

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
    std::optional<int> refused;               // errno of dropped writes, until its writers are done
    std::uint64_t size = 0;                   // what the journal holds, as far as known
    bool unfinished = false;                  // installed ahead, not yet finished
    // Where the beginning of what the writes installed ahead made ends,
    // when it ends before the journal's size: past it lie writes installed
    // ahead of earlier ones, or zeros a cut set ahead of the writes. The
    // journal records it too, and cuts the file there after a crash.
    std::optional<std::uint64_t> gap;
    std::set<fskit::OpenID> writers;  // its opens to write
    // Its writes replace what it held (see above) and have not ended.
    bool rewrite = false;
    // When a descriptor of an open writing the rewrite was last closed.
    std::optional<Instant> flushed;
  };
  using Lock = std::unique_lock<std::mutex>;
  // What one installation takes, kItemLimit bytes at most, in file order.
  // Ahead of the close or fsync: the extents that continue the file
  // (`inOrder`: nothing when none does; `limit`: then the first ones), or
  // the first ones (`all`). For the close or fsync: the first ones, its
  // last installation finishing the writes (`finish`).
  enum class Take { inOrder, limit, all, finish };

  // Waits for a running installation of `item`, then installs what it has
  // gathered; throws that installation's failure (kept for the file's
  // writer with `keepFailure`).
  // Returns whether it ran one.
  bool installLocked(Lock& lock, fskit::ItemID item, Take take, bool keepFailure);
  void gather(Item& item, std::uint64_t offset, crypto::ByteView data);
  void truncateLocked(Item& item, std::uint64_t size, std::uint64_t held);
  // Drops what the file gathered past `size`.
  void dropPast(Item& item, std::uint64_t size);
  // installLocked() until the file has nothing gathered left, or nothing
  // more it may take (`all` and `finish`).
  void installWhole(Lock& lock, fskit::ItemID item, Take take, bool keepFailure);
  // Installs for all files together passing kTotalLimit: the files that
  // keep their version first, then, while still past it, rewrites, the
  // largest first. Failures are kept for each file's writer.
  void installPastTotal();
  // Waits until no installation of `item` runs.
  void awaitInstalled(Lock& lock, fskit::ItemID id);
  // The file's writes, once installed, may end: no rewrite, nothing
  // gathered or installed ahead past a hole.
  static bool endsWhole(const Item& item);
  // Something changed that awaitReleases() waits for.
  void changed();
  // Drops what the file gathered after its writes were lost (`loss`, to
  // which the first byte this leaves missing is added), and tells the
  // volume; the failure is kept for the writer with `keepFailure`, and
  // refuses the file while it has writers.
  void dropLocked(Lock& lock, fskit::ItemID id, Loss loss, bool keepFailure);
  // Throws, after dropping them, when the journal has no room for what
  // the file gathered.
  void requireRoomLocked(Lock& lock, fskit::ItemID id);
  static void requireNotRefused(const Item& item);
  // Throws while a failure of the file is still to be reported, or its
  // writes are refused.
  static void requireNotLost(const Item& item);
  // Where the journal's content ends once the file's cut is installed.
  static std::uint64_t base(const Item& item);
  // The file's cut drops bytes the journal holds.
  static bool dropsHeld(const Item& item);
  // Where the beginning of what was written ends in the journal's
  // content once the file's cut is made: writes installed ahead continue
  // it, not the journal's size (past a gap, or zeros a cut sets ahead of
  // the writes, lies nothing the program wrote yet).
  static std::uint64_t inOrderFrom(const Item& item);
  // The bytes of the extents that continue it.
  static std::uint64_t inOrderBytes(const Item& item);
  // Moves the first extents (only those that continue inOrderFrom(),
  // `inOrder`), kItemLimit bytes at most, into `taken`, the last
  // one split there; returns their bytes.
  static std::uint64_t takeFront(Item& item, bool inOrder, Extents& taken);
  // Erases the item when it holds nothing any more.
  void forgetIfIdle(fskit::ItemID id);
  // The failure kept for the file, thrown once.
  void reportLost(Lock& lock, fskit::ItemID id);

  const Install install_;
  const Lost lost_;
  const Room room_;
  Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable installed_;
  Condition released_;                            // writers or installations changed
  std::uint64_t changes_ = 0;                     // guarded by mutex_: counts them
  std::unordered_map<fskit::ItemID, Item> items_;  // guarded by mutex_
  std::uint64_t total_ = 0;                       // guarded by mutex_
};

}  // namespace riduve

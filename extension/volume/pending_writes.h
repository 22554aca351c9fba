// The writes the kernel sent for the volume's files and the volume has not
// yet installed in the journal, with the size changes they follow.
//
// A file's writes are gathered here and installed in the journal as one
// change (kItemLimit bytes at most, what the journal takes at once; more
// in as many) at the points the table below names. Until then they live
// only in memory: a crash loses them, as the kernel's own cache would
// have. Reads and attributes see them on top of the journal's content,
// also while they are being installed.
//
// A file's writes are one change until its writers are done, the size
// change that starts them included. A rewrite replaces what the file
// held: an open that truncates, the first writer of a new file, or a size
// change through a descriptor that drops bytes the journal held when that
// descriptor's open began (so never the bytes it appended itself). It
// stays gathered, its cut with the writes that follow, until the release
// of the file's last open for writing (released()) or an fsync (finish()):
// until then the journal, and what an upload publishes, keep the version
// the file had, and a crash leaves that version (a new file stays
// unpublished). A rewrite begun while the previous one is being installed
// is a rewrite of its own: the end of that installation does not end it.
// Other writes (in place, or appended) are installed and ended at each
// close of a writer's descriptor (closed()) and at a sync; a close or
// fsync that returns has made them durable.
//
// Written ahead of their end (the limits, an upload), a file's writes go
// in file order: only those that continue the journal's content without
// a gap, so that what a crash leaves is a beginning of what was written,
// marked unfinished in the journal (NativeFSJournal::write) until the
// change that ends them. Past kItemLimit a file goes on gathering, up to
// kItemCap, until kItemLimit bytes continue it; at the cap, or when none
// does, its writes go in as they are.
//
// Installed ahead for the limits or an upload, a file's writes go in file
// order, from where the beginning of what was written ends (inOrderFrom());
// the journal records where that beginning ends and, after a crash, cuts
// the file there: a damaged file is a beginning of what was written.
//
// What each entry point installs:
//
//   entry point            | a rewrite's cut that | ends the writes        | its failure goes to
//                          | drops held bytes     | (finished)             |
//   -----------------------+----------------------+------------------------+---------------------------
//   add(), a file past     | yes (a crash then    | no                     | that write, and every
//     kItemLimit           | leaves a beginning   |                        |   writer
//                          | of the new bytes)    |                        |
//   add(), all files past  | only when the files  | no                     | each file's writers
//     kTotalLimit          | that keep their      |                        |
//                          | version were not     |                        |
//                          | enough               |                        |
//   closed()               | no                   | yes, but not a rewrite | every writer (a rewrite's:
//                          |                      | (nothing installed)    |   no room)
//   released(), the last   | yes                  | yes                    | nobody: logged
//     writing open         |                      |                        |
//   synchronize() (fsync)  | yes (through a       | yes (through a         | every writer, and the
//                          | reader: no)          | reader: not a rewrite) |   fsync that ran it
//   install() (a removal,  | no                   | no                     | every writer
//     a time set by name)  |                      |                        |
//   resize() (a size       | nothing installed: joins a rewrite, or     | every writer
//     change by name)      | cuts the gathered writes                   |
//   installAll() (sync,    | no                   | yes for a file that is | the first is thrown; each
//     quit, unmount)       |                      | no rewrite and holds   |   also goes to its writers
//                          |                      | no hole                |
//   settle() (an upload)   | no                   | no                     | every writer
//
// A cut of bytes the writers appended themselves is no rewrite's, but
// once a close or fsync answered for those bytes it drops a version all
// the same: install(), settle(), and installAll() where it does not end
// the writes, leave it gathered as a rewrite's.
//
// Installations of one file run one at a time, in the order their writes
// arrived. An installation that fails drops what it took and what was
// gathered meanwhile, and the volume is told (Lost) from which byte on
// the writes are missing. Who hears of it is one rule, as Linux's errseq:
// each failure of the file counts, and each open to write hears the
// failures counted since it began (it was open when the writes were
// dropped, and the kernel sends any writer's pages at any writer's fsync)
// at each of its closes (the first may be a child's exit, which shares the
// program's descriptor) until its own fsync hears them. An fsync answers
// for all of the file's writes, whoever wrote them: it also hears the
// failures no fsync had heard when its open began (a close nobody saw, a
// child's exit, dropped them), and a reader's those no fsync heard yet.
// Until each of the file's writers has heard the failure at its fsync (a
// close may be a child's; by then the kernel's pages of the dropped
// writes are gone), or the last of them is done, its writes, its size
// changes and its reads are refused (the errno of the failure), and each
// refused write counts as a failure of its own (the kernel tells of a
// refused page only the file's first close or fsync, whichever
// program's); then they go on, on the version the file kept, so that a
// program that keeps the file open (a database, a log) goes on once room
// returns. A writer whose writes bypass the kernel's cache hears each
// refusal at the write itself, and holds nothing back. A
// failure while no writer holds the file goes to the next close or
// fsync, and its writes are refused until then. An installation answered EAGAIN is tried again, three times, then
// fails with EIO. A rewrite's close installs nothing but checks that the
// journal has room for what was gathered (ENOSPC, the writes dropped,
// without): a cut alone needs room for the journal's new state and the
// last piece of content it keeps, and the bytes it keeps of a file the
// journal holds only remotely, which it copies in first.
//
// Thread-safe (an actor): one mutex guards the gathered writes and the
// opens, released while the journal installs them and while the volume is
// told. The one call made with it held is the Look, a look at the
// journal's state, which takes only the journal's view of it: brief, and
// never waiting for a change's disk writes, nor for this mutex.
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
  // writes over `ranges` of a file after `cut`; may be empty.
  using Room = std::function<void(fskit::ItemID item, std::span<const NativeFSJournal::Range> ranges,
                                  const std::optional<Cut>& cut)>;

  // What the journal holds of a file now: its size, and whether it is new
  // (see Opening::fresh). None for no file.
  struct Held {
    std::uint64_t size = 0;
    bool fresh = false;
  };
  // A look at the journal's state, which waits for no installation's disk
  // writes: the writes take it with their mutex held, where no
  // installation of theirs can end between the look and its use. What a
  // caller read before may be older than an installation that ended
  // meanwhile (a file's first content, installed at its writer's
  // release, as the next program opens it to write further).
  using Look = std::function<std::optional<Held>(fskit::ItemID item)>;

  // `clock` times the wait of awaitReleases(); `look`, when given, stands
  // for the sizes and freshness callers pass.
  explicit RiduvePendingWrites(Install install, Lost lost = {}, Room room = {}, Clock& clock = Clock::system(),
                               Look look = {});
  RiduvePendingWrites(const RiduvePendingWrites&) = delete;
  RiduvePendingWrites& operator=(const RiduvePendingWrites&) = delete;

  // Gathers `data` written at `offset` (PosixError EFBIG above kItemLimit)
  // into the file, which the journal holds at `size` bytes. What the file
  // gathered is then installed while it passes kItemLimit (see above for
  // the gaps), its failure thrown (`data` is gathered before any wait, so
  // that writes sent meanwhile are never installed ahead of it); and other
  // files' when all together pass kTotalLimit, their failures kept for
  // their writers. Refused (the failure's errno) while a failure of the
  // file is still to be reported, or its writes are refused.
  void add(fskit::ItemID item, std::uint64_t offset, crypto::ByteView data, std::uint64_t size);
  // Gathers a change of the file's size to `size` through a descriptor of
  // `open`, part of its writes, the journal holding it at `held` bytes:
  // what was gathered past `size` goes, and the cut is installed with the
  // writes that follow it. One that drops bytes the journal held when
  // `open` began (any it holds, for an open the file does not know) starts
  // a rewrite. Refused (the errno) while the file's writes are refused.
  void truncate(fskit::ItemID item, std::uint64_t size, std::uint64_t held,
                std::optional<fskit::OpenID> open = std::nullopt);
  // A change of the file's size by its name, the journal holding it at
  // `held` bytes: while the file's writers gather a rewrite, it joins it
  // (as truncate()) and returns true; otherwise it returns false, after
  // any installation of the file that runs, and the caller changes the
  // journal's size. What the file gathered then stays gathered for its
  // writers, cut to `size`, and a cut of theirs makes the file `size`
  // bytes long. Refused (the errno) while the file's writes are refused:
  // made on what the journal kept, it would give the file a size no
  // program gave the version it holds.
  bool resize(fskit::ItemID item, std::uint64_t size, std::uint64_t held);
  // A write of the file was refused (`error`) before it was gathered, as
  // the disk had no room for it: what the file gathered goes as a failed
  // installation's writes go, a rewrite's cut too, so that the journal
  // keeps the version the file had, and the volume is told (Lost). Where
  // nothing was gathered, the failure is its writer's alone: the file's
  // other opens that write through the kernel's cache, and its readers,
  // lost nothing and hear nothing of it.
  void refuse(fskit::ItemID item, int error);
  // Records the modification time the kernel gives the file's gathered
  // writes; false (nothing recorded) when none are gathered, nor a cut.
  bool setModified(fskit::ItemID item, WallTime modified);

  // How an open to write begins.
  struct Opening {
    // The file's size in the journal at the open.
    std::uint64_t held = 0;
    // The open truncates: the file is cut to nothing and its writes are a
    // rewrite, whatever it held.
    bool truncating = false;
    // The file is new (empty, never published): its first writer's
    // writes start from nothing (a cut that cuts nothing) and are a
    // rewrite. Nothing when the file has writes or a cut gathered, an
    // installation ahead, or another writer.
    bool fresh = false;
    // Its writes bypass the kernel's cache: each hears its own refusal.
    bool direct = false;
  };
  // An open of the file to write (for writing, or truncating) begins, as
  // `opening` says, in one step: a release that comes meanwhile sees
  // either none of it or the open among the file's writers. Throws, the
  // open not taken, what truncate() throws.
  void opened(fskit::ItemID item, fskit::OpenID open, const Opening& opening);
  // An open of the file that only reads begins: its fsync hears the
  // failures no fsync had heard when it began, and those after (its
  // release ends it).
  void openedToRead(fskit::ItemID item, fskit::OpenID open);
  // A descriptor of an open of the file was closed (a program's close):
  // for an open to write, installs the file's writes so far and ends
  // them, unless they are a rewrite, which waits for its last writer;
  // for a rewrite, drops what it gathered (ENOSPC) when the journal has
  // no room for it. Then throws any failure of the file the open has not
  // heard at an fsync. A reader's close does nothing.
  void closed(fskit::ItemID item, fskit::OpenID open);
  // The open's last reference went. The release of the file's last open
  // to write installs what it gathered and ends its writes (a rewrite
  // too); throws only that installation's failure, which the next fsync
  // of the file hears (through any open) unless one has.
  void released(fskit::ItemID item, fskit::OpenID open);
  // An fsync through the open: installs what the file has gathered and
  // ends its writes, a rewrite too, and what earlier installations left
  // unfinished; then throws this installation's failure, or any failure
  // of the file the open has not heard, which it has heard from then on.
  // Through an open that does not write, a rewrite is left to its writers,
  // and it throws this installation's failure or one the open has not
  // heard (one no fsync had heard when it began, or one since).
  void synchronize(fskit::ItemID item, fskit::OpenID open);
  // synchronize() through an open the file does not know.
  void finish(fskit::ItemID item);
  // Installs what the file has gathered, ahead of its end, for another
  // operation that needs the journal to hold it (a removal, a time change
  // not made through the writer), after any installation of it that runs;
  // a rewrite's cut that drops held bytes stays gathered. Never fails: a
  // failure, this installation's or one kept from before, stays for the
  // file's writer.
  void install(fskit::ItemID item) noexcept;
  // For a sync: waits until each rewritten file one of whose descriptors
  // was closed less than kReleaseWait ago has had its last release, and
  // until each installation of a last release has ended; kReleaseWait
  // after the wait began at most, whatever closes come meanwhile and
  // however long an installation takes (a file still written or being
  // installed then is named by stillWriting()).
  void awaitReleases();
  // Installs what every file has gathered (a sync, the quit, the
  // unmount), ahead of their writers' end, but a rewrite's cut that drops
  // held bytes, which stays gathered. A file that is no rewrite and whose
  // writes leave no hole (appended, or in place) is ended too. The first
  // failure is thrown once all were tried, and each stays for its file's
  // writer.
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
  // What one installation took.
  struct Taken {
    Extents extents;
    std::optional<Cut> cut;
    std::optional<WallTime> modified;
    // The epoch of the writes it took: finished, it ends a rewrite only
    // when the file's writes are still of that epoch.
    std::uint64_t epoch = 0;
    // It took a rewrite's cut: once it went in, the journal holds a
    // beginning of the rewrite, not the version the file had.
    bool replacing = false;
  };
  // An open of a file that only reads: the file's failures its fsync
  // need not hear (as Writer::synced).
  struct Reader {
    std::uint64_t synced = 0;
  };
  // An open to write of a file.
  struct Writer {
    // The file's failures its closes need not hear: those counted before
    // it began, then those it heard at an fsync.
    std::uint64_t heard = 0;
    // The file's failures its fsync need not hear: those an fsync had
    // heard when it began, then those it heard at an fsync.
    std::uint64_t synced = 0;
    // What the journal held when it began.
    std::uint64_t begun = 0;
    // Its writes bypass the kernel's cache (Opening::direct).
    bool direct = false;
  };
  // A file's writes. Its states, the moves between them and which fields
  // may hold together are named in pending_writes.cc.
  struct Item {
    Extents extents;
    std::uint64_t bytes = 0;
    std::optional<Cut> cut;  // a size change not yet installed; goes first
    std::optional<WallTime> modified;
    std::shared_ptr<const Taken> installing;  // still seen by reads
    std::uint64_t failures = 0;               // installations that dropped writes, counted
    std::uint64_t seen = 0;                   // of them, those an fsync has heard
    int failure = 0;                          // the errno of the last of them
    // A failure came while no open wrote the file: the next close or
    // fsync hears it, and its writes are refused until then.
    bool orphan = false;
    std::optional<int> refused;  // errno of dropped writes, until its writers heard it
    std::uint64_t size = 0;      // what the journal holds, as far as known
    // While it has writers: what the journal held when the first of them
    // began, then what the last installation ending their writes left:
    // what their closes answered for.
    std::optional<std::uint64_t> answered;
    bool unfinished = false;  // installed ahead, not yet finished
    // Where the beginning of what the writes installed ahead made ends,
    // when it ends before the journal's size: past it lie writes installed
    // ahead of earlier ones, or zeros a cut set ahead of the writes. The
    // journal records it too, and cuts the file there after a crash.
    std::optional<std::uint64_t> gap;
    std::map<fskit::OpenID, Writer> writers;  // its opens to write
    std::map<fskit::OpenID, Reader> readers;  // its opens that only read
    // Its writes replace what it held and have not ended.
    bool rewrite = false;
    // The rewrite's cut went in ahead of its end: the journal holds a
    // beginning of the rewrite, not the version the file had.
    bool replaced = false;
    // A new one with each rewrite begun (0: none began yet).
    std::uint64_t epoch = 0;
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
  // gathered; throws that installation's failure. `finish` ends the
  // writes of `epoch` only: nothing is installed once a rewrite began
  // since. Returns whether it ran one.
  bool installLocked(Lock& lock, fskit::ItemID item, Take take, std::uint64_t epoch = 0);
  void gather(Item& item, std::uint64_t offset, crypto::ByteView data);
  // `begun`: what the journal held when the open making the cut began.
  void truncateLocked(Item& item, std::uint64_t size, std::uint64_t held, std::optional<std::uint64_t> begun);
  // The file's writes become a new rewrite.
  void beginRewrite(Item& item);
  // Drops what the file gathered past `size`.
  void dropPast(Item& item, std::uint64_t size);
  // installLocked() until the file has nothing gathered left, or nothing
  // more it may take (`all` and `finish`), or a rewrite began.
  void installWhole(Lock& lock, fskit::ItemID item, Take take);
  // Installs for all files together passing kTotalLimit: the files that
  // keep their version first, then, while still past it, rewrites, the
  // largest first. Failures go to each file's writers.
  void installPastTotal();
  // Waits until no installation of `item` runs.
  void awaitInstalled(Lock& lock, fskit::ItemID id);
  // The file's writes, once installed, may end: no rewrite, nothing
  // gathered or installed ahead past a hole.
  static bool endsWhole(const Item& item);
  // Something changed that awaitReleases() waits for.
  void changed();
  // Drops what the file gathered after its writes were lost (`loss`, to
  // which the first byte this leaves missing is added), counts the
  // failure for its opens, refuses the file while it has writers, and
  // tells the volume.
  void dropLocked(Lock& lock, fskit::ItemID id, Loss loss);
  // Throws, after dropping them, when the journal has no room for what
  // the file gathered.
  void requireRoomLocked(Lock& lock, fskit::ItemID id);
  static void requireNotRefused(const Item& item);
  // Ends the refusal of the file's writes once each of its writers whose
  // writes the kernel caches has heard every failure counted at its fsync.
  static void endRefusalIfHeard(Item& item);
  // Throws while a failure of the file no open was there to hear is not
  // yet heard, or its writes are refused.
  static void requireNotLost(const Item& item);
  // The file's cut drops bytes the journal holds as a version the file
  // had: a rewrite's, or one below what its writers' closes answered for.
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
  // Erases the item when it holds nothing any more: nothing gathered or
  // installed, no open, and no failure an fsync has still to hear.
  void forgetIfIdle(fskit::ItemID id);
  // The item holds no writes and no open: at most failures an fsync has
  // still to hear.
  static bool holdsNoWrites(const Item& item);
  // Who hears a failure, the one rule: a close or an fsync through `open`
  // (none: an open the file does not know) throws `own` (the failure of
  // its own work), else the failures of the file `open` has not heard
  // (an fsync through no writer: those no fsync heard), else one no open
  // was there to hear; an fsync has heard them all from then on, a close
  // has not.
  enum class Hearer { close, fsync };
  void report(fskit::ItemID id, std::optional<fskit::OpenID> open, Hearer hearer, const std::exception_ptr& own);
  // An fsync through `open` (see synchronize()).
  void fsync(fskit::ItemID id, std::optional<fskit::OpenID> open);
  // Checks, in debug builds, that every item's fields hold together as
  // pending_writes.cc states; aborts naming the first that does not.
  void checkLocked() const;

  // What the journal holds of `id` as the writes rely on it: the look's,
  // taken now (mutex held), unless an installation of it runs (which
  // writes what the items hold), or there is no look or no file.
  std::optional<Held> heldNow(fskit::ItemID id) const;
  // Its size, or `told`, what the caller read, where there is no look.
  std::uint64_t heldNow(fskit::ItemID id, std::uint64_t told) const;

  const Install install_;
  const Lost lost_;
  const Room room_;
  const Look look_;
  Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable installed_;
  Condition released_;                            // writers or installations changed
  std::uint64_t changes_ = 0;                     // guarded by mutex_: counts them
  std::unordered_map<fskit::ItemID, Item> items_;  // guarded by mutex_
  std::uint64_t total_ = 0;                       // guarded by mutex_
  std::uint64_t epochs_ = 0;                      // guarded by mutex_: the last one given
};

}  // namespace riduve

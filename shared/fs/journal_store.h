// The journal directory ("fskit-journal") of one installation: the stored
// journal state as an encrypted page tree, the 32-byte "anchor" naming its
// root page, and "writer.lock", whose exclusive lock is the writer lease.
//
// The file-system daemon holds the lease while the volume is active and
// replaces the stored state after every change; the application takes it
// only briefly (recovery's exchange of journal directories, clean checks).
// Both load and validate the stored state with the same code, and both
// write a first journal with the same seed builder.
//
// Stored form: the state's JSON with sorted keys (NativeFSJournalRecords::
// State::encode) cut into leaves of 48000 bytes under parents of at most
// 128 children, level by level up to one root page, which is always a
// parent page; the anchor is the root page's id. The page store binds its
// pages to the name of the directory holding "collection-pages", so a
// journal built elsewhere must be built in a directory named
// "fskit-journal".
//
// Loading takes no lock and may run while another process holds the lease;
// a failed load changes nothing on disk.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/secret.h"
#include "platform/runtime/clock.h"
#include "shared/account/device_access.h"
#include "shared/foundation/uuid.h"
#include "shared/fs/fs_status.h"
#include "shared/fs/journal_records.h"
#include "shared/storage/collection.h"
#include "shared/storage/collection_store.h"

namespace riduve {

class NativeAccountClient;
class NativeAccountRunHooks;
class NativeRun;

class NativeFSJournalStore {
 public:
  using State = NativeFSJournalRecords::State;
  using Observed = NativeFSObserved;

  static constexpr const char* kUnit = "NativeFSJournalStore";
  // Check lines of the validation failures.
  static constexpr unsigned kSeedDirectoryNotEmpty = 231;
  static constexpr unsigned kSeedTooManyEntries = 248;
  static constexpr unsigned kAnchorSize = 265;
  static constexpr unsigned kStateShape = 270;    // run, entry count, nextID, ids
  static constexpr unsigned kUploadShape = 274;   // upload without its mutation or entries
  static constexpr unsigned kForeignAccess = 279; // keys of another account or device
  static constexpr unsigned kEntryShape = 282;    // name, size, content, extended attributes
  static constexpr unsigned kSeedCheckpoint = 93;  // the collection stands on another checkpoint than the snapshot
  static constexpr unsigned kSeedProjection = 112; // the collection's reference page is not its checkpoint's

  static constexpr const char* kDirectoryName = "fskit-journal";
  static constexpr const char* kLockName = "writer.lock";
  static constexpr const char* kAnchorName = "anchor";
  // Work directories of recovery beside the journal directory.
  static constexpr std::string_view kSeedPrefix = ".fskit-seed-";
  static constexpr std::string_view kBeforeRecoveryPrefix = "fskit-before-recovery-";
  static constexpr std::size_t kAnchorBytes = 32;
  static constexpr std::size_t kMaxEntries = 40000;
  static constexpr std::size_t kMaxSeedEntries = 20000;
  static constexpr std::size_t kMaxAttributes = 256;
  static constexpr std::size_t kMaxAttributeBytes = 32768;
  static constexpr std::uint64_t kMaxSize = (std::uint64_t{1} << 63) - 1;

  // The writer lease: an exclusive, non-waiting flock on "writer.lock",
  // held until the lease is destroyed (or the process ends).
  class Lease {
   public:
    // Opens "writer.lock" in `directory` with O_RDWR, O_NOFOLLOW and
    // O_CLOEXEC (plus O_CREAT, mode 0600, when `create`) and locks it with
    // LOCK_EX | LOCK_NB. A file that does not open (missing without
    // `create`, a symbolic link, ...) or is not a regular file (a FIFO, a
    // device) is PosixError EIO; a lock
    // held elsewhere is PosixError EBUSY.
    Lease(const std::filesystem::path& directory, bool create);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    int descriptor() const { return descriptor_; }

   private:
    int descriptor_ = -1;
  };

  // The disk allocation of the journal directory tree in bytes: st_blocks
  // x 512 of every regular file (links and directories not counted), each
  // capped at 2^54 - 1 blocks, the sum saturating at 2^63 - 1. Items that
  // vanish while the tree is walked (the directory itself included: 0) are
  // skipped; any other failure to list or lstat is PosixError EIO. No link
  // is followed: a journal directory that is a link is EIO too.
  std::int64_t allocatedBytes() const;

  // What earlier measurings of the journal directory tree found, for a
  // caller that measures again and again (the daemon's status, asked for
  // every second while the menu is open). Every directory a measuring
  // lists is watched for changes (inotify); a directory in which nothing
  // was created, removed, moved or written since it was listed keeps its
  // listing and its files' allocation, and is not even opened, so an
  // unchanged tree costs reading the change notices and one lstat. A
  // directory that cannot be watched (no inotify instance, the user's
  // watch limit reached) is listed every time; when notices were lost
  // (their queue ran over) every directory is listed again. What the
  // kernel tells no watch of is not seen: a write through a shared mapping,
  // or through a link from outside the tree to a file in it. The watches
  // end with the cache.
  // Thread-safe: one measuring at a time uses the listings; one that runs
  // meanwhile walks the whole tree as allocatedBytes() does.
  class AllocationCache {
   public:
    AllocationCache();
    ~AllocationCache();
    AllocationCache(const AllocationCache&) = delete;
    AllocationCache& operator=(const AllocationCache&) = delete;

    // The watched listings, defined with the measuring.
    struct Tree;
    // The listings for one measuring, their inotify instance opened on
    // first use (invalid when none opens); null while another measuring
    // has them.
    std::unique_ptr<Tree> take();
    // Gives back what take() handed out.
    void keep(std::unique_ptr<Tree> tree);

   private:
    std::mutex mutex_;
    bool taken_ = false;
    std::unique_ptr<Tree> tree_;
  };

  // As above, reusing the listings of unchanged directories in `cache`;
  // the same failures.
  std::int64_t allocatedBytes(AllocationCache& cache) const;

  // Names the journal directory; touches nothing.
  explicit NativeFSJournalStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

  const std::filesystem::path& directory() const { return directory_; }

  // Stores `state` as a page tree in `pages` and returns the root page id.
  // An encoding that is empty or above 256 MiB is the page store's
  // validation failure; cancellation stops between leaves. A failed store
  // leaves the pages already saved.
  static crypto::Bytes store(const NativeCollectionStore& pages, const State& state);
  // The state of the tree at `root`: the page store's failures, then the
  // decoder's (NativeFailure invalidInput and the nested records' own).
  static State load(const NativeCollectionStore& pages, crypto::ByteView root);

  // The 32 bytes of "anchor": the capped reader's failures, or validation
  // kAnchorSize for a shorter file.
  crypto::Bytes readAnchor() const;

  // The validated state the anchor names, read through `pages`, in order:
  // the anchor; the tree and decoding; then validate().
  State readState(const Uuid& installationID, const NativeDeviceAccess& access,
                  const NativeCollectionStore& pages) const;

  // Opens the journal and its "collection-pages" without following links
  // (NativeSource's failures), checks the anchor, opens the page store with
  // `access` and returns readState's state.
  State loadState(const Uuid& installationID, const NativeDeviceAccess& access) const;

  // The checks of a stored state, in order: kStateShape (run, at most 40000
  // entries, nextID >= 3, distinct ids in 3 ..< nextID); kUploadShape; the
  // state's access validates (its failure passes through); kForeignAccess
  // unless `access` shares the journal with it; the collection's checkpoint
  // verifies under the state's access (the verifier's failure); kEntryShape
  // at the first entry with a bad name, a size of 2^63 or more, content of
  // another size or a root not of 32 bytes, or more than 256 extended
  // attributes or 32768 bytes of their names and values.
  static void validate(const State& state, const Uuid& installationID, const NativeDeviceAccess& access);

  // Seeds an empty journal from `collection`: folders sorted by id and
  // numbered from 3, then files in name order (stable), numbered on; folders
  // 0755, files 0644, modified now. Stores the state, writes "anchor"
  // create-only and syncs the directory. The directory must hold nothing but
  // an optional "writer.lock" and an empty "collection-pages"
  // (kSeedDirectoryNotEmpty; listing errors pass through); a parent missing
  // from the collection is NativeFailure invalidInput; more than 20000
  // entries kSeedTooManyEntries. Returns the seeded state.
  State writeSeed(const NativeCollection& collection, const Uuid& installationID, const NativeDeviceAccess& access,
                  const NativeCollectionStore& pages, const Clock& clock = Clock::system()) const;

  // ---- The application's view of a stored journal ----
  // None of these wait for the lease; a journal leased elsewhere is not
  // clean at once. They read without the lease first, so a load may meet a
  // page the lease holder is collecting and fail once with the page store's
  // failure; the caller's next attempt reads the new state.

  // The status of the stored journal: loadState, its namespace and the
  // report with empty observed values. Each step's failure passes through.
  NativeFSStatus status(const Uuid& installationID, const NativeDeviceAccess& access) const;

  // Passes when the journal loads (its failure passes through), its lease
  // is free (any lease failure: NativeSignOutError pendingChanges) and its
  // status, built under the lease, has no pending change (else
  // pendingChanges; the status's failure passes through). Changes nothing
  // on disk; the lease is released on every path.
  void requireClean(const Uuid& installationID, const NativeDeviceAccess& access) const;

  // The same check for the installation's own journal in its state
  // directory, with the device access of the installation's file-system
  // context (NativeFSContext::open, whose failure passes through). Passes
  // at once when nothing exists at "fskit-journal".
  static void requireClean(const Uuid& installationID, const NativeRun& run, const NativeAccountRunHooks& account);

  // Makes this journal current for a connected account (`checkpoint`,
  // `access`, `collection`: what the connection produced; `client` gives
  // the installation and its stored device access). In order: the
  // collection must stand on `checkpoint` (kSeedCheckpoint); with nothing
  // at the journal path, recover() without a previous access; otherwise the
  // stored journal is loaded with the stored device access, or `access`
  // when none is stored (a journal that does not load is not replaced, its
  // failure passes through); it is current when `access` shares its
  // journal keys and its checkpoint has the same authority and catalog
  // frames, and nothing changes; else `checkpoint` must descend from the
  // journal's (the descent check's failure) and recover() replaces it,
  // with the stored access as the previous one.
  void seed(const NativeCheckpoint& checkpoint, const NativeDeviceAccess& access, const NativeCollection& collection,
            const NativeAccountClient& client) const;

  // Seeds a new journal for `access` from `collection` beside this one and
  // moves it into place; a journal it replaces is kept. In order: the
  // collection's checkpoint verifies for `access` (the verifier's failure);
  // its projection equals the checkpoint's (kSeedProjection); every entry
  // of the parent directory named ".fskit-seed-*" is removed (listing and
  // removal failures pass through); a work directory (0700) is made,
  // ".fskit-seed-<UUID>" without `previous`, "fskit-before-recovery-<UUID>"
  // with it, and from then on a failure removes it before it is reported;
  // the seed is written in work/fskit-journal (with an empty "writer.lock")
  // by writeSeed. With `previous`: the live journal's lease (any failure:
  // pendingChanges), its status under `previous` (pendingChanges when it
  // has pending changes), the collection's checkpoint must descend from
  // the live journal's, then the two journals are exchanged atomically
  // (PosixError EIO when the exchange fails); the work directory then
  // holds the previous journal and stays. Without `previous` the seed is
  // moved to the journal path only if nothing is there (PosixError EEXIST
  // otherwise) and the empty work directory is removed. Last the parent
  // directory is synced; its failure is reported with the new journal
  // already in place.
  void recover(const NativeCollection& collection, const Uuid& installationID, const NativeDeviceAccess& access,
               const NativeDeviceAccess* previous) const;

 private:
  // The lease, then the status under it: the clean checks' common part.
  void requireCleanUnderLease(const Uuid& installationID, const NativeDeviceAccess& access) const;

  std::filesystem::path directory_;
};

}  // namespace riduve

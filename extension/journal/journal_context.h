// What a journal is given when it is made: the installation it serves and
// what the volume supplies, and the change notice it gives back. Every part
// of the journal reads these; none of them owns them (the journal does).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/payload_layout.h"
#include "extension/content/content_store.h"
#include "extension/journal/range_reading.h"
#include "extension/journal/remote.h"
#include "platform/runtime/clock.h"
#include "shared/account/device_access.h"
#include "shared/foundation/analytics_event.h"
#include "shared/foundation/uuid.h"
#include "shared/fs/journal_store.h"
#include "shared/storage/collection.h"

namespace riduve {

class NativeStorageClient;

// The journal's limits and the names of its sleeps, written once for the
// journal and its parts. A limit that a layer below the journal also
// enforces is that layer's own, so the journal refuses exactly what the
// layer would.
namespace journal {

// A state is refused when the catalog that would publish it could not be
// read back: n objects for the next revision and m metadata references
// now, with max(n, m) + n above this.
inline constexpr std::uint64_t kMaxCatalogObjects = 20000;
// The most bytes one read or write moves: what one call of a content store
// takes.
inline constexpr std::size_t kMaxTransfer = NativeFSContentStore::kMaxTransfer;
// The largest file a payload holds. While the account's usage is unknown,
// the volume's allowance lies this far above what it uses.
inline constexpr std::uint64_t kFileAllowance = riduve::kFileAllowance;
// The free space of the journal directory's file system that new content
// (writes, remote content copied in, upload payloads) leaves untouched, so
// that removing files, which only installs a smaller state, always has
// room: a full disk can be left from inside the volume.
inline constexpr std::uint64_t kSpaceReserve = 8 * 1024 * 1024;
// The unit of a stored state whose access does not share the journal with
// the installation's: the journal store's.
inline constexpr const char* kStoreUnit = NativeFSJournalStore::kUnit;
// The names of the refresh loop's, the retry task's and a settling sync's
// sleeps on the journal's clock (see Clock::sleepUntil).
inline constexpr std::string_view kRefreshSleeper = "journal refresh";
inline constexpr std::string_view kRetrySleeper = "journal retry";
inline constexpr std::string_view kSettleSleeper = "journal settle";
// How long after it began a settling sync still starts a pass.
inline constexpr std::chrono::seconds kSettleBound{60};

}  // namespace journal

// A remote read met an account whose contents are frozen (HTTP 403 on the
// transfer endpoint); the volume answers EACCES.
class NativeContentsFrozen : public std::exception {
 public:
  const char* what() const noexcept override { return "contents frozen"; }
};

// The installation the journal serves.
struct NativeFSJournalContext {
  Uuid run;                                 // the installation
  NativeDeviceAccess access;                // its device access
  NativeCollection collection;              // the collection a new journal is seeded from
  std::filesystem::path journalDirectory;   // ".../fskit-journal"
};

// A change of a file's size that goes with its writes, before them, as one
// change (NativeFSJournal::write): the content is cut to `keep` bytes, then
// extended with zeros to `size` (never below `keep`). A program's
// rewrite in place starts with one: the cut and the new bytes become
// durable together, so nothing in between (an empty or a cut file) is.
struct NativeFSContentCut {
  std::uint64_t keep = 0;
  std::uint64_t size = 0;

  friend bool operator==(const NativeFSContentCut&, const NativeFSContentCut&) = default;
};

// One file's writes, gathered by the volume, installed as one change
// (NativeFSJournal::write): `cut` first, when given, then `extents`.
struct NativeFSWriteBatch {
  std::optional<NativeFSContentCut> cut = std::nullopt;
  // In increasing order of offset, none overlapping another.
  std::span<const NativeFSContentStore::Extent> extents = {};
  // The modification time the change records (the current time when
  // absent).
  std::optional<WallTime> modified = std::nullopt;
  // The change ends the writes (their close or fsync); without it more
  // may follow, and the content stays unfinished until one that does.
  bool finished = true;

  // Where the beginning of what was written ends once the batch is
  // installed on content whose beginning ends at `from`: the cut keeps
  // it at most to what it keeps (the zeros it extends the file with are
  // no write's), and the extents that continue it without a gap carry it
  // on; those past a gap leave it there.
  std::uint64_t beginningAfter(std::uint64_t from) const {
    std::uint64_t end = cut ? std::min(from, cut->keep) : from;
    for (const auto& extent : extents) {
      const auto offset = static_cast<std::uint64_t>(extent.offset);
      if (offset > end) break;
      end = std::max(end, offset + extent.data.size());
    }
    return end;
  }
};

// What one persisted state changed, as the change notice tells it.
struct NativeFSJournalChange {
  // The ids of the entries added, changed or dropped; none when only
  // what the journal reports changed (frozen contents, the timeline).
  std::vector<std::uint64_t> entries;
  // The journal changed the entries of its own accord while answering a
  // caller, beyond what the caller asked for: a file written after the
  // service replaced it became a conflict copy under another name.
  bool unasked = false;
  // Of `entries`, those whose change left all a file system shows of them
  // as it was (name, place, size, content generation, mode, time): a
  // published version recorded, local content dropped for the remote one.
  std::vector<std::uint64_t> recordsOnly;
};

// What the volume supplies. Every function may be called with the
// journal's mutex held and must not call back into the journal. (Usage
// events join these with the upload pipeline, their only sender.)
struct NativeFSJournalHooks {
  using Boundary = std::function<void(std::string_view label)>;
  // Told each durable step (see the labels in journal_state.cc); a throw
  // ends the running operation there.
  Boundary boundary;
  // A change notice for the volume; called after every persisted state.
  std::function<void(const NativeFSJournalChange&)> changed;
  // The storage client signing with `access` (may be null in tests),
  // a ranged reader on a client (60 s read time-out), and a fresh remote
  // adapter on a client.
  std::function<std::shared_ptr<NativeStorageClient>(const NativeDeviceAccess& access)> makeClient;
  std::function<std::shared_ptr<NativeRangeReading>(const std::shared_ptr<NativeStorageClient>&)> makeReader;
  std::function<std::unique_ptr<NativeFSRemote>(const std::shared_ptr<NativeStorageClient>&)> makeRemote;
  // Told each time the journal asks for a retry pass (after every
  // persisted state and every close), whether or not a retry task then
  // starts; an observer for tests, may be empty.
  std::function<void()> scheduleRetry;
  // Told of each confirmed create, update or delete (usage data); may be
  // empty.
  RiduveAnalyticsHook analytics;
  // Purges the metadata cache of the installation's account client, once
  // a storage reset made its contents obsolete; may be empty.
  std::function<void()> purgeMetadataCache;
  // Told on the collector's thread, without the mutex, before it picks up
  // the garbage it removes; an observer for tests, may be empty.
  std::function<void()> collecting;
  // Installs the writes the volume holds for a file and has not yet
  // installed, before an upload pass that would publish the file starts
  // (never from inside a pass): the upload then sends them, instead of a
  // version that the file's close replaces at once and that goes out
  // again. Called without the mutex; it never fails (a failed
  // installation is the file's close or fsync to report). May be empty.
  std::function<void(std::uint64_t id)> installGathered;
  // The files a program still has open for writing whose new content the
  // volume holds back until it closes them (the status's `writing`).
  // Called with the mutex held. May be empty.
  std::function<std::vector<std::uint64_t>()> stillWriting;
  // The files a program has open for writing, those of stillWriting among
  // them (the others are the status's `appending`). Called with the mutex
  // held. May be empty.
  std::function<std::vector<std::uint64_t>()> openToWrite;
  // The bytes free for the journal directory; when empty, what its file
  // system reports as available. Tests give a figure of their own.
  std::function<std::uint64_t()> freeSpace;
};

}  // namespace riduve

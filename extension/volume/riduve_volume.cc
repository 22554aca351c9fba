#include "extension/volume/riduve_volume.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "core/utf8.h"
#include "extension/volume/change_notice.h"
#include "extension/volume/control_server.h"
#include "extension/volume/journal_control.h"
#include "extension/volume/memory_release.h"
#include "extension/volume/operation_outcome.h"
#include "platform/log/log.h"
#include "platform/notice/notice_centre.h"
#include "shared/fs/control_socket.h"
#include "platform/crypto/sha256.h"
#include "shared/foundation/native_byte_reader.h"
#include "shared/foundation/posix_error.h"

namespace riduve {
namespace {

using fskit::ItemAttributes;
using fskit::ItemID;
using fskit::ItemType;

// Journal dates count from 2001-01-01; the kernel's from 1970-01-01.
constexpr double kReferenceEpoch = 978307200.0;

[[noreturn]] void fail(int code, const char* call) { throw PosixError(code, call); }

// Set while the thread answers a kernel request: the journal's changes on
// it are the kernel's own, which its caches already show.
thread_local bool answeringKernelRequest = false;

class AnsweringKernel {
 public:
  AnsweringKernel() : outer_(std::exchange(answeringKernelRequest, true)) {}
  ~AnsweringKernel() { answeringKernelRequest = outer_; }
  AnsweringKernel(const AnsweringKernel&) = delete;
  AnsweringKernel& operator=(const AnsweringKernel&) = delete;

 private:
  bool outer_;
};

const Logger& volumeLog() {
  static const Logger logger("Riduve", "volume");
  return logger;
}

}  // namespace

// The one place failures become errno values: the journal's POSIX errors
// pass unchanged, frozen contents are a permission refusal, and nothing
// else (layer failures, cancellation) says more to a caller than EIO. What
// the EIO stands for goes to the log, since the caller learns nothing more.
// Every kernel request passes here, so its work is noted here too.
template <class Body>
auto RiduveVolume::mapped(const char* call, Body&& body) const -> decltype(body()) {
  const AnsweringKernel answering;
  if (memory_) memory_->busy();
  try {
    return body();
  } catch (const std::system_error&) {
    throw;
  } catch (const NativeContentsFrozen&) {
    throw PosixError(EACCES, call);
  } catch (const std::exception& error) {
    volumeLog().notice("%s answered EIO: %s", call, error.what());
    throw PosixError(EIO, call);
  } catch (...) {
    volumeLog().notice("%s answered EIO: an unknown failure", call);
    throw PosixError(EIO, call);
  }
}

namespace {

// A name that is not well-formed UTF-8 has no text form. The journal could
// not compare it (every bad sequence would read as the same replacement
// character), and a state holding it would not load again.
std::string textOf(std::string_view name, const char* call) {
  if (!core::valid_utf8(name)) fail(EINVAL, call);
  return std::string(name);
}

timespec wholeSeconds(double unixSeconds) {
  // A date beyond the range of time_t is pinned to its nearest end rather
  // than failing every operation on the entry.
  constexpr double kLimit = 9.2e18;
  const double seconds = std::trunc(std::clamp(unixSeconds, -kLimit, kLimit));
  return timespec{static_cast<time_t>(seconds), 0};
}

timespec nowWholeSeconds(const Clock& clock) {
  const auto since = clock.wallNow().time_since_epoch();
  return timespec{static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count()), 0};
}

std::vector<NativeFSJournal::Entry> sortedByID(std::vector<NativeFSJournal::Entry> entries) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return entries;
}

int journalPolicy(fskit::XattrPolicy policy) {
  switch (policy) {
    case fskit::XattrPolicy::set:
      return 0;
    case fskit::XattrPolicy::create:
      return 1;
    default:
      return 2;
  }
}

}  // namespace

RiduveVolume::RiduveVolume(std::shared_ptr<NativeFSJournal> journal,
                           std::optional<NativeReplacementAccess> replacementAccess, Clock& clock,
                           RiduveAnalyticsHook analytics, std::shared_ptr<RiduveKernelCacheWatch> watch,
                           std::shared_ptr<RiduveChangeNotice> notice,
                           std::shared_ptr<RiduveMemoryRelease> memory)
    : writes_(std::move(journal)),
      pending_(std::make_shared<RiduvePendingWrites>(
          [journal = writes_](ItemID item, const NativeFSJournal::WriteBatch& batch) {
            // An installation is the kernel's own change, whichever thread
            // makes it: its caches already hold it.
            const AnsweringKernel answering;
            journal->write(item, batch);
          },
          [journal = writes_, watch](ItemID item, const RiduvePendingWrites::Loss& loss) {
            // Without the file's name: the log is not encrypted.
            volumeLog().error("Writes to a file were refused (%s); its later writes are dropped until its next "
                              "close or fsync reports it",
                              std::strerror(loss.error));
            journal->writesLost(item, loss.firstMissing);
            // The kernel holds the dropped writes' pages and the size they
            // gave the file; the file is what the journal holds, which the
            // kernel takes at its next lookup once no descriptor holds it.
            if (watch) watch->dropped(item, journal->entry(item));
          },
          [journal = writes_](ItemID item, std::span<const NativeFSJournal::Range> ranges,
                              const std::optional<NativeFSJournal::Cut>& cut) {
            journal->requireRoom(item, ranges, cut);
          },
          clock,
          [journal = writes_](ItemID item) -> std::optional<RiduvePendingWrites::Held> {
            const std::optional<NativeFSJournal::Entry> entry = journal->entry(item);
            if (!entry || entry->isFolder()) return std::nullopt;
            return RiduvePendingWrites::Held{entry->size, startsFromNothing(*entry)};
          })),
      namespaceTime_(nowWholeSeconds(clock)),
      control_(std::make_shared<RiduveJournalControl>(
          writes_,
          [weak = std::weak_ptr<RiduvePendingWrites>(pending_)] {
            if (const auto pending = weak.lock()) pending->installAll();
          },
          [weak = std::weak_ptr<RiduvePendingWrites>(pending_)] {
            if (const auto pending = weak.lock()) pending->awaitReleases();
          },
          clock)),
      analytics_(std::move(analytics)),
      replacementAccess_(std::move(replacementAccess)),
      watch_(std::move(watch)),
      notice_(std::move(notice)),
      memory_(std::move(memory)) {}

bool RiduveVolume::answeringKernel() { return answeringKernelRequest; }

bool RiduveVolume::startsFromNothing(const NativeFSJournal::Entry& entry) {
  // A new file's writes start from nothing: the empty file is no version
  // of its own.
  return !entry.file && entry.size == 0 && entry.content && !entry.content->unfinished;
}

void RiduveVolume::settleKernelCache() {
  if (watch_) watch_->settle();
}

void RiduveVolume::attachKernelCache(std::shared_ptr<fskit::KernelCache> cache) {
  {
    const std::lock_guard lock(openedLock_);
    cache_ = cache;
  }
  if (watch_) watch_->attach(std::move(cache));
}

void RiduveVolume::attachRequests(std::shared_ptr<const fskit::RequestsUnderWay> requests) {
  control_->attachRequests(std::move(requests));
}

void RiduveVolume::dropKernelPages(ItemID item) const noexcept {
  std::shared_ptr<fskit::KernelCache> cache;
  {
    const std::lock_guard lock(openedLock_);
    cache = cache_;
  }
  if (cache) cache->dropPages(item);
}

template <class Body>
void RiduveVolume::endingWrites(ItemID item, Body&& body) const {
  try {
    body();
  } catch (...) {
    // The file's writes were dropped: the kernel's pages of them are not
    // what the file holds, and its reads must reach the volume, which
    // refuses them while the file's writers go on.
    dropKernelPages(item);
    throw;
  }
}

void RiduveVolume::reportFetch(RiduveAnalyticsEvent::FetchOutcome outcome) const noexcept {
  if (!analytics_) return;
  try {
    analytics_(RiduveAnalyticsEvent::fetch(outcome));
  } catch (...) {
    // Usage data never changes what a read answers.
  }
}

// The journal, which holds the notice, may outlive the volume.
RiduveVolume::~RiduveVolume() {
  if (notice_) notice_->stop();
  if (memory_) memory_->stop();
}

std::shared_ptr<RiduveVolume> RiduveVolume::make(const NativeFSContext& context,
                                                 const std::filesystem::path& container, const Bundle& bundle,
                                                 NativeFSJournal::Hooks hooks, Clock& clock) {
  NativeReplacementAccess replacementAccess(container, false);
  const std::filesystem::path socketPath = container / "fs.sock";
  controlSocketAddress(socketPath);
  const NoticeCentre centre = NoticeCentre::inContainer(container);
  const auto notice = RiduveChangeNotice::make(
      RiduveChangeNotice::notificationName(context.run, bundle),
      [centre](const std::string& name) { centre.post(name); }, clock);
  const auto watch = std::make_shared<RiduveKernelCacheWatch>();
  // Once quiet, the volume drops the ciphertext its readers keep for later
  // reads and the content stores of the files it touched, and the
  // allocator hands back what the work freed. The journal's changes are
  // work too, those of its background tasks (an upload, a refresh)
  // included.
  const auto readers = std::make_shared<std::weak_ptr<NativeFSJournal>>();
  const auto memory = std::make_shared<RiduveMemoryRelease>(clock, [readers] {
    if (const auto journal = readers->lock()) {
      journal->reclaimReads();
      journal->reclaimContentStores();
    }
    RiduveMemoryRelease::trimHeap();
  });
  // What a kernel request changed, the kernel holds already; what the
  // journal did beyond the request, it does not, but for a change of what
  // the kernel does not see (an upload's record). Told of that, the watch
  // would take the size the kernel's own writes gave a file meanwhile for
  // a change from elsewhere, and have every look at a file a program
  // appends to ask the volume again until the program closes it.
  hooks.changed = [notice, watch, memory](const NativeFSJournal::Change& change) {
    notice->post();
    memory->busy();
    if (answeringKernel() && !change.unasked) return;
    std::vector<std::uint64_t> shown;
    shown.reserve(change.entries.size());
    for (const std::uint64_t id : change.entries) {
      if (std::find(change.recordsOnly.begin(), change.recordsOnly.end(), id) == change.recordsOnly.end()) {
        shown.push_back(id);
      }
    }
    watch->changed(shown);
  };
  // The volume's gathered writes, which exist only once the volume does.
  const auto gathered = std::make_shared<std::weak_ptr<RiduvePendingWrites>>();
  hooks.installGathered = [gathered](std::uint64_t id) {
    if (const auto pending = gathered->lock()) pending->settle(id);
  };
  hooks.stillWriting = [gathered] {
    const auto pending = gathered->lock();
    return pending ? pending->stillWriting() : std::vector<std::uint64_t>{};
  };
  hooks.openToWrite = [gathered] {
    const auto pending = gathered->lock();
    return pending ? pending->openToWrite() : std::vector<std::uint64_t>{};
  };
  RiduveAnalyticsHook analytics = hooks.analytics;
  auto journal = std::make_shared<NativeFSJournal>(
      NativeFSJournal::Context{context.run, context.access.copy(), context.collection, context.journalDirectory},
      std::move(hooks), clock);
  *readers = journal;
  auto volume = std::make_shared<RiduveVolume>(journal, std::move(replacementAccess), clock, std::move(analytics),
                                               watch, notice, memory);
  // Before any background work: the journal starts none until mounted.
  *gathered = volume->pending_;
  try {
    volume->setServer(RiduveControlServer::start(socketPath, context.run, controlHandler(volume->control()), clock));
  } catch (...) {
    journal->stop();
    throw;
  }
  return volume;
}

void RiduveVolume::setServer(std::unique_ptr<RiduveControlServer> server) {
  std::lock_guard lock(itemsLock_);
  server_ = std::move(server);
}

ItemAttributes RiduveVolume::attributes(const NativeFSJournal::Entry& entry) const {
  ItemAttributes result;
  result.type = entry.isFolder() ? ItemType::directory : ItemType::file;
  result.mode = entry.immutable ? 0400u : (entry.mode & 0700u);
  result.uid = getuid();
  result.gid = getgid();
  result.linkCount = !entry.linked ? 0 : entry.isFolder() ? 2 : 1;
  result.fileID = entry.id;
  result.parentID = entry.parentID;
  result.size = entry.size;
  result.allocatedSize = 0;
  result.birthTime = namespaceTime_;
  result.modifyTime = result.changeTime = wholeSeconds(entry.modified + kReferenceEpoch);
  result.accessTime = namespaceTime_;
  return result;
}

ItemAttributes RiduveVolume::rootAttributes() const {
  ItemAttributes result;
  result.type = ItemType::directory;
  result.mode = 0700;
  result.uid = getuid();
  result.gid = getgid();
  result.linkCount = 2;
  result.fileID = fskit::kRootItemID;
  result.parentID = 1;
  result.birthTime = result.modifyTime = result.changeTime = result.accessTime = namespaceTime_;
  return result;
}

ItemAttributes RiduveVolume::attributes(ItemID id) const {
  if (id == fskit::kRootItemID) return rootAttributes();
  const std::optional<NativeFSJournal::Entry> entry = writes_->entry(id);
  if (!entry) fail(ENOENT, "attributes");
  return attributes(*entry);
}

std::uint64_t RiduveVolume::freeSpace() const { return freeBytes(writes_->capacity().value()); }

std::uint64_t RiduveVolume::freeBytes(const NativeFSJournal::Capacity::Snapshot& capacity) {
  return capacity.allowance - std::min(capacity.usedBytes, capacity.allowance);
}

std::uint64_t RiduveVolume::listingVerifier(ItemID directory, std::uint64_t parent, bool withAttributes,
                                            const std::vector<NativeFSJournal::Entry>& children) {
  NativeByteWriter digestInput;
  digestInput.appendInteger(directory, 8);
  digestInput.appendInteger(parent, 8);
  digestInput.appendByte(withAttributes ? 1 : 0);
  for (const auto& child : children) {
    digestInput.appendInteger(child.id, 8);
    digestInput.append(std::string_view(child.name));
    digestInput.appendByte(0);
  }
  const crypto::Digest digest = crypto::sha256(digestInput.bytes());
  NativeByteReader reader(crypto::ByteView(digest.data(), 8));
  const std::uint64_t value = reader.readInteger(8);
  return value > 1 ? value : 1;
}

void RiduveVolume::mount() {
  // Weakly: the journal's hooks hold the watch.
  if (watch_) {
    watch_->start([weak = std::weak_ptr<NativeFSJournal>(writes_)] {
      const std::shared_ptr<NativeFSJournal> journal = weak.lock();
      if (!journal) throw PosixError(EBADF, "journal gone");
      return journal->state();
    });
  }
  writes_->startBackgroundWork();
}

void RiduveVolume::unmount() {
  try {
    pending_->installAll();
  } catch (const std::exception& error) {
    volumeLog().error("Writes lost at unmount: %s", error.what());
  }
  if (watch_) watch_->stop();
  RiduveControlServer* server = nullptr;
  {
    std::lock_guard lock(itemsLock_);
    server = server_.get();
  }
  if (server != nullptr) server->stop();
  writes_->stop();
  if (notice_) notice_->stop();
  if (memory_) memory_->stop();
  std::lock_guard lock(itemsLock_);
  replacementAccess_.reset();
}

fskit::StatFSResult RiduveVolume::statistics() { return statistics(writes_->capacity().value()); }

fskit::StatFSResult RiduveVolume::statistics(const NativeFSJournal::Capacity::Snapshot& capacity) {
  const std::uint64_t free = freeBytes(capacity);
  fskit::StatFSResult result;
  result.blockSize = kBlockSize;
  result.ioSize = kIOSize;
  result.totalBlocks = capacity.allowance / kBlockSize + (capacity.allowance % kBlockSize != 0 ? 1 : 0);
  result.freeBlocks = result.availableBlocks = free / kBlockSize;
  result.totalFiles = kTotalFiles;
  result.freeFiles = capacity.freeFiles;
  return result;
}

ItemAttributes RiduveVolume::withPending(ItemAttributes attributes) const {
  if (attributes.type != ItemType::file) return attributes;
  const RiduvePendingWrites::Overlay overlay = pending_->overlay(attributes.fileID, 0, 0);
  attributes.size = overlay.size(attributes.size);
  if (overlay.modified) {
    attributes.modifyTime = attributes.changeTime = wholeSeconds(
        std::chrono::duration<double>(overlay.modified->time_since_epoch()).count());
  }
  return attributes;
}

ItemAttributes RiduveVolume::getAttributes(ItemID item) {
  return mapped("getattr", [&] { return withPending(attributes(item)); });
}

fskit::ItemResult RiduveVolume::lookup(ItemID directory, std::string_view name) {
  return mapped("lookup", [&] {
    const NativeFSJournal::Entry entry = writes_->lookup(textOf(name, "lookup"), directory);
    return fskit::ItemResult{entry.id, withPending(attributes(entry))};
  });
}

std::uint64_t RiduveVolume::enumerate(ItemID directory, std::uint64_t cookie, std::uint64_t verifier,
                                      bool withAttributes, fskit::DirectoryPacker& packer) {
  return mapped("readdir", [&] {
    NativeFSJournal::Listing listing = writes_->directoryContents(directory);
    const std::vector<NativeFSJournal::Entry> children = sortedByID(std::move(listing.children));
    const std::uint64_t current = listingVerifier(directory, listing.parent, withAttributes, children);
    const std::uint64_t total = children.size() + (withAttributes ? 0 : 2);
    if (cookie != 0 && (cookie > total || verifier != current)) fail(kStaleListing, "readdir");

    std::vector<fskit::DirectoryRow> rows;
    rows.reserve(total);
    if (!withAttributes) {
      rows.push_back({".", directory, ItemType::directory, std::nullopt});
      rows.push_back({"..", listing.parent, ItemType::directory, std::nullopt});
    }
    for (const auto& child : children) {
      fskit::DirectoryRow row{child.name, child.id, child.isFolder() ? ItemType::directory : ItemType::file,
                              std::nullopt};
      if (withAttributes) row.attributes = attributes(child);
      rows.push_back(std::move(row));
    }
    for (std::uint64_t k = cookie; k < rows.size(); ++k) {
      if (!packer.pack(rows[k], k + 1)) break;
    }
    return current;
  });
}

fskit::OpenAnswer RiduveVolume::open(ItemID item, fskit::OpenID open, fskit::Access access, bool truncating) {
  if (item == fskit::kRootItemID) {
    if (truncating) fail(EISDIR, "open");
    return {};
  }
  const bool forWriting = access != fskit::Access::read;
  return mapped("open", [&] {
    writes_->open(item, forWriting);
    bool direct = false;
    try {
      const std::optional<NativeFSJournal::Entry> entry = writes_->entry(item);
      if (!entry) fail(ENOENT, "open");
      // On a disk already below the space kept for removals no new byte
      // could be kept. The kernel would take the writes into its cache
      // and learn that at the close, which a shell's "echo line >> file"
      // does not look at: each write of such an open reaches the volume
      // instead, and is refused there. An open that writes nothing, or
      // empties the file, goes on. An open that can read too stays
      // cached: the kernel maps no such open shared, and a program that
      // opens to read and write may map the file (a database does); its
      // writes are refused at its fsync or close, as above the reserve.
      if (access == fskit::Access::write && !entry->isFolder()) {
        try {
          writes_->requireRoom({}, 0);
        } catch (const std::system_error& error) {
          if (error.code() != std::errc::no_space_on_device) throw;
          direct = true;
        }
      }
      RiduvePendingWrites::Opening opening{entry->size, truncating, false, direct};
      if (truncating) {
        // Refused now what the journal would refuse at installation.
        if (entry->immutable) fail(EROFS, "open");
        if (entry->isFolder()) fail(EISDIR, "open");
        // A rewrite in place: the cut (opening.truncating) is part of the
        // writes that follow, installed with them when the last writer is
        // done. Until then the journal, and what an upload publishes, keep
        // the version the file had; a crash leaves it.
        // Emptying it writes the journal's new state, which a disk another
        // program filled to its end has no room for: the open is refused,
        // as a shell's ": > file" looks at nothing after it. The room
        // found is kept for the file's change.
        if (entry->size > 0) writes_->requireRoom(item, {}, NativeFSJournal::Cut{0, 0});
      } else if (forWriting && !entry->isFolder() && startsFromNothing(*entry)) {
        opening.fresh = true;
      }
      // The cut and the writer in one step: a release of the file's last
      // writer between them would end the new rewrite at once.
      if (forWriting || truncating) {
        pending_->opened(item, open, opening);
      } else {
        pending_->openedToRead(item, open);
      }
    } catch (...) {
      // A refused cut takes the open back.
      writes_->close(item);
      throw;
    }
    // Every change of a file's contents, the kernel's own writes included,
    // gives it a new generation: pages cached before it may be stale.
    const std::optional<NativeFSJournal::Entry> entry = writes_->entry(item);
    const std::uint64_t generation = entry ? entry->generation : 0;
    const std::lock_guard lock(openedLock_);
    const auto [seen, first] = openedGeneration_.try_emplace(item, generation);
    const bool unchanged = !first && seen->second == generation;
    seen->second = generation;
    if (direct) directOpens_[item].insert(open);
    return fskit::OpenAnswer{.keepCache = unchanged && !direct, .directIO = direct};
  });
}

void RiduveVolume::release(ItemID item, fskit::OpenID open) {
  if (item == fskit::kRootItemID) return;
  {
    const std::lock_guard lock(openedLock_);
    if (const auto found = directOpens_.find(item); found != directOpens_.end()) {
      found->second.erase(open);
      if (found->second.empty()) directOpens_.erase(found);
    }
  }
  mapped("release", [&] {
    // The open ends whether or not its writes could be installed.
    try {
      endingWrites(item, [&] { pending_->released(item, open); });
    } catch (...) {
      writes_->close(item);
      throw;
    }
    writes_->close(item);
  });
}

void RiduveVolume::close(ItemID item, fskit::OpenID open) {
  if (item == fskit::kRootItemID) return;
  mapped("close", [&] { endingWrites(item, [&] { pending_->closed(item, open); }); });
}

void RiduveVolume::synchronize(ItemID item, fskit::OpenID open) {
  if (item == fskit::kRootItemID) return;
  mapped("fsync", [&] { endingWrites(item, [&] { pending_->synchronize(item, open); }); });
}

std::size_t RiduveVolume::read(ItemID item, std::int64_t offset, std::span<std::byte> buffer) {
  if (offset < 0) fail(EINVAL, "read");
  return mapped("read", [&] {
    const std::size_t count = std::min(buffer.size(), kMaxRead);
    const auto start = static_cast<std::uint64_t>(offset);
    crypto::Bytes bytes;
    try {
      // Taken before the journal is read: writes installed meanwhile are
      // then in both, never in neither.
      const RiduvePendingWrites::Overlay overlay = pending_->overlay(item, start, count);
      // The file's own writes were refused: what the journal holds is not
      // what its writer wrote.
      if (overlay.refused) fail(*overlay.refused, "read");
      // What a cut hides is not read (a remote file rewritten in place is
      // not fetched).
      const std::optional<std::uint64_t> hidden = overlay.hiddenFrom();
      if (!hidden || *hidden > start) {
        bytes = writes_->read(item, start, hidden ? std::min<std::uint64_t>(count, *hidden - start) : count);
      }
      // The journal never answers more than it was asked; a longer answer
      // would overrun the kernel's buffer.
      if (bytes.size() > count) fail(EIO, "read");
      RiduvePendingWrites::apply(overlay, start, count, bytes);
    } catch (...) {
      reportFetch(fetchOutcome(std::current_exception()));
      throw;
    }
    if (bytes.empty()) return std::size_t{0};
    std::memcpy(buffer.data(), bytes.data(), bytes.size());
    reportFetch(RiduveAnalyticsEvent::FetchOutcome::succeeded);
    return bytes.size();
  });
}

ItemAttributes RiduveVolume::write(ItemID item, std::int64_t offset, std::span<const std::byte> data) {
  return writeBytes(item, offset, data, true);
}

ItemAttributes RiduveVolume::writeBack(ItemID item, std::int64_t offset, std::span<const std::byte> data) {
  return writeBytes(item, offset, data, false);
}

ItemAttributes RiduveVolume::writeBytes(ItemID item, std::int64_t offset, std::span<const std::byte> data,
                                        bool asMade) {
  if (offset < 0) fail(EINVAL, "write");
  return mapped("write", [&] {
    // Refused now what the journal would refuse at installation.
    const std::optional<NativeFSJournal::Entry> entry = writes_->entry(item);
    if (!entry) fail(ENOENT, "write");
    if (entry->immutable) fail(EROFS, "write");
    if (entry->isFolder()) fail(EISDIR, "write");
    if (data.size() > RiduvePendingWrites::kItemLimit ||
        static_cast<std::uint64_t>(offset) > static_cast<std::uint64_t>(INT64_MAX) - data.size()) {
      fail(EFBIG, "write");
    }
    bool direct = false;
    if (asMade) {
      const std::lock_guard lock(openedLock_);
      direct = directOpens_.contains(item);
    }
    if (direct) {
      // An open made below the space kept for removals (see open()): a
      // write without room drops the file's gathered writes with it, a
      // rewrite's cut too, so that the file keeps the version it had
      // rather than a part of the new one.
      const NativeFSJournal::Range range{static_cast<std::uint64_t>(offset), data.size()};
      try {
        writes_->requireRoom(std::span(&range, 1), std::max(entry->size, range.offset + range.length));
      } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_space_on_device) pending_->refuse(item, ENOSPC);
        throw;
      }
    }
    pending_->add(item, static_cast<std::uint64_t>(offset),
                  crypto::ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), entry->size);
    return withPending(attributes(*entry));
  });
}

fskit::ItemResult RiduveVolume::create(ItemID directory, std::string_view name, ItemType type,
                                       std::optional<std::uint32_t> mode) {
  if (type != ItemType::file && type != ItemType::directory) fail(EOPNOTSUPP, "create");
  return mapped("create", [&] {
    const bool folder = type == ItemType::directory;
    // A new file's content could not be kept either (see open()).
    if (!folder) writes_->requireRoom({}, 0);
    const NativeFSJournal::Entry entry =
        writes_->create(textOf(name, "create"), folder, directory, mode.value_or(folder ? kFolderMode : kFileMode));
    // The directory must still be there for the reply.
    attributes(directory);
    return fskit::ItemResult{entry.id, attributes(entry)};
  });
}

ItemAttributes RiduveVolume::setAttributes(ItemID item, fskit::SetAttributesRequest& request) {
  if (item == fskit::kRootItemID) fail(EPERM, "setattr");
  return mapped("setattr", [&] {
    // A size change through a descriptor (an ftruncate) is part of that
    // descriptor's writes, installed with them at its close or fsync, as
    // the cut of a truncating open is.
    const bool withWrites = request.size && request.descriptor;
    if (withWrites) {
      // Refused now what the journal would refuse at installation.
      const std::optional<NativeFSJournal::Entry> entry = writes_->entry(item);
      if (!entry) fail(ENOENT, "setattr");
      if (entry->immutable) fail(EROFS, "setattr");
      if (entry->isFolder()) fail(EISDIR, "setattr");
      if (*request.size > static_cast<std::uint64_t>(INT64_MAX)) fail(EFBIG, "setattr");
      pending_->truncate(item, *request.size, entry->size, request.descriptor);
      request.consumed |= fskit::SetAttributesRequest::kSize;
    }
    std::optional<WallTime> modified;
    if (request.modifyTime) {
      modified = WallTime(std::chrono::duration_cast<WallTime::duration>(
          std::chrono::seconds(request.modifyTime->tv_sec) + std::chrono::nanoseconds(request.modifyTime->tv_nsec)));
    }
    // No close ends a size change made by name: it is durable at once,
    // made on what the journal holds, unless it joins a rewrite the
    // file's writers still gather, which the rewrite's end would undo.
    // The writes gathered before it stay for their writers' close or
    // fsync, cut to it.
    bool joined = false;
    if (request.size && !withWrites) {
      const std::optional<NativeFSJournal::Entry> entry = writes_->entry(item);
      if (!entry) fail(ENOENT, "setattr");
      if (entry->isFolder()) fail(EISDIR, "setattr");
      joined = *request.size <= static_cast<std::uint64_t>(INT64_MAX) && !entry->immutable &&
               pending_->resize(item, *request.size, entry->size);
      // A size past the signed range reaches the journal negative, which
      // it refuses as too big.
      if (!joined) writes_->truncate(item, static_cast<std::int64_t>(*request.size));
      request.consumed |= fskit::SetAttributesRequest::kSize;
    }
    // The modification time the kernel gives its cached writes as it
    // sends them is recorded by their installation, and so is a time set
    // while they are gathered: their installation would overtake it.
    if (modified && (withWrites || joined || !request.size) && pending_->setModified(item, *modified)) {
      request.consumed |= fskit::SetAttributesRequest::kModifyTime;
      modified.reset();
    }
    if (request.mode || modified) {
      // A time set after the writes is not overtaken by their installation.
      // The time the kernel sends with a size change by name is that
      // change's: the writes gathered before it wait for their writers as
      // the size change left them (installed now, ahead of their end, a
      // crash or a refusal of the rest would leave bytes a later write the
      // kernel still caches replaced).
      if (modified && !request.size) pending_->install(item);
      writes_->setAttributes(item, request.mode, modified);
      if (request.mode) request.consumed |= fskit::SetAttributesRequest::kMode;
      if (modified) request.consumed |= fskit::SetAttributesRequest::kModifyTime;
    }
    return withPending(attributes(item));
  });
}

void RiduveVolume::rename(ItemID item, ItemID sourceDirectory, std::string_view sourceName,
                          ItemID destinationDirectory, std::string_view destinationName,
                          std::optional<ItemID> over) {
  mapped("rename", [&] {
    // The replaced item must be known before the change.
    if (over) attributes(*over);
    // A rename needs the entry, not the content: writes gathered for
    // either file stay with it for its writers (a rewrite installed
    // early would leave the file cut by a crash).
    std::string source = textOf(sourceName, "rename");
    std::string destination = textOf(destinationName, "rename");
    writes_->rename(item, sourceDirectory, std::move(source), std::move(destination), destinationDirectory, over);
    attributes(item);
    attributes(sourceDirectory);
    attributes(destinationDirectory);
  });
}

void RiduveVolume::remove(ItemID item, std::string_view name, ItemID directory) {
  mapped("remove", [&] {
    attributes(item);
    pending_->install(item);
    writes_->remove(item, textOf(name, "remove"), directory);
    attributes(directory);
  });
}

std::string RiduveVolume::readSymbolicLink(ItemID) { fail(EINVAL, "readlink"); }

void RiduveVolume::createSymbolicLink(ItemID, std::string_view, std::string_view) { fail(EROFS, "symlink"); }

void RiduveVolume::createLink(ItemID, ItemID, std::string_view) { fail(EROFS, "link"); }

std::vector<std::string> RiduveVolume::listXattrs(ItemID item) {
  if (item == fskit::kRootItemID) return {};
  return mapped("listxattr", [&] {
    const std::optional<NativeFSJournal::Entry> entry = writes_->entry(item);
    if (!entry) fail(ENOENT, "listxattr");
    // The map's order is the names' byte order.
    std::vector<std::string> names;
    for (const auto& [name, value] : entry->xattrs) names.push_back(name);
    return names;
  });
}

std::vector<std::byte> RiduveVolume::getXattr(ItemID item, std::string_view name) {
  if (item == fskit::kRootItemID) fail(ENODATA, "getxattr");
  return mapped("getxattr", [&] {
    const std::optional<NativeFSJournal::Entry> entry = writes_->entry(item);
    if (!entry) fail(ENOENT, "getxattr");
    const auto found = entry->xattrs.find(textOf(name, "getxattr"));
    if (found == entry->xattrs.end()) fail(ENODATA, "getxattr");
    const auto* bytes = reinterpret_cast<const std::byte*>(found->second.data());
    return std::vector<std::byte>(bytes, bytes + found->second.size());
  });
}

void RiduveVolume::setXattr(ItemID item, std::string_view name, std::optional<std::span<const std::byte>> value,
                            fskit::XattrPolicy policy) {
  if (item == fskit::kRootItemID) fail(EOPNOTSUPP, "setxattr");
  mapped("setxattr", [&] {
    std::optional<crypto::Bytes> bytes;
    if (value && policy != fskit::XattrPolicy::remove) {
      const auto* data = reinterpret_cast<const std::uint8_t*>(value->data());
      bytes = crypto::Bytes(data, data + value->size());
    }
    writes_->setXattr(textOf(name, "setxattr"), bytes, item, journalPolicy(policy));
  });
}

}  // namespace riduve

#include "extension/volume/pending_writes.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <iterator>
#include <system_error>
#include <utility>

#include "platform/fs/error_number.h"
#include "shared/foundation/posix_error.h"

// Why the writes wait. With writeback caching the kernel sends a file's
// writes when it pleases, in requests of up to 1 MiB, many for one close
// or fsync; installing each as a durable change of its own would cost a
// journal change per request. A rewrite waits for its writers' last
// release because the close of one descriptor does not end a program's
// writes: a shell's "cmd > file" closes the descriptor it opened before
// cmd writes, and dd, a program that starts a child, close(dup(fd)) and a
// mapping all close one before the writer is done. The kernel sends the
// release once, when the open's last reference goes, right after that
// close's flush returned to the program, without waiting for it: the
// program's close() may return, and the same program open the file again
// ("cmd1 > f; cmd2 > f"), while that release is still being installed.
//
// Writes installed ahead of their end go in file order so that a crash
// leaves a beginning of what was written, never a hole with later bytes
// after it. The kernel sends a file's writes in concurrent requests,
// which arrive a little out of order: a gap before a full installation is
// most likely a write still on its way, so a file goes on gathering up to
// kItemCap for kItemLimit bytes that continue it.
//
// A failed installation drops what it took, as the kernel drops cached
// pages it could not write, and what was gathered meanwhile, which lies
// past it: the journal then holds the file as it was before, or (told
// the first missing byte) cuts a file that holds part of the writes
// there, so that it is a beginning of them. The file's writes and reads
// are refused until its writers are done, so that none lands past what
// was lost and no program reads back bytes it did not write. An
// installation for another operation or an upload leaves its failure to
// the writers: a file whose writes could not be kept (a full disk) can
// still be removed. EAGAIN is the file changing while its remote content
// was copied in.
//
// Who hears a failure: the kernel sends a file's pages at any writer's
// fsync without saying whose they are, so a failure concerns every open
// writing the file. As Linux's errseq, the file counts its failures and
// each open the count it has heard at an fsync: its closes hear what it
// has not (a child's exit shares the program's descriptor, and the
// program's own close must still hear it), its fsync hears it once. An
// open that begins after a failure has none to hear at its closes, but
// its fsync, which answers for every write of the file, hears one no
// fsync had heard when it began (errseq gives a new open a failure nobody
// has seen): a child's exit may have been the only close to hear it.
//
// The states of a file's writes (an Item; no Item: none at all). Several
// hold at once: a rewrite may be installing, a refused file unfinished.
//
//   gathering    writes, and a cut that drops nothing the journal held
//                when the open making it began (its `begun`), in memory;
//   rewriting    (`rewrite`, its `epoch`) the writes replace the file's
//                content: a truncating open, a new file's first writer,
//                or a cut below its open's `begun` and below what the
//                journal holds;
//   waiting for a release
//                (`flushed`) rewriting, and a descriptor of it closed: a
//                sync waits up to kReleaseWait for the last release;
//   replaced     (`replaced`) rewriting, and its cut went in ahead of its
//                end (past the limits): the journal holds a beginning of
//                the rewrite, no longer the version the file had;
//   installing   (`installing`) one installation runs with the lock
//                released; every other installation of the file waits;
//   unfinished   (`unfinished`) writes went in ahead of their end: the
//                journal's content is not published until one that ends
//                them (`gap`: the first byte they left missing);
//   failed       (`failures`, `failure`) an installation failed and
//                dropped the writes: each writer that has not heard it
//                at an fsync (its `heard`) hears it at its close or fsync,
//                and while no fsync has (`seen`), any fsync (`synced`);
//   orphaned     (`orphan`) failed while no open wrote the file: the next
//                close or fsync hears it; writes refused until then;
//   refused      (`refused`) failed while writers hold the file: their
//                writes, cuts and reads fail until each writer heard it
//                at its fsync (`heard`; one whose writes bypass the
//                kernel's cache hears each at the write), or the last
//                release.
//
// The moves:
//
//   none/gathering --opened(truncating or fresh), truncate() below its
//       open's begun-->
//       rewriting, with a new epoch (the gathered writes it cuts go)
//   gathering --closed(), finish(), last released(), installAll()
//       without a hole--> installing, finished --> none
//   gathering, rewriting --the limits, settle(), install(), installAll()-->
//       installing ahead --> unfinished (a rewrite's cut that drops held
//       bytes stays gathered, but at the limits' cap)
//   rewriting --closed()--> waiting for a release (nothing installed)
//   rewriting, waiting --last released(), a writer's finish()-->
//       installing, finished: its return ends the rewrite of the epoch it
//       took, and only that one. A rewrite begun while it runs (the next
//       save's truncating open) stays rewriting, and the release that
//       began the installation installs nothing of it.
//   installing --failure--> failed (and refused while writers hold it,
//       orphaned while none does), everything gathered dropped,
//       rewriting ended
//   orphaned --the next close or fsync--> failed
//   refused --every writer's fsync heard it, last released()--> gathering
//       or none
//
// An Item in none of these states, without opens, and with no failure
// an fsync has still to hear is erased (forgetIfIdle()). Its readers are
// kept only for what their fsyncs hear.
//
// Which fields hold together (checkLocked(), in debug builds, at the end
// of each entry point that changes them):
//   - `bytes` is what `extents` hold, none empty, none overlapping, and
//     the items' bytes add up to `total_`;
//   - `refused` and `answered` only while it has writers; `orphan` only
//     with a failure counted; no writer, nor the fsyncs (`seen`), has
//     heard more than was counted, and a writer's fsync no more than its
//     closes;
//   - `rewrite` has an epoch; `flushed` and `replaced` only while
//     rewriting;
//   - `gap` only while unfinished;
//   - a cut keeps no more than its size.

namespace riduve {
namespace {

// How often an installation answered EAGAIN is tried again.
constexpr int kAgainRetries = 3;

int errnoOf(const std::exception_ptr& failure) { return posix::errorNumberOf(failure); }

}  // namespace

RiduvePendingWrites::RiduvePendingWrites(Install install, Lost lost, Room room, Clock& clock, Look look)
    : install_(std::move(install)),
      lost_(std::move(lost)),
      room_(std::move(room)),
      look_(std::move(look)),
      clock_(clock),
      released_(clock) {}

std::optional<RiduvePendingWrites::Held> RiduvePendingWrites::heldNow(fskit::ItemID id) const {
  const auto found = items_.find(id);
  if ((found != items_.end() && found->second.installing) || !look_) return std::nullopt;
  return look_(id);
}

std::uint64_t RiduvePendingWrites::heldNow(fskit::ItemID id, std::uint64_t told) const {
  const std::optional<Held> held = heldNow(id);
  return held ? held->size : told;
}

void RiduvePendingWrites::changed() {
  ++changes_;
  released_.notifyAll();
}

void RiduvePendingWrites::gather(Item& item, std::uint64_t offset, crypto::ByteView data) {
  const std::uint64_t end = offset + data.size();
  Extents& extents = item.extents;
  // The extents the new one overlaps or meets, [first, last).
  auto first = extents.upper_bound(offset);
  if (first != extents.begin()) {
    const auto before = std::prev(first);
    if (before->first + before->second.size() >= offset) first = before;
  }
  auto last = first;
  while (last != extents.end() && last->first <= end) ++last;

  if (first != last && std::next(first) == last && first->first <= offset) {
    // Within or at the end of one extent (sequential writes): in place.
    crypto::Bytes& bytes = first->second;
    const std::uint64_t before = bytes.size();
    const auto at = static_cast<std::size_t>(offset - first->first);
    if (at + data.size() > bytes.size()) bytes.resize(at + data.size());
    std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    item.bytes += bytes.size() - before;
    total_ += bytes.size() - before;
    return;
  }
  std::uint64_t start = offset;
  std::uint64_t stop = end;
  std::uint64_t replaced = 0;
  for (auto it = first; it != last; ++it) {
    start = std::min(start, it->first);
    stop = std::max(stop, it->first + it->second.size());
    replaced += it->second.size();
  }
  crypto::Bytes joined(static_cast<std::size_t>(stop - start));
  for (auto it = first; it != last; ++it) {
    std::copy(it->second.begin(), it->second.end(), joined.begin() + static_cast<std::ptrdiff_t>(it->first - start));
  }
  std::copy(data.begin(), data.end(), joined.begin() + static_cast<std::ptrdiff_t>(offset - start));
  extents.erase(first, last);
  item.bytes = item.bytes - replaced + joined.size();
  total_ = total_ - replaced + joined.size();
  extents.emplace(start, std::move(joined));
}

void RiduvePendingWrites::add(fskit::ItemID id, std::uint64_t offset, crypto::ByteView data, std::uint64_t size) {
  if (data.size() > kItemLimit) throw PosixError(EFBIG, "write");
  if (data.empty()) return;
  bool full = false;
  {
    Lock lock(mutex_);
    // The journal's size as the caller read it; a running installation
    // may have grown it since, and sets it when it ends.
    if (!items_[id].installing) items_[id].size = heldNow(id, size);
    if (const std::optional<int> refused = items_[id].refused; refused && !items_[id].orphan) {
      // The kernel drops the page it could not send and tells only the
      // file's first close or fsync, whichever program's (a reader's close
      // may take it): the open that wrote it, perhaps begun after the
      // failure that refuses it, hears it from the volume as a failure of
      // its own.
      ++items_[id].failures;
      items_[id].failure = *refused;
    }
    requireNotLost(items_[id]);
    // Gathered before any wait: the writes the kernel sends meanwhile
    // continue it, and an installation that runs first must see it there
    // rather than a gap before them.
    gather(items_[id], offset, data);
    // Others may gather while the lock is released for an installation,
    // and an installation of theirs may fail meanwhile, this write's
    // bytes dropped with it.
    for (;;) {
      const Item& item = items_[id];
      requireNotLost(item);
      if (item.bytes <= kItemLimit) break;
      // A gap before a full installation in file order is most likely a
      // write still on its way: waited for up to the cap.
      const std::uint64_t run = inOrderBytes(item);
      if (run < kItemLimit && item.bytes <= kItemCap) break;
      installLocked(lock, id, Take::limit);
    }
    full = total_ > kTotalLimit;
    checkLocked();
  }
  // The failures go to each file's writers.
  if (full) installPastTotal();
}

void RiduvePendingWrites::truncate(fskit::ItemID id, std::uint64_t size, std::uint64_t held,
                                   std::optional<fskit::OpenID> open) {
  const std::lock_guard lock(mutex_);
  Item& item = items_[id];
  std::optional<std::uint64_t> begun;
  if (open) {
    if (const auto writer = item.writers.find(*open); writer != item.writers.end()) begun = writer->second.begun;
  }
  try {
    truncateLocked(item, size, heldNow(id, held), begun);
  } catch (...) {
    forgetIfIdle(id);
    throw;
  }
  checkLocked();
}

void RiduvePendingWrites::requireNotRefused(const Item& item) {
  if (item.refused) throw PosixError(*item.refused, "earlier writes refused");
}

void RiduvePendingWrites::endRefusalIfHeard(Item& item) {
  if (!item.refused) return;
  for (const auto& [open, writer] : item.writers) {
    if (!writer.direct && writer.heard < item.failures) return;
  }
  item.refused.reset();
}

void RiduvePendingWrites::requireNotLost(const Item& item) {
  if (item.orphan) throw PosixError(item.failure, "earlier writes");
  requireNotRefused(item);
}

void RiduvePendingWrites::beginRewrite(Item& item) {
  item.rewrite = true;
  item.replaced = false;
  item.epoch = ++epochs_;
  // A close of the last one's writers, whose release came, is none of its.
  if (item.writers.empty()) item.flushed.reset();
}

bool RiduvePendingWrites::resize(fskit::ItemID id, std::uint64_t size, std::uint64_t held) {
  Lock lock(mutex_);
  awaitInstalled(lock, id);
  const auto found = items_.find(id);
  if (found == items_.end()) return false;
  Item& item = found->second;
  // The program changing the size sees the writes that were dropped (the
  // kernel still gives the file the size they gave it), not the version
  // the journal kept.
  requireNotRefused(item);
  // Installed first, the size change would be undone by the rewrite's
  // cut at its end.
  held = heldNow(id, held);
  if (item.rewrite) {
    truncateLocked(item, size, held, std::nullopt);
    checkLocked();
    return true;
  }
  // The writes gathered before it stay gathered for their writers' close
  // or fsync: installed now, ahead of their end, a crash would leave them
  // without the earlier writes the kernel still caches, a version no
  // program wrote. The journal's size changes under them, so what they
  // lay on it is cut as the size change cuts it, and their cut keeps the
  // new size instead of undoing it.
  dropPast(item, size);
  if (item.cut) item.cut = Cut{std::min(item.cut->keep, size), size};
  // The journal keeps all it holds then, up to the new size.
  item.gap.reset();
  item.size = size;
  // Durable once the caller made it: what the file's closes answered for.
  if (item.answered) item.answered = size;
  forgetIfIdle(id);
  checkLocked();
  return false;
}

void RiduvePendingWrites::dropPast(Item& item, std::uint64_t size) {
  Extents& extents = item.extents;
  std::uint64_t dropped = 0;
  for (auto it = extents.lower_bound(size); it != extents.end(); it = extents.erase(it)) dropped += it->second.size();
  if (auto last = extents.lower_bound(size); last != extents.begin()) {
    --last;
    const std::uint64_t end = last->first + last->second.size();
    if (end > size) {
      dropped += end - size;
      last->second.resize(static_cast<std::size_t>(size - last->first));
    }
  }
  item.bytes -= dropped;
  total_ -= dropped;
}

void RiduvePendingWrites::truncateLocked(Item& item, std::uint64_t size, std::uint64_t held,
                                         std::optional<std::uint64_t> begun) {
  requireNotRefused(item);
  if (!item.installing) item.size = held;
  // What lies past the new end goes with the cut.
  dropPast(item, size);
  // Bytes the journal holds past an earlier cut stay cut away when the
  // file grows again: zeros, not the old bytes, fill the new room.
  item.cut = Cut{std::min(item.cut ? item.cut->keep : size, size), size};
  // What the open appended itself, installed by a close, a sync or an
  // upload meanwhile, is its to cut: no version the file had when it
  // began. Bytes another writer's close made durable before it began are.
  if (!item.rewrite && item.cut->keep < std::min(item.size, begun.value_or(item.size))) beginRewrite(item);
}

bool RiduvePendingWrites::setModified(fskit::ItemID id, WallTime modified) {
  const std::lock_guard lock(mutex_);
  const auto found = items_.find(id);
  if (found == items_.end() || (found->second.extents.empty() && !found->second.cut)) return false;
  found->second.modified = modified;
  return true;
}

void RiduvePendingWrites::checkLocked() const {
#ifndef NDEBUG
  const auto broken = [](fskit::ItemID id, const char* what) {
    std::fprintf(stderr, "riduve: pending writes of item %llu: %s\n", static_cast<unsigned long long>(id), what);
    std::abort();
  };
  std::uint64_t total = 0;
  for (const auto& [id, item] : items_) {
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> end;
    for (const auto& [offset, data] : item.extents) {
      if (data.empty()) broken(id, "an empty extent");
      if (end && offset < *end) broken(id, "overlapping extents");
      end = offset + data.size();
      bytes += data.size();
    }
    if (bytes != item.bytes) broken(id, "bytes are not what its extents hold");
    total += bytes;
    if (item.writers.empty() && (item.refused || item.answered)) broken(id, "refused or answered without writers");
    if (item.orphan && item.failures == 0) broken(id, "orphaned without a failure");
    if (item.seen > item.failures) broken(id, "more failures heard than were counted");
    for (const auto& [open, writer] : item.writers) {
      if (writer.heard > item.failures) broken(id, "a writer heard more failures than were counted");
      if (writer.synced > writer.heard) broken(id, "a writer's fsync heard more than its closes");
    }
    if (item.rewrite && item.epoch == 0) broken(id, "a rewrite without an epoch");
    if (item.flushed && !item.rewrite) broken(id, "waiting for a release without a rewrite");
    if (item.replaced && !item.rewrite) broken(id, "a rewrite's cut in without a rewrite");
    if (item.gap && !item.unfinished) broken(id, "a gap in finished writes");
    if (item.cut && item.cut->keep > item.cut->size) broken(id, "a cut keeping more than its size");
  }
  if (total != total_) broken(0, "the items' bytes are not the total");
#endif
}

bool RiduvePendingWrites::holdsNoWrites(const Item& item) {
  return item.extents.empty() && !item.cut && !item.installing && !item.orphan && !item.unfinished && !item.rewrite &&
         item.writers.empty() && !item.refused;
}

void RiduvePendingWrites::forgetIfIdle(fskit::ItemID id) {
  const auto found = items_.find(id);
  if (found == items_.end()) return;
  const Item& item = found->second;
  // A failure no fsync has heard stays with the file for the next one,
  // through any open, begun before or after it (as errseq keeps it on the
  // inode): the close that heard it may be one no program looks at (a
  // child's exit, "cmd >> f &"), or the last release, which reaches
  // nobody.
  if (holdsNoWrites(item) && item.readers.empty() && item.seen >= item.failures) items_.erase(found);
}

bool RiduvePendingWrites::endsWhole(const Item& item) {
  return !item.rewrite && !item.gap && inOrderBytes(item) == item.bytes;
}

void RiduvePendingWrites::awaitInstalled(Lock& lock, fskit::ItemID id) {
  installed_.wait(lock, [&] {
    const auto found = items_.find(id);
    return found == items_.end() || !found->second.installing;
  });
}

bool RiduvePendingWrites::dropsHeld(const Item& item) {
  if (!item.cut || item.cut->keep >= item.size) return false;
  // A rewrite replaces all the journal holds: what an earlier writer
  // appended and a close installed is a version the file had when the
  // next save opened it to truncate. Any other cut drops only bytes its
  // open appended (see truncateLocked()), but those a close or fsync
  // answered for are a version too until the cut ends: installed ahead,
  // the journal would hold a beginning of writes shorter than it, which
  // a crash leaves damaged, and which a save begun meanwhile keeps as the
  // version it replaces.
  return item.rewrite || (item.answered && item.cut->keep < *item.answered);
}

std::uint64_t RiduvePendingWrites::inOrderFrom(const Item& item) {
  const std::uint64_t from = std::min(item.gap.value_or(item.size), item.size);
  return item.cut ? std::min(from, item.cut->keep) : from;
}

std::uint64_t RiduvePendingWrites::inOrderBytes(const Item& item) {
  std::uint64_t end = inOrderFrom(item);
  std::uint64_t bytes = 0;
  for (const auto& [offset, data] : item.extents) {
    if (offset > end) break;
    end = std::max(end, offset + data.size());
    bytes += data.size();
  }
  return bytes;
}

std::uint64_t RiduvePendingWrites::takeFront(Item& item, bool inOrder, Extents& taken) {
  std::uint64_t end = inOrderFrom(item);
  std::uint64_t bytes = 0;
  while (!item.extents.empty() && bytes < kItemLimit) {
    auto first = item.extents.begin();
    if (inOrder && first->first > end) break;
    const std::uint64_t room = kItemLimit - bytes;
    if (first->second.size() > room) {
      // What passes the journal's limit stays for the next installation.
      const std::uint64_t restAt = first->first + room;
      crypto::Bytes rest(first->second.begin() + static_cast<std::ptrdiff_t>(room), first->second.end());
      first->second.resize(static_cast<std::size_t>(room));
      taken.insert(item.extents.extract(first));
      item.extents.emplace(restAt, std::move(rest));
      bytes += room;
      break;
    }
    end = std::max(end, first->first + first->second.size());
    bytes += first->second.size();
    taken.insert(item.extents.extract(first));
  }
  return bytes;
}

bool RiduvePendingWrites::installLocked(Lock& lock, fskit::ItemID id, Take take, std::uint64_t epoch) {
  installed_.wait(lock, [&] { return !items_[id].installing; });
  Item& item = items_[id];
  // A rewrite begun while this waited is its own writers' to end.
  if (take == Take::finish && item.epoch != epoch) {
    forgetIfIdle(id);
    return false;
  }
  if (item.extents.empty() && !item.cut && !(take == Take::finish && item.unfinished)) {
    // Nothing left to end: what the rewrite replaced is gone.
    if (take == Take::finish) {
      item.rewrite = false;
      item.replaced = false;
      item.flushed.reset();
    }
    forgetIfIdle(id);
    return false;
  }
  // An upload, a sync or another operation leaves a cut of a version for
  // the writes' end: installed ahead, a crash meanwhile would leave the
  // file cut, and the version it had is what may be published until then.
  if ((take == Take::inOrder || take == Take::all) && dropsHeld(item)) return false;
  // Ahead of the close or fsync, the extents that continue the journal's
  // content without a gap; at most what the journal takes at once.
  const bool inOrder = take == Take::inOrder || (take == Take::limit && inOrderBytes(item) > 0);
  const std::uint64_t from = inOrderFrom(item);
  auto taken = std::make_shared<Taken>();
  const std::uint64_t bytes = takeFront(item, inOrder, taken->extents);
  if (bytes == 0 && !item.cut && take == Take::inOrder) return false;
  taken->cut = std::exchange(item.cut, std::nullopt);
  taken->epoch = item.epoch;
  taken->replacing = item.rewrite && !item.replaced && taken->cut.has_value();
  // Only the close's last installation finishes the file's writes.
  const bool finished = take == Take::finish && item.extents.empty();
  // The kernel's time of the file's writes goes with the last of them.
  taken->modified = item.extents.empty() ? std::exchange(item.modified, std::nullopt) : item.modified;
  item.bytes -= bytes;
  total_ -= bytes;
  item.installing = taken;

  std::exception_ptr failure;
  lock.unlock();
  std::vector<NativeFSJournal::Extent> extents;
  extents.reserve(taken->extents.size());
  for (const auto& [offset, data] : taken->extents) {
    extents.push_back({static_cast<std::int64_t>(offset), crypto::ByteView(data)});
  }
  const WriteBatch batch{taken->cut, extents, taken->modified, finished};
  for (int attempt = 0;; ++attempt) {
    try {
      install_(id, batch);
      failure = nullptr;
      break;
    } catch (...) {
      failure = std::current_exception();
      if (errnoOf(failure) != EAGAIN) break;
      if (attempt >= kAgainRetries) {
        // The writes are dropped now: a caller trying again would find
        // nothing left to install and answer success.
        failure = std::make_exception_ptr(PosixError(EIO, "file kept changing"));
        break;
      }
    }
  }
  lock.lock();

  Item& after = items_[id];
  if (!failure) {
    std::uint64_t size = taken->cut ? taken->cut->size : after.size;
    if (!taken->extents.empty()) {
      const auto& [offset, data] = *taken->extents.rbegin();
      size = std::max(size, offset + data.size());
    }
    after.size = size;
    after.unfinished = !finished;
    if (finished) {
      after.gap.reset();
      if (after.answered) after.answered = size;
      // Only the rewrite it took: the next save may have begun meanwhile.
      if (after.epoch == taken->epoch) {
        after.rewrite = false;
        after.replaced = false;
        after.flushed.reset();
      }
    } else {
      if (taken->replacing && after.epoch == taken->epoch) after.replaced = true;
      // Where the beginning these writes carry on ends, as the journal
      // records it: what lies past it waits for earlier writes.
      const std::uint64_t beginning = batch.beginningAfter(from);
      after.gap.reset();
      if (beginning < size) after.gap = beginning;
    }
    after.installing.reset();
  } else {
    Loss loss{errnoOf(failure), std::nullopt};
    // A change goes in whole or not at all: one that would have begun a
    // rewrite left the journal holding what it held, which it was no
    // part of.
    if (!taken->replacing) {
      if (!taken->extents.empty()) loss.firstMissing = taken->extents.begin()->first;
      if (taken->cut) loss.firstMissing = std::min(loss.firstMissing.value_or(taken->cut->keep), taken->cut->keep);
    }
    dropLocked(lock, id, loss);
  }
  forgetIfIdle(id);
  installed_.notify_all();
  changed();
  if (failure) std::rethrow_exception(failure);
  return true;
}

void RiduvePendingWrites::dropLocked(Lock& lock, fskit::ItemID id, Loss loss) {
  Item& item = items_[id];
  const auto missing = [&](std::uint64_t offset) {
    loss.firstMissing = std::min(loss.firstMissing.value_or(offset), offset);
  };
  if (item.gap) missing(*item.gap);
  // What was gathered meanwhile lies past what was lost: it goes too,
  // and its writers learn it at their close or fsync. Until a rewrite's
  // cut went in, the journal holds the version the file had, of which
  // neither the rewrite's cut nor its writes miss anything.
  const bool intoJournal = !item.rewrite || item.replaced;
  if (intoJournal && !item.extents.empty()) missing(item.extents.begin()->first);
  if (!item.rewrite && item.cut) missing(item.cut->keep);
  // Writes in place over what the writers' closes answered for leave no
  // hole in it, wherever they began: a damaged file keeps that length
  // (a version whose place no rewrite took).
  if (!item.replaced && item.answered && loss.firstMissing) {
    loss.firstMissing = std::max(*loss.firstMissing, *item.answered);
  }
  ++item.failures;
  item.failure = loss.error;
  item.orphan = item.orphan || item.writers.empty();
  // A program must not read back, nor write past, what it did not keep,
  // until it heard it.
  if (!item.writers.empty()) item.refused = loss.error;
  endRefusalIfHeard(item);
  item.unfinished = false;
  item.gap.reset();
  // The journal holds what the file had before (see writesLost).
  item.rewrite = false;
  item.replaced = false;
  item.flushed.reset();
  total_ -= item.bytes;
  item.bytes = 0;
  item.extents.clear();
  item.cut.reset();
  item.modified.reset();
  // Reads see none of the dropped writes while the volume is told; the
  // file's next installation still waits for it.
  item.installing = std::make_shared<const Taken>();
  lock.unlock();
  if (lost_) {
    try {
      lost_(id, loss);
    } catch (...) {
      // Told as far as it went; the failure itself is reported by the caller.
    }
  }
  lock.lock();
  items_[id].installing.reset();
}

void RiduvePendingWrites::requireRoomLocked(Lock& lock, fskit::ItemID id) {
  const auto found = items_.find(id);
  if (!room_ || found == items_.end() || (found->second.extents.empty() && !found->second.cut)) return;
  const Item& item = found->second;
  // Emptying a file, or cutting it shorter, frees room, but the bytes a
  // cut keeps of a file held only remotely are copied in first: the
  // journal knows which it holds.
  std::vector<NativeFSJournal::Range> ranges;
  ranges.reserve(item.extents.size());
  for (const auto& [offset, data] : item.extents) ranges.push_back({offset, data.size()});
  const std::optional<Cut> cut = item.cut;
  lock.unlock();
  std::exception_ptr failure;
  try {
    room_(id, ranges, cut);
  } catch (...) {
    failure = std::current_exception();
  }
  lock.lock();
  // Only the disk's room is the writer's to hear now; the installation
  // itself reports anything else.
  if (!failure || errnoOf(failure) != ENOSPC) return;
  awaitInstalled(lock, id);
  dropLocked(lock, id, Loss{ENOSPC, std::nullopt});
  forgetIfIdle(id);
  installed_.notify_all();
  changed();
  std::rethrow_exception(failure);
}

void RiduvePendingWrites::refuse(fskit::ItemID id, int error) {
  Lock lock(mutex_);
  awaitInstalled(lock, id);
  // The write itself tells its program. Its writer's close and fsync tell
  // it again; the file's other opens hear of it only where it dropped
  // writes gathered before it (or a rewrite's cut), which may be theirs.
  const Item& before = items_[id];
  const bool dropsOthers = !before.extents.empty() || before.cut || before.rewrite;
  dropLocked(lock, id, Loss{error, std::nullopt});
  if (!dropsOthers) {
    Item& item = items_[id];
    for (auto& [open, writer] : item.writers) {
      if (!writer.direct) writer.heard = writer.synced = item.failures;
    }
    for (auto& [open, reader] : item.readers) reader.synced = item.failures;
    item.seen = item.failures;
    endRefusalIfHeard(item);
  }
  forgetIfIdle(id);
  installed_.notify_all();
  changed();
  checkLocked();
}

void RiduvePendingWrites::installWhole(Lock& lock, fskit::ItemID id, Take take) {
  // The writes there now; a rewrite begun while they go in is not theirs.
  const std::uint64_t epoch = items_[id].epoch;
  // A failure cleared the file's extents, and installations that ran
  // meanwhile may have taken them.
  while (installLocked(lock, id, take, epoch) && items_.contains(id) && items_[id].epoch == epoch &&
         (!items_[id].extents.empty() || items_[id].cut)) {
  }
}

void RiduvePendingWrites::report(fskit::ItemID id, std::optional<fskit::OpenID> open, Hearer hearer,
                                 const std::exception_ptr& own) {
  int error = 0;
  if (const auto found = items_.find(id); found != items_.end()) {
    Item& item = found->second;
    const auto writer = open ? item.writers.find(*open) : item.writers.end();
    const auto reader = open ? item.readers.find(*open) : item.readers.end();
    if (hearer == Hearer::close) {
      if (writer != item.writers.end() && writer->second.heard < item.failures) error = item.failure;
    } else {
      // An fsync answers for the file's writes, whoever wrote them: it
      // hears what its open has not (what no fsync had heard when it
      // began, and what came since).
      const std::uint64_t synced = writer != item.writers.end()   ? writer->second.synced
                                   : reader != item.readers.end() ? reader->second.synced
                                                                  : item.seen;
      if (synced < item.failures) error = item.failure;
      if (writer != item.writers.end()) writer->second.heard = writer->second.synced = item.failures;
      if (reader != item.readers.end()) reader->second.synced = item.failures;
      item.seen = item.failures;
    }
    // Nobody was there to hear it: the first that comes does.
    if (item.orphan) {
      error = item.failure;
      item.orphan = false;
    }
    // Heard at an fsync, the file's pages of the dropped writes going as
    // the failure is answered: its writes may go on.
    endRefusalIfHeard(item);
    forgetIfIdle(id);
  }
  checkLocked();
  // The caller's own work met it, or something else, whose errno tells more.
  if (own) std::rethrow_exception(own);
  if (error != 0) throw PosixError(error, "earlier writes");
}

void RiduvePendingWrites::install(fskit::ItemID id) noexcept {
  try {
    Lock lock(mutex_);
    try {
      installWhole(lock, id, Take::all);
    } catch (...) {
      // Counted for the file's writers.
    }
    checkLocked();
  } catch (...) {
    // Nothing else to report it to.
  }
}

void RiduvePendingWrites::openedToRead(fskit::ItemID id, fskit::OpenID open) {
  const std::lock_guard lock(mutex_);
  Item& item = items_[id];
  // As errseq samples at an open: a failure no fsync has heard is its too.
  item.readers.insert_or_assign(open, Reader{item.seen});
  checkLocked();
}

void RiduvePendingWrites::opened(fskit::ItemID id, fskit::OpenID open, const Opening& told) {
  const std::lock_guard lock(mutex_);
  const auto found = items_.find(id);
  // Taken again now: an installation that ended since the caller looked
  // gave a new file its first content, and a fresh start would cut it.
  Opening opening = told;
  if (const std::optional<Held> held = heldNow(id)) {
    opening.held = held->size;
    opening.fresh = told.fresh && held->fresh;
  }
  // A file kept only for its readers, or for a failure no fsync heard,
  // holds no writes.
  const bool known = found != items_.end() && !holdsNoWrites(found->second);
  Item& item = items_[id];
  const bool first = item.writers.empty();
  if (first) item.answered = opening.held;
  try {
    if (opening.truncating) {
      // The program replaces the content, even an empty one.
      truncateLocked(item, 0, opening.held, opening.held);
      beginRewrite(item);
    } else if (opening.fresh && !known) {
      // The empty file is no version of its own: neither a close nor an
      // upload before the writer's end publishes it empty or half written.
      item.cut = Cut{0, 0};
      beginRewrite(item);
    }
  } catch (...) {
    if (first) item.answered.reset();
    forgetIfIdle(id);
    throw;
  }
  // One step with the cut: a release meanwhile sees the rewrite's writer.
  // Failures counted before it began are none of its closes'; its fsync
  // hears those no fsync has heard yet.
  item.writers.insert_or_assign(open, Writer{item.failures, item.seen, opening.held, opening.direct});
  changed();
  checkLocked();
}

void RiduvePendingWrites::closed(fskit::ItemID id, fskit::OpenID open) {
  Lock lock(mutex_);
  const auto found = items_.find(id);
  if (found == items_.end() || !found->second.writers.contains(open)) return;
  std::exception_ptr own;
  if (found->second.rewrite) {
    // The rewrite ends with its last writer; until then the file keeps
    // its version. The close learns now when the disk has no room for
    // what it gathered, rather than nobody at the release.
    found->second.flushed = clock_.now();
    changed();
    awaitInstalled(lock, id);
    try {
      requireRoomLocked(lock, id);
    } catch (...) {
      own = std::current_exception();
    }
  } else {
    try {
      installWhole(lock, id, Take::finish);
    } catch (...) {
      own = std::current_exception();
    }
  }
  report(id, open, Hearer::close, own);
}

void RiduvePendingWrites::released(fskit::ItemID id, fskit::OpenID open) {
  Lock lock(mutex_);
  const auto found = items_.find(id);
  if (found == items_.end()) return;
  if (found->second.readers.erase(open) != 0) {
    forgetIfIdle(id);
    return;
  }
  if (found->second.writers.erase(open) == 0) return;
  changed();
  if (!found->second.writers.empty()) {
    // The writers left may all have heard it.
    endRefusalIfHeard(found->second);
    forgetIfIdle(id);
    checkLocked();
    return;
  }
  // Its writers are done: what comes now is written anew, once their
  // writes went in (a failure keeps what the file had when they began).
  found->second.refused.reset();
  found->second.answered.reset();
  std::exception_ptr own;
  try {
    installWhole(lock, id, Take::finish);
  } catch (...) {
    own = std::current_exception();
  }
  // No writer is left to hear a failure at its close, this one's
  // included; the next fsync still hears it (forgetIfIdle()).
  if (const auto item = items_.find(id); item != items_.end() && item->second.writers.empty()) {
    item->second.orphan = false;
  }
  forgetIfIdle(id);
  checkLocked();
  if (own) std::rethrow_exception(own);
}

void RiduvePendingWrites::fsync(fskit::ItemID id, std::optional<fskit::OpenID> open) {
  Lock lock(mutex_);
  std::exception_ptr own;
  try {
    installWhole(lock, id, Take::finish);
  } catch (...) {
    own = std::current_exception();
  }
  report(id, open, Hearer::fsync, own);
}

void RiduvePendingWrites::finish(fskit::ItemID id) { fsync(id, std::nullopt); }

void RiduvePendingWrites::synchronize(fskit::ItemID id, fskit::OpenID open) {
  {
    const std::lock_guard lock(mutex_);
    const auto found = items_.find(id);
    if (found != items_.end() && found->second.rewrite && !found->second.writers.contains(open)) {
      // The rewrite is its writers' to end; the failures are the file's.
      report(id, open, Hearer::fsync, nullptr);
      return;
    }
  }
  fsync(id, open);
}

void RiduvePendingWrites::settle(fskit::ItemID id) noexcept {
  try {
    Lock lock(mutex_);
    if (const auto found = items_.find(id);
        found == items_.end() || (found->second.extents.empty() && !found->second.cut)) {
      return;
    }
    installLocked(lock, id, Take::inOrder);
  } catch (...) {
    // Counted for the file's writers.
  }
}

void RiduvePendingWrites::installPastTotal() {
  std::vector<fskit::ItemID> keeping;
  std::vector<std::pair<std::uint64_t, fskit::ItemID>> rewrites;
  {
    const std::lock_guard lock(mutex_);
    // The limits count gathered bytes: a file holding only a cut waits
    // for its writes.
    for (const auto& [id, item] : items_) {
      if (item.extents.empty()) continue;
      if (item.rewrite) {
        rewrites.emplace_back(item.bytes, id);
      } else {
        keeping.push_back(id);
      }
    }
  }
  std::sort(rewrites.begin(), rewrites.end(), std::greater<>());
  for (const fskit::ItemID id : keeping) {
    Lock lock(mutex_);
    try {
      installLocked(lock, id, Take::limit);
    } catch (...) {
      // Counted for the file's writers.
    }
  }
  // Rewrites installed ahead are beginnings of the new bytes after a
  // crash, not the versions the files had: only what the room forces.
  for (const auto& [bytes, id] : rewrites) {
    Lock lock(mutex_);
    if (total_ <= kTotalLimit) return;
    try {
      installLocked(lock, id, Take::limit);
    } catch (...) {
      // Counted for the file's writers.
    }
  }
}

void RiduvePendingWrites::awaitReleases() {
  // A program's close (a shell's "cmd > file") may return, and a sync be
  // asked, before the kernel's release reaches the volume. A rewrite
  // whose writer keeps it open longer than kReleaseWait after a close is
  // not waited for: its new content goes out at its end (stillWriting()).
  Lock lock(mutex_);
  // A writer that goes on closing descriptors (a shell job whose every
  // command closes the log it inherited) would keep the wait going for
  // good: it ends kReleaseWait after it began, whatever closes come.
  const Instant bound = clock_.now() + kReleaseWait;
  for (;;) {
    const Instant now = clock_.now();
    bool ending = false;
    std::optional<Instant> until;
    for (const auto& [id, item] : items_) {
      if (!item.rewrite) continue;
      if (item.writers.empty()) {
        // Its last release came: its installation runs, or is about to.
        // One that outlasts the bound is named by stillWriting().
        ending = ending || now < bound;
      } else if (item.flushed && now < bound && now < *item.flushed + kReleaseWait) {
        until = std::min(bound, std::max(until.value_or(now), *item.flushed + kReleaseWait));
      }
    }
    if (!ending && !until) return;
    const std::uint64_t seen = changes_;
    released_.waitUntil(lock, ending ? std::optional(bound) : until, [&] { return changes_ != seen; });
  }
}

void RiduvePendingWrites::installAll() {
  std::vector<fskit::ItemID> ids;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& [id, item] : items_) {
      if (!item.extents.empty() || item.cut || item.unfinished) ids.push_back(id);
    }
  }
  std::exception_ptr first;
  for (const fskit::ItemID id : ids) {
    Lock lock(mutex_);
    try {
      awaitInstalled(lock, id);
      const auto found = items_.find(id);
      if (found == items_.end()) continue;
      // What a program appends to a file it keeps open (a log) goes out:
      // the file then holds every byte it had, and every byte written
      // since. A rewrite would not (nor writes that leave a hole).
      installWhole(lock, id, endsWhole(found->second) ? Take::finish : Take::all);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

std::vector<fskit::ItemID> RiduvePendingWrites::stillWriting() const {
  std::vector<fskit::ItemID> ids;
  const std::lock_guard lock(mutex_);
  for (const auto& [id, item] : items_) {
    // A rewrite whose last release came is still being installed.
    if (item.rewrite || (!item.writers.empty() && !endsWhole(item))) ids.push_back(id);
  }
  return ids;
}

std::vector<fskit::ItemID> RiduvePendingWrites::openToWrite() const {
  std::vector<fskit::ItemID> ids;
  const std::lock_guard lock(mutex_);
  for (const auto& [id, item] : items_) {
    if (!item.writers.empty()) ids.push_back(id);
  }
  return ids;
}

RiduvePendingWrites::Overlay RiduvePendingWrites::overlay(fskit::ItemID id, std::uint64_t offset,
                                                          std::uint64_t count) const {
  Overlay overlay;
  const std::lock_guard lock(mutex_);
  const auto found = items_.find(id);
  if (found == items_.end()) return overlay;
  const Item& item = found->second;
  overlay.refused = item.refused;
  const std::uint64_t end = offset + count;
  const auto layer = [&](const std::optional<Cut>& cut, const Extents& extents) {
    if (!cut && extents.empty()) return;
    Overlay::Layer& added = overlay.layers.emplace_back();
    added.cut = cut;
    for (const auto& [start, bytes] : extents) {
      const std::uint64_t stop = start + bytes.size();
      added.end = std::max(added.end, stop);
      const std::uint64_t from = std::max(start, offset);
      const std::uint64_t to = std::min(stop, end);
      if (from >= to) continue;
      added.pieces.emplace_back(from, crypto::Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from - start),
                                                    bytes.begin() + static_cast<std::ptrdiff_t>(to - start)));
    }
  };
  if (item.installing) {
    layer(item.installing->cut, item.installing->extents);
    overlay.modified = item.installing->modified;
  }
  layer(item.cut, item.extents);
  if (item.modified) overlay.modified = item.modified;
  return overlay;
}

std::uint64_t RiduvePendingWrites::Overlay::size(std::uint64_t held) const {
  std::uint64_t size = held;
  for (const Layer& layer : layers) {
    if (layer.cut) size = layer.cut->size;
    size = std::max(size, layer.end);
  }
  return size;
}

std::optional<std::uint64_t> RiduvePendingWrites::Overlay::hiddenFrom() const {
  std::optional<std::uint64_t> from;
  for (const Layer& layer : layers) {
    if (layer.cut) from = std::min(from.value_or(layer.cut->keep), layer.cut->keep);
  }
  return from;
}

void RiduvePendingWrites::apply(const Overlay& overlay, std::uint64_t offset, std::uint64_t count,
                                crypto::Bytes& bytes) {
  // Extended with zeros within `count` up to `end`.
  const auto reach = [&](std::uint64_t end) {
    if (end <= offset) return;
    const std::uint64_t wanted = std::min(count, end - offset);
    if (wanted > bytes.size()) bytes.resize(static_cast<std::size_t>(wanted));
  };
  for (const Overlay::Layer& layer : overlay.layers) {
    if (layer.cut) {
      const std::uint64_t kept = layer.cut->keep > offset ? layer.cut->keep - offset : 0;
      if (bytes.size() > kept) bytes.resize(static_cast<std::size_t>(kept));
      reach(layer.cut->size);
    }
    reach(layer.end);
    for (const auto& [start, piece] : layer.pieces) {
      std::copy(piece.begin(), piece.end(), bytes.begin() + static_cast<std::ptrdiff_t>(start - offset));
    }
  }
}

std::uint64_t RiduvePendingWrites::gatheredBytes() const {
  const std::lock_guard lock(mutex_);
  return total_;
}

}  // namespace riduve

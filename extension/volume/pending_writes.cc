#include "extension/volume/pending_writes.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <iterator>
#include <system_error>
#include <utility>

#include "shared/foundation/posix_error.h"

namespace riduve {
namespace {

// How often an installation answered EAGAIN is tried again.
constexpr int kAgainRetries = 3;

int errnoOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& error) {
    return error.code().category() == std::generic_category() && error.code().value() > 0 ? error.code().value()
                                                                                           : EIO;
  } catch (...) {
    return EIO;
  }
}

}  // namespace

RiduvePendingWrites::RiduvePendingWrites(Install install) : install_(std::move(install)) {}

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

void RiduvePendingWrites::add(fskit::ItemID id, std::uint64_t offset, crypto::ByteView data) {
  if (data.size() > kItemLimit) throw PosixError(EFBIG, "write");
  if (data.empty()) return;
  bool full = false;
  {
    Lock lock(mutex_);
    // Others may gather while the lock is released for an installation.
    while (items_[id].bytes + data.size() > kItemLimit) installLocked(lock, id, true);
    gather(items_[id], offset, data);
    full = total_ > kTotalLimit;
  }
  if (full) {
    // The failure stays with each file for its close or fsync.
    try {
      installAll();
    } catch (...) {
    }
  }
}

bool RiduvePendingWrites::setModified(fskit::ItemID id, WallTime modified) {
  const std::lock_guard lock(mutex_);
  const auto found = items_.find(id);
  if (found == items_.end() || found->second.extents.empty()) return false;
  found->second.modified = modified;
  return true;
}

void RiduvePendingWrites::installLocked(Lock& lock, fskit::ItemID id, bool keepFailure) {
  installed_.wait(lock, [&] { return !items_[id].installing; });
  Item& item = items_[id];
  if (item.extents.empty()) {
    if (!item.lost) items_.erase(id);
    return;
  }
  auto taken = std::make_shared<Taken>(Taken{std::exchange(item.extents, {}), std::exchange(item.modified, {})});
  total_ -= std::exchange(item.bytes, 0);
  item.installing = taken;

  std::exception_ptr failure;
  lock.unlock();
  std::vector<NativeFSJournal::Extent> extents;
  extents.reserve(taken->extents.size());
  for (const auto& [offset, bytes] : taken->extents) {
    extents.push_back({static_cast<std::int64_t>(offset), crypto::ByteView(bytes)});
  }
  for (int attempt = 0;; ++attempt) {
    try {
      install_(id, extents, taken->modified);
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
  after.installing.reset();
  if (failure && keepFailure) after.lost = errnoOf(failure);
  if (!failure && after.extents.empty() && !after.lost) items_.erase(id);
  installed_.notify_all();
  if (failure) std::rethrow_exception(failure);
}

void RiduvePendingWrites::install(fskit::ItemID id) {
  Lock lock(mutex_);
  installLocked(lock, id, false);
  const auto found = items_.find(id);
  if (found == items_.end()) return;
  const std::optional<int> lost = std::exchange(found->second.lost, std::nullopt);
  if (found->second.extents.empty() && !found->second.installing) items_.erase(found);
  if (lost) throw PosixError(*lost, "earlier writes");
}

void RiduvePendingWrites::settle(fskit::ItemID id) noexcept {
  try {
    Lock lock(mutex_);
    if (const auto found = items_.find(id); found == items_.end() || found->second.extents.empty()) return;
    installLocked(lock, id, true);
  } catch (...) {
    // Kept for the file's close or fsync.
  }
}

void RiduvePendingWrites::installAll() {
  std::vector<fskit::ItemID> ids;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& [id, item] : items_) {
      if (!item.extents.empty()) ids.push_back(id);
    }
  }
  std::exception_ptr first;
  for (const fskit::ItemID id : ids) {
    Lock lock(mutex_);
    try {
      installLocked(lock, id, true);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

RiduvePendingWrites::Overlay RiduvePendingWrites::overlay(fskit::ItemID id, std::uint64_t offset,
                                                          std::uint64_t count) const {
  Overlay overlay;
  const std::lock_guard lock(mutex_);
  const auto found = items_.find(id);
  if (found == items_.end()) return overlay;
  const Item& item = found->second;
  const std::uint64_t end = offset + count;
  const auto take = [&](const Extents& extents) {
    for (const auto& [start, bytes] : extents) {
      const std::uint64_t stop = start + bytes.size();
      overlay.end = std::max(overlay.end, stop);
      const std::uint64_t from = std::max(start, offset);
      const std::uint64_t to = std::min(stop, end);
      if (from >= to) continue;
      overlay.pieces.emplace_back(from, crypto::Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from - start),
                                                      bytes.begin() + static_cast<std::ptrdiff_t>(to - start)));
    }
  };
  if (item.installing) {
    take(item.installing->extents);
    overlay.modified = item.installing->modified;
  }
  take(item.extents);
  if (item.modified) overlay.modified = item.modified;
  return overlay;
}

void RiduvePendingWrites::apply(const Overlay& overlay, std::uint64_t offset, std::uint64_t count,
                                crypto::Bytes& bytes) {
  if (overlay.end > offset) {
    const std::uint64_t wanted = std::min(count, overlay.end - offset);
    if (wanted > bytes.size()) bytes.resize(static_cast<std::size_t>(wanted));
  }
  for (const auto& [start, piece] : overlay.pieces) {
    std::copy(piece.begin(), piece.end(), bytes.begin() + static_cast<std::ptrdiff_t>(start - offset));
  }
}

std::uint64_t RiduvePendingWrites::gatheredBytes() const {
  const std::lock_guard lock(mutex_);
  return total_;
}

}  // namespace riduve

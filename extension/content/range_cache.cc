/*
 * Holds byte ranges in memory under a budget and answers lookups from them. Storing walks each
 * piece with a cursor, skips what an extent already covers and copies only the gaps, which is what
 * keeps the extents of a key disjoint. Hits and stores draw from one counter, and eviction scans
 * for its smallest value. The retained total has to change together with each insertion and
 * removal, because the eviction loop decides by it alone.
 */
#include "extension/content/range_cache.h"

#include <algorithm>

namespace riduve {

std::optional<crypto::Bytes> NativeRangeCache::cachedBytes(const crypto::Bytes& version, std::uint32_t part,
                                                           std::int64_t offset, std::int64_t count) {
  const auto found = extents_.find(Key{version, part});
  if (found == extents_.end()) return std::nullopt;
  for (Extent& extent : found->second) {
    if (!extent.contains(offset)) continue;
    extent.stamp = ++stamp_;
    const std::int64_t from = offset - extent.offset;
    // Clips the answer to this extent. For 100 bytes stored at 1000, a request for 50 bytes at
    // 1095 gives from = 95 and to = min(145, 100) = 100, so 5 bytes come back and the caller has
    // to ask again for the rest.
    const std::int64_t to = std::min(from + count, static_cast<std::int64_t>(extent.bytes.size()));
    return crypto::Bytes(extent.bytes.begin() + from, extent.bytes.begin() + to);
  }
  return std::nullopt;
}

std::optional<std::int64_t> NativeRangeCache::nextStart(const crypto::Bytes& version, std::uint32_t part,
                                                        std::int64_t cursor) const {
  const auto found = extents_.find(Key{version, part});
  if (found == extents_.end()) return std::nullopt;
  std::optional<std::int64_t> next;
  for (const Extent& extent : found->second) {
    // Extents lie in stored order, not offset order, so the whole list is scanned for the minimum.
    if (extent.offset > cursor && (!next || extent.offset < *next)) next = extent.offset;
  }
  return next;
}

std::optional<std::int64_t> NativeRangeCache::heldUntil(const crypto::Bytes& version, std::uint32_t part,
                                                        std::int64_t offset) const {
  const auto found = extents_.find(Key{version, part});
  if (found == extents_.end()) return std::nullopt;
  for (const Extent& extent : found->second) {
    if (extent.contains(offset)) return extent.end();
  }
  return std::nullopt;
}

std::int64_t NativeRangeCache::store(const crypto::Bytes& version, const std::vector<Piece>& pieces) {
  std::int64_t peak = retained_;
  bool added = false;
  for (const auto& [part, piece] : pieces) {
    const Key key{version, part};
    std::int64_t cursor = piece.offset;
    const std::int64_t end = piece.end();
    while (cursor < end) {
      auto& list = extents_[key];
      const auto covering = std::find_if(list.begin(), list.end(), [&](const Extent& e) { return e.contains(cursor); });
      if (covering != list.end()) {
        cursor = std::min(end, covering->end());
        continue;
      }
      // Ends the slice where the next extent begins. With [100, 200) and [300, 400) cached, a
      // piece [50, 450) is stored as [50, 100), [200, 300) and [400, 450).
      const std::int64_t stop = std::min(end, nextStart(version, part, cursor).value_or(end));
      const std::uint64_t stamp = ++stamp_;
      crypto::Bytes slice(piece.bytes.begin() + (cursor - piece.offset), piece.bytes.begin() + (stop - piece.offset));
      // Taken before the slice is moved into its extent. The eviction test subtracts it from the
      // budget: with 32 MiB retained, a 100 KiB slice evicts until at most 32 MiB less 100 KiB
      // remain.
      const auto length = static_cast<std::int64_t>(slice.size());
      // Eviction may remove this key's list, so the list is looked up again.
      while (retained_ > kBudget - length && retained_ > 0) trim();
      extents_[key].push_back(Extent{cursor, std::move(slice), stamp});
      retained_ += length;
      // The first added slice replaces the starting value, so bytes evicted to make room do not
      // count. A full cache of 1 MiB extents that takes in 100 KiB reports 31 MiB + 100 KiB, not
      // 32 MiB.
      peak = added ? std::max(peak, retained_) : retained_;
      added = true;
      cursor = stop;
    }
    if (const auto found = extents_.find(key); found != extents_.end() && found->second.empty()) extents_.erase(found);
  }
  return peak;
}

void NativeRangeCache::touch(const crypto::Bytes& version, const std::vector<Piece>& pieces) {
  for (const auto& [part, piece] : pieces) {
    std::int64_t cursor = piece.offset;
    while (cursor < piece.end()) {
      // Called for its side effect of stamping the extent; the copied bytes serve only to measure
      // how far the cursor may move.
      const auto bytes = cachedBytes(version, part, cursor, piece.end() - cursor);
      if (!bytes || bytes->empty()) break;
      cursor += static_cast<std::int64_t>(bytes->size());
    }
  }
}

void NativeRangeCache::trim() {
  std::map<Key, std::vector<Extent>>::iterator oldestKey = extents_.end();
  std::size_t oldestIndex = 0;
  for (auto entry = extents_.begin(); entry != extents_.end(); ++entry) {
    for (std::size_t i = 0; i < entry->second.size(); ++i) {
      // Stamps are unique, as each one is a fresh increment, so there are no ties to settle.
      if (oldestKey == extents_.end() || entry->second[i].stamp < oldestKey->second[oldestIndex].stamp) {
        oldestKey = entry;
        oldestIndex = i;
      }
    }
  }
  if (oldestKey == extents_.end()) return;
  auto& list = oldestKey->second;
  // Must come before the erase, which destroys the bytes being measured.
  retained_ -= static_cast<std::int64_t>(list[oldestIndex].bytes.size());
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(oldestIndex));
  // Drops the key with its last extent. That invalidates references to the list, so a caller that
  // evicts must look its list up again.
  if (list.empty()) extents_.erase(oldestKey);
}

void NativeRangeCache::clear() {
  extents_.clear();
  retained_ = 0;
}

std::vector<NativeRangeCache::Extent> NativeRangeCache::extents(const crypto::Bytes& version,
                                                                 std::uint32_t part) const {
  const auto found = extents_.find(Key{version, part});
  return found == extents_.end() ? std::vector<Extent>{} : found->second;
}

std::vector<NativeRangeCache::Piece> sortExtents(std::vector<NativeRangeCache::Piece> pieces) {
  std::stable_sort(pieces.begin(), pieces.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second.offset < b.second.offset;
  });
  return pieces;
}

}  // namespace riduve

// The ciphertext cache of a range reader: byte ranges of payload parts that
// the reader fetched and decrypted, kept so that later reads of the same
// payload need not fetch them again.
//
// Ranges are kept per key (a payload's cache version and a part index) as
// extents in the order they were stored; the extents of one key never
// overlap. Every store and every hit takes the next value of a use counter
// (the stamp), so the extent with the smallest stamp is the one least
// recently stored or hit, and that is the one evicted when a store needs
// room. The cache holds at most `kBudget` bytes.
//
// Not thread-safe: its owner guards it (the reader's mutex).
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "platform/crypto/secret.h"

namespace riduve {

class NativeRangeCache {
 public:
  static constexpr std::int64_t kBudget = 0x2000000;  // 32 MiB

  struct Key {
    crypto::Bytes version;  // the payload's cache version (a SHA-256)
    std::uint32_t part = 0;

    friend auto operator<=>(const Key&, const Key&) = default;
  };

  struct Extent {
    std::int64_t offset = 0;  // of the first byte within the part
    crypto::Bytes bytes;
    std::uint64_t stamp = 0;  // 0 in extents that are only passed around

    std::int64_t end() const { return offset + static_cast<std::int64_t>(bytes.size()); }
    bool contains(std::int64_t at) const { return offset <= at && at < end(); }
  };

  // Ciphertext in flight: a part index and an extent of it.
  using Piece = std::pair<std::uint32_t, Extent>;

  // The cached bytes of (version, part) from `offset`, up to `count` bytes
  // or the end of the first extent that holds `offset`, whichever is
  // shorter; that extent counts as used. Nothing when no extent holds
  // `offset`.
  std::optional<crypto::Bytes> cachedBytes(const crypto::Bytes& version, std::uint32_t part, std::int64_t offset,
                                           std::int64_t count);

  // The smallest offset above `cursor` at which an extent of (version,
  // part) begins, if any.
  std::optional<std::int64_t> nextStart(const crypto::Bytes& version, std::uint32_t part, std::int64_t cursor) const;

  // Where the first extent of (version, part) that holds `offset` ends;
  // nothing when none holds it. Counts as no use.
  std::optional<std::int64_t> heldUntil(const crypto::Bytes& version, std::uint32_t part, std::int64_t offset) const;

  // Stores the bytes of `pieces` that no extent covers yet, as new extents,
  // evicting least recently used extents first while the new slice would
  // not fit. Returns the highest retainedBytes() reached after a slice was
  // added (retainedBytes() when nothing was added).
  std::int64_t store(const crypto::Bytes& version, const std::vector<Piece>& pieces);

  // Refreshes the stamps of the extents that cover the bytes of `pieces`,
  // walking each from its start up to the first byte that is not cached.
  void touch(const crypto::Bytes& version, const std::vector<Piece>& pieces);

  // Evicts the extent with the smallest stamp; nothing when empty.
  void trim();

  // Drops every extent. The stamp counter keeps its value.
  void clear();

  std::int64_t retainedBytes() const { return retained_; }
  // The extents of one key in stored order (empty when none).
  std::vector<Extent> extents(const crypto::Bytes& version, std::uint32_t part) const;

 private:
  std::map<Key, std::vector<Extent>> extents_;
  std::uint64_t stamp_ = 0;
  std::int64_t retained_ = 0;
};

// Sorts pieces by part index, then offset; stable.
std::vector<NativeRangeCache::Piece> sortExtents(std::vector<NativeRangeCache::Piece> pieces);

}  // namespace riduve

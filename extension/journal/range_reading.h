// What the journal needs of a ranged reader of remote file contents: one
// read at a time of a confirmed file version out of a collection, with a
// way to recover from a collection the service no longer serves.
//
// A reader is shared by every thread that reads through it and must be safe
// to call from any of them. read() blocks the calling thread until the
// bytes arrive, the read fails, or scheduleCancel() is called for its
// waiter from another thread (then it fails with Cancelled). Failures the
// journal tells apart: NativeSignedHTTP::Status "v3/transfer" 403 (the
// account's contents are frozen) and 409 (the collection is stale; the
// reader itself calls `recoverCollection.resolve` before giving up), and
// NativeFailure validation ("NativeRangeReader", 126) for a count above
// 8 MiB or an offset beyond the version's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "extension/content/range_reader.h"
#include "platform/crypto/secret.h"
#include "shared/foundation/account_records.h"
#include "shared/foundation/uuid.h"
#include "shared/storage/collection.h"

namespace riduve {

class NativeRangeReading {
 public:
  static constexpr std::string_view kUnit = NativeRangeReader::kUnit;
  static constexpr unsigned kReadRefused = NativeRangeReader::kLineRequest;

  // How a read whose collection turned out stale gets a fresher one.
  // `resolve` may be called from any thread while the read is pending; it
  // returns none when there is nothing better to read from.
  using CollectionRecovery = NativeRangeReader::CollectionRecovery;

  virtual ~NativeRangeReading() = default;

  // At most `count` bytes of `version` from `offset`, clipped to the
  // version's size, read from `collection`. `waiter` names this read for
  // scheduleCancel().
  virtual crypto::Bytes read(const NativeConfirmedVersion& version, const NativeCollection& collection,
                             std::uint64_t offset, std::size_t count,
                             const std::optional<CollectionRecovery>& recoverCollection, const Uuid& waiter) = 0;
  // Ends the read of `waiter` with Cancelled, soon; returns at once.
  virtual void scheduleCancel(const Uuid& waiter) = 0;
  // Drops the cache and ends every queued and running read with a failure.
  virtual void invalidate() = 0;
  // Drops cached ciphertext.
  virtual void reclaim() = 0;
};

}  // namespace riduve

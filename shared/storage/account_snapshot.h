// What a connected installation stands on after a reconnection: the
// account's verified head, the device access the installation uses at that
// head, and the decrypted collection of the head.
//
// Holds the device's private keys: move-only, copied only on purpose.
#pragma once

#include "shared/account/device_access.h"
#include "shared/foundation/account_records.h"
#include "shared/storage/collection.h"

namespace riduve {

class NativeAccountSnapshot {
 public:
  NativeCheckpoint checkpoint;   // the collection's checkpoint, with histories
  NativeDeviceAccess access;     // the access after the reconnection
  NativeCollection collection;   // the catalog of `checkpoint`

  NativeAccountSnapshot() = default;
  NativeAccountSnapshot(NativeCheckpoint checkpoint, NativeDeviceAccess access, NativeCollection collection)
      : checkpoint(std::move(checkpoint)), access(std::move(access)), collection(std::move(collection)) {}
  NativeAccountSnapshot(NativeAccountSnapshot&&) = default;
  NativeAccountSnapshot& operator=(NativeAccountSnapshot&&) = default;
  NativeAccountSnapshot(const NativeAccountSnapshot&) = delete;
  NativeAccountSnapshot& operator=(const NativeAccountSnapshot&) = delete;

  NativeAccountSnapshot copy() const { return NativeAccountSnapshot(checkpoint, access.copy(), collection); }
};

}  // namespace riduve

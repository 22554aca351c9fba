// The journal's remote adapter: every operation the journal asks of the
// storage service goes through one of these, made fresh for each use.
//
// Every operation blocks the calling thread and may be cancelled through
// the calling task's stop token (Cancelled). Service conditions are thrown
// as NativeStorageFailure, HTTP statuses as NativeSignedHTTP::Status,
// transport failures as TransportError.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "extension/publication/http_remote.h"
#include "shared/account/entitlement_documents.h"
#include "shared/foundation/account_records.h"
#include "shared/storage/account_snapshot.h"
#include "shared/storage/collection.h"
#include "shared/storage/storage_client.h"

namespace riduve {

// What the service says about a prepared publication, and how a commit
// ended: the adapter's own answers.
using NativeResolution = NativeFSHTTPRemote::Resolution;
using NativePublication = NativeFSHTTPRemote::Publication;

class NativeFSRemote {
 public:
  virtual ~NativeFSRemote() = default;

  // The account's usage, asked at checkpoint `at`.
  virtual NativeUsage storageState(const NativeCheckpoint& at) = 0;
  // The account's storage timeline, asked at `at`.
  virtual NativeStorageTimeline storageTimeline(const NativeCheckpoint& at) = 0;
  // Whether the service published `mutation`.
  virtual NativeResolution committedCollection(const NativePreparedMutation& mutation) = 0;
  // The collection the service serves for `at`.
  virtual NativeCollection collection(const NativeCheckpoint& at) = 0;
  // Whether `at` is still the account's head for the current device access.
  virtual bool isCurrent(const NativeCheckpoint& at) = 0;
  // The account as it is now, descending from `after`.
  virtual std::shared_ptr<NativeAccountSnapshot> snapshot(const NativeCheckpoint& after) = 0;
  // Reserves, transfers and publishes `mutation`; `progress` gets fractions.
  virtual NativePublication commit(const NativePreparedMutation& mutation,
                                   const std::function<void(double)>& progress) = 0;
  // Cancels the reservation of `mutation`.
  virtual void cancelReservation(const NativePreparedMutation& mutation) = 0;
};

}  // namespace riduve

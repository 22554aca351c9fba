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

#include "shared/account/entitlement_documents.h"
#include "shared/foundation/account_records.h"
#include "shared/storage/collection.h"
#include "shared/storage/storage_client.h"

namespace riduve {

struct NativeAccountSnapshot;  // the account client's connected account

// What the service says about a prepared publication.
struct NativeResolution {
  enum class Kind { committed, unseen };
  Kind kind = Kind::unseen;
  std::optional<NativeCollection> collection;  // the expected collection, when committed

  static NativeResolution committed(NativeCollection collection) { return {Kind::committed, std::move(collection)}; }
  static NativeResolution unseen() { return {Kind::unseen, std::nullopt}; }
};

// The end of a commit: committed with the collection, or retired (the
// service closed the upload and never published it).
struct NativePublication {
  enum class Kind { committed, retired };
  Kind kind = Kind::retired;
  std::optional<NativeCollection> collection;
};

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

// NativeFSHTTPRemote: the journal's remote operations over the storage
// service, one adapter per use. Each operation is one blocking call of the
// calling task over the storage client (storage_client.h); the adapter
// keeps no state of its own beyond what it was built with.
//
// What the adapter needs of the installation besides the storage client
// comes as two functions: the current device access (as the installation's
// stored credentials give it now) and the reconnection that reads the
// account afresh for an access and a checkpoint. Both may throw; their
// failures pass through.
#pragma once

#include <functional>
#include <optional>

#include "shared/account/device_access.h"
#include "shared/account/entitlement_documents.h"
#include "shared/foundation/account_records.h"
#include "shared/storage/account_snapshot.h"
#include "shared/storage/collection.h"
#include "shared/storage/storage_client.h"

namespace riduve {

class NativeFSHTTPRemote {
 public:
  // What the service says of a prepared mutation's publication.
  struct Resolution {
    enum class Kind { committed, unseen };
    Kind kind = Kind::unseen;
    std::optional<NativeCollection> collection;  // the expected collection when committed

    static Resolution committed(NativeCollection collection) { return {Kind::committed, std::move(collection)}; }
    static Resolution unseen() { return {Kind::unseen, std::nullopt}; }
  };

  // How a commit ended: published, or retired (the upload was closed and
  // its reservation cancelled without the publication taking effect).
  struct Publication {
    enum class Kind { committed, retired };
    Kind kind = Kind::retired;
    std::optional<NativeCollection> collection;  // when committed
  };

  struct Installation {
    std::function<NativeDeviceAccess()> currentAccess;
    std::function<NativeAccountSnapshot(const NativeDeviceAccess& access, const NativeCheckpoint& checkpoint)>
        reconnect;
  };

  // `client` must outlive the adapter; a device client (its account client
  // answers isCurrent).
  NativeFSHTTPRemote(NativeStorageClient& client, Installation installation)
      : client_(client), installation_(std::move(installation)) {}

  NativeFSHTTPRemote(const NativeFSHTTPRemote&) = delete;
  NativeFSHTTPRemote& operator=(const NativeFSHTTPRemote&) = delete;

  NativeStorageClient& client() const { return client_; }

  // The account's usage under `checkpoint` (storageState).
  NativeUsage storageState(const NativeCheckpoint& checkpoint);
  // The account's storage lifecycle under `checkpoint`.
  NativeStorageTimeline storageTimeline(const NativeCheckpoint& checkpoint);
  // committed with the expected collection when the service reports the
  // publication committed (the answer verified), unseen otherwise; the
  // record check and request failures are thrown.
  Resolution committedCollection(const NativePreparedMutation& mutation);
  // The collection the service serves for `checkpoint`.
  NativeCollection collection(const NativeCheckpoint& checkpoint);
  // Whether the account's head is still `checkpoint`, for the current
  // access. A service that opens no session on the access's authority
  // (NativeFailure unavailable: the view is stale) answers false.
  bool isCurrent(const NativeCheckpoint& checkpoint);
  // The account read afresh for the current access, after `checkpoint`.
  NativeAccountSnapshot snapshot(const NativeCheckpoint& checkpoint);
  // Commits the mutation (commitMutation): committed with the collection,
  // or retired when a closed upload was cancelled unpublished.
  Publication commit(const NativePreparedMutation& mutation, const NativeStorageClient::Progress& progress);
  // Cancels the mutation's reservation.
  void cancelReservation(const NativePreparedMutation& mutation);

 private:
  NativeStorageClient& client_;
  Installation installation_;
};

}  // namespace riduve

#include "extension/publication/http_remote.h"

#include "shared/foundation/native_failure.h"

namespace riduve {

NativeUsage NativeFSHTTPRemote::storageState(const NativeCheckpoint& checkpoint) {
  return client_.storageState(checkpoint);
}

NativeStorageTimeline NativeFSHTTPRemote::storageTimeline(const NativeCheckpoint& checkpoint) {
  return client_.storageTimeline(checkpoint);
}

NativeFSHTTPRemote::Resolution NativeFSHTTPRemote::committedCollection(const NativePreparedMutation& mutation) {
  auto collection = client_.committedCollection(mutation);
  if (!collection) return Resolution::unseen();
  return Resolution::committed(std::move(*collection));
}

NativeCollection NativeFSHTTPRemote::collection(const NativeCheckpoint& checkpoint) {
  return client_.fetchCollection(checkpoint);
}

bool NativeFSHTTPRemote::isCurrent(const NativeCheckpoint& checkpoint) {
  NativeAccountClient* account = client_.accountClient();
  if (account == nullptr) throw NativeFailure::unavailable();
  const NativeDeviceAccess access = installation_.currentAccess();
  try {
    return account->isHead(access, checkpoint);
  } catch (const NativeFailure& failure) {
    // The service opens no session on an authority that is no longer the
    // account's current one ("stale-view", after another installation's
    // recovery, enrolment or rotation): the checkpoint is then not the
    // head. Answering so lets the snapshot that follows adopt the new
    // authority; were the service really unavailable, that snapshot fails
    // in turn.
    if (failure.kind() != NativeFailure::Kind::unavailable) throw;
    return false;
  }
}

NativeAccountSnapshot NativeFSHTTPRemote::snapshot(const NativeCheckpoint& checkpoint) {
  const NativeDeviceAccess access = installation_.currentAccess();
  return installation_.reconnect(access, checkpoint);
}

NativeFSHTTPRemote::Publication NativeFSHTTPRemote::commit(const NativePreparedMutation& mutation,
                                                           const NativeStorageClient::Progress& progress) {
  auto collection = client_.commitMutation(mutation, progress);
  if (!collection) return {Publication::Kind::retired, std::nullopt};
  return {Publication::Kind::committed, std::move(collection)};
}

void NativeFSHTTPRemote::cancelReservation(const NativePreparedMutation& mutation) {
  client_.cancelReservation(mutation.operationID, mutation.preparePayload, mutation.predecessor);
}

}  // namespace riduve

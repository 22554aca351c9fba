// The journal's remote side over the real service: the storage reads of a
// ranged reader over a storage client, a ranged reader behind the
// journal's reading interface, the HTTP adapter behind its remote
// interface, and the hooks that build all three for an installation.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <stop_token>

#include "extension/content/range_reader.h"
#include "extension/journal/journal.h"
#include "extension/journal/range_reading.h"
#include "extension/journal/read_ahead.h"
#include "extension/journal/remote.h"
#include "extension/publication/http_remote.h"
#include "platform/runtime/clock.h"
#include "shared/storage/storage_client.h"

namespace riduve {

struct NativeFSContext;

// A ranged reader's manifests and ciphertext ranges, read through one
// storage client (its manifest cache and plan checks included).
class NativeClientStorage final : public NativeRangeReader::Storage {
 public:
  explicit NativeClientStorage(std::shared_ptr<NativeStorageClient> client) : client_(std::move(client)) {}

  NativeManifest manifest(const NativeConfirmedVersion& version, const NativeCollection& collection) override;
  crypto::Bytes readExtents(crypto::ByteView partID, std::int64_t partLength, std::int64_t offset,
                            std::int64_t count, const NativeCheckpoint& checkpoint) override;

 private:
  const std::shared_ptr<NativeStorageClient> client_;
};

// A NativeRangeReader as the journal reads through it. Each read runs
// under a stop source of its own, linked to the calling task's token;
// scheduleCancel() stops the one of its waiter, which the reader answers
// with Cancelled without disturbing the other waiters of a joined read.
// Reads that continue the previous read of a version are read ahead
// (read_ahead.h); invalidate() and reclaim() drop what was read ahead.
class NativeJournalRangeReader final : public NativeRangeReading {
 public:
  explicit NativeJournalRangeReader(std::shared_ptr<NativeRangeReader> reader) : reader_(std::move(reader)) {}

  crypto::Bytes read(const NativeConfirmedVersion& version, const NativeCollection& collection, std::uint64_t offset,
                     std::size_t count, const std::optional<CollectionRecovery>& recoverCollection,
                     const Uuid& waiter) override;
  void scheduleCancel(const Uuid& waiter) override;
  void invalidate() override {
    readAhead_.clear();
    reader_->invalidate();
  }
  void reclaim() override {
    readAhead_.clear();
    reader_->reclaim();
  }

  NativeRangeReader& reader() const { return *reader_; }

 private:
  const std::shared_ptr<NativeRangeReader> reader_;
  NativeReadAhead readAhead_;
  std::mutex lock_;  // guards waiters_
  std::multimap<Uuid, std::stop_source> waiters_;
};

// The HTTP adapter as the journal's remote. It keeps its storage client
// alive for as long as it lives.
class NativeJournalRemote final : public NativeFSRemote {
 public:
  NativeJournalRemote(std::shared_ptr<NativeStorageClient> client, NativeFSHTTPRemote::Installation installation)
      : client_(std::move(client)), remote_(*client_, std::move(installation)) {}

  NativeUsage storageState(const NativeCheckpoint& at) override { return remote_.storageState(at); }
  NativeStorageTimeline storageTimeline(const NativeCheckpoint& at) override { return remote_.storageTimeline(at); }
  NativeResolution committedCollection(const NativePreparedMutation& mutation) override {
    return remote_.committedCollection(mutation);
  }
  NativeCollection collection(const NativeCheckpoint& at) override { return remote_.collection(at); }
  bool isCurrent(const NativeCheckpoint& at) override { return remote_.isCurrent(at); }
  std::shared_ptr<NativeAccountSnapshot> snapshot(const NativeCheckpoint& after) override {
    return std::make_shared<NativeAccountSnapshot>(remote_.snapshot(after));
  }
  NativePublication commit(const NativePreparedMutation& mutation,
                           const std::function<void(double)>& progress) override {
    return remote_.commit(mutation, progress);
  }
  void cancelReservation(const NativePreparedMutation& mutation) override { remote_.cancelReservation(mutation); }

 private:
  const std::shared_ptr<NativeStorageClient> client_;
  NativeFSHTTPRemote remote_;
};

// The journal's makeClient, makeReader and makeRemote for `context`: a
// device storage client on the account client's endpoint, signing with the
// access it is given, with the journal directory as its state directory and
// the context's transfer budget; ranged readers with a 60 s read time-out,
// `observer` and deadlines on `clock` (which must outlive them); remote
// adapters with `installation`; and the purge of the metadata cache that
// the account client's storage clients share. The other hooks are left
// empty. The hooks and every client they make keep the context's account
// client alive; without one: NativeFailure unavailable at once. A null
// client gets no reader and no adapter.
NativeFSJournal::Hooks makeRemoteHooks(const NativeFSContext& context, NativeFSHTTPRemote::Installation installation,
                                       NativeRangeReader::Observer observer = {}, Clock& clock = Clock::system());
// The same with the installation's own access and reconnection: the
// context's current access, and the account connection over the context's
// account client and credential store (NativeFailure unavailable at once
// without either).
NativeFSJournal::Hooks makeRemoteHooks(const NativeFSContext& context, NativeRangeReader::Observer observer = {},
                                       Clock& clock = Clock::system());

}  // namespace riduve

// The journal's way to the service: the storage client of the state's
// device access, the two ranged readers on it (one for the volume's reads,
// one for the reads of the journal's own background work) and fresh remote
// adapters. Remote reads of a file's content go through read(), which
// serves a version the journal just published from the catalog it was read
// back as, recovers the catalog of an attempt the service committed, tries
// a read refused as unavailable once more after one refresh, and a read
// during which the journal took up another authority or device access
// once more within the state as it is now.
//
// Threads. Members are guarded by the journal's mutex, which every call
// holds (or takes, for refreshReaders and reclaimReaders); read() releases
// it for the wait and takes it back before it returns or throws.
//
// Failures: NativeContentsFrozen when the account's contents can no longer
// be read (HTTP 403 on the transfer endpoint), Cancelled, PosixError EIO
// without a reader or an adapter, EAGAIN when the authority or the device
// access changed during a read and the journal no longer stands on its
// version, and the reader's failures, unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include "extension/journal/journal_context.h"
#include "extension/journal/journal_support.h"
#include "extension/journal/journal_state.h"
#include "platform/runtime/clock.h"

namespace riduve {

class NativeFSRemoteReads {
 public:
  using Lock = NativeFSJournalLock;

  // Runs or joins one refresh of the journal with the mutex released,
  // for a read refused as unavailable; its failure is thrown.
  class Refresher {
   public:
    virtual void refreshForRead() = 0;

   protected:
    ~Refresher() = default;
  };

  // Builds the storage client and both readers for the state's access;
  // contacts no service. Everything given must outlive the reads.
  NativeFSRemoteReads(const NativeFSJournalHooks& hooks, Clock& clock, NativeFSJournalMutex& mutex,
                      NativeFSJournalState& state, Refresher& refresher);
  NativeFSRemoteReads(const NativeFSRemoteReads&) = delete;
  NativeFSRemoteReads& operator=(const NativeFSRemoteReads&) = delete;

  // At most `count` bytes of `version` from `offset`, from `collection`
  // unless a newer catalog naming the version is at hand, always through
  // a reader of the state's access. A read refused as unavailable (the
  // service's answer to an authority another computer replaced) is tried
  // once more after one refresh, joined or run; when that refresh fails,
  // or the second try fails, its failure is thrown. A read that fails in
  // any way while the journal takes up another authority or device access
  // is tried once more from a collection the journal then stands on that
  // holds the version; EAGAIN when there is none.
  crypto::Bytes read(Lock& lock, const NativeConfirmedVersion& version, const NativeCollection& collection,
                     std::uint64_t offset, std::size_t count);
  // A fresh remote adapter over the current client (EIO without one).
  std::unique_ptr<NativeFSRemote> remote(const Lock&) const;
  // Rebuilds the client and both readers when the state's access differs
  // from the one they were built with; takes the mutex.
  void refreshReaders();
  // Empties both readers' ciphertext caches and drops what they read
  // ahead: later reads fetch it again. Takes the mutex, and lets it go
  // before it calls the readers, which wait for their fetches ahead.
  void reclaimReaders();
  std::shared_ptr<NativeRangeReading> reader() const { return reader_; }
  std::shared_ptr<NativeRangeReading> backgroundReader() const { return backgroundReader_; }

 private:
  using Unlocked = NativeFSJournalUnlocked;
  using Entry = NativeFSJournalState::Entry;

  crypto::Bytes readOnce(Lock& lock, const NativeConfirmedVersion& version, const NativeCollection& collection,
                         std::uint64_t offset, std::size_t count);
  // refreshReaders() with the mutex held.
  void rebuildReaders(const Lock& lock);
  // Joins or runs one refresh with the mutex released; false when it
  // failed or when the caller is a task of the refresh slot itself.
  // Cancelled passes through.
  bool refreshedForRead(Lock& lock);
  std::optional<NativeCollection> readVersion(const NativeConfirmedVersion& version) const;
  std::optional<NativeCollection> recoverReadCollection(const NativeCheckpoint& failed,
                                                        const NativeConfirmedVersion& version,
                                                        const NativeDeviceAccess& access);

  const NativeFSJournalHooks& hooks_;
  Clock& clock_;
  NativeFSJournalMutex& mutex_;
  NativeFSJournalState& state_;
  Refresher& refresher_;
  const Uuid readRecoveryOwner_ = Uuid::random();
  NativeDeviceAccess transportAccess_;
  std::shared_ptr<NativeStorageClient> client_;
  std::shared_ptr<NativeRangeReading> reader_;
  std::shared_ptr<NativeRangeReading> backgroundReader_;
};

}  // namespace riduve

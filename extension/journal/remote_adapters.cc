/*
 * Connects the journal to the storage client: manifests and extents of a remote file go to a
 * ranged reader, ranged reads go through the read-ahead windows, and a set of hooks builds these
 * pieces on demand. A journal read passes through readAhead_, which either answers from a window
 * or calls the ranged reader, and that reader draws on NativeClientStorage. Reads in progress
 * share one table of stop sources under lock_, through which another thread can cancel them. The
 * hooks capture what they need, so they can run after the context they were built from is gone.
 */
#include "extension/journal/remote_adapters.h"

#include "platform/runtime/task_local.h"
#include "shared/account/account_client.h"
#include "shared/connection/account_connection.h"
#include "shared/foundation/native_failure.h"
#include "shared/fs/fs_context.h"

namespace riduve {

using namespace std::chrono_literals;

NativeManifest NativeClientStorage::manifest(const NativeConfirmedVersion& version,
                                             const NativeCollection& collection) {
  // The client keeps its checked manifests shared; the reader takes its
  // own (which wipes its identity when done).
  const auto kept = client_->manifest(version, collection);
  // Copied field by field: a field added to NativeManifest must be added here too, or the reader
  // gets its default value.
  NativeManifest manifest;
  manifest.fileID = kept->fileID;
  manifest.versionID = kept->versionID;
  manifest.payloadID = kept->payloadID;
  manifest.planDigest = kept->planDigest;
  manifest.prefixDigest = kept->prefixDigest;
  manifest.plaintextDigest = kept->plaintextDigest;
  manifest.size = kept->size;
  manifest.cipherSize = kept->cipherSize;
  manifest.layout = kept->layout;
  manifest.identity = kept->identity;
  manifest.digests = kept->digests;
  return manifest;
}

crypto::Bytes NativeClientStorage::readExtents(crypto::ByteView partID, std::int64_t partLength, std::int64_t offset,
                                               std::int64_t count, const NativeCheckpoint& checkpoint) {
  return client_->readExtents(partID, partLength, offset, count, checkpoint);
}

crypto::Bytes NativeJournalRangeReader::read(const NativeConfirmedVersion& version, const NativeCollection& collection,
                                             std::uint64_t offset, std::size_t count,
                                             const std::optional<CollectionRecovery>& recoverCollection,
                                             const Uuid& waiter) {
  // A count beyond what int64 holds turns negative, which the reader
  // refuses as it refuses any count above 8 MiB.
  std::stop_source own;
  std::multimap<Uuid, std::stop_source>::iterator registered;
  {
    const std::lock_guard lock(lock_);
    // The copy stored here shares its stop state with `own`, so a stop requested through the table
    // reaches this read. Two reads under the same waiter get two entries: scheduleCancel() stops
    // both, and each removes just its own.
    registered = waiters_.emplace(waiter, own);
  }
  // Removes the entry on return and on a throw alike. The iterator may be kept without the lock,
  // since inserting or erasing other entries of a multimap leaves it valid.
  struct Unregister {
    NativeJournalRangeReader& self;
    std::multimap<Uuid, std::stop_source>::iterator at;
    ~Unregister() {
      const std::lock_guard lock(self.lock_);
      self.waiters_.erase(at);
    }
  } unregister{*this, registered};
  // Takes the caller's token before the next line replaces it. If the caller is already stopped,
  // the callback runs right here and the read starts out cancelled.
  const std::stop_callback fromCaller(currentStopToken(), [own]() mutable { own.request_stop(); });
  // From here on the current token is that of `own`, so a wait for a window ends on either kind of
  // cancellation, the caller's or scheduleCancel().
  const TaskLocal<std::stop_token>::Scope token(currentStopTokenLocal(), own.get_token());
  // A fetch ahead outlives this call: the fetch owns what it reads with.
  return readAhead_.read(version, offset, count,
                         [reader = reader_, version, shared = std::make_shared<const NativeCollection>(collection),
                          recoverCollection](std::uint64_t from, std::size_t length) {
                           return reader->read(version, shared, from, static_cast<std::int64_t>(length),
                                               recoverCollection);
                         });
}

void NativeJournalRangeReader::scheduleCancel(const Uuid& waiter) {
  // Held across the loop so that a read finishing meanwhile cannot erase its entry under it.
  // request_stop() runs stop callbacks on this thread, so none of them may take lock_. A waiter
  // without an entry gives an empty range and nothing is remembered for a later read.
  const std::lock_guard lock(lock_);
  const auto [first, last] = waiters_.equal_range(waiter);
  for (auto at = first; at != last; ++at) at->second.request_stop();
}

NativeFSJournal::Hooks makeRemoteHooks(const NativeFSContext& context, NativeFSHTTPRemote::Installation installation,
                                       NativeRangeReader::Observer observer, Clock& clock) {
  if (!context.account) throw NativeFailure::unavailable();
  NativeFSJournal::Hooks hooks;
  hooks.makeClient = [account = context.account, directory = context.journalDirectory,
                      budget = context.transferBudget](const NativeDeviceAccess& access) {
    // The client refers to the account client: each one keeps it alive.
    return std::shared_ptr<NativeStorageClient>(
        new NativeStorageClient(account->endpoint(), *account, access.copy(), directory, budget),
        [account](NativeStorageClient* client) { delete client; });
  };
  // The clock is captured by reference and must outlive these hooks; the observer is copied into
  // each reader.
  hooks.makeReader = [observer = std::move(observer), &clock](const std::shared_ptr<NativeStorageClient>& client)
      -> std::shared_ptr<NativeRangeReading> {
    if (!client) return nullptr;
    return std::make_shared<NativeJournalRangeReader>(
        std::make_shared<NativeRangeReader>(std::make_shared<NativeClientStorage>(client), 60s, observer, clock));
  };
  hooks.makeRemote = [installation = std::move(installation)](const std::shared_ptr<NativeStorageClient>& client)
      -> std::unique_ptr<NativeFSRemote> {
    if (!client) return nullptr;
    return std::make_unique<NativeJournalRemote>(client, installation);
  };
  hooks.purgeMetadataCache = [account = context.account] {
    NativeStorageClient::sharedMetadataCache(account->directory())->purge();
  };
  return hooks;
}

NativeFSJournal::Hooks makeRemoteHooks(const NativeFSContext& context, NativeRangeReader::Observer observer,
                                       Clock& clock) {
  if (!context.account || !context.credentials) throw NativeFailure::unavailable();
  // What the adapters need of the context, kept for as long as they live.
  auto kept = std::make_shared<NativeFSContext>();
  kept->run = context.run;
  kept->access = context.access.copy();
  kept->account = context.account;
  kept->credentials = context.credentials;
  kept->journalDirectory = context.journalDirectory;
  kept->transferBudget = context.transferBudget;
  NativeFSHTTPRemote::Installation installation;
  installation.currentAccess = [kept] { return kept->currentAccess(); };
  installation.reconnect = [kept](const NativeDeviceAccess& access, const NativeCheckpoint& checkpoint) {
    return NativeAccountConnection(*kept->account, *kept->credentials).reconnect(access, checkpoint);
  };
  return makeRemoteHooks(*kept, std::move(installation), std::move(observer), clock);
}

}  // namespace riduve

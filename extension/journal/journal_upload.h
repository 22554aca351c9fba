// The upload pipeline: pending local changes become published catalog
// revisions, one attempt at a time. Each pass reconciles, then chooses the
// next change, admits a file's growth against the account's free allowance,
// prepares the attempt (a file's payload encrypted into a staging
// directory, or a metadata-only revision), persists it, publishes it, reads
// the committed catalog and the file's bytes back, and confirms.
//
// Before a pass that would publish a file, the volume is asked to install
// the writes it still holds for it (Hooks::installGathered), with the
// mutex released; nothing inside a pass calls out to the volume.
//
// Threads. upload() and preparePayload() take the journal's mutex
// themselves and release it for every wait; admitted() has a lock of its
// own and may be read from any thread.
//
// Failures are the reconciliation's, the remote adapter's, persistence's
// and those each operation names.
#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "extension/journal/journal_content.h"
#include "extension/journal/journal_context.h"
#include "extension/journal/journal_support.h"
#include "extension/journal/journal_reads.h"
#include "extension/journal/journal_reconcile.h"
#include "extension/journal/journal_state.h"
#include "shared/fs/fs_status.h"

namespace riduve {

class NativeFSUpload {
 public:
  using Lock = NativeFSJournalLock;
  using Entry = NativeFSJournalState::Entry;

  static constexpr std::uint64_t kPreparationBlock = 0x40000;
  // Room an upload's preparation counts beside its payload: the
  // revision's sealed objects and what the attempt adds to the state (a
  // few KiB for most catalogs).
  static constexpr std::uint64_t kRevisionSpace = 0x100000;
  // The catalog name a file never published first goes out under, in the
  // root folder, followed by a new UUID.
  static constexpr std::string_view kStagingNamePrefix = ".riduve-upload-";

  // What a settling sync (NativeFSJournal::syncSettling) carries across
  // its passes and calls: the files whose content it sent. It publishes
  // what was pending when it began, each file at a version at least that
  // new, and never chases a file that its program changes again meanwhile:
  // such a file goes out once, as it stood when its preparation began, and
  // its newer content stays pending for the next sync or the retry task.
  struct Settling {
    std::set<std::uint64_t> sent;
  };

  // Everything given must outlive the pipeline.
  NativeFSUpload(const NativeFSJournalContext& context, const NativeFSJournalHooks& hooks, NativeFSJournalMutex& mutex,
                 NativeFSJournalState& state, NativeFSRemoteReads& reads, NativeFSLocalContent& content,
                 NativeFSReconcile& reconcile);
  NativeFSUpload(const NativeFSUpload&) = delete;
  NativeFSUpload& operator=(const NativeFSUpload&) = delete;

  // The journal's upload(): see there. With `settling`, a settling sync's
  // (see Settling), which adds the files it sends to `settling->sent`.
  void upload(Settling* settling = nullptr);
  // The journal's preparePayload(): see there.
  NativePreparedMutation preparePayload(const Entry& entry, bool settling = false);
  // Whether anything waits to be published or retired (mutex held).
  bool pendingWork(const Lock&) const;
  // The running publication's admitted fraction; any thread.
  std::optional<double> admitted() const;
  void setAdmitted(std::optional<double> value);
  // While upload() runs with files' content to send: how many of them it
  // sent, of those and the ones still waiting (mutex held).
  std::optional<NativeFSUploadProgress> progress(const Lock&) const;

  // A core storage failure as ENOSPC, EACCES, EROFS or EIO; any other
  // failure of `body` becomes `fallback`.
  static void mapStorageFailure(std::exception_ptr fallback, const std::function<void()>& body);

 private:
  using Unlocked = NativeFSJournalUnlocked;
  using State = NativeFSJournalState::State;
  using Upload = NativeFSJournalState::Upload;
  using Snapshot = NativeFSLocalContent::Snapshot;

  // Each step takes the held mutex, releases it for every wait, and ends
  // its pass with one of these outcomes; `run` holds what lives for one
  // call of upload().
  struct UploadRun;
  enum class PassEnd { complete, confirmed, restart };
  // The file whose content the next pass sends: nextContentUpload's,
  // past those a settling run sent already.
  const Entry* nextContent(const UploadRun& run) const;
  // Has the volume install what it holds for the file the next pass
  // would publish; false when that changed the file (the pass restarts),
  // unless a settling run goes on with the same file as it is now.
  bool gatherHeldWrites(Lock& lock, const UploadRun& run);
  PassEnd uploadPass(Lock& lock, UploadRun& run);
  PassEnd admitContent(Lock& lock, UploadRun& run, const Entry& chosen);
  // After a capacity answer: a deletion-only attempt when files were
  // deleted locally, otherwise `capacity` is thrown. A moved file's own
  // record stays until its content has gone out.
  PassEnd capacityFallback(Lock& lock, UploadRun& run, std::exception_ptr capacity);
  // Every linked file moved over another whose own content has not gone
  // out in the record it took, or as a new file where it took none
  // (Entry::swappedWith), gets its own record back from the entry holding
  // it, which takes the taken one (if any) as an ordinary deletion, unless
  // it is still where the account has the taken record; persisted when any
  // did. The namespace's placements then show no file's content under a
  // name another file got, and keep each file's last published version.
  void returnTakenRecords(Lock& lock);
  // A metadata-only attempt: the namespace's placements or, with
  // `survivors`, those of the remote files that survive and every folder.
  PassEnd prepareMetadata(Lock& lock, UploadRun& run, const std::optional<std::vector<NativeRemoteFile>>& survivors);
  // Persists `attempt` as the prepared one and publishes it.
  PassEnd adoptAttempt(Lock& lock, UploadRun& run, NativePreparedMutation attempt, std::optional<Upload> upload);
  PassEnd publish(Lock& lock, UploadRun& run);
  PassEnd retireClosedAttempt(Lock& lock, UploadRun& run);
  // Persists the state without its prepared attempt and upload record.
  void dropAttempt(Lock& lock);
  NativeCollection readBack(Lock& lock, const NativePreparedMutation& attempt, const NativeCollection& committed);
  void verifyContent(Lock& lock, const NativeConfirmedVersion& expected, const NativeCollection& collection);
  PassEnd confirm(Lock& lock, const NativePreparedMutation& attempt, const NativeCollection& readBack,
                  std::optional<RiduveAnalyticsEvent::Operation> operation);
  void setFilesSent(std::optional<std::int64_t> value);

  const NativeFSJournalContext& context_;
  const NativeFSJournalHooks& hooks_;
  NativeFSJournalMutex& mutex_;
  NativeFSJournalState& state_;
  NativeFSRemoteReads& reads_;
  NativeFSLocalContent& content_;
  NativeFSReconcile& reconcile_;

  // Guards what other threads read of the running upload.
  mutable std::mutex admittedLock_;
  std::optional<double> admitted_;
  // Files whose content the running upload() published; none between
  // calls. Counted as the local content goes, under the mutex.
  std::optional<std::int64_t> filesSent_;
};

}  // namespace riduve

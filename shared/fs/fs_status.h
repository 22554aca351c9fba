// The file-system status: what the status menu shows and what every clean
// check reads. The daemon builds it from its live journal and remote
// observations and sends it as the "status" reply of its control socket;
// the application builds its own from the stored journal with no remote
// values. One builder serves both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/account/entitlement_documents.h"
#include "shared/foundation/uuid.h"
#include "shared/fs/journal_records.h"
#include "shared/storage/storage_client.h"

namespace riduve {

class NativeFSNamespace;
class NativeFSJournalStore;

// How far the running upload is: of the files whose content it sends
// (those sent and those still waiting), how many went out. The files are
// placed in the account's catalog only at the end, so the pending count
// does not move meanwhile.
struct NativeFSUploadProgress {
  std::int64_t filesSent = 0;
  std::int64_t fileCount = 0;

  friend bool operator==(const NativeFSUploadProgress&, const NativeFSUploadProgress&) = default;
};

// The remote values a status shows beside the stored state. The
// application has none: every optional absent, authenticationRejected
// false. Named NativeFSJournalStore::Observed by the journal store.
struct NativeFSObserved {
  std::optional<NativeUsage> usage;
  std::optional<NativeReferenceSeconds> lastRefresh;
  std::optional<std::string> failure;
  bool authenticationRejected = false;
  std::optional<double> admitted;
  std::optional<NativeStorageTimeline> timeline;
  std::optional<NativeReferenceSeconds> frozenReadAt;
  std::optional<NativeFSUploadProgress> uploadProgress;
};

struct NativeFSStatus {
  // The rows the status menu shows at most.
  static constexpr std::size_t kMaxFiles = 8;

  // One displayed file. JSON: every key required but "admitted", which is
  // left out when absent.
  struct File {
    std::string id;       // "fskit/" + the entry id in decimal
    std::string name;
    std::string path;
    std::string version;  // "pending-<generation>", "local", or the published version id in hex
    bool pending = false;
    bool deleting = false;
    std::int64_t size = 0;
    std::optional<double> admitted;

    nlohmann::ordered_json toJson() const;
    static File fromJson(const nlohmann::json& json);

    friend bool operator==(const File&, const File&) = default;
  };

  using Deletion = NativeFSDeletion;

  Uuid installationID;                  // the state's run
  std::vector<File> files;              // at most kMaxFiles, see filesIn()
  std::int64_t totalFileCount = 0;      // linked files outside the system folders
  std::int64_t pendingCount = 0;        // changes not yet published
  std::int64_t pendingAllocation = 0;   // disk blocks below the journal directory, in bytes
  std::optional<std::uint64_t> remoteSize;
  std::optional<std::uint64_t> reserved;
  std::optional<std::uint64_t> allowance;
  std::optional<std::uint64_t> graceUntil;
  std::optional<NativeReferenceSeconds> lastRefresh;
  std::optional<std::string> failure;
  bool authenticationRejected = false;
  std::vector<Deletion> deletions;      // the state's, in stored order
  std::optional<NativeStorageTimeline> timeline;
  std::optional<NativeReferenceSeconds> frozenReadAt;
  // Paths of the pending files too large to publish (larger than a
  // payload may be), in journal order; they wait until made smaller.
  std::vector<std::string> tooLarge;
  // Paths of the pending files whose content is not what was written:
  // writes the volume could not keep (a full disk, a daemon that ended)
  // were dropped after part of them was installed, or none of a new
  // file's were (isUnfinished), in journal order. They are not published until written anew (emptied) or
  // removed. The daemon's journal leaves out the files still being written.
  std::vector<std::string> damaged;
  // Of `damaged`, the files a process of the volume was still writing when
  // it stopped (the others' writes were refused: NativeFSContentSnapshot::
  // refused), in journal order.
  std::vector<std::string> interrupted;
  // Paths of what the kept upload attempt holds (attemptPaths) while the
  // service has not answered whether it saved that attempt: the volume
  // keeps asking. Filled by the daemon's journal; empty otherwise.
  std::vector<std::string> unconfirmed;
  // Paths of the files a program still has open for writing whose new
  // content has not gone out (a rewrite in place or a new file, which goes
  // out when the last program writing it closes it), in journal order.
  // Filled by the daemon's journal; empty otherwise.
  std::vector<std::string> writing;
  // Paths of the other files a program has open for writing: their writes
  // (in place, or appended, as to a log a program keeps open) go out as
  // they reach the volume, at each sync and at the close, so they are
  // pending again as long as the program writes. In journal order. Filled
  // by the daemon's journal; empty otherwise.
  std::vector<std::string> appending;
  // Of pendingCount, the changes of the files in `writing` and `appending`
  // (pending as long as their program writes them); the others are
  // changes no program holds open.
  std::int64_t pendingOpen = 0;
  // While an upload sends files' content; filled by the daemon's journal.
  std::optional<NativeFSUploadProgress> uploadProgress;
  // The complete file whose upload waits for room on this computer's
  // disk: its path, and how many more bytes must be free for its upload
  // to be prepared, counted as the disk stands when the status is made.
  // Filled by the daemon's journal while the file is still pending and
  // the room is still missing.
  struct SpaceWait {
    std::string path;
    std::uint64_t missingBytes = 0;

    friend bool operator==(const SpaceWait&, const SpaceWait&) = default;
  };
  std::optional<SpaceWait> waitingForSpace;
  // A request of the volume (a program's look, read or write of a file)
  // that has waited past kStallSeconds for its answer: the program that
  // made it waits with it. Its operation, how long the oldest has waited
  // and how many wait, and the daemon's process id. Filled by the daemon
  // while one waits so.
  static constexpr std::uint64_t kStallSeconds = 60;
  struct Stall {
    std::string operation;
    std::uint64_t seconds = 0;
    std::uint64_t requests = 0;
    std::int64_t pid = 0;

    friend bool operator==(const Stall&, const Stall&) = default;
  };
  std::optional<Stall> stalled;

  NativeFSStatus() = default;

  // The report of `state` (whose namespace `index` is) with the remote
  // values of `observed`, its allocation measured below `store`'s
  // directory. Only the measuring fails (NativeFSJournalStore::
  // allocatedBytes); the state and the observed values are taken as they
  // are.
  NativeFSStatus(const NativeFSJournalStore& store, const NativeFSJournalRecords::State& state,
                 const NativeFSNamespace& index, const NativeFSObserved& observed);
  // The same with the allocation measured beforehand, so a caller can
  // measure it outside a lock it holds for the state. Never fails.
  NativeFSStatus(std::int64_t allocation, const NativeFSJournalRecords::State& state, const NativeFSNamespace& index,
                 const NativeFSObserved& observed);

  // The files a user gets to see, at most eight: files only, none under a
  // system folder or with a hidden or atomic-save name on the way up; linked
  // or pending; pending first, then the latest modified, ties in journal
  // order. Only the row of `uploadOwner` carries `admitted`. Never fails.
  // (Named apart from the `files` field it fills.)
  static std::vector<File> filesIn(const NativeFSNamespace& index, std::optional<std::uint64_t> uploadOwner,
                                 std::optional<double> admitted);

  // The paths of what the state's prepared attempt changes, at most
  // kMaxFiles, in journal order: the file a content attempt uploads; for
  // an attempt of names, places and deletions, every item whose place in
  // the catalog it changes or removes. Empty without an attempt. Throws
  // what reading the attempt's catalog throws.
  static std::vector<std::string> attemptPaths(const NativeFSJournalRecords::State& state,
                                               const NativeFSNamespace& index);

  // JSON keyed by the field names, in field order; absent optionals, an
  // empty tooLarge, damaged, interrupted, unconfirmed, writing or appending
  // and a pendingOpen of 0 left out; the UUID
  // upper-case; dates as seconds since 2001; uploadProgress as
  // {"filesSent", "fileCount"}; waitingForSpace as {"path", "missingBytes"};
  // stalled as {"operation", "seconds", "requests", "pid"}.
  // Decoding ignores unknown keys (a missing tooLarge, damaged, interrupted,
  // unconfirmed, writing or appending is empty, a missing pendingOpen 0); a missing required key, a value of the wrong
  // type or range, a UUID that does not parse or an unknown timeline stage
  // is NativeFailure invalidInput (the nested records' own decoders'
  // failures for them).
  nlohmann::ordered_json toJson() const;
  static NativeFSStatus fromJson(const nlohmann::json& json);
  // The control socket's payload form, and its reading: text that is not
  // JSON is JsonReadError, otherwise as fromJson.
  std::string encode() const;
  static NativeFSStatus decode(std::string_view text);
};

}  // namespace riduve

/*
 * Gathers a journal state, its namespace index and the observed values into one status report, and
 * turns that report into JSON text and back. The constructor takes the display rows from filesIn,
 * then walks the index once more for the total and the problem lists. It does not call
 * attemptPaths, and it leaves unconfirmed, writing, appending, pendingOpen, waitingForSpace and
 * stalled at their defaults for a caller to fill in. toJson and fromJson have to change together:
 * a key that one leaves out must be optional to the other.
 */
#include "shared/fs/fs_status.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "shared/foundation/byte_coding.h"
#include "shared/foundation/json_fields.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/json_reader.h"
#include "shared/fs/journal_store.h"
#include "shared/fs/namespace_index.h"

namespace riduve {

namespace {

using jsonfield::required;

// The cap comes before the cast, so a size past the signed range stays positive:
// 18446744073709551615 gives 9223372036854775807, not -1.
std::int64_t clampedSize(std::uint64_t size) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(size, kMax));
}

// Integers pass as well as fractions, so 5 is read as 5.0; a number written as text is refused.
double number(const nlohmann::json& value) {
  if (!value.is_number()) throw NativeFailure::invalidInput();
  return value.get<double>();
}

// Only a missing key gives nullopt. A value that is there has to pass unsigned64, so -1 is refused
// and not taken for absent.
std::optional<std::uint64_t> optionalUnsigned(const nlohmann::json& object, std::string_view key) {
  if (const auto* value = jsonfield::member(object, key)) return jsonfield::unsigned64(*value);
  return std::nullopt;
}

std::optional<double> optionalNumber(const nlohmann::json& object, std::string_view key) {
  if (const auto* value = jsonfield::member(object, key)) return number(*value);
  return std::nullopt;
}

// A list of paths that may be left out (then empty).
std::vector<std::string> optionalPaths(const nlohmann::json& object, std::string_view key) {
  std::vector<std::string> paths;
  if (const auto* list = jsonfield::member(object, key)) {
    // Needed because iterating a JSON scalar yields the scalar itself once: without this check the
    // text "big.bin" would be read as a list of one path.
    if (!list->is_array()) throw NativeFailure::invalidInput();
    for (const auto& path : *list) paths.push_back(jsonfield::text(path));
  }
  return paths;
}

}  // namespace

nlohmann::ordered_json NativeFSStatus::File::toJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  out["name"] = name;
  out["path"] = path;
  out["version"] = version;
  out["pending"] = pending;
  out["deleting"] = deleting;
  out["size"] = size;
  if (admitted) out["admitted"] = *admitted;
  return out;
}

NativeFSStatus::File NativeFSStatus::File::fromJson(const nlohmann::json& json) {
  const auto& object = jsonfield::object(json);
  File file;
  file.id = jsonfield::text(required(object, "id"));
  file.name = jsonfield::text(required(object, "name"));
  file.path = jsonfield::text(required(object, "path"));
  file.version = jsonfield::text(required(object, "version"));
  file.pending = jsonfield::boolean(required(object, "pending"));
  file.deleting = jsonfield::boolean(required(object, "deleting"));
  file.size = jsonSigned64(required(object, "size"));
  file.admitted = optionalNumber(object, "admitted");
  return file;
}

std::vector<NativeFSStatus::File> NativeFSStatus::filesIn(const NativeFSNamespace& index,
                                                        std::optional<std::uint64_t> uploadOwner,
                                                        std::optional<double> admitted) {
  // Keeps the index's answer beside the entry, so that sorting need not ask again. The pointers
  // are used after the collecting loop, so the elements of entries() must stay in place for the
  // whole call.
  struct Pair {
    const NativeFSNamespace::Entry* entry;
    bool pending;
  };
  std::vector<Pair> pairs;
  for (const auto& entry : index.entries()) {
    if (entry.isFolder() || index.isUnderSystemFolder(entry) || index.hasHiddenComponent(entry, false)) continue;
    bool pending = index.isPending(entry);
    // An unlinked file stays in view while its change is pending and gets a row marked deleting;
    // once unlinked and no longer pending it drops out.
    if (entry.linked || pending) pairs.push_back({&entry, pending});
  }
  // Pending outranks age: a pending file modified at 0 comes before a published one modified at 9.
  // Equal pairs compare false both ways, and the stable sort then keeps them in journal order.
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    if (a.pending != b.pending) return a.pending;
    return a.entry->modified > b.entry->modified;
  });
  // The cut must follow the sort, so that the lowest-ranked rows are the ones lost. Without the
  // size test, resize would also grow a short list: three pairs would become eight, five of them
  // with null entries that the loop below dereferences.
  if (pairs.size() > kMaxFiles) pairs.resize(kMaxFiles);

  std::vector<File> rows;
  rows.reserve(pairs.size());
  for (const auto& [entry, pending] : pairs) {
    File row;
    row.id = "fskit/" + std::to_string(entry->id);
    row.name = entry->name;
    row.path = index.path(*entry);
    // Local content is tested first because an entry may have a published file too: at generation
    // 4 such an entry shows "pending-4", not the published version id. With neither content nor
    // file it is "local".
    if (entry->content) {
      row.version = "pending-" + std::to_string(entry->generation);
    } else if (!entry->file) {
      row.version = "local";
    } else {
      row.version = NativeProfile::hex(entry->file->versionID);
    }
    row.pending = pending;
    row.deleting = !entry->linked;
    row.size = clampedSize(entry->size);
    // The value appears nowhere if the owner's row was filtered out or cut above.
    if (uploadOwner && *uploadOwner == entry->id) row.admitted = admitted;
    rows.push_back(std::move(row));
  }
  return rows;
}

// The measuring runs as an argument of the delegation, before any field is initialised.
NativeFSStatus::NativeFSStatus(const NativeFSJournalStore& store, const NativeFSJournalRecords::State& state,
                               const NativeFSNamespace& index, const NativeFSObserved& observed)
    : NativeFSStatus(store.allocatedBytes(), state, index, observed) {}

// Without a running upload filesIn gets no owner, so observed.admitted reaches no row even when it
// is set.
NativeFSStatus::NativeFSStatus(std::int64_t allocation, const NativeFSJournalRecords::State& state,
                               const NativeFSNamespace& index, const NativeFSObserved& observed)
    : installationID(state.run),
      files(NativeFSStatus::filesIn(index, state.upload ? std::optional(state.upload->owner) : std::nullopt,
                                  observed.admitted)),
      pendingCount(index.pendingCount()),
      pendingAllocation(allocation),
      lastRefresh(observed.lastRefresh),
      failure(observed.failure),
      authenticationRejected(observed.authenticationRejected),
      deletions(state.deletions),
      timeline(observed.timeline),
      frozenReadAt(observed.frozenReadAt),
      uploadProgress(observed.uploadProgress) {
  for (const auto& entry : index.entries()) {
    // Counts by other rules than filesIn: hidden names are included and unlinked files are not.
    // The total can therefore differ from the rows either way, even when there are fewer than
    // eight.
    if (!entry.isFolder() && entry.linked && !index.isUnderSystemFolder(entry)) ++totalFileCount;
    if (index.isTooLarge(entry)) tooLarge.push_back(index.path(entry));
    if (index.isUnfinished(entry)) {
      damaged.push_back(index.path(entry));
      // Copies the path just added to damaged, so that push has to come first. Reading content
      // here relies on isUnfinished() holding only for entries that have content.
      if (!entry.content->refused) interrupted.push_back(damaged.back());
    }
  }
  // Without a usage value all four fields stay absent; with one, graceUntil may still be empty by
  // itself.
  if (observed.usage) {
    remoteSize = observed.usage->current;
    reserved = observed.usage->reserved;
    allowance = observed.usage->allowance;
    graceUntil = observed.usage->graceUntil;
  }
}

std::vector<std::string> NativeFSStatus::attemptPaths(const NativeFSJournalRecords::State& state,
                                                      const NativeFSNamespace& index) {
  std::vector<std::string> paths;
  if (!state.prepared) return paths;
  // A content attempt is named by its owner alone, so the expected catalog is not parsed. An owner
  // the index does not know gives an empty list.
  if (state.upload) {
    if (const auto* entry = index.entry(state.upload->owner)) paths.push_back(index.path(*entry));
    return paths;
  }
  // Catalog identifiers whose item the attempt adds, moves, renames or
  // removes.
  const NativeCollection expected = NativeCollection::fromJson(state.prepared->expectedCollection);
  std::unordered_set<crypto::Bytes, NativeBytesHash> kept, changed;
  for (const auto& item : expected.entries) {
    kept.insert(item.identifier());
    const NativeCatalogEntry* now = index.remote(item.identifier());
    // New to the catalog, moved or renamed counts as changed; an item that differs in content
    // alone does not.
    if (!now || now->parentID() != item.parentID() || now->name() != item.name()) changed.insert(item.identifier());
  }
  // A removed item does not occur in the expected catalog, so it is found only from this side. The
  // loop above must have filled kept completely first, or items that stay would be taken for
  // removed.
  for (const auto& item : index.collection().entries) {
    if (!kept.contains(item.identifier())) changed.insert(item.identifier());
  }
  // Walks the entries and not the set, which has no order of its own. The paths are also the
  // journal's current ones: a file renamed from Report.txt to Summary.txt is listed as
  // Docs/Summary.txt.
  for (const auto& entry : index.entries()) {
    if (paths.size() == kMaxFiles) break;
    const crypto::Bytes* key = NativeFSNamespace::catalogKey(entry);
    if (key == nullptr || !changed.contains(*key)) continue;
    std::string path = index.path(entry);
    // A path shared by two entries is listed once and uses up one place. With at most eight paths
    // a linear search is enough.
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
  }
  return paths;
}

nlohmann::ordered_json NativeFSStatus::toJson() const {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the text.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["installationID"] = installationID.text();
  out["files"] = jsonfield::arrayOf(files);
  out["totalFileCount"] = totalFileCount;
  out["pendingCount"] = pendingCount;
  out["pendingAllocation"] = pendingAllocation;
  if (remoteSize) out["remoteSize"] = *remoteSize;
  if (reserved) out["reserved"] = *reserved;
  if (allowance) out["allowance"] = *allowance;
  if (graceUntil) out["graceUntil"] = *graceUntil;
  if (lastRefresh) out["lastRefresh"] = *lastRefresh;
  if (failure) out["failure"] = *failure;
  out["authenticationRejected"] = authenticationRejected;
  out["deletions"] = jsonfield::arrayOf(deletions);
  if (timeline) out["timeline"] = timeline->toJson();
  if (frozenReadAt) out["frozenReadAt"] = *frozenReadAt;
  // A missing list is read back as an empty one, so leaving out the key loses nothing; the same
  // holds for a pendingOpen of 0.
  if (!tooLarge.empty()) out["tooLarge"] = tooLarge;
  if (!damaged.empty()) out["damaged"] = damaged;
  if (!interrupted.empty()) out["interrupted"] = interrupted;
  if (!unconfirmed.empty()) out["unconfirmed"] = unconfirmed;
  if (!writing.empty()) out["writing"] = writing;
  if (!appending.empty()) out["appending"] = appending;
  if (pendingOpen != 0) out["pendingOpen"] = pendingOpen;
  if (uploadProgress) {
    // Each inner pair starts with a string, which makes nlohmann build an object here and not an
    // array of arrays.
    out["uploadProgress"] = {{"filesSent", uploadProgress->filesSent}, {"fileCount", uploadProgress->fileCount}};
  }
  if (waitingForSpace) {
    out["waitingForSpace"] = {{"path", waitingForSpace->path}, {"missingBytes", waitingForSpace->missingBytes}};
  }
  if (stalled) {
    out["stalled"] = {{"operation", stalled->operation},
                      {"seconds", stalled->seconds},
                      {"requests", stalled->requests},
                      {"pid", stalled->pid}};
  }
  return out;
}

NativeFSStatus NativeFSStatus::fromJson(const nlohmann::json& json) {
  const auto& object = jsonfield::object(json);
  // Starts from the defaults, so a key that is left out keeps its field's default value.
  NativeFSStatus status;
  auto run = Uuid::parse(jsonfield::text(required(object, "installationID")));
  if (!run) throw NativeFailure::invalidInput();
  status.installationID = *run;
  status.files = jsonfield::listOf<File>(required(object, "files"));
  status.totalFileCount = jsonSigned64(required(object, "totalFileCount"));
  status.pendingCount = jsonSigned64(required(object, "pendingCount"));
  status.pendingAllocation = jsonSigned64(required(object, "pendingAllocation"));
  status.remoteSize = optionalUnsigned(object, "remoteSize");
  status.reserved = optionalUnsigned(object, "reserved");
  status.allowance = optionalUnsigned(object, "allowance");
  status.graceUntil = optionalUnsigned(object, "graceUntil");
  status.lastRefresh = optionalNumber(object, "lastRefresh");
  if (const auto* failure = jsonfield::member(object, "failure")) status.failure = jsonfield::text(*failure);
  status.authenticationRejected = jsonfield::boolean(required(object, "authenticationRejected"));
  status.deletions = jsonfield::listOf<Deletion>(required(object, "deletions"));
  if (const auto* timeline = jsonfield::member(object, "timeline")) {
    status.timeline = NativeStorageTimeline::fromJson(*timeline);
  }
  status.frozenReadAt = optionalNumber(object, "frozenReadAt");
  status.tooLarge = optionalPaths(object, "tooLarge");
  status.damaged = optionalPaths(object, "damaged");
  status.interrupted = optionalPaths(object, "interrupted");
  status.unconfirmed = optionalPaths(object, "unconfirmed");
  status.writing = optionalPaths(object, "writing");
  status.appending = optionalPaths(object, "appending");
  if (const auto* open = jsonfield::member(object, "pendingOpen")) {
    status.pendingOpen = jsonSigned64(*open);
    // Compares with pendingCount, which must have been read before this point: with 3 pending, 2
    // is taken and 4 is refused.
    if (status.pendingOpen < 0 || status.pendingOpen > status.pendingCount) throw NativeFailure::invalidInput();
  }
  if (const auto* progress = jsonfield::member(object, "uploadProgress")) {
    const auto& counts = jsonfield::object(*progress);
    const NativeFSUploadProgress read{jsonSigned64(required(counts, "filesSent")),
                                      jsonSigned64(required(counts, "fileCount"))};
    // The two tests also rule out a negative fileCount, since filesSent would have to be at least
    // 0 and yet no larger. 0 of 0 passes, 6 of 5 does not.
    if (read.filesSent < 0 || read.filesSent > read.fileCount) throw NativeFailure::invalidInput();
    status.uploadProgress = read;
  }
  if (const auto* waiting = jsonfield::member(object, "waitingForSpace")) {
    const auto& fields = jsonfield::object(*waiting);
    status.waitingForSpace = SpaceWait{jsonfield::text(required(fields, "path")),
                                       jsonfield::unsigned64(required(fields, "missingBytes"))};
  }
  if (const auto* stalled = jsonfield::member(object, "stalled")) {
    const auto& fields = jsonfield::object(*stalled);
    status.stalled = Stall{jsonfield::text(required(fields, "operation")),
                           jsonfield::unsigned64(required(fields, "seconds")),
                           jsonfield::unsigned64(required(fields, "requests")),
                           jsonSigned64(required(fields, "pid"))};
  }
  return status;
}

// dump() writes compact text and throws on a string that is not valid UTF-8, so names, paths and
// messages in the report have to be UTF-8.
std::string NativeFSStatus::encode() const { return toJson().dump(); }

// Parsing and field reading both run inside readingJson. Callers have to expect two kinds of
// failure: JsonReadError for text that breaks off, NativeFailure for a report of the wrong shape.
NativeFSStatus NativeFSStatus::decode(std::string_view text) {
  return readingJson([&] { return fromJson(readJson(text)); });
}

}  // namespace riduve

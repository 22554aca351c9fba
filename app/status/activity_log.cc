/*
 * Turns file system status reports into a bounded activity log, oldest entry first, and converts
 * that log to and from JSON. record() checks the deletions, adds entries for new deletions and
 * finished changes, and then swaps the pending entries for those of the current report. It depends
 * on state kept between reports: the seen deletion receipts, the pending IDs and a baseline loaded
 * from storage. recent() uses the pending IDs to choose what to show. Reading JSON checks its
 * form, while validateEntries() checks limits and values as a separate step.
 */
#include "app/status/activity_log.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "platform/crypto/sha256.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/json_fields.h"
#include "shared/foundation/json_writer.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/uuid.h"

namespace riduve {

namespace {

using jsonfield::required;
using namespace RiduveStatusObservation;

// In bytes and inclusive: a part of 128 bytes passes, one of 129 does not.
constexpr std::size_t kMaxReceiptPart = 128;

// Used in both directions, and the names are what is stored. Renaming one makes kindFromText()
// reject logs written before, and a new kind needs a row here or to_string() would write it as
// "problem".
constexpr std::pair<RiduveActivity::Kind, std::string_view> kKindNames[] = {
    {RiduveActivity::Kind::available, "available"}, {RiduveActivity::Kind::confirmed, "confirmed"},
    {RiduveActivity::Kind::deleted, "deleted"},     {RiduveActivity::Kind::trashed, "trashed"},
    {RiduveActivity::Kind::pending, "pending"},     {RiduveActivity::Kind::problem, "problem"},
};

RiduveActivity::Kind kindFromText(std::string_view text) {
  for (const auto& [kind, name] : kKindNames) {
    if (name == text) return kind;
  }
  throw NativeFailure::invalidInput();
}

std::optional<std::string> optionalText(const nlohmann::json& object, std::string_view key) {
  if (const auto* value = jsonfield::member(object, key)) return jsonfield::text(*value);
  return std::nullopt;
}

// The JSON library keeps non-negative parsed integers as unsigned, so those are tested first:
// 9223372036854775808 is rejected instead of turning negative. A number with a fraction part, even
// 1.0, is refused. Negative values pass here; validateEntries() rejects them for sizes.
std::int64_t signed64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(INT64_MAX)) throw NativeFailure::invalidInput();
    return static_cast<std::int64_t>(number);
  }
  if (!value.is_number_integer()) throw NativeFailure::invalidInput();
  return value.get<std::int64_t>();
}

// Repeated elements collapse into one without an error.
std::set<std::string> textSet(const nlohmann::json& value) {
  if (!value.is_array()) throw NativeFailure::invalidInput();
  std::set<std::string> set;
  for (const auto& element : value) set.insert(jsonfield::text(element));
  return set;
}

// The set is sorted, so equal sets give the same array.
nlohmann::ordered_json textArray(const std::set<std::string>& set) {
  auto array = nlohmann::ordered_json::array();
  for (const auto& text : set) array.push_back(text);
  return array;
}

bool receiptPartFits(const std::string& text) { return !text.empty() && text.size() <= kMaxReceiptPart; }

// Serves both as the receipt and as the entry's id. The prefix keeps two events of one version
// apart: trashing id "a" at version "3" gives "trashed/a/3", and deleting it later gives
// "deleted/a/3".
std::string deletionKey(const NativeFSDeletion& deletion) {
  return std::string(deletion.trashed ? "trashed/" : "deleted/") + deletion.id + "/" + deletion.version;
}

}  // namespace

std::string_view to_string(RiduveActivity::Kind kind) {
  for (const auto& [each, name] : kKindNames) {
    if (each == kind) return name;
  }
  return "problem";
}

// An entry without a name, or with an invalid one, cannot be opened whatever its kind; deleted,
// trashed and problem entries cannot be opened at all.
bool RiduveActivity::isOpenable() const {
  if (!name || !NativeProfile::isValidName(*name)) return false;
  return kind == Kind::available || kind == Kind::confirmed || kind == Kind::pending;
}

// Absent optionals are left out rather than written as null, and fromJson() reads a missing key as
// absent again.
nlohmann::ordered_json RiduveActivity::toJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  if (name) out["name"] = *name;
  out["kind"] = std::string(to_string(kind));
  out["date"] = date;
  if (fileIdentity) out["fileIdentity"] = *fileIdentity;
  if (deleting) out["deleting"] = *deleting;
  if (size) out["size"] = *size;
  return out;
}

RiduveActivity RiduveActivity::fromJson(const nlohmann::json& json) {
  const auto& object = jsonfield::object(json);
  RiduveActivity entry;
  entry.id = jsonfield::text(required(object, "id"));
  entry.name = optionalText(object, "name");
  entry.kind = kindFromText(jsonfield::text(required(object, "kind")));
  const auto& date = required(object, "date");
  // Whole numbers are accepted as well as fractions. Whether the date is finite is checked in
  // validateEntries().
  if (!date.is_number()) throw NativeFailure::invalidInput();
  entry.date = date.get<double>();
  entry.fileIdentity = optionalText(object, "fileIdentity");
  if (const auto* deleting = jsonfield::member(object, "deleting")) entry.deleting = jsonfield::boolean(*deleting);
  if (const auto* size = jsonfield::member(object, "size")) entry.size = signed64(*size);
  return entry;
}

nlohmann::ordered_json RiduveActivityLog::FileState::toJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = name;
  out["version"] = jsonfield::bytesValue(version);
  out["parent"] = jsonfield::bytesValue(parent);
  if (pathDigest) out["pathDigest"] = jsonfield::bytesValue(*pathDigest);
  return out;
}

RiduveActivityLog::FileState RiduveActivityLog::FileState::fromJson(const nlohmann::json& json) {
  const auto& object = jsonfield::object(json);
  FileState state;
  state.name = jsonfield::text(required(object, "name"));
  state.version = jsonfield::bytes(required(object, "version"));
  state.parent = jsonfield::bytes(required(object, "parent"));
  state.pathDigest = jsonfield::optionalBytes(object, "pathDigest");
  return state;
}

// These bytes feed the hash in entryID(), hence the sorted keys. Adding or renaming a field
// changes the ids of pending changes, so stored pending entries would no longer match and would be
// replaced with a new date. An unknown size is omitted and so differs from a size of 0.
std::string RiduveActivityLog::PendingChange::encoded() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["fileIdentity"] = fileIdentity;
  out["name"] = name;
  out["version"] = version;
  out["deleting"] = deleting;
  if (size) out["size"] = *size;
  return platformJson(out, JsonKeyOrder::sorted);
}

// Derived from the content, so the same change in the next report gets the same id and append()
// keeps the entry with its first date. A new version, name or size gives a new id.
std::string RiduveActivityLog::PendingChange::entryID() const {
  // Kept in a variable because the view passed to the hash points into it.
  const std::string bytes = encoded();
  const crypto::Digest digest =
      crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return "pending/" + NativeProfile::hex(digest);
}

// An entry whose id is already present is dropped, which leaves the older one with its date and
// position.
void RiduveActivityLog::append(RiduveActivity entry) {
  const bool known =
      std::any_of(entries.begin(), entries.end(), [&](const RiduveActivity& each) { return each.id == entry.id; });
  if (known) return;
  entries.push_back(std::move(entry));
  // Cuts from the front, where the oldest are: with one entry too many, the end minus the limit is
  // the second element, so just the first is erased.
  if (entries.size() > kMaxEntries) entries.erase(entries.begin(), entries.end() - kMaxEntries);
}

// The caller passes the files of the report before this one as `previous`. Entries for finished
// changes get random ids, so comparing with an outdated map would record the same change twice.
void RiduveActivityLog::record(const NativeFSStatus& report,
                               const std::map<std::string, NativeFSStatus::File>& previous, double date) {
  // The deletions are checked in full before anything is changed, so a refused report leaves the
  // log as it was.
  if (report.deletions.size() > kMaxDeletions) throw NativeFailure::validation(kUnit, kReportShape);
  for (const auto& deletion : report.deletions) {
    if (!receiptPartFits(deletion.id) || !receiptPartFits(deletion.version) ||
        !NativeProfile::isValidName(deletion.name)) {
      throw NativeFailure::validation(kUnit, kReportShape);
    }
  }

  std::set<std::string> receipts;
  for (const auto& deletion : report.deletions) {
    std::string key = deletionKey(deletion);
    receipts.insert(key);
    // The id check in append() would not be enough: once the entry has been cut off by the size
    // limit, a deletion still in the report would be logged again.
    if (observedReceipts.contains(key)) continue;
    append(RiduveActivity{.id = key,
                          .name = deletion.name,
                          .kind = deletion.trashed ? RiduveActivity::Kind::trashed : RiduveActivity::Kind::deleted,
                          .date = date,
                          .fileIdentity = deletion.id,
                          .deleting = std::nullopt,
                          .size = std::nullopt});
  }

  std::vector<PendingChange> changes;
  for (const auto& file : report.files) {
    if (file.pending) {
      // Put aside until the finished changes are recorded, because pending entries are rebuilt as
      // a whole below.
      changes.push_back(PendingChange{file.id, file.name, file.version, file.deleting, file.size});
      continue;
    }
    // Searched from the back for the file's latest entry, including one appended for a deletion
    // just above.
    const auto newest = std::find_if(entries.rbegin(), entries.rend(), [&](const RiduveActivity& entry) {
      return entry.fileIdentity == file.id;
    });
    // A listed file whose latest entry says trashed has returned. The entry appended for it
    // becomes the latest, so the next report does not see it as returning again.
    const bool cameBack = newest != entries.rend() && newest->kind == RiduveActivity::Kind::trashed;
    const auto before = previous.find(file.id);
    const bool hadBefore = before != previous.end();
    if (!cameBack) {
      // A file seen for the first time makes no entry, so a first report does not fill the log
      // with existing files.
      if (!hadBefore) continue;
      const auto& old = before->second;
      // A file that was pending gets past this even with the same version and path, since the end
      // of its pending state is itself the event.
      if (old.version == file.version && old.path == file.path && !old.pending) continue;
    }
    // Stays `available` for a change that was not pending in the previous report. If it was, the
    // change has now gone through: `confirmed`, or `deleted` when the file is marked as deleting.
    RiduveActivity::Kind kind = RiduveActivity::Kind::available;
    if (hadBefore && before->second.pending) {
      kind = file.deleting ? RiduveActivity::Kind::deleted : RiduveActivity::Kind::confirmed;
    }
    append(RiduveActivity{.id = Uuid::random().text(),
                          .name = file.name,
                          .kind = kind,
                          .date = date,
                          .fileIdentity = file.id,
                          .deleting = std::nullopt,
                          .size = file.size});
  }

  std::vector<RiduveActivity> pendingEntries;
  std::set<std::string> pendingNow;
  for (const auto& change : changes) {
    RiduveActivity entry{.id = change.entryID(),
                         .name = std::nullopt,
                         .kind = RiduveActivity::Kind::pending,
                         .date = date,
                         .fileIdentity = change.fileIdentity,
                         .deleting = change.deleting ? std::optional<bool>(true) : std::nullopt,
                         .size = change.size};
    if (!change.name.empty()) {
      // When the report gives no name, the baseline's is used, so this must run before the
      // baseline is cleared. The id was computed from the empty name and does not depend on the
      // fallback. With neither, the entry stays without a name.
      entry.name = change.name;
    } else if (const auto state = baseline.find(change.fileIdentity); state != baseline.end()) {
      entry.name = state->second.name;
    }
    pendingNow.insert(entry.id);
    pendingEntries.push_back(std::move(entry));
  }
  pendingIDs = pendingNow;
  // Removes pending entries whose change is no longer reported. Those still pending stay, and
  // append() below then ignores their new copies.
  std::erase_if(entries, [&](const RiduveActivity& entry) {
    return entry.kind == RiduveActivity::Kind::pending && !pendingNow.contains(entry.id);
  });

  // Recording starts from an empty catalog snapshot: every file a stored
  // baseline still names is gone from it.
  if (observed) {
    // The baseline is cleared at the end of record(), so this has work to do only after one was
    // put in again, as fromJson() does.
    for (const auto& [identity, state] : baseline) {
      append(RiduveActivity{.id = Uuid::random().text(),
                            .name = state.name,
                            .kind = RiduveActivity::Kind::deleted,
                            .date = date,
                            .fileIdentity = identity,
                            .deleting = std::nullopt,
                            .size = std::nullopt});
    }
  }
  // Appended last, so that new pending entries are at the end and the size limit cuts older ones
  // first.
  for (auto& entry : pendingEntries) append(std::move(entry));

  baseline.clear();
  observed = true;
  // Replaced, not merged: a receipt that has left the report is forgotten, which keeps the set
  // within the limit on deletions.
  observedReceipts = std::move(receipts);
}

// Throws on the first violation and changes nothing. Too many entries and a repeated id are
// reported with the same code.
void RiduveActivityLog::validateEntries(const std::vector<RiduveActivity>& entries) {
  if (entries.size() > kMaxEntries) throw NativeFailure::validation(kUnit, kEntryCount);
  // The views point into the entries' own ids, which stay unchanged during the check.
  std::unordered_set<std::string_view> ids;
  for (const auto& entry : entries) {
    if (!ids.insert(entry.id).second) throw NativeFailure::validation(kUnit, kEntryCount);
  }
  // A missing name or size is fine; a present one must be valid, and a size of 0 is allowed.
  for (const auto& entry : entries) {
    if (!std::isfinite(entry.date) || (entry.name && !NativeProfile::isValidName(*entry.name)) ||
        (entry.size && *entry.size < 0)) {
      throw NativeFailure::validation(kUnit, kEntryShape);
    }
  }
}

// Pending entries come first, then the others, newest first in both groups, with one row per file.
// Stored as A confirmed, B pending, A trashed, the result is B pending, A trashed. A file's
// pending entry thus hides even a newer finished one.
std::vector<RiduveActivity> RiduveActivityLog::recent() const {
  std::vector<const RiduveActivity*> ordered;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (pendingIDs.contains(it->id)) ordered.push_back(&*it);
  }
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!pendingIDs.contains(it->id)) ordered.push_back(&*it);
  }
  std::vector<RiduveActivity> shown;
  std::set<std::string> files;
  for (const RiduveActivity* entry : ordered) {
    // Skipped before the file is marked as seen, so a problem entry does not hide an older entry
    // of the same file.
    if (entry->kind == RiduveActivity::Kind::problem) continue;
    // An entry without a file identity counts under its own id and is not merged with others.
    if (!files.insert(entry->fileIdentity.value_or(entry->id)).second) continue;
    shown.push_back(*entry);
    if (shown.size() == kMaxShown) break;
  }
  return shown;
}

// The five keys are written even when their values are empty, because fromJson() requires them.
nlohmann::ordered_json RiduveActivityLog::toJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["entries"] = jsonfield::arrayOf(entries);
  auto states = nlohmann::ordered_json::object();
  for (const auto& [identity, state] : baseline) states[identity] = state.toJson();
  out["baseline"] = std::move(states);
  out["observed"] = observed;
  out["observedReceipts"] = textArray(observedReceipts);
  out["pendingIDs"] = textArray(pendingIDs);
  return out;
}

// Fills a local log, so a missing key or a malformed value throws without leaving a half-read log
// behind.
RiduveActivityLog RiduveActivityLog::fromJson(const nlohmann::json& json) {
  const auto& object = jsonfield::object(json);
  RiduveActivityLog log;
  log.entries = jsonfield::listOf<RiduveActivity>(required(object, "entries"));
  const auto& states = jsonfield::object(required(object, "baseline"));
  for (const auto& [identity, state] : states.items()) log.baseline.emplace(identity, FileState::fromJson(state));
  log.observed = jsonfield::boolean(required(object, "observed"));
  log.observedReceipts = textSet(required(object, "observedReceipts"));
  log.pendingIDs = textSet(required(object, "pendingIDs"));
  return log;
}

}  // namespace riduve

#include "shared/fs/journal_records.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "shared/foundation/json_fields.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/json_secrets.h"
#include "shared/foundation/json_writer.h"
#include "shared/foundation/native_failure.h"

namespace riduve {

namespace {

using jsonfield::required;

// 2001-01-01 00:00:00 UTC in Unix seconds.
constexpr double kReferenceEpoch = 978307200.0;
// Enough for every double to read back as itself.
constexpr std::size_t kDateDigits = 17;

std::uint32_t unsigned32(const nlohmann::json& value) {
  auto wide = jsonfield::unsigned64(value);
  if (wide > std::numeric_limits<std::uint32_t>::max()) throw NativeFailure::invalidInput();
  return static_cast<std::uint32_t>(wide);
}

double seconds(const nlohmann::json& value) {
  if (!value.is_number()) throw NativeFailure::invalidInput();
  return value.get<double>();
}

// A date in the stored text: its shortest round-trip digits, padded with
// zeros to 17 significant digits. The shortest form of one time and the
// next differ in length now and then, and a change of an entry's length
// moves every later byte of the stored state into another leaf; padded,
// a touch leaves the length alone. The padded number is the same decimal
// number, so it reads back as the same value. Integral values, and those
// written with an exponent, are left as the writer puts them.
std::optional<std::string> paddedSeconds(double value) {
  if (!std::isfinite(value)) throw NativeFailure::invalidInput();
  if (value == std::floor(value)) return std::nullopt;
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, written.ptr);
  if (text.find_first_of("eE") != std::string::npos || text.find('.') == std::string::npos) return std::nullopt;
  std::size_t digits = 0;
  bool leading = true;
  for (char c : text) {
    if (c < '0' || c > '9') continue;
    if (leading && c == '0') continue;
    leading = false;
    ++digits;
  }
  if (digits < kDateDigits) text.append(kDateDigits - digits, '0');
  return text;
}

// Only the canonical upper-case text is a stored run identifier.
Uuid canonicalUuid(const nlohmann::json& value) {
  auto text = jsonfield::text(value);
  auto parsed = Uuid::parse(text);
  if (!parsed || parsed->text() != text) throw NativeFailure::invalidInput();
  return *parsed;
}

}  // namespace

std::int64_t jsonSigned64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw NativeFailure::invalidInput();
    }
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  throw NativeFailure::invalidInput();
}

NativeReferenceSeconds referenceSeconds(std::chrono::system_clock::time_point time) {
  auto since = std::chrono::duration<double>(time.time_since_epoch()).count();
  return since - kReferenceEpoch;
}

nlohmann::ordered_json NativeFSContentSnapshot::toJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["size"] = size;
  if (root) out["root"] = jsonfield::bytesValue(*root);
  if (unfinished) out["unfinished"] = true;
  if (refused) out["refused"] = true;
  if (beginning) out["beginning"] = *beginning;
  return out;
}

NativeFSContentSnapshot NativeFSContentSnapshot::fromJson(const nlohmann::json& json) {
  const auto& object = jsonfield::object(json);
  NativeFSContentSnapshot snapshot;
  snapshot.size = jsonfield::unsigned64(required(object, "size"));
  snapshot.root = jsonfield::optionalBytes(object, "root");
  if (const auto* unfinished = jsonfield::member(object, "unfinished")) {
    snapshot.unfinished = jsonfield::boolean(*unfinished);
  }
  if (const auto* refused = jsonfield::member(object, "refused")) snapshot.refused = jsonfield::boolean(*refused);
  if (const auto* beginning = jsonfield::member(object, "beginning")) {
    snapshot.beginning = jsonfield::unsigned64(*beginning);
  }
  return snapshot;
}

nlohmann::ordered_json NativeFSDeletion::toJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  out["name"] = name;
  out["version"] = version;
  out["trashed"] = trashed;
  return out;
}

NativeFSDeletion NativeFSDeletion::fromJson(const nlohmann::json& json) {
  const auto& object = jsonfield::object(json);
  NativeFSDeletion deletion;
  deletion.id = jsonfield::text(required(object, "id"));
  deletion.name = jsonfield::text(required(object, "name"));
  deletion.version = jsonfield::text(required(object, "version"));
  deletion.trashed = jsonfield::boolean(required(object, "trashed"));
  return deletion;
}

nlohmann::ordered_json NativeFSJournalRecords::Entry::toJson() const {
  nlohmann::ordered_json out = jsonfield::objectFor(16);
  out["id"] = id;
  out["name"] = name;
  if (file) out["file"] = file->toJson();
  if (content) out["content"] = content->toJson();
  out["size"] = size;
  out["generation"] = generation;
  out["linked"] = linked;
  out["immutable"] = immutable;
  out["mode"] = mode;
  out["modified"] = modified;
  auto attributes = nlohmann::ordered_json::object();
  for (const auto& [key, value] : xattrs) attributes[key] = jsonfield::bytesValue(value);
  out["xattrs"] = std::move(attributes);
  out["parentID"] = parentID;
  if (folderID) out["folderID"] = jsonfield::bytesValue(*folderID);
  out["staleOpen"] = staleOpen;
  out["replacementRetirement"] = replacementRetirement;
  if (swappedWith) out["swappedWith"] = *swappedWith;
  return out;
}

NativeFSJournalRecords::Entry NativeFSJournalRecords::Entry::fromJson(const nlohmann::json& json) {
  const auto& object = jsonfield::object(json);
  Entry entry;
  entry.id = jsonfield::unsigned64(required(object, "id"));
  entry.name = jsonfield::text(required(object, "name"));
  if (const auto* file = jsonfield::member(object, "file")) {
    entry.file = NativeRemoteFile::fromJson(jsonfield::object(*file));
  }
  if (const auto* content = jsonfield::member(object, "content")) {
    entry.content = NativeFSContentSnapshot::fromJson(*content);
  }
  entry.size = jsonfield::unsigned64(required(object, "size"));
  entry.generation = jsonfield::unsigned64(required(object, "generation"));
  entry.linked = jsonfield::boolean(required(object, "linked"));
  entry.immutable = jsonfield::boolean(required(object, "immutable"));
  entry.mode = unsigned32(required(object, "mode"));
  entry.modified = seconds(required(object, "modified"));
  const auto& attributes = jsonfield::object(required(object, "xattrs"));
  for (auto it = attributes.begin(); it != attributes.end(); ++it) {
    entry.xattrs.emplace(it.key(), jsonfield::bytes(it.value()));
  }
  entry.parentID = jsonfield::unsigned64(required(object, "parentID"));
  entry.folderID = jsonfield::optionalBytes(object, "folderID");
  entry.staleOpen = jsonfield::boolean(required(object, "staleOpen"));
  entry.replacementRetirement = jsonfield::boolean(required(object, "replacementRetirement"));
  if (const auto* swapped = jsonfield::member(object, "swappedWith")) entry.swappedWith = jsonfield::unsigned64(*swapped);
  return entry;
}

nlohmann::ordered_json NativeFSJournalRecords::Upload::toJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  out["generation"] = generation;
  out["owner"] = owner;
  return out;
}

NativeFSJournalRecords::Upload NativeFSJournalRecords::Upload::fromJson(const nlohmann::json& json) {
  const auto& object = jsonfield::object(json);
  Upload upload;
  upload.id = jsonfield::unsigned64(required(object, "id"));
  upload.generation = jsonfield::unsigned64(required(object, "generation"));
  upload.owner = jsonfield::unsigned64(required(object, "owner"));
  return upload;
}

NativeFSJournalRecords::State::State(const State& other)
    : run(other.run),
      collection(other.collection),
      entries(other.entries),
      nextID(other.nextID),
      prepared(other.prepared),
      upload(other.upload),
      conflictCopies(other.conflictCopies),
      access(other.access.copy()),
      deletions(other.deletions) {}

NativeFSJournalRecords::State& NativeFSJournalRecords::State::operator=(const State& other) {
  if (this != &other) *this = State(other);
  return *this;
}

namespace {

using State = NativeFSJournalRecords::State;
using Entry = NativeFSJournalRecords::Entry;
using Upload = NativeFSJournalRecords::Upload;

// The state's JSON; with `secrets`, the device's keys are lent to it and
// left empty.
// Without `whole`, "collection", "entries" and "prepared" are left for the
// caller to fill.
nlohmann::ordered_json stateJson(const State& state, JsonSecrets* secrets, bool whole = true) {
  nlohmann::ordered_json out = jsonfield::objectFor(9);
  out["run"] = state.run.text();
  out["collection"] = whole ? state.collection.toJson() : nlohmann::ordered_json();
  out["entries"] = whole ? jsonfield::arrayOf(state.entries) : nlohmann::ordered_json();
  out["nextID"] = state.nextID;
  if (state.prepared) out["prepared"] = whole ? state.prepared->toJson() : nlohmann::ordered_json();
  if (state.upload) out["upload"] = state.upload->toJson();
  out["conflictCopies"] = state.conflictCopies;
  out["access"] = secrets != nullptr ? state.access.toJson(*secrets, {"access"}) : state.access.toJson();
  out["deletions"] = jsonfield::arrayOf(state.deletions);
  return out;
}

// The sorted text of a value that holds the keys of the objects the
// collection references; the value's strings are wiped once it is written.
crypto::SecretText sortedText(nlohmann::ordered_json value, const JsonSecrets& secrets = JsonSecrets{}) {
  crypto::SecretText text = platformJson(value, JsonKeyOrder::sorted, secrets);
  wipeStrings(value);
  return text;
}

// The stored text of an entry: its sorted JSON, with the date padded
// (paddedSeconds). The date goes in through a placeholder no stored
// value holds: a word drawn once per process, after a space, which no
// Base64 value has.
crypto::SecretText entryText(const Entry& entry) {
  nlohmann::ordered_json json = entry.toJson();
  const std::optional<std::string> date = paddedSeconds(entry.modified);
  static const std::string placeholder = "modified " + Uuid::random().text();
  if (date) json["modified"] = placeholder;
  crypto::SecretText text = sortedText(std::move(json));
  if (date) {
    const std::string marked = "\"modified\":\"" + placeholder + "\"";
    const std::size_t at = text.find(marked);
    if (at == crypto::SecretText::npos) throw std::logic_error("entry text without its date's placeholder");
    text.replace(at, marked.size(), "\"modified\":" + *date);
  }
  return text;
}

State stateOf(const nlohmann::json& json, JsonSecrets* secrets) {
  const auto& object = jsonfield::object(json);
  State state;
  state.run = canonicalUuid(required(object, "run"));
  state.collection = NativeCollection::fromJson(jsonfield::object(required(object, "collection")));
  state.entries = jsonfield::listOf<Entry>(required(object, "entries"));
  state.nextID = jsonfield::unsigned64(required(object, "nextID"));
  if (const auto* prepared = jsonfield::member(object, "prepared")) {
    state.prepared = NativePreparedMutation::fromJson(jsonfield::object(*prepared));
  }
  if (const auto* upload = jsonfield::member(object, "upload")) state.upload = Upload::fromJson(*upload);
  state.conflictCopies = jsonSigned64(required(object, "conflictCopies"));
  const auto& access = jsonfield::object(required(object, "access"));
  state.access = secrets != nullptr ? NativeDeviceAccess::fromJson(access, *secrets, {"access"})
                                    : NativeDeviceAccess::fromJson(access);
  state.deletions = jsonfield::listOf<NativeFSDeletion>(required(object, "deletions"));
  return state;
}

}  // namespace

nlohmann::ordered_json NativeFSJournalRecords::State::toJson() const { return stateJson(*this, nullptr); }

NativeFSJournalRecords::State NativeFSJournalRecords::State::fromJson(const nlohmann::json& json) {
  return stateOf(json, nullptr);
}

crypto::SecretText NativeFSJournalRecords::State::encode() const {
  EntryTexts texts;
  return encode(texts);
}

crypto::SecretText NativeFSJournalRecords::State::encode(EntryTexts& texts,
                                                        const std::unordered_set<std::uint64_t>* changed,
                                                        std::string_view previous) const {
  // The state's own members are written around placeholders that no
  // stored value can hold (a fresh random word, unquoted JSON syntax
  // around it), and the texts of the catalog, the entries and the prepared
  // attempt are put in their places: the writer is compact and sorts every
  // object's keys, so a member's text is its value's own sorted text, and
  // an array is its elements' own texts joined by commas.
  JsonSecrets secrets;
  nlohmann::ordered_json json = stateJson(*this, &secrets, false);
  const std::string word = Uuid::random().text();
  const auto placeholder = [&](const char* key) { return std::string(key) + " " + word; };
  json["collection"] = placeholder("collection");
  json["entries"] = placeholder("entries");
  if (prepared) json["prepared"] = placeholder("prepared");
  const crypto::SecretText outer = sortedText(std::move(json), secrets);

  // The catalog and the attempt change only with an upload or a
  // reconciliation, never with the volume's own changes; a caller that
  // vouches for the entries vouches for them too.
  if (!changed || !texts.collection) texts.collection = sortedText(collection.toJson());
  if (!prepared) {
    texts.prepared.reset();
  } else if (!changed || !texts.prepared) {
    texts.prepared = sortedText(prepared->toJson());
  }

  // `texts` is brought up to date in place: a change replaces the texts of
  // the entries it touched and leaves the others where they are. The text
  // is sized for the kept texts (a wiping buffer is wiped whole when it
  // goes, so room to spare costs twice).
  crypto::SecretText out;
  out.reserve(outer.size() + texts.collection->size() + (texts.prepared ? texts.prepared->size() : 0) + texts.bytes +
              entries.size() + 4096);
  std::size_t from = 0;
  // Copies the outer text up to the member `key` and puts `fill` in the
  // placeholder's place. Keys are sorted, so members come in key order.
  const auto member = [&](const char* key, const auto& fill) {
    const std::string marked = "\"" + std::string(key) + "\":\"" + placeholder(key) + "\"";
    const std::size_t at = outer.find(marked, from);
    if (at == crypto::SecretText::npos) throw std::logic_error("state text without a member's placeholder");
    out.append(outer, from, at - from);
    out += '"';
    out += key;
    out += "\":";
    fill();
    from = at + marked.size();
  };
  member("collection", [&] { out += *texts.collection; });
  std::size_t repeats = 0;
  member("entries", [&] {
    out += '[';
    const std::size_t at = out.size();
    // An unchanged entry at the position it had in `previous` is copied
    // from there, with its run of such neighbours (and the commas between
    // them) at once.
    const bool copying = changed && !previous.empty() && texts.ends.size() == texts.order.size() &&
                         texts.entriesAt + (texts.ends.empty() ? 0 : texts.ends.back()) <= previous.size();
    std::vector<std::uint64_t> order;
    std::vector<std::size_t> ends;
    order.reserve(entries.size());
    ends.reserve(entries.size());
    // Every entry is asked about, and a change holds few ids, often far
    // apart (a new file and its folder): a search of the sorted ids costs
    // a comparison or two where a hash lookup costs a division and a miss.
    std::vector<std::uint64_t> changedIDs;
    if (changed) {
      changedIDs.assign(changed->begin(), changed->end());
      std::sort(changedIDs.begin(), changedIDs.end());
    }
    const auto isChanged = [&](std::uint64_t id) {
      return std::binary_search(changedIDs.begin(), changedIDs.end(), id);
    };
    std::optional<std::size_t> run;
    const auto copyRun = [&](std::size_t end) {
      const std::size_t from = *run == 0 ? 0 : texts.ends[*run - 1];
      const std::size_t base = out.size() - at;
      out.append(previous, texts.entriesAt + from, texts.ends[end - 1] - from);
      for (std::size_t k = *run; k < end; ++k) ends.push_back(texts.ends[k] - from + base);
      run.reset();
    };
    for (std::size_t position = 0; position < entries.size(); ++position) {
      const Entry& entry = entries[position];
      order.push_back(entry.id);
      if (copying && position < texts.order.size() && texts.order[position] == entry.id && !isChanged(entry.id)) {
        if (!run) run = position;
        continue;
      }
      if (run) copyRun(position);
      if (position > 0) out += ',';
      const auto [known, added] = texts.byID.try_emplace(entry.id);
      if (!added && ((changed && !isChanged(entry.id)) || known->second.first == entry)) {
        out += known->second.second;
        ends.push_back(out.size() - at);
        continue;
      }
      // An id that stands twice keeps the text of its last entry. With
      // `changed`, none does (the caller vouches for it): a known id
      // encoded again is a changed entry, and counting it would make every
      // change look for texts of gone entries among all of them.
      if (!added && !changed) ++repeats;
      known->second.first = entry;
      texts.bytes -= known->second.second.size();
      known->second.second = entryText(entry);
      texts.bytes += known->second.second.size();
      out += known->second.second;
      ends.push_back(out.size() - at);
    }
    if (run) copyRun(entries.size());
    texts.entriesAt = at;
    texts.order = std::move(order);
    texts.ends = std::move(ends);
    out += ']';
  });
  if (prepared) member("prepared", [&] { out += *texts.prepared; });
  out.append(outer, from);
  // Texts of entries that are gone (only memory: texts are found by id).
  if (texts.size() + repeats > entries.size()) {
    std::unordered_set<std::uint64_t> ids;
    ids.reserve(entries.size());
    for (const Entry& entry : entries) ids.insert(entry.id);
    std::erase_if(texts.byID, [&](const auto& item) {
      if (ids.contains(item.first)) return false;
      texts.bytes -= item.second.second.size();
      return true;
    });
  }
  return out;
}

NativeFSJournalRecords::State NativeFSJournalRecords::State::decode(std::string_view text) {
  crypto::SecretText copy(text);
  return decodeWiping(copy);
}

NativeFSJournalRecords::State NativeFSJournalRecords::State::decodeWiping(crypto::SecretText& text) {
  JsonSecrets secrets;
  NativeDeviceAccess::expectSecrets(secrets, {"access"});
  // Every object reference carries its object's key, and a catalog page's
  // body the keys of what it references.
  secrets.shelter({"secret", "body"});
  return readingJson([&] {
    const WipedJson json = readJson(text, secrets);
    return stateOf(*json, &secrets);
  });
}

}  // namespace riduve

// The journal's records: the whole persisted state of one volume and its
// parts, their JSON form and the checks a stored state must pass.
//
// The records are plain values (a copy is independent of its source). The
// journal actor that owns the live state lives above this layer; it names
// these records as NativeFSJournal::State, ::Entry, ::Upload and ::Capacity
// through aliases of the members of NativeFSJournalRecords, and the local
// content store names its snapshot NativeFSContentStore::Snapshot through an
// alias of NativeFSContentSnapshot.
//
// JSON form: every record is an object keyed by its field names. Integers
// are exact (2^64 - 1 keeps every digit), byte strings are standard Base64,
// `modified` is seconds since 2001-01-01 00:00:00 UTC (a number, fraction
// allowed), `run` is the upper-case 36-character UUID, and an absent
// optional is left out, never written as null. The state is stored with
// sorted keys through the platform-encoder writer (encode()); there a
// `modified` with a fraction is written with 17 significant digits (its
// shortest digits padded with zeros), so that a new time of the same
// magnitude keeps the stored text's length. Any number reads.
//
// Decoding: every non-optional key is required; keys a record does not
// know are ignored; a missing required key, a value of the wrong JSON type,
// an integer that does not fit its field, bad Base64 or a UUID that is not
// the upper-case canonical form throw NativeFailure::invalidInput (the
// nested collection, access and prepared mutation throw their own
// decoders' failures).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/crypto/secret.h"
#include "shared/account/device_access.h"
#include "shared/foundation/account_records.h"
#include "shared/foundation/uuid.h"
#include "shared/storage/collection.h"

namespace riduve {

// Seconds since 2001-01-01 00:00:00 UTC, the form every journal date takes.
using NativeReferenceSeconds = double;
NativeReferenceSeconds referenceSeconds(std::chrono::system_clock::time_point time);

// A JSON integer that fits a signed 64-bit field; invalidInput otherwise.
std::int64_t jsonSigned64(const nlohmann::json& value);

// One published deletion, kept in the journal for the status report, which
// names it NativeFSStatus::Deletion.
struct NativeFSDeletion {
  std::string id;  // "fskit/" + the deleted entry's id in decimal
  std::string name;
  std::string version;
  bool trashed = false;

  // All four keys are required when decoding.
  nlohmann::ordered_json toJson() const;
  static NativeFSDeletion fromJson(const nlohmann::json& json);

  friend bool operator==(const NativeFSDeletion&, const NativeFSDeletion&) = default;
};

// The locally held content of one file.
struct NativeFSContentSnapshot {
  std::uint64_t size = 0;
  std::optional<crypto::Bytes> root;  // 32-byte root page id; absent for empty content
  // Part of a file's writes was installed ahead of the close or fsync that
  // ends them: until that close or fsync installs the rest, the content is
  // not what was written, and is never published (NativeFSNamespace::
  // isUnfinished). JSON "unfinished": true, left out when false.
  bool unfinished = false;
  // With `unfinished`: the rest of the writes was refused (a full disk, a
  // failing one), rather than cut short by the volume's process ending
  // while they were written. JSON "refused": true, left out when false.
  bool refused = false;
  // With `unfinished`: where the beginning of what was written ends, when
  // it ends before `size`. Past it the content holds bytes written ahead
  // of earlier ones still missing, or zeros a size change set ahead of the
  // writes that fill them: a journal opened after the process that wrote
  // them ended cuts the content there. Absent: the whole content. JSON
  // "beginning": a number, left out when absent.
  std::optional<std::uint64_t> beginning = std::nullopt;

  // Where the beginning of what was written ends: `size` for content that
  // is not unfinished.
  std::uint64_t beginningEnd() const { return unfinished ? std::min(beginning.value_or(size), size) : size; }

  nlohmann::ordered_json toJson() const;
  static NativeFSContentSnapshot fromJson(const nlohmann::json& json);

  friend bool operator==(const NativeFSContentSnapshot&, const NativeFSContentSnapshot&) = default;
};

struct NativeFSJournalRecords {
  // The identifier of the root folder, which has no entry.
  static constexpr std::uint64_t kRootID = 2;

  // One file or folder.
  struct Entry {
    std::uint64_t id = 0;
    std::string name;
    std::optional<NativeRemoteFile> file;              // the published version
    std::optional<NativeFSContentSnapshot> content;    // locally held content
    std::uint64_t size = 0;
    std::uint64_t generation = 0;
    bool linked = false;
    bool immutable = false;
    std::uint32_t mode = 0;
    NativeReferenceSeconds modified = 0;
    std::map<std::string, crypto::Bytes> xattrs;
    std::uint64_t parentID = kRootID;
    std::optional<crypto::Bytes> folderID;             // present exactly for folders
    bool staleOpen = false;
    bool replacementRetirement = false;
    // A file renamed over another took that one's published record, and
    // its own went to the replaced entry (replacementRetirement): this is
    // that entry's id, from the first such rename until the file's own
    // content goes out as a version of the record it holds. Meanwhile the
    // record holds another file's content, which must not go out under
    // this file's name. JSON "swappedWith": a number, left out when absent.
    std::optional<std::uint64_t> swappedWith;

    bool isFolder() const { return folderID.has_value(); }
    bool hasLocalContent() const { return content.has_value(); }

    nlohmann::ordered_json toJson() const;
    static Entry fromJson(const nlohmann::json& json);

    // Every field, `modified` exactly.
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // The file upload in flight.
  struct Upload {
    std::uint64_t id = 0;
    std::uint64_t generation = 0;
    std::uint64_t owner = 0;

    nlohmann::ordered_json toJson() const;
    static Upload fromJson(const nlohmann::json& json);
  };

  // The whole journal. Copies are deep (the device access is copied too).
  struct State {
    Uuid run;
    NativeCollection collection;
    std::vector<Entry> entries;
    std::uint64_t nextID = 3;
    std::optional<NativePreparedMutation> prepared;
    std::optional<Upload> upload;  // present only while `prepared` is
    std::int64_t conflictCopies = 0;
    NativeDeviceAccess access;
    std::vector<NativeFSDeletion> deletions;  // oldest first, at most 20

    State() = default;
    State(State&&) = default;
    State& operator=(State&&) = default;
    State(const State& other);
    State& operator=(const State& other);

    nlohmann::ordered_json toJson() const;
    static State fromJson(const nlohmann::json& json);

    // The stored form: the JSON with sorted keys, "/" escaped, through the
    // platform-encoder writer. The device's keys go straight into the
    // wiping text, never through the JSON library.
    crypto::SecretText encode() const;
    // The texts of entries encoded before, by id, with the entry each
    // text is of, and the bytes of all those texts; and the texts of the
    // catalog and of the prepared attempt last encoded.
    struct EntryTexts {
      std::unordered_map<std::uint64_t, std::pair<Entry, crypto::SecretText>> byID;
      std::size_t bytes = 0;
      std::optional<crypto::SecretText> collection;
      std::optional<crypto::SecretText> prepared;
      // Of the text last encoded: where its first entry begins, and its
      // entries' ids in order with where each one's text ends, counted
      // from there.
      std::size_t entriesAt = 0;
      std::vector<std::uint64_t> order;
      std::vector<std::size_t> ends;
      std::size_t size() const { return byID.size(); }
    };
    // The same bytes as encode(), taking the text of each entry that equals
    // the one of its id in `texts` from there instead of encoding it again;
    // leaves in `texts` those of this state's entries, catalog and attempt.
    // A volume's changes touch a few entries each: the others cost a
    // comparison. With `changed`, the caller vouches that every entry whose
    // id it does not hold equals the entry of its text, that no id stands
    // twice, and that the catalog and the prepared attempt are those of the
    // state `texts` were last left for: those cost not even the comparison
    // (a catalog of thousands of files is megabytes of text). With
    // `changed`, `previous` may be the text this call last returned for
    // `texts`: the entries it does not hold that stand where they stood
    // there are then copied from it, a run of neighbours at once.
    crypto::SecretText encode(EntryTexts& texts, const std::unordered_set<std::uint64_t>* changed = nullptr,
                              std::string_view previous = {}) const;
    // The state of a stored form; JsonReadError for text that is not JSON,
    // otherwise as fromJson. decodeWiping blanks the keys in `text` as it
    // moves them out; decode works on a wiping copy.
    static State decode(std::string_view text);
    static State decodeWiping(crypto::SecretText& text);
  };

  // Room left on the volume, shared between the journal and the volume's
  // statistics; never persisted.
  class Capacity {
   public:
    struct Snapshot {
      std::uint64_t freeFiles = 0;
      std::uint64_t allowance = 0;
      std::uint64_t usedBytes = 0;
    };

    Snapshot value() const {
      std::lock_guard guard(lock_);
      return value_;
    }
    void setValue(const Snapshot& value) {
      std::lock_guard guard(lock_);
      value_ = value;
    }

   private:
    mutable std::mutex lock_;
    Snapshot value_;
  };
};

}  // namespace riduve

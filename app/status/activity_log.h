// The recent-activity record of the status menu: what recently happened to
// the user's files, derived by comparing successive status reports of the
// file system (confirmed uploads, files that became available, deletions,
// changes still waiting). A plain value; the storage model records into it
// and the activity store keeps it encrypted on disk.
//
// Failures are NativeFailure validation ("RiduveStatusObservation", line):
// kReportShape for a report record() refuses, kEntryCount and kEntryShape
// for an entry list validateEntries() refuses. A JSON value that does not
// decode is NativeFailure invalidInput.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/crypto/secret.h"
#include "shared/fs/fs_status.h"

namespace riduve {

namespace RiduveStatusObservation {
inline constexpr const char* kUnit = "RiduveStatusObservation";
inline constexpr unsigned kEntryCount = 354;
inline constexpr unsigned kEntryShape = 356;
inline constexpr unsigned kReportShape = 366;
inline constexpr unsigned kReportCounts = 393;
inline constexpr unsigned kReportSizes = 398;
}  // namespace RiduveStatusObservation

struct RiduveActivity {
  enum class Kind { available, confirmed, deleted, trashed, pending, problem };

  // "trashed/<file>/<version>" or "deleted/<file>/<version>" for a reported
  // deletion, "pending/<64 hex digits>" for a pending change, otherwise a
  // random upper-case UUID.
  std::string id;
  std::optional<std::string> name;
  Kind kind = Kind::available;
  double date = 0;  // seconds since 1 January 2001 UTC
  std::optional<std::string> fileIdentity;
  std::optional<bool> deleting;  // true for a pending deletion; absent otherwise
  std::optional<std::int64_t> size;

  // A valid file name and a kind whose file can still be opened
  // (available, confirmed, pending).
  bool isOpenable() const;

  // Keys are the field names; absent optionals are left out. fromJson
  // refuses an unknown kind.
  nlohmann::ordered_json toJson() const;
  static RiduveActivity fromJson(const nlohmann::json& json);

  friend bool operator==(const RiduveActivity&, const RiduveActivity&) = default;
};

// "available", "confirmed", "deleted", "trashed", "pending", "problem".
std::string_view to_string(RiduveActivity::Kind kind);

struct RiduveActivityLog {
  static constexpr std::size_t kMaxEntries = 20;
  static constexpr std::size_t kMaxDeletions = 20;
  static constexpr std::size_t kMaxShown = 5;

  // A file as a catalog snapshot gave it. Logs of an older form hold these.
  struct FileState {
    std::string name;
    crypto::Bytes version;
    crypto::Bytes parent;
    std::optional<crypto::Bytes> pathDigest;

    nlohmann::ordered_json toJson() const;
    static FileState fromJson(const nlohmann::json& json);
    friend bool operator==(const FileState&, const FileState&) = default;
  };

  // A change the file system still reports as waiting.
  struct PendingChange {
    std::string fileIdentity;
    std::string name;
    std::string version;
    bool deleting = false;
    std::optional<std::int64_t> size;

    // The platform encoder's sorted, compact form ("/" as "\/"), whose
    // SHA-256 names the change's entry: the same change keeps its id from
    // report to report, any difference gives a new one.
    std::string encoded() const;
    // "pending/" + the lower-case hex SHA-256 of encoded().
    std::string entryID() const;
    friend bool operator==(const PendingChange&, const PendingChange&) = default;
  };

  std::vector<RiduveActivity> entries;        // oldest first, at most kMaxEntries
  std::map<std::string, FileState> baseline;  // by file identifier
  bool observed = false;                      // a report was recorded since creation
  std::set<std::string> observedReceipts;     // deletion keys of the last report
  std::set<std::string> pendingIDs;           // ids of the last report's pending entries

  // Takes over the newest report. `previous` is the report before it by
  // file id (empty for the first report after the log was restored);
  // `date` stamps new entries. The report is checked first (at most 20
  // deletions, ids and versions of 1 to 128 bytes, valid names; else
  // kReportShape) and the log is then unchanged.
  void record(const NativeFSStatus& report, const std::map<std::string, NativeFSStatus::File>& previous,
              double date);

  // At most 20 entries with distinct ids (kEntryCount); finite dates, valid
  // names, sizes not negative (kEntryShape).
  static void validateEntries(const std::vector<RiduveActivity>& entries);

  // What the status menu shows: newest first, the last report's pending
  // entries ahead, no "problem" entries, one entry a file, at most 5.
  std::vector<RiduveActivity> recent() const;

  // All five keys required when decoding. Sets are written sorted.
  nlohmann::ordered_json toJson() const;
  static RiduveActivityLog fromJson(const nlohmann::json& json);

  friend bool operator==(const RiduveActivityLog&, const RiduveActivityLog&) = default;

 private:
  void append(RiduveActivity entry);
};

}  // namespace riduve

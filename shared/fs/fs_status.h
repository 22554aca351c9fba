// The file-system status the extension reports and the records it carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace riduve {

class NativeFSNamespace;

// A JSON integer that fits a signed 64-bit field; invalidInput otherwise.
std::int64_t jsonSigned64(const nlohmann::json& value);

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

  // The files a user gets to see, at most eight: files only, none under a
  // system folder or with a hidden or atomic-save name on the way up; linked
  // or pending; pending first, then the latest modified, ties in journal
  // order. Only the row of `uploadOwner` carries `admitted`. Never fails.
  static std::vector<File> files(const NativeFSNamespace& index, std::optional<std::uint64_t> uploadOwner,
                                 std::optional<double> admitted);

  // One published deletion, kept in the journal for the status report.
  struct Deletion {
    std::string id;  // "fskit/" + the deleted entry's id in decimal
    std::string name;
    std::string version;
    bool trashed = false;

    // All four keys are required when decoding.
    nlohmann::ordered_json toJson() const;
    static Deletion fromJson(const nlohmann::json& json);

    friend bool operator==(const Deletion&, const Deletion&) = default;
  };
};

}  // namespace riduve

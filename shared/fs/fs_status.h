// The file-system status the extension reports and the records it carries.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace riduve {

struct NativeFSStatus {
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

/*
 * Refuses a malformed status report by throwing, and turns accepted entries into paths below the
 * mount root. validate and itemAt split a path with the same helper and test each component by the
 * same name rule. revealTarget makes no such test, so it relies on entries that validate has let
 * through.
 */
#include "app/status/status_report.h"

#include <set>

#include "shared/foundation/byte_coding.h"
#include "shared/foundation/native_failure.h"
#include "shared/fs/native_name.h"

namespace riduve::StatusReport {

namespace {

// Every component of `path` split at "/", empty ones included.
template <typename Visit>
bool eachComponent(std::string_view path, Visit&& visit) {
  // An empty path still yields one empty component, and "d/a/" yields "d", "a" and "", so a name
  // check refuses both.
  while (true) {
    const auto slash = path.find('/');
    if (!visit(path.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

void validate(const NativeFSStatus& report, const Uuid& installationID) {
  std::int64_t listed = 0;
  // Entries being deleted may be missing from the total: three listed with two deleting count as
  // 1, which a total of 2 covers.
  for (const auto& file : report.files) listed += file.deleting ? 0 : 1;
  if (report.installationID != installationID || report.pendingCount < 0 || report.pendingAllocation < 0 ||
      report.files.size() > NativeFSStatus::kMaxFiles || report.totalFileCount < listed) {
    throw NativeFailure::validation(kUnit, kReportShape);
  }
  std::set<std::string_view> ids;
  for (const auto& file : report.files) {
    if (!ids.insert(file.id).second) throw NativeFailure::validation(kUnit, kFileShape);
  }
  for (const auto& file : report.files) {
    // NaN fails both comparisons and is refused like 1.01; an absent share passes.
    const bool admittedFits = !file.admitted || (*file.admitted >= 0 && *file.admitted <= 1);
    if (file.id.empty() || !NativeProfile::isValidName(file.name) || file.size < 0 || !admittedFits ||
        !eachComponent(file.path, [](std::string_view part) { return NativeProfile::isValidName(part); })) {
      throw NativeFailure::validation(kUnit, kFileShape);
    }
  }
}

std::filesystem::path revealTarget(const std::filesystem::path& root, const std::vector<NativeFSStatus::File>& files) {
  const std::string* smallest = nullptr;
  for (const auto& file : files) {
    if (file.deleting || file.path != file.name || file.name.empty() || NativeName::isHidden(file.name)) continue;
    if (!smallest || NativeName::less(file.name, *smallest)) smallest = &file.name;
  }
  return smallest ? root / *smallest : root;
}

std::optional<std::filesystem::path> itemAt(const std::filesystem::path& root, std::string_view path) {
  std::filesystem::path item = root;
  const bool valid = eachComponent(path, [&](std::string_view part) {
    if (!NativeProfile::isValidName(part)) return false;
    item /= std::string(part);
    return true;
  });
  if (!valid) return std::nullopt;
  return item;
}

}  // namespace riduve::StatusReport

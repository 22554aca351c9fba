#include "shared/foundation/update_failure.h"

#include <array>
#include <cerrno>
#include <system_error>

#include "platform/bundle/bundle.h"
#include "platform/log/log.h"

namespace riduve {
namespace {

constexpr std::array<std::string_view, 13> kStageTexts = {"lock",    "setup",   "storage", "module",      "quiesce",
                                                          "pending", "unmount", "journal", "lease",       "recheck",
                                                          "credentials", "marker", "receipt"};

}  // namespace

std::string_view to_string(NativeUpdateFailure::Stage stage) { return kStageTexts[static_cast<std::size_t>(stage)]; }

std::optional<NativeUpdateFailure::Stage> updateStage(std::string_view text) {
  for (std::size_t i = 0; i < kStageTexts.size(); ++i) {
    if (kStageTexts[i] == text) return static_cast<NativeUpdateFailure::Stage>(i);
  }
  return std::nullopt;
}

NativeUpdateFailure::NativeUpdateFailure(Stage stage, const std::exception_ptr& error, bool deferred)
    : stage_(stage), category_("other") {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::system_error& failure) {
    const auto& category = failure.code().category();
    if (category == std::generic_category() || category == std::system_category()) {
      category_ = "posix";
      sourceCode_ = failure.code().value();
    }
  } catch (...) {
  }
  deferred_ = deferred || (category_ == "posix" && sourceCode_ == EBUSY);
  text_ = "update preparation blocked at stage " + std::string(to_string(stage_));
  const std::string subsystem = Bundle::main()->identifier().value_or("Riduve");
  Logger(subsystem, "updates")
      .notice("Update preparation blocked: stage=%s category=%s code=%ld", std::string(to_string(stage_)).c_str(),
              category_.c_str(), static_cast<long>(sourceCode_));
}

}  // namespace riduve

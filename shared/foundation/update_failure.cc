/*
 * Turns an exception caught during update preparation into a stage, a coarse category and a
 * numeric code, and logs the three when the failure is built. The stage alone selects the user
 * text, so the underlying error never changes what the user reads. Both text tables are indexed by
 * the value of the Stage enumeration and must follow its order.
 */
#include "shared/foundation/update_failure.h"

#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/bundle/bundle.h"
#include "platform/crypto/security_failure.h"
#include "platform/log/log.h"

namespace riduve {
namespace {

// Used in both directions: to_string() indexes it by stage, and updateStage() casts a matching
// index back, so "pending" at index 5 gives Stage::pending. A new stage needs its entry at the
// same position here and in kUserTexts.
constexpr std::array<std::string_view, 13> kStageTexts = {"lock",    "setup",   "storage", "module",      "quiesce",
                                                          "pending", "unmount", "journal", "lease",       "recheck",
                                                          "credentials", "marker", "receipt"};

// Several stages share a text; this one serves lock, marker and receipt. The texts must stay
// string literals, because what() hands out the data pointer of the view and relies on its
// terminating null.
constexpr std::string_view kSaveSafetyState =
    "Riduve couldn’t save its update safety state. Your files and keys are kept. Reopen Riduve and try again.";
constexpr std::string_view kVerifySetup =
    "Riduve couldn’t verify that setup and account access are ready. Your files and keys are kept. Reopen Riduve "
    "and try again.";
constexpr std::string_view kFinishing =
    "Riduve is finishing another operation. Let it finish and try again. Your files and keys are kept.";
constexpr std::string_view kVerifySaved =
    "Riduve couldn’t verify that saved changes are safe. Your files and keys are kept. Try again after syncing "
    "finishes.";
constexpr std::string_view kFinderAccess =
    "Riduve couldn’t verify its volume access before updating. Finish connecting the volume, then try again. "
    "Your files and keys are kept.";
constexpr std::string_view kPending = "Let pending changes upload before retrying the update. Your files and keys are kept.";
constexpr std::string_view kDisconnect =
    "Riduve couldn’t disconnect the volume safely. Close files in Riduve and try again. Your files and keys are kept.";

// By stage, in the order of the enumeration.
constexpr std::array<std::string_view, 13> kUserTexts = {
    kSaveSafetyState, kVerifySetup, kFinishing,  kFinderAccess, kVerifySaved, kPending,         kDisconnect,
    kVerifySaved,     kFinishing,   kVerifySaved, kVerifySetup,  kSaveSafetyState, kSaveSafetyState};

}  // namespace

std::string_view to_string(NativeUpdateFailure::Stage stage) { return kStageTexts[static_cast<std::size_t>(stage)]; }

// The match is exact and case-sensitive; an empty or unknown text gives nothullopt.
std::optional<NativeUpdateFailure::Stage> updateStage(std::string_view text) {
  for (std::size_t i = 0; i < kStageTexts.size(); ++i) {
    if (kStageTexts[i] == text) return static_cast<NativeUpdateFailure::Stage>(i);
  }
  return std::nullopt;
}

// Rethrows the stored exception to recover its type. A null pointer, or a type without a handler
// below, keeps "other" and 0. The filesystem_error handler must stay ahead of the system_error
// one, its base class, or file errors would be classed as "posix".
NativeUpdateFailure::NativeUpdateFailure(Stage stage, const std::exception_ptr& error, bool deferred)
    : stage_(stage), category_("other") {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::filesystem::filesystem_error& failure) {
    category_ = "cocoa";
    sourceCode_ = failure.code().value();
  } catch (const std::system_error& failure) {
    const auto& category = failure.code().category();
    // A system_error of another category, such as the iostream one, stays "other" with code 0,
    // since its number is not an errno.
    if (category == std::generic_category() || category == std::system_category()) {
      category_ = "posix";
      sourceCode_ = failure.code().value();
    }
  } catch (const SecurityFailure& failure) {
    category_ = "security";
    sourceCode_ = failure.status();
  } catch (...) {
  }
  // The category is tested as well because the code alone is ambiguous: EBUSY inside a
  // filesystem_error is "cocoa" and does not defer by itself.
  deferred_ = deferred || (category_ == "posix" && sourceCode_ == EBUSY);
  std::string subsystem = "Riduve";
  try {
    subsystem = Bundle::main()->identifier().value_or(subsystem);
  } catch (const BundleError&) {
    // Building a failure never fails; the log line keeps the default name.
  }
  // Logs the stage, category and code but not the message of the underlying error. The stage is
  // copied into a std::string because %s needs a terminated string, which a string_view does not
  // promise.
  Logger(subsystem, "updates")
      .notice("Update preparation blocked: stage=%s category=%s code=%ld", std::string(to_string(stage_)).c_str(),
              category_.c_str(), static_cast<long>(sourceCode_));
}

std::string_view NativeUpdateFailure::userText() const { return kUserTexts[static_cast<std::size_t>(stage_)]; }

// Every inner pair starts with a string, which makes nlohmann::json build an object here and not
// an array.
nlohmann::json NativeUpdateFailure::errorUserInfo() const {
  return {{"stage", to_string(stage_)},
          {"category", category_},
          {"sourceCode", sourceCode_},
          {"deferred", deferred_},
          {"description", userText()}};
}

}  // namespace riduve

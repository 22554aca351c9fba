// The failure that stops preparing the application for an update: the step
// that failed, a coarse category of the underlying error and whether the
// failure may clear by itself (then an automatic attempt retries quietly).
// Building one writes one line to the log ("updates"). Its user text is
// what the alerts of the updater and of the delegate show.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace riduve {

class NativeUpdateFailure : public std::exception {
 public:
  enum class Stage {
    lock, setup, storage, module, quiesce, pending, unmount, journal, lease, recheck, credentials, marker, receipt
  };

  // The domain of the failure as an error of the platform, and its code.
  static constexpr std::string_view kErrorDomain = "app.riduve.Riduve.update-preparation";
  static constexpr int kErrorCode = 1;

  // Builds the failure of `stage` from `error` (which must not itself be a
  // NativeUpdateFailure: callers pass those on unchanged) and logs it.
  // Category and code: a std::system_error of the generic or system
  // category is "posix" with its errno; a file-layer error
  // (std::filesystem::filesystem_error) "cocoa" with its errno; a failure
  // of the security layer (SecurityFailure, the keychain's errors among
  // them) "security" with its status; anything else "other" and 0. Deferred
  // when asked, or for POSIX EBUSY only.
  NativeUpdateFailure(Stage stage, const std::exception_ptr& error, bool deferred);

  Stage stage() const { return stage_; }
  const std::string& category() const { return category_; }
  std::int64_t sourceCode() const { return sourceCode_; }
  bool deferred() const { return deferred_; }
  // The user text of the stage (the alerts' informative text).
  std::string_view userText() const;
  const char* what() const noexcept override { return userText().data(); }
  // "stage", "category", "sourceCode", "deferred" and "description" (the
  // user text): what the platform's error carries.
  nlohmann::json errorUserInfo() const;

 private:
  Stage stage_;
  std::string category_;
  std::int64_t sourceCode_ = 0;
  bool deferred_ = false;
};

// The stage's raw text ("lock", ..., "receipt").
std::string_view to_string(NativeUpdateFailure::Stage stage);
// The stage of exactly that text, or nothing.
std::optional<NativeUpdateFailure::Stage> updateStage(std::string_view text);

// Runs `step`; a failure that is not yet a NativeUpdateFailure becomes one
// of `stage` (deferred as asked).
template <class F>
auto asUpdateStage(NativeUpdateFailure::Stage stage, F&& step, bool deferred = false) -> decltype(step()) {
  try {
    return step();
  } catch (const NativeUpdateFailure&) {
    throw;
  } catch (...) {
    throw NativeUpdateFailure(stage, std::current_exception(), deferred);
  }
}

}  // namespace riduve

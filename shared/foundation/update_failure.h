// The failure that stops preparing the application for an update: the step
// that failed, a coarse category of the underlying error and whether the
// failure may clear by itself (then an automatic attempt retries quietly).
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace riduve {

class NativeUpdateFailure : public std::exception {
 public:
  enum class Stage {
    lock, setup, storage, module, quiesce, pending, unmount, journal, lease, recheck, credentials, marker, receipt
  };

  // Builds the failure of `stage` from `error` (which must not itself be a
  // NativeUpdateFailure: callers pass those on unchanged) and logs it. A
  // POSIX error gives category "posix" and its number; any other error
  // "other" and 0. Deferred when asked, or for POSIX EBUSY.
  NativeUpdateFailure(Stage stage, const std::exception_ptr& error, bool deferred);

  Stage stage() const { return stage_; }
  const std::string& category() const { return category_; }
  std::int64_t sourceCode() const { return sourceCode_; }
  bool deferred() const { return deferred_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  Stage stage_;
  std::string category_;
  std::int64_t sourceCode_ = 0;
  bool deferred_ = false;
  std::string text_;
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

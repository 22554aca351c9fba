/*
 * Gives failures their fixed words. Both enums are cast to an index into a table, so table and
 * enum must keep the same order, and fromRawValue goes the other way by searching its table. The
 * what() of either class returns text that already exists, so it has nothing to build that could
 * throw.
 */
#include "shared/foundation/native_failure.h"

#include <array>

namespace riduve {

namespace {

constexpr std::array<std::string_view, 6> kKindNames = {
    "validation", "invalidInput", "unavailable", "conflict", "uncertain", "providerDisabled"};

// Indexed by NativeStorageFailure::Case.
constexpr std::array<std::string_view, 6> kStorageWords = {
    "capacity", "busy", "maintenance", "authentication", "uncertain", "transport"};

}  // namespace

std::string_view to_string(NativeFailure::Kind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

NativeFailure::NativeFailure(Kind kind) : kind_(kind), text_(to_string(kind)) {}

NativeFailure::NativeFailure(std::string_view unit, unsigned line)
    : kind_(Kind::validation), unit_(unit), line_(line) {
  text_ = "validation (" + unit_ + ", " + std::to_string(line_) + ")";
}

NativeFailure NativeFailure::validation(std::string_view unit, unsigned line) {
  return NativeFailure(unit, line);
}

std::optional<NativeStorageFailure> NativeStorageFailure::fromRawValue(std::string_view raw) {
  // The position found is the case: "busy" sits at index 1 and gives Case::busy.
  for (std::size_t i = 0; i < kStorageWords.size(); ++i) {
    if (kStorageWords[i] == raw) return NativeStorageFailure(static_cast<Case>(i));
  }
  return std::nullopt;
}

std::string_view NativeStorageFailure::rawValue() const {
  return kStorageWords[static_cast<std::size_t>(case_)];
}

const char* NativeStorageFailure::what() const noexcept {
  // The words are literals, so the view is NUL-terminated.
  return rawValue().data();
}

std::string describeFailure(const std::exception_ptr& failure) {
  // Checked first because std::rethrow_exception needs a non-null pointer.
  if (!failure) return "no failure";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    // The text is copied into the returned string before the exception can go away.
    return error.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace riduve


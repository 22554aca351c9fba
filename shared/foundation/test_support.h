// Helpers the foundation's tests share.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"

namespace riduve::testing {

// Runs `action` and expects a NativeFailure of `kind`; for validation also
// the (unit, line) pair when `unit` is non-empty.
inline void expectFailure(const std::function<void()>& action, NativeFailure::Kind kind,
                          const std::string& unit = "", unsigned line = 0) {
  try {
    action();
    ADD_FAILURE() << "expected " << to_string(kind) << " " << unit << " " << line;
  } catch (const NativeFailure& failure) {
    EXPECT_EQ(failure.kind(), kind) << failure.what();
    if (!unit.empty()) {
      EXPECT_EQ(failure.unit(), unit) << failure.what();
      EXPECT_EQ(failure.line(), line) << failure.what();
    }
  }
}

inline void expectValidation(const std::function<void()>& action, const std::string& unit,
                             unsigned line) {
  expectFailure(action, NativeFailure::Kind::validation, unit, line);
}

// The errno of the PosixError `action` throws, or 0 when it throws none.
inline int errnoOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const PosixError& error) {
    return error.errnoValue();
  }
  return 0;
}

}  // namespace riduve::testing

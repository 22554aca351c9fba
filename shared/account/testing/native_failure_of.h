// Test support: the NativeFailure a call throws. A call that returns throws
// std::logic_error, which fails the test that expected a failure; any other
// exception passes through to the test.
#pragma once

#include <stdexcept>

#include "shared/foundation/native_failure.h"

namespace riduve::testing {

template <typename Call>
NativeFailure nativeFailureOf(Call&& call) {
  try {
    call();
  } catch (const NativeFailure& failure) {
    return failure;
  }
  throw std::logic_error("the call returned instead of failing");
}

}  // namespace riduve::testing

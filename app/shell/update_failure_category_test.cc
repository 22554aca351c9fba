// The keychain's errors reach update preparation from the account setup;
// they are reported in their own category. (The keychain library is not
// below the failure's own library, so this is tested where both meet.)
#include <gtest/gtest.h>

#include "platform/keychain/keychain.h"
#include "shared/foundation/update_failure.h"

namespace riduve {
namespace {

TEST(NativeUpdateFailure, KeychainErrorsAreOfTheSecurityCategory) {
  for (const auto code : {KeychainError::Code::locked, KeychainError::Code::io}) {
    const NativeUpdateFailure failure(NativeUpdateFailure::Stage::credentials,
                                      std::make_exception_ptr(KeychainError(code, "x", EBUSY)), false);
    EXPECT_EQ(failure.category(), "security");
    EXPECT_EQ(failure.sourceCode(), 1);
    EXPECT_FALSE(failure.deferred());
  }
}

}  // namespace
}  // namespace riduve

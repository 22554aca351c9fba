// The keychain's errors reach update preparation from the account setup;
// they are reported as failures of the security layer, each with its own
// status. (The keychain library is not below the failure's own library, so
// this is tested where both meet.)
#include <gtest/gtest.h>

#include "platform/keychain/keychain.h"
#include "shared/foundation/update_failure.h"

namespace riduve {
namespace {

TEST(NativeUpdateFailure, KeychainErrorsAreOfTheSecurityCategory) {
  const struct {
    KeychainError::Code code;
    std::int64_t status;
  } cases[] = {{KeychainError::Code::locked, 1}, {KeychainError::Code::io, 3}};
  for (const auto& c : cases) {
    // The errno of a failed file step is a detail of the keychain's, not
    // a POSIX failure of preparation: EBUSY here is not deferred.
    const NativeUpdateFailure failure(NativeUpdateFailure::Stage::credentials,
                                      std::make_exception_ptr(KeychainError(c.code, "x", EBUSY)), false);
    EXPECT_EQ(failure.category(), "security");
    EXPECT_EQ(failure.sourceCode(), c.status);
    EXPECT_FALSE(failure.deferred());
  }
}

}  // namespace
}  // namespace riduve

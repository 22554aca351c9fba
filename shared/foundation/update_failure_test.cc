#include "shared/foundation/update_failure.h"

#include <gtest/gtest.h>

#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"

namespace riduve {
namespace {

using Stage = NativeUpdateFailure::Stage;

TEST(NativeUpdateFailure, CategoryCodeAndDeferral) {
  struct Case {
    const char* what;
    std::exception_ptr error;
    bool askedDeferred;
    std::string category;
    std::int64_t code;
    bool deferred;
  };
  const Case cases[] = {
      {"POSIX EBUSY", std::make_exception_ptr(PosixError(EBUSY, "x")), false, "posix", EBUSY, true},
      {"POSIX EIO", std::make_exception_ptr(PosixError(EIO, "x")), false, "posix", EIO, false},
      {"other, asked", std::make_exception_ptr(NativeFailure::unavailable()), true, "other", 0, true},
      {"other", std::make_exception_ptr(NativeFailure::unavailable()), false, "other", 0, false},
  };
  for (const Case& c : cases) {
    const NativeUpdateFailure failure(Stage::lease, c.error, c.askedDeferred);
    EXPECT_EQ(failure.stage(), Stage::lease) << c.what;
    EXPECT_EQ(failure.category(), c.category) << c.what;
    EXPECT_EQ(failure.sourceCode(), c.code) << c.what;
    EXPECT_EQ(failure.deferred(), c.deferred) << c.what;
  }
}

TEST(NativeUpdateFailure, StagesByTheirExactText) {
  EXPECT_EQ(updateStage("receipt"), Stage::receipt);
  EXPECT_EQ(to_string(Stage::recheck), "recheck");
  EXPECT_EQ(updateStage("Lock"), std::nullopt);
  EXPECT_EQ(updateStage("receipts"), std::nullopt);
}

TEST(NativeUpdateFailure, AStepsFailureIsWrappedOnce) {
  try {
    asUpdateStage(Stage::unmount, [] { asUpdateStage(Stage::journal, [] { throw PosixError(EIO, "x"); }); });
    ADD_FAILURE();
  } catch (const NativeUpdateFailure& failure) {
    EXPECT_EQ(failure.stage(), Stage::journal);
  }
}

}  // namespace
}  // namespace riduve

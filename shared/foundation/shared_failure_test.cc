/*
 * Checks that a SharedFailure throws separate copies for the system's failure types, keeps their
 * type and detail, and passes other types through unchanged. Copies are told apart by the address
 * of the caught object, which raised() returns.
 */
#include "shared/foundation/shared_failure.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/http/transport_error.h"
#include "platform/runtime/task_local.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"

namespace riduve {
namespace {

// The address of the exception object `failure.raise()` throws, and checks
// it is an E.
template <class E>
const void* raised(const SharedFailure& failure) {
  try {
    failure.raise();
  } catch (const E& error) {
    // The address is for comparison only. The thrown copy may be destroyed when this handler ends,
    // so callers must not read through the pointer.
    return &error;
  } catch (...) {
    ADD_FAILURE() << "another type";
  }
  ADD_FAILURE() << "nothing thrown";
  return nullptr;
}

TEST(SharedFailure, EachRaiseThrowsItsOwnCopyOfTheFailure) {
  const auto original = std::make_exception_ptr(NativeStorageFailure(NativeStorageFailure::Case::capacity));
  const SharedFailure shared = SharedFailure::of(original);
  ASSERT_TRUE(shared);
  // All three objects alive at once: none is another.
  try {
    std::rethrow_exception(original);
  } catch (const NativeStorageFailure& first) {
    try {
      shared.raise();
      ADD_FAILURE() << "nothing thrown";
    } catch (const NativeStorageFailure& second) {
      EXPECT_EQ(second.value(), NativeStorageFailure::Case::capacity);
      // Raised while `first` and `second` are still being handled. Their storage is in use, so the
      // third object cannot reuse either address and the comparisons below mean something.
      const void* third = raised<NativeStorageFailure>(shared);
      EXPECT_NE(static_cast<const void*>(&second), static_cast<const void*>(&first));
      EXPECT_NE(third, static_cast<const void*>(&first));
      EXPECT_NE(third, static_cast<const void*>(&second));
    }
  }
}

TEST(SharedFailure, TheSystemsFailureTypesKeepTheirTypeAndDetail) {
  try {
    SharedFailure::of(std::make_exception_ptr(PosixError(ENOSPC, "write"))).raise();
    ADD_FAILURE();
  } catch (const PosixError& error) {
    // The detail is checked as well as the type, since a copy could keep the type and lose the
    // value.
    EXPECT_EQ(error.errnoValue(), ENOSPC);
  }
  try {
    SharedFailure::of(std::make_exception_ptr(NativeFailure::validation("Unit", 12))).raise();
    ADD_FAILURE();
  } catch (const NativeFailure& error) {
    EXPECT_EQ(error.line(), 12u);
  }
  EXPECT_NE(raised<Cancelled>(SharedFailure::of(std::make_exception_ptr(Cancelled()))), nullptr);
  EXPECT_NE(raised<TransportError>(SharedFailure::of(std::make_exception_ptr(
                TransportError(TransportError::Code::timedOut, "read")))),
            nullptr);
}

TEST(SharedFailure, AnotherTypeIsRethrownAsItIsAndNoFailureRaisesNothing) {
  const auto original = std::make_exception_ptr(std::logic_error("other"));
  const void* address = nullptr;
  try {
    std::rethrow_exception(original);
  } catch (const std::logic_error& error) {
    address = &error;
  }
  // `original` still holds the object, so its address cannot have been reused. Equal addresses
  // therefore mean that the same object was rethrown and not a copy.
  EXPECT_EQ(raised<std::logic_error>(SharedFailure::of(original)), address);

  // A null pointer gives the same state as a default-constructed failure: false when tested, and
  // raise() returns.
  const SharedFailure none = SharedFailure::of(nullptr);
  EXPECT_FALSE(none);
  EXPECT_NO_THROW(none.raise());
}

}  // namespace
}  // namespace riduve

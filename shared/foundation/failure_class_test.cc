/*
 * Checks the mapping from failure to retry class with one table: each row holds a ready-made
 * exception and the class it must get, and a single loop sends them all through failureClass. The
 * rows are independent and share no state, so a new case is one more row. Since failureClass drops
 * the rest of the reading, a row says nothing about the cancelled or refused flags.
 */
#include "shared/foundation/failure_class.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <stdexcept>

#include "platform/http/transport_error.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/signed_http.h"

namespace riduve {
namespace {

// The failures that the upload, the background work, the capped file read
// and the mutation commit each used to judge on their own, and where they
// disagreed: a 5xx after the client's sends, an uncertain answer and an
// unreadable disk.
TEST(FailureClassTest, EachFailureHasOneClass) {
  using Case = NativeStorageFailure::Case;
  // The exception_ptr keeps its exception alive for as long as the table exists; `what` is the
  // text printed when the row fails.
  struct Row {
    const char* what;
    std::exception_ptr failure;
    FailureClass expected;
  };
  // std::make_exception_ptr stores its argument under the argument's static type, so a row must
  // pass the concrete type its handler is to catch. Several rows differ only in the value carried,
  // which pins the choice inside a handler: PosixError is passing with EMFILE but final with EIO,
  // and a Status is answerUnknown with 503 but final with 401.
  const Row rows[] = {
      {"out of descriptors", std::make_exception_ptr(PosixError(EMFILE, "open")), FailureClass::passing},
      {"out of memory", std::make_exception_ptr(std::bad_alloc()), FailureClass::passing},
      {"an entry changed while read", std::make_exception_ptr(PosixError(EAGAIN, "upload")), FailureClass::passing},
      {"the service busy", std::make_exception_ptr(NativeStorageFailure(Case::busy)), FailureClass::passing},
      {"a view the account moved past", std::make_exception_ptr(NativeFailure::unavailable()),
       FailureClass::passing},
      {"a competing change", std::make_exception_ptr(NativeFailure::conflict()), FailureClass::passing},
      {"a lost answer", std::make_exception_ptr(TransportError(TransportError::Code::networkConnectionLost)),
       FailureClass::answerUnknown},
      {"a 503 after three sends", std::make_exception_ptr(NativeSignedHTTP::Status("v3/control", 503)),
       FailureClass::answerUnknown},
      {"an uncertain publication", std::make_exception_ptr(NativeFailure::uncertain()),
       FailureClass::answerUnknown},
      {"a storage answer not known", std::make_exception_ptr(NativeStorageFailure(Case::uncertain)),
       FailureClass::answerUnknown},
      {"a disk that cannot read", std::make_exception_ptr(PosixError(EIO, "read")), FailureClass::final},
      {"a full disk", std::make_exception_ptr(PosixError(ENOSPC, "write")), FailureClass::final},
      {"a refused device", std::make_exception_ptr(NativeStorageFailure(Case::authentication)),
       FailureClass::final},
      {"no storage left", std::make_exception_ptr(NativeStorageFailure(Case::capacity)), FailureClass::final},
      {"a 401", std::make_exception_ptr(NativeSignedHTTP::Status("v3/control", 401)), FailureClass::final},
      {"a check that fired", std::make_exception_ptr(NativeFailure::validation("Unit", 1)), FailureClass::final},
      {"a failure of no known type", std::make_exception_ptr(std::runtime_error("?")), FailureClass::final},
  };
  for (const Row& row : rows) {
    // The three classes have different texts, so comparing texts is as strict as comparing the
    // enum values, and a mismatch prints readable words. EXPECT_EQ does not stop the loop, so one
    // run reports every wrong row.
    EXPECT_EQ(to_string(failureClass(row.failure)), to_string(row.expected)) << row.what;
  }
}

}  // namespace
}  // namespace riduve

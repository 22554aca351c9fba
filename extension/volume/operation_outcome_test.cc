/*
 * Checks the classifier against a table of thrown values, and the mapping from operation to fetch
 * outcomes by itself. Every row goes through both functions, so it pins the operation outcome and
 * the fetch outcome derived from it. No row expects confirmed, so the second test passes that
 * value to the mapping directly.
 */
#include "extension/volume/operation_outcome.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/task_local.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/signed_http.h"
#include "shared/foundation/signed_request.h"

namespace riduve {
namespace {

using Outcome = RiduveAnalyticsEvent::OperationOutcome;
using Fetch = RiduveAnalyticsEvent::FetchOutcome;
using Storage = NativeStorageFailure::Case;

TEST(OperationOutcome, FailuresAreCancelledBlockedOrFailed) {
  struct Case {
    std::string what;
    std::exception_ptr error;
    Outcome outcome;
  };
  // EACCES and an HTTP 403 sound like refusals, yet both count as failed. The last row holds a
  // plain int, so the reading must also cope with a value that does not derive from
  // std::exception.
  const std::vector<Case> cases = {
      {"cancelled task", std::make_exception_ptr(Cancelled()), Outcome::cancelled},
      {"capacity", std::make_exception_ptr(NativeStorageFailure(Storage::capacity)), Outcome::blocked},
      {"busy", std::make_exception_ptr(NativeStorageFailure(Storage::busy)), Outcome::blocked},
      {"maintenance", std::make_exception_ptr(NativeStorageFailure(Storage::maintenance)), Outcome::blocked},
      {"authentication", std::make_exception_ptr(NativeStorageFailure(Storage::authentication)), Outcome::blocked},
      {"storage uncertain", std::make_exception_ptr(NativeStorageFailure(Storage::uncertain)), Outcome::failed},
      {"transport", std::make_exception_ptr(NativeStorageFailure(Storage::transport)), Outcome::failed},
      {"invalidInput", std::make_exception_ptr(NativeFailure::invalidInput()), Outcome::blocked},
      {"conflict", std::make_exception_ptr(NativeFailure::conflict()), Outcome::blocked},
      {"providerDisabled", std::make_exception_ptr(NativeFailure::providerDisabled()), Outcome::blocked},
      {"validation", std::make_exception_ptr(NativeFailure::validation("NativeProfile", 1)), Outcome::failed},
      {"unavailable", std::make_exception_ptr(NativeFailure::unavailable()), Outcome::failed},
      {"uncertain", std::make_exception_ptr(NativeFailure::uncertain()), Outcome::failed},
      {"POSIX permission error", std::make_exception_ptr(PosixError(EACCES, "read")), Outcome::failed},
      {"an HTTP refusal", std::make_exception_ptr(NativeSignedHTTP::Status("v3/transfer", 403)), Outcome::failed},
      {"an upload the service closed", std::make_exception_ptr(NativeUploadClosed()), Outcome::failed},
      {"anything else", std::make_exception_ptr(std::runtime_error("other")), Outcome::failed},
      {"not even an exception", std::make_exception_ptr(42), Outcome::failed},
  };
  for (const Case& c : cases) {
    // A mismatch does not end the loop, so the label tells which rows failed.
    EXPECT_EQ(operationOutcome(c.error), c.outcome) << c.what;
    // The two enums are different types, so their printed names are compared: a busy storage
    // failure must read "blocked" from both. This works only while no row is confirmed.
    EXPECT_EQ(to_string(fetchOutcome(c.error)), to_string(c.outcome)) << c.what;
  }
}

TEST(OperationOutcome, FetchOutcomesGoByName) {
  // With no fetch name to match, confirmed falls back to failed; the three below keep their names.
  EXPECT_EQ(fetchOutcomeOf(Outcome::confirmed), Fetch::failed) << "no fetch outcome is named confirmed";
  EXPECT_EQ(fetchOutcomeOf(Outcome::blocked), Fetch::blocked);
  EXPECT_EQ(fetchOutcomeOf(Outcome::cancelled), Fetch::cancelled);
  EXPECT_EQ(fetchOutcomeOf(Outcome::failed), Fetch::failed);
}

}  // namespace
}  // namespace riduve

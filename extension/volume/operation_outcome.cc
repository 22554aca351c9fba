/*
 * Sorts a failure into an operation outcome by a single reading of it, and derives the fetch
 * outcome from that result.
 */
#include "extension/volume/operation_outcome.h"

#include "shared/foundation/failure_class.h"

namespace riduve {

using Outcome = RiduveAnalyticsEvent::OperationOutcome;

Outcome operationOutcome(const std::exception_ptr& error) {
  const FailureReading reading = readFailure(error);
  // Tested before the refusal, so a reading that is both counts as cancelled.
  if (reading.cancelled) return Outcome::cancelled;
  return reading.refused ? Outcome::blocked : Outcome::failed;
}

RiduveAnalyticsEvent::FetchOutcome fetchOutcome(const std::exception_ptr& error) {
  return fetchOutcomeOf(operationOutcome(error));
}

}  // namespace riduve

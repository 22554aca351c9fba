// How an operation of the volume ended, for usage data: the classifier
// that turns a failure into "cancelled", "blocked" (the user or the
// account stands in the way) or "failed".
#pragma once

#include <exception>

#include "shared/foundation/analytics_event.h"

namespace riduve {

// The failure as failure_class.h reads it: a cancelled task is
// "cancelled"; a refused one (the storage failures capacity, busy,
// maintenance and authentication; the native failures invalidInput,
// conflict and providerDisabled) "blocked"; every other, the storage
// failures uncertain and transport, the other native failures, POSIX
// errors and HTTP statuses included, "failed". Never "confirmed"; never
// fails.
RiduveAnalyticsEvent::OperationOutcome operationOutcome(const std::exception_ptr& error);

// The fetch outcome of a failed read: the operation outcome of `error`
// under its fetch name.
RiduveAnalyticsEvent::FetchOutcome fetchOutcome(const std::exception_ptr& error);

}  // namespace riduve

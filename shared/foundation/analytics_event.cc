#include "shared/foundation/analytics_event.h"

namespace riduve {

std::string_view to_string(RiduveAnalyticsEvent::OperationOutcome outcome) {
  using Outcome = RiduveAnalyticsEvent::OperationOutcome;
  switch (outcome) {
    case Outcome::confirmed:
      return "confirmed";
    case Outcome::failed:
      return "failed";
    case Outcome::blocked:
      return "blocked";
    case Outcome::cancelled:
      return "cancelled";
  }
  return "failed";
}

// The two outcomes share their codes: only the first case differs in name.
std::string_view to_string(RiduveAnalyticsEvent::FetchOutcome outcome) {
  if (outcome == RiduveAnalyticsEvent::FetchOutcome::succeeded) return "succeeded";
  return to_string(static_cast<RiduveAnalyticsEvent::OperationOutcome>(outcome));
}

RiduveAnalyticsEvent::FetchOutcome fetchOutcomeOf(RiduveAnalyticsEvent::OperationOutcome outcome) {
  using Fetch = RiduveAnalyticsEvent::FetchOutcome;
  for (const Fetch candidate : {Fetch::succeeded, Fetch::failed, Fetch::blocked, Fetch::cancelled}) {
    if (to_string(candidate) == to_string(outcome)) return candidate;
  }
  return Fetch::failed;
}

RiduveAnalyticsRecorder platformAnalyticsRecorder() {
  return [](const RiduveAnalyticsEvent&) {};
}

}  // namespace riduve

// Usage events: what the programs may report about their use when the
// user shares usage data. On Linux nothing is ever sent; the events still
// reach a recorder, so tests can watch them.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

namespace riduve {

struct RiduveAnalyticsEvent {
  enum class Kind { setup, operation, fetch };
  // A published change of one file or of the namespace.
  enum class Operation { create, update, delete_ };
  enum class OperationOutcome { confirmed, failed, blocked, cancelled };
  // How a read of the volume ended.
  enum class FetchOutcome { succeeded, failed, blocked, cancelled };

  Kind kind = Kind::operation;
  Operation operation = Operation::create;       // for kind operation
  OperationOutcome outcome = OperationOutcome::confirmed;  // for kind operation
  FetchOutcome fetchOutcome = FetchOutcome::succeeded;     // for kind fetch

  static RiduveAnalyticsEvent confirmedOperation(Operation operation) {
    return {Kind::operation, operation, OperationOutcome::confirmed, FetchOutcome::succeeded};
  }
  static RiduveAnalyticsEvent fetch(FetchOutcome outcome) {
    return {Kind::fetch, Operation::create, OperationOutcome::confirmed, outcome};
  }
  bool operator==(const RiduveAnalyticsEvent&) const = default;
};

// The case names: "confirmed", "failed", "blocked", "cancelled"; and
// "succeeded", "failed", "blocked", "cancelled".
std::string_view to_string(RiduveAnalyticsEvent::OperationOutcome outcome);
std::string_view to_string(RiduveAnalyticsEvent::FetchOutcome outcome);

// The fetch outcome named as `outcome` is; "failed" for "confirmed", which
// no fetch outcome is named.
RiduveAnalyticsEvent::FetchOutcome fetchOutcomeOf(RiduveAnalyticsEvent::OperationOutcome outcome);

// Where events go. A recorder returns at once and never fails: callers
// hand it events from file-system threads without waiting for anything.
// The empty recorder drops them.
using RiduveAnalyticsRecorder = std::function<void(const RiduveAnalyticsEvent&)>;

// The recorder of this platform: the events reach it and it sends nothing,
// there being no usage-data service for Linux builds.
RiduveAnalyticsRecorder platformAnalyticsRecorder();

}  // namespace riduve

// Usage events: what the programs may report about their use when the
// user shares usage data. On Linux nothing is ever sent; the events still
// reach a recorder, so tests can watch them.
#pragma once

#include <functional>
#include <optional>

namespace riduve {

struct RiduveAnalyticsEvent {
  enum class Kind { setup, operation, fetch };
  // A published change of one file or of the namespace.
  enum class Operation { create, update, delete_ };
  enum class OperationOutcome { confirmed, failed, blocked, cancelled };

  Kind kind = Kind::operation;
  Operation operation = Operation::create;
  OperationOutcome outcome = OperationOutcome::confirmed;

  static RiduveAnalyticsEvent confirmedOperation(Operation operation) {
    return {Kind::operation, operation, OperationOutcome::confirmed};
  }
  bool operator==(const RiduveAnalyticsEvent&) const = default;
};

// Where events go; a recorder never fails. The null recorder drops them.
using RiduveAnalyticsRecorder = std::function<void(const RiduveAnalyticsEvent&)>;

}  // namespace riduve

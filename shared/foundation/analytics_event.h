// Usage events: what the programs may report about their use when the
// user shares usage data, and the signal each one becomes. On Linux nothing
// is ever sent (analytics.h); the events still reach a recorder, so tests
// can watch them.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace riduve {

struct RiduveAnalyticsEvent {
  enum class Kind { setup, operation, fetch };
  enum class SetupStep { started, backupVerified, finderConnected, completed };
  enum class SetupMode { create, recover };
  // A published change of one file or of the namespace.
  enum class Operation { create, update, delete_ };
  enum class OperationOutcome { confirmed, failed, blocked, cancelled };
  // How a read of the volume ended.
  enum class FetchOutcome { succeeded, failed, blocked, cancelled };

  // Which payload the event carries; only that kind's fields are read.
  Kind kind = Kind::operation;
  Operation operation = Operation::create;
  OperationOutcome outcome = OperationOutcome::confirmed;
  SetupStep step = SetupStep::started;
  SetupMode mode = SetupMode::create;
  FetchOutcome fetchOutcome = FetchOutcome::succeeded;

  static RiduveAnalyticsEvent setup(SetupStep step, SetupMode mode) {
    RiduveAnalyticsEvent event;
    event.kind = Kind::setup;
    event.step = step;
    event.mode = mode;
    return event;
  }
  static RiduveAnalyticsEvent operationFinished(Operation operation, OperationOutcome outcome) {
    RiduveAnalyticsEvent event;
    event.kind = Kind::operation;
    event.operation = operation;
    event.outcome = outcome;
    return event;
  }
  static RiduveAnalyticsEvent confirmedOperation(Operation operation) {
    return operationFinished(operation, OperationOutcome::confirmed);
  }
  static RiduveAnalyticsEvent fetch(FetchOutcome outcome) {
    RiduveAnalyticsEvent event;
    event.kind = Kind::fetch;
    event.fetchOutcome = outcome;
    return event;
  }

  // "Riduve.Setup.stepReached", "Riduve.Files.operationFinished" or
  // "Riduve.Files.fetchFinished".
  std::string_view signalName() const;
  // The signal's parameters: the payload's case names and "source" ("app"
  // for setup events, "fskit" for the others, whoever records them).
  std::map<std::string, std::string> parameters() const;

  bool operator==(const RiduveAnalyticsEvent& other) const;
};

// The case names: "confirmed", "failed", "blocked", "cancelled"; and
// "succeeded", "failed", "blocked", "cancelled".
std::string_view to_string(RiduveAnalyticsEvent::OperationOutcome outcome);
std::string_view to_string(RiduveAnalyticsEvent::FetchOutcome outcome);

// The fetch outcome named as `outcome` is; "failed" for "confirmed", which
// no fetch outcome is named.
RiduveAnalyticsEvent::FetchOutcome fetchOutcomeOf(RiduveAnalyticsEvent::OperationOutcome outcome);

// Where a component hands its events; may be empty (nothing recorded). A
// hook returns at once and never fails: callers hand it events from
// file-system threads without waiting for anything.
using RiduveAnalyticsHook = std::function<void(const RiduveAnalyticsEvent&)>;

// The recorder of this platform: the events reach it and it sends nothing,
// there being no usage-data service for Linux builds.
RiduveAnalyticsHook platformAnalyticsRecorder();

}  // namespace riduve

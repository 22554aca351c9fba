/*
 * Turns usage events into a signal name and a map of text parameters. The event's kind selects
 * which fields are used, both for the parameters and for comparison, and enum values become text
 * through tables indexed by their position. In each switch the fetch case breaks out to the final
 * return, so every path returns a value.
 */
#include "shared/foundation/analytics_event.h"

#include <array>

namespace riduve {
namespace {

using Event = RiduveAnalyticsEvent;

// Entries follow the order of the header's enumerators, because the value is the index:
// SetupStep::finderConnected is 2 and picks the third text. Reordering one side alone still
// compiles but reports wrong names.
constexpr std::array<std::string_view, 4> kSteps = {"started", "backupVerified", "finderConnected", "completed"};
constexpr std::array<std::string_view, 2> kModes = {"create", "recover"};
constexpr std::array<std::string_view, 3> kOperations = {"create", "update", "delete"};
constexpr std::array<std::string_view, 4> kOutcomes = {"confirmed", "failed", "blocked", "cancelled"};
constexpr std::array<std::string_view, 4> kFetchOutcomes = {"succeeded", "failed", "blocked", "cancelled"};

template <std::size_t N, class E>
std::string name(const std::array<std::string_view, N>& names, E value) {
  return std::string(names[static_cast<std::size_t>(value)]);
}

}  // namespace

std::string_view RiduveAnalyticsEvent::signalName() const {
  switch (kind) {
    case Kind::setup:
      return "Riduve.Setup.stepReached";
    case Kind::operation:
      return "Riduve.Files.operationFinished";
    case Kind::fetch:
      break;
  }
  return "Riduve.Files.fetchFinished";
}

std::map<std::string, std::string> RiduveAnalyticsEvent::parameters() const {
  switch (kind) {
    case Kind::setup:
      return {{"step", name(kSteps, step)}, {"mode", name(kModes, mode)}, {"source", "app"}};
    case Kind::operation:
      return {{"operation", name(kOperations, operation)}, {"outcome", std::string(to_string(outcome))}, {"source", "fskit"}};
    case Kind::fetch:
      break;
  }
  return {{"outcome", std::string(to_string(fetchOutcome))}, {"source", "fskit"}};
}

bool RiduveAnalyticsEvent::operator==(const Event& other) const {
  // Fields of other kinds are ignored: two setup events that differ only in outcome are equal.
  if (kind != other.kind) return false;
  switch (kind) {
    case Kind::setup:
      return step == other.step && mode == other.mode;
    case Kind::operation:
      return operation == other.operation && outcome == other.outcome;
    case Kind::fetch:
      break;
  }
  return fetchOutcome == other.fetchOutcome;
}

std::string_view to_string(RiduveAnalyticsEvent::OperationOutcome outcome) {
  return kOutcomes[static_cast<std::size_t>(outcome)];
}

std::string_view to_string(RiduveAnalyticsEvent::FetchOutcome outcome) {
  return kFetchOutcomes[static_cast<std::size_t>(outcome)];
}

RiduveAnalyticsEvent::FetchOutcome fetchOutcomeOf(RiduveAnalyticsEvent::OperationOutcome outcome) {
  using Fetch = RiduveAnalyticsEvent::FetchOutcome;
  // Matches by text, not position: confirmed and succeeded are both 0, so a cast would turn
  // confirmed into succeeded.
  for (const Fetch candidate : {Fetch::succeeded, Fetch::failed, Fetch::blocked, Fetch::cancelled}) {
    if (to_string(candidate) == to_string(outcome)) return candidate;
  }
  return Fetch::failed;
}

RiduveAnalyticsHook platformAnalyticsRecorder() {
  // A callable that does nothing, since calling an empty std::function would throw.
  return [](const RiduveAnalyticsEvent&) {};
}

}  // namespace riduve

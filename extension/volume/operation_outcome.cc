#include "extension/volume/operation_outcome.h"

#include "platform/runtime/task_local.h"
#include "shared/foundation/native_failure.h"

namespace riduve {

using Outcome = RiduveAnalyticsEvent::OperationOutcome;

Outcome operationOutcome(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled&) {
    return Outcome::cancelled;
  } catch (const NativeStorageFailure& failure) {
    switch (failure.value()) {
      case NativeStorageFailure::Case::capacity:
      case NativeStorageFailure::Case::busy:
      case NativeStorageFailure::Case::maintenance:
      case NativeStorageFailure::Case::authentication:
        return Outcome::blocked;
      case NativeStorageFailure::Case::uncertain:
      case NativeStorageFailure::Case::transport:
        return Outcome::failed;
    }
  } catch (const NativeFailure& failure) {
    switch (failure.kind()) {
      case NativeFailure::Kind::invalidInput:
      case NativeFailure::Kind::conflict:
      case NativeFailure::Kind::providerDisabled:
        return Outcome::blocked;
      case NativeFailure::Kind::validation:
      case NativeFailure::Kind::unavailable:
      case NativeFailure::Kind::uncertain:
        return Outcome::failed;
    }
  } catch (...) {
  }
  return Outcome::failed;
}

RiduveAnalyticsEvent::FetchOutcome fetchOutcome(const std::exception_ptr& error) {
  return fetchOutcomeOf(operationOutcome(error));
}

}  // namespace riduve

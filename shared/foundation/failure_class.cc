/*
 * Turns a caught exception into a retry class and two flags by rethrowing it and letting the first
 * matching handler answer. readFailure does the work and failureClass keeps only the class from
 * its result. Errno values go through errnoClass whether a PosixError or a std::system_error
 * carried them, so both types get the same answer. An exception that no handler names ends as
 * final.
 */
#include "shared/foundation/failure_class.h"

#include <cerrno>
#include <new>
#include <system_error>

#include "platform/http/transport_error.h"
#include "platform/runtime/task_local.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/signed_http.h"
#include "shared/foundation/signed_request.h"

namespace riduve {

FailureClass errnoClass(int code) {
  switch (code) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case EAGAIN:
    case EINTR:
      return FailureClass::passing;
    default:
      return FailureClass::final;
  }
}

FailureReading readFailure(const std::exception_ptr& failure) {
  using enum FailureClass;
  // Handlers are tried from top to bottom, so one for a derived type must stand above one for its
  // base. std::rethrow_exception requires a non-null pointer, hence the rule that the failure is
  // not empty.
  try {
    std::rethrow_exception(failure);
  } catch (const Cancelled&) {
    return {passing, true, false};
  } catch (const TransportError&) {
    return {answerUnknown};
  } catch (const NativeSignedHTTP::Status& status) {
    // The split is at 500: 503 gives answerUnknown, while 401 or 499 gives final.
    return {status.code() >= 500 ? answerUnknown : final};
  } catch (const NativeStorageFailure& storage) {
    switch (storage.value()) {
      case NativeStorageFailure::Case::uncertain:
      case NativeStorageFailure::Case::transport:
        return {answerUnknown};
      case NativeStorageFailure::Case::busy:
        // The values fill retry, cancelled and refused in that order, so the middle false is
        // needed to reach refused; shorter lists leave both flags false.
        return {passing, false, true};
      case NativeStorageFailure::Case::capacity:
      case NativeStorageFailure::Case::maintenance:
      case NativeStorageFailure::Case::authentication:
        return {final, false, true};
    }
    return {final};
  } catch (const NativeFailure& native) {
    switch (native.kind()) {
      case NativeFailure::Kind::uncertain:
        return {answerUnknown};
      case NativeFailure::Kind::unavailable:
        return {passing};
      case NativeFailure::Kind::conflict:
        return {passing, false, true};
      case NativeFailure::Kind::invalidInput:
      case NativeFailure::Kind::providerDisabled:
        return {final, false, true};
      case NativeFailure::Kind::validation:
        return {final};
    }
    return {final};
  } catch (const NativeUploadClosed&) {
    return {passing};
  } catch (const std::bad_alloc&) {
    return {passing};
  } catch (const PosixError& posix) {
    return {errnoClass(posix.errnoValue())};
  } catch (const std::system_error& system) {
    const std::error_category& category = system.code().category();
    // Another category numbers its errors in its own way: its 11 would otherwise pass for Linux's
    // EAGAIN and read as passing.
    if (category == std::generic_category() || category == std::system_category()) {
      return {errnoClass(system.code().value())};
    }
    return {final};
  } catch (...) {
    return {final};
  }
}

FailureClass failureClass(const std::exception_ptr& failure) { return readFailure(failure).retry; }

std::string_view to_string(FailureClass value) {
  switch (value) {
    case FailureClass::passing:
      return "passing";
    case FailureClass::answerUnknown:
      return "answer unknown";
    case FailureClass::final:
      return "final";
  }
  return "final";
}

}  // namespace riduve

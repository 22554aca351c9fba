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

FailureClass failureClass(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Cancelled&) {
    return FailureClass::passing;
  } catch (const TransportError&) {
    return FailureClass::answerUnknown;
  } catch (const NativeSignedHTTP::Status& status) {
    return status.code() >= 500 ? FailureClass::answerUnknown : FailureClass::final;
  } catch (const NativeStorageFailure& storage) {
    switch (storage.value()) {
      case NativeStorageFailure::Case::uncertain:
      case NativeStorageFailure::Case::transport:
        return FailureClass::answerUnknown;
      case NativeStorageFailure::Case::busy:
        return FailureClass::passing;
      case NativeStorageFailure::Case::capacity:
      case NativeStorageFailure::Case::maintenance:
      case NativeStorageFailure::Case::authentication:
        return FailureClass::final;
    }
    return FailureClass::final;
  } catch (const NativeFailure& native) {
    switch (native.kind()) {
      case NativeFailure::Kind::uncertain:
        return FailureClass::answerUnknown;
      case NativeFailure::Kind::unavailable:
      case NativeFailure::Kind::conflict:
        return FailureClass::passing;
      case NativeFailure::Kind::validation:
      case NativeFailure::Kind::invalidInput:
      case NativeFailure::Kind::providerDisabled:
        return FailureClass::final;
    }
    return FailureClass::final;
  } catch (const NativeUploadClosed&) {
    return FailureClass::passing;
  } catch (const std::bad_alloc&) {
    return FailureClass::passing;
  } catch (const PosixError& posix) {
    return errnoClass(posix.errnoValue());
  } catch (const std::system_error& system) {
    const std::error_category& category = system.code().category();
    if (category == std::generic_category() || category == std::system_category()) {
      return errnoClass(system.code().value());
    }
    return FailureClass::final;
  } catch (...) {
    return FailureClass::final;
  }
}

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

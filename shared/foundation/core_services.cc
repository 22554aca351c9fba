/*
 * Gives access to the payload core's limits and turns its failures into ones callers can handle:
 * storage failures become PosixError by kind, and everything else thrown becomes the caller's
 * `fallback`.
 */
#include "shared/foundation/core_services.h"

#include <cerrno>

#include "core/core_error.h"
#include "core/identity.h"
#include "core/payload_layout.h"
#include "shared/foundation/posix_error.h"

namespace riduve::NativeCrypto {

const PayloadLimits& payloadLimits() {
  // A function-local static is initialised exactly once, thread-safely.
  static const PayloadLimits limits = payload_limits();
  return limits;
}

void validateCoreIdentity(const std::string& identity, std::exception_ptr fallback) {
  withCoreFailures([&] { validate_identity(identity); }, std::move(fallback));
}

void withCoreFailures(const std::function<void()>& call, std::exception_ptr fallback) {
  try {
    call();
  } catch (const CoreError& error) {
    // What is thrown inside this handler leaves the function; the catch-all below covers only the
    // call itself.
    if (error.code() != CoreError::Code::StorageFailed) std::rethrow_exception(fallback);
    switch (error.kind()) {
      case StorageKind::noSpace: throw PosixError(ENOSPC, "payload core");
      case StorageKind::permissionDenied: throw PosixError(EACCES, "payload core");
      case StorageKind::readOnly: throw PosixError(EROFS, "payload core");
      case StorageKind::other: throw PosixError(EIO, "payload core");
    }
    // Reached only by a kind outside the enumerators above, which then counts as EIO.
    throw PosixError(EIO, "payload core");
  } catch (...) {
    std::rethrow_exception(fallback);
  }
}

}  // namespace riduve::NativeCrypto

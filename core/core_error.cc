/*
 * Maps failures onto CoreError. The three from_ functions differ in what they do with the same
 * IoError: ENOENT becomes NotFound when opening by name, DecryptionFailed when decrypting and
 * StorageFailed(other) elsewhere. rethrow_at_boundary sorts whatever exception is in flight and
 * uses the general conversion for I/O errors.
 */
#include "core/core_error.h"

#include <cerrno>
#include <new>
#include <system_error>

#include "platform/crypto/error.h"

namespace riduve {

const char* CoreError::what() const noexcept {
  switch (code_) {
    case Code::InvalidInput: return "invalid input";
    case Code::NotFound: return "not found";
    case Code::AlreadyExists: return "already exists";
    case Code::DirectoryInUse: return "directory in use";
    case Code::SessionClosed: return "session closed";
    case Code::SizeMismatch: return "size mismatch";
    case Code::DigestMismatch: return "digest mismatch";
    case Code::SourceChanged: return "source changed";
    case Code::DecryptionFailed: return "decryption failed";
    case Code::StorageFailed: return "storage failed";
  }
  // Reached only if code_ holds a value outside the enum.
  return "storage failed";
}

CoreError from_io_error(const IoError& error) noexcept {
  // Must come before the switch: a carried error has errno 0 and would otherwise fall to the
  // default and lose its code.
  if (error.carried()) return *error.carried();
  switch (error.error_number()) {
    case EPERM:
    case EACCES: return CoreError::storage_failed(StorageKind::permissionDenied);
    case EROFS: return CoreError::storage_failed(StorageKind::readOnly);
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return CoreError::storage_failed(StorageKind::noSpace);
    case EEXIST: return CoreError(CoreError::Code::AlreadyExists);
    default: return CoreError::storage_failed(StorageKind::other);
  }
}

CoreError from_open_error(const IoError& error) noexcept {
  if (!error.carried() && error.error_number() == ENOENT) return CoreError(CoreError::Code::NotFound);
  return CoreError(CoreError::Code::InvalidInput);
}

CoreError from_decrypt_error(const IoError& error) noexcept {
  if (error.carried()) return *error.carried();
  return CoreError(CoreError::Code::DecryptionFailed);
}

void rethrow_at_boundary() {
  try {
    // Rethrows the exception being handled, so this must be called from within a catch block; with
    // none active, a bare throw terminates the program.
    throw;
  } catch (const CoreError&) {
    throw;
  } catch (const IoError& error) {
    throw from_io_error(error);
  } catch (const std::bad_alloc&) {
    throw out_of_memory();
  } catch (const crypto::CryptoError&) {
    throw crypto_library_failure();
  } catch (const std::system_error&) {
    throw CoreError::storage_failed(StorageKind::other);
  }
}

}  // namespace riduve

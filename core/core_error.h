// The payload core's one error type, CoreError, and the conversions that turn
// operating-system failures into it.
//
// Every public operation of the core fails only with CoreError (or, for a
// broken internal invariant, with CoreFault, which is deliberately not a
// CoreError). Inside the core, file and stream code throws IoError, which
// carries either an errno value, a CoreError, or nothing; the operation that
// reports it picks one of the three conversions below.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace riduve {

// Why a storage operation failed.
enum class StorageKind { noSpace, permissionDenied, readOnly, other };

class CoreError : public std::exception {
 public:
  enum class Code {
    InvalidInput,
    NotFound,
    AlreadyExists,
    DirectoryInUse,
    SessionClosed,
    SizeMismatch,
    DigestMismatch,
    SourceChanged,
    DecryptionFailed,
    StorageFailed,
  };

  // `kind` is meaningful only for StorageFailed; it is `other` otherwise.
  explicit CoreError(Code code, StorageKind kind = StorageKind::other) noexcept
      : code_(code), kind_(code == Code::StorageFailed ? kind : StorageKind::other) {}

  static CoreError storage_failed(StorageKind kind) noexcept {
    return CoreError(Code::StorageFailed, kind);
  }

  Code code() const noexcept { return code_; }
  StorageKind kind() const noexcept { return kind_; }

  // The fixed display text of the case ("invalid input", ..., "storage
  // failed"); the storage kind is never part of it.
  const char* what() const noexcept override;

  friend bool operator==(const CoreError& a, const CoreError& b) noexcept {
    return a.code_ == b.code_ && a.kind_ == b.kind_;
  }

 private:
  Code code_;
  StorageKind kind_;
};

// A broken invariant inside the core: a fault of the core, never of input or
// storage. It ends only the current call.
class CoreFault : public std::logic_error {
 public:
  explicit CoreFault(const std::string& what) : std::logic_error("payload core fault: " + what) {}
};

// A failure of a file or byte-stream operation inside the core.
class IoError : public std::exception {
 public:
  // An operating-system call failed with `error_number` (an errno value).
  static IoError from_errno(int error_number) noexcept { return IoError(error_number, std::nullopt); }
  // The core's own reader or writer failed for a reason it can name.
  static IoError carrying(CoreError error) noexcept { return IoError(0, error); }
  // A failure with no error number: an unexpected end of data, a zero-length
  // write, a name that holds a zero byte.
  static IoError without_errno() noexcept { return IoError(0, std::nullopt); }

  int error_number() const noexcept { return errno_; }
  const std::optional<CoreError>& carried() const noexcept { return carried_; }
  const char* what() const noexcept override { return "payload core I/O failure"; }

 private:
  IoError(int error_number, std::optional<CoreError> carried) noexcept
      : errno_(error_number), carried_(carried) {}
  int errno_;
  std::optional<CoreError> carried_;
};

// The general conversion: a carried CoreError as it is; otherwise by errno
// (EPERM/EACCES permission, EROFS read-only, ENOSPC/EDQUOT/EFBIG no space,
// EEXIST AlreadyExists, everything else StorageFailed(other)).
CoreError from_io_error(const IoError& error) noexcept;

// For opening a file or directory by name: ENOENT is NotFound, every other
// failure InvalidInput. A carried CoreError is not unwrapped.
CoreError from_open_error(const IoError& error) noexcept;

// For failures while opening or reading an encrypted stream: a carried
// CoreError as it is, everything else DecryptionFailed.
CoreError from_decrypt_error(const IoError& error) noexcept;

// Memory exhaustion, like any failure without an error number, is reported
// as StorageFailed(other) by the operations that allocate large buffers.
inline CoreError out_of_memory() noexcept { return CoreError::storage_failed(StorageKind::other); }

// A failure of the cryptography library itself (a context it cannot
// allocate, an algorithm it cannot provide) says nothing about the payload:
// creation, ranged reading and decryption report it like memory exhaustion,
// never as a payload that does not decrypt.
inline CoreError crypto_library_failure() noexcept { return CoreError::storage_failed(StorageKind::other); }

// For the catch block at the edge of a public operation, so that it fails
// only with CoreError: a CoreError passes; an IoError is converted with
// from_io_error; memory exhaustion, a failure of the cryptography library
// and a thread or lock the system refuses become StorageFailed(other).
// Anything else is a fault of the core and passes unchanged.
[[noreturn]] void rethrow_at_boundary();

// Runs `body`; an escaping IoError is converted with `convert` and rethrown as
// a CoreError. Other exceptions pass unchanged.
template <typename Body, typename Convert>
decltype(auto) converting_io_errors(Body&& body, Convert convert) {
  try {
    return body();
  } catch (const IoError& error) {
    throw convert(error);
  }
}

}  // namespace riduve

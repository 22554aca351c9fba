// A failure that several threads receive from one piece of work, each
// throwing a copy of its own.
//
// An exception object handed to several threads through one
// std::exception_ptr lives on a reference count kept inside the C++
// runtime, which ThreadSanitizer cannot follow: one thread's last read and
// another's release look like a race. A SharedFailure holds the failure by
// value instead (for this system's failure types), and every raise() throws
// a fresh copy on the calling thread. Copies share one held value, which is
// only read.
#pragma once

#include <exception>
#include <functional>

namespace riduve {

class SharedFailure {
 public:
  // No failure: raise() returns.
  SharedFailure() = default;

  // The failure `error` holds, copied when it is one of this system's
  // failure types (Cancelled, TransportError, NativeSignedHTTP::Status,
  // NativeFailure, NativeStorageFailure, NativeUploadClosed, PosixError,
  // JsonReadError); another type stays shared as it is. Empty `error`: no
  // failure.
  static SharedFailure of(const std::exception_ptr& error);
  // The failure as the given value.
  template <class E>
  static SharedFailure copying(E error) {
    SharedFailure failure;
    failure.raise_ = [error] { throw error; };
    return failure;
  }

  explicit operator bool() const { return static_cast<bool>(raise_); }
  // Throws the failure's copy; returns when there is none.
  void raise() const {
    if (raise_) raise_();
  }

 private:
  std::function<void()> raise_;
};

}  // namespace riduve

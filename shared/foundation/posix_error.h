// A failing system call, carried to the caller with its errno.
#pragma once

#include <cerrno>
#include <string>
#include <system_error>

namespace riduve {

class PosixError : public std::system_error {
 public:
  // `code` is an errno value; `call` names the failing call for diagnostics.
  PosixError(int code, const std::string& call)
      : std::system_error(code, std::generic_category(), call) {}

  int errnoValue() const { return code().value(); }
};

// Throws PosixError with the current errno, or EIO when errno is 0.
[[noreturn]] inline void throwErrno(const std::string& call) {
  int code = errno;
  throw PosixError(code != 0 ? code : EIO, call);
}

}  // namespace riduve

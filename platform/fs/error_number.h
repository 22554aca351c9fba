// The error number a failure stands for, where a caller must answer with
// one (a file-system request, the control socket, an exit status).
#pragma once

#include <exception>

namespace riduve::posix {

// The errno `failure` carries: the value of a std::system_error of the
// generic or the system category (on Linux both hold errno values) when it
// is positive. EIO for everything else: a value of 0 or below (no error
// number at all), another category (its values are not errno values), a
// failure of any other type, and an empty pointer.
int errorNumberOf(const std::exception_ptr& failure);

}  // namespace riduve::posix

/*
 * Rethrows a stored failure to sort it by its type, with EIO as the fallback for whatever yields
 * no usable number.
 */
#include "platform/fs/error_number.h"

#include <cerrno>
#include <system_error>

namespace riduve::posix {

int errorNumberOf(const std::exception_ptr& failure) {
  if (!failure) return EIO;
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& error) {
    const std::error_category& category = error.code().category();
    const int value = error.code().value();
    if ((category == std::generic_category() || category == std::system_category()) && value > 0) return value;
  } catch (...) {
  }
  // Also reached by a std::system_error that failed the check above.
  return EIO;
}

}  // namespace riduve::posix

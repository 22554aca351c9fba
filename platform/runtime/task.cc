/*
 * Logs an escaped exception by rethrowing it and matching its type.
 */
#include "platform/runtime/task.h"

#include "platform/log/log.h"

namespace riduve {
namespace detail {

void reportEscaped(const char* what, const std::exception_ptr& error) noexcept {
  static const Logger log("app.riduve.Riduve", "runtime");
  try {
    // Cancelled derives from std::exception, so its handler must come first to stay quiet.
    std::rethrow_exception(error);
  } catch (const Cancelled&) {
  } catch (const std::exception& e) {
    log.error("Exception escaped a %s: %s", what, e.what());
  } catch (...) {
    log.error("Exception escaped a %s", what);
  }
}

}  // namespace detail
}  // namespace riduve

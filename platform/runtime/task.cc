#include "platform/runtime/task.h"

#include <atomic>

#include "platform/log/log.h"

namespace riduve {
namespace detail {

TaskSlots& taskSlots() {
  thread_local TaskSlots slots;
  return slots;
}

std::size_t nextTaskLocalId() {
  static std::atomic<std::size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void reportEscaped(const char* what, const std::exception_ptr& error) noexcept {
  static const Logger log("app.riduve.Riduve", "runtime");
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled&) {
  } catch (const std::exception& e) {
    log.error("Exception escaped a %s: %s", what, e.what());
  } catch (...) {
    log.error("Exception escaped a %s", what);
  }
}

}  // namespace detail

const TaskLocal<std::stop_token>& currentStopTokenLocal() {
  static const TaskLocal<std::stop_token> local;
  return local;
}

}  // namespace riduve

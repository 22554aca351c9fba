/*
 * Holds each thread's slot vector and hands out the process-wide ids that index it.
 */
#include "platform/runtime/task_local.h"

#include <atomic>

namespace riduve {
namespace detail {

TaskSlots& taskSlots() {
  thread_local TaskSlots slots;
  return slots;
}

std::size_t nextTaskLocalId() {
  static std::atomic<std::size_t> next{0};
  // Relaxed order suffices: ids need only be unique.
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace detail

const TaskLocal<std::stop_token>& currentStopTokenLocal() {
  static const TaskLocal<std::stop_token> local;
  return local;
}

}  // namespace riduve

// Client-side pacing of requests to the service: a sliding-window limiter
// per endpoint. Before a request is sent, the caller waits for admission.
//
// Two budgets are shared by the whole process, each created on first use:
// transfer() for storage transfers (900 requests per 60 s per endpoint,
// 300 of them kept for foreground reads) and account() for account requests
// (1 per 0.6 s per endpoint).
//
// Thread-safe: one mutex guards the recorded instants and is never held
// while waiting; after every wait the whole check is made again, so a slot
// freed meanwhile may be taken by another request first.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/http/url.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"

namespace riduve {

class NativeTransferBudget {
 public:
  // `limit` requests per `period`, of which `reservedForReads` may not be
  // used by admissions that reserve reads. A negative period or
  // limit − reservedForReads below 1 is a programming error: the process
  // stops.
  NativeTransferBudget(int limit, int reservedForReads, Duration period, Clock& clock = Clock::system());
  NativeTransferBudget(const NativeTransferBudget&) = delete;
  NativeTransferBudget& operator=(const NativeTransferBudget&) = delete;

  static NativeTransferBudget& transfer();
  static NativeTransferBudget& account();

  // Returns when a request to `endpoint` may be sent, after recording it.
  // With `reservingReads` the reserved part of the window is not used.
  // While it waits, the current task's active read deadlines are paced
  // (NativeReadDeadline::active()), and the wait never runs past `deadline`
  // or the hard limit of an active deadline. Throws Cancelled when the task
  // is cancelled; TransportError timedOut when `deadline` (continuous clock)
  // is reached, or an active read deadline has no time left when a wait
  // would begin. A failed admission records nothing.
  void admit(const Url& endpoint, bool reservingReads, std::optional<Instant> deadline);

  // The current task reads in the background: the storage client admits its
  // requests with reservingReads, so background reads never use the part
  // kept for foreground reads. False by default; users bind it.
  static const TaskLocal<bool>& backgroundRead();

 private:
  const int limit_;
  const int reservedForReads_;
  const Duration period_;
  Clock& clock_;
  std::mutex mutex_;
  std::map<std::string, std::deque<Instant>> requests_;  // by endpoint, oldest first
};

}  // namespace riduve

/*
 * Admission is a loop: look at the endpoint's window under the mutex, take a slot or work out when
 * the oldest one expires, then wait with the mutex released and look again. The caller's deadline
 * or the nearest hard limit among the active read deadlines may cut the wait short. The wait
 * itself does not report that; the next pass finds the time used up and throws.
 */
#include "shared/foundation/transfer_budget.h"

#include <cstdio>
#include <cstdlib>

#include "platform/http/transport_error.h"
#include "shared/foundation/read_deadline.h"

namespace riduve {

using namespace std::chrono_literals;

NativeTransferBudget::NativeTransferBudget(int limit, int reservedForReads, Duration period, Clock& clock)
    : limit_(limit), reservedForReads_(reservedForReads), period_(period), clock_(clock) {
  // Leaves at least one slot even for reserving admissions, so an empty window admits and
  // window.front() below is never taken from an empty deque.
  if (period < Duration::zero() || limit - reservedForReads < 1) {
    std::fputs("NativeTransferBudget: negative period or no room for any request\n", stderr);
    std::abort();
  }
}

NativeTransferBudget& NativeTransferBudget::transfer() {
  static NativeTransferBudget budget(900, 300, 60s);
  return budget;
}

NativeTransferBudget& NativeTransferBudget::account() {
  static NativeTransferBudget budget(1, 0, 600ms);
  return budget;
}

const TaskLocal<bool>& NativeTransferBudget::backgroundRead() {
  static const TaskLocal<bool> local(false);
  return local;
}

void NativeTransferBudget::admit(const Url& endpoint, bool reservingReads, std::optional<Instant> deadline) {
  for (;;) {
    throwIfCancelled();
    Instant now = clock_.now();
    if (deadline && now >= *deadline) throw TransportError(TransportError::Code::timedOut, "admission deadline");
    if (period_ == Duration::zero()) return;

    Instant wake;
    {
      std::lock_guard lock(mutex_);
      std::deque<Instant>& window = requests_[endpoint.absolute()];
      while (!window.empty() && window.front() + period_ <= now) window.pop_front();
      // Both kinds of admission share one window. In transfer() a reserving one is refused from
      // 600 recorded requests on, any other from 900.
      std::size_t allowed = static_cast<std::size_t>(reservingReads ? limit_ - reservedForReads_ : limit_);
      if (window.size() < allowed) {
        window.push_back(now);
        return;
      }
      wake = window.front() + period_;
    }

    const NativeReadDeadline::List& deadlines = NativeReadDeadline::active().get();
    for (const auto& d : deadlines) {
      throwIfCancelled();
      if (d->remaining() <= Duration::zero()) throw TransportError(TransportError::Code::timedOut, "read deadline");
    }
    // Begins only after every deadline passed the check above, so a throw there leaves none of
    // them paced.
    for (const auto& d : deadlines) d->beginPacing();
    std::optional<Instant> limit = deadline;
    for (const auto& d : deadlines) {
      if (!limit || d->hardExpires() < *limit) limit = d->hardExpires();
    }
    Instant until = (limit && *limit < wake) ? *limit : wake;
    bool reached = clock_.waitUntil(until, currentStopToken());
    // Comes before the throw, so cancellation also closes the pacing begun above.
    for (const auto& d : deadlines) d->endPacing();
    if (!reached) throw Cancelled();
  }
}

}  // namespace riduve

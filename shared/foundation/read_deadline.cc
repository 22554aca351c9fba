/*
 * Tells how much time a read has left. Paced time does not count against the timeout, but a hard
 * limit of timeout plus grace runs on regardless. The mutex guards the pacing depth and total that
 * remaining() combines with the clock.
 */
#include "shared/foundation/read_deadline.h"

#include <cstdio>
#include <cstdlib>

namespace riduve {

NativeReadDeadline::NativeReadDeadline(Duration timeout, Duration grace, bool pacing, Clock& clock)
    : clock_(clock), started_(clock.now()), timeout_(timeout), hardExpires_(started_ + timeout + grace) {
  if (pacing) {
    pacingStarted_ = started_;
    pacingDepth_ = 1;
  }
}

void NativeReadDeadline::beginPacing() {
  std::lock_guard lock(mutex_);
  // Only the outermost period is timed, so nested or overlapping ones count once.
  if (pacingDepth_ == 0) pacingStarted_ = clock_.now();
  ++pacingDepth_;
}

void NativeReadDeadline::endPacing() {
  std::lock_guard lock(mutex_);
  if (pacingDepth_ < 1) {
    std::fputs("NativeReadDeadline: endPacing without an open pacing period\n", stderr);
    std::abort();
  }
  --pacingDepth_;
  if (pacingDepth_ == 0 && pacingStarted_) {
    pacing_ += clock_.now() - *pacingStarted_;
    pacingStarted_.reset();
  }
}

Duration NativeReadDeadline::remaining() const {
  std::lock_guard lock(mutex_);
  Instant now = clock_.now();
  Duration paused = pacing_ + (pacingStarted_ ? now - *pacingStarted_ : Duration::zero());
  // With timeout 10, grace 5 and 4 paced by time 12: worked is 8, soft 2, hard 3, and the result
  // 2.
  Duration worked = (now - started_) - paused;
  Duration soft = timeout_ - worked;
  Duration hard = hardExpires_ - now;
  return hard < soft ? hard : soft;
}

void NativeReadDeadline::sleepUntilExpired() {
  for (;;) {
    Duration left = remaining();
    if (left <= Duration::zero()) return;
    // Pacing during the sleep can move the expiry later, so the loop asks again after waking.
    clock_.sleepUntil(clock_.now() + left);
  }
}

const TaskLocal<NativeReadDeadline::List>& NativeReadDeadline::active() {
  static const TaskLocal<List> local;
  return local;
}

}  // namespace riduve

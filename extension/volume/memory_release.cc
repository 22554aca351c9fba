#include "extension/volume/memory_release.h"

#include <malloc.h>

#include <utility>

namespace riduve {

void RiduveMemoryRelease::trimHeap() noexcept { malloc_trim(0); }

RiduveMemoryRelease::RiduveMemoryRelease(Clock& clock, Release release)
    : release_(std::move(release)),
      state_(std::make_shared<State>(clock)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

RiduveMemoryRelease::~RiduveMemoryRelease() { stop(); }

void RiduveMemoryRelease::busy() noexcept {
  State& state = *state_;
  state.lastWork.store(state.clock.now().time_since_epoch().count());
  // The timer set already looks at this work when it runs (check()).
  if (state.armed.load() || state.armed.exchange(true)) return;
  const std::lock_guard lock(state.mutex);
  if (!state.stopped) arm(state_);
}

void RiduveMemoryRelease::stop() {
  const std::lock_guard stopping(stopping_);
  Timer pending;
  {
    const std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    pending = std::move(state_->timer);
  }
  // Waits for a check under way.
  pending.cancel();
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

Instant RiduveMemoryRelease::State::quietFrom() const { return Instant(Duration(lastWork.load())) + kQuiet; }

void RiduveMemoryRelease::arm(const std::shared_ptr<State>& state) {
  // Setting the timer never waits: the one it replaces has run (a quiet
  // check let go of its handle) or is running this.
  state->timer = state->clock.schedule(state->quietFrom(), [weak = std::weak_ptr<State>(state)] {
    if (const std::shared_ptr<State> held = weak.lock()) check(held);
  });
}

void RiduveMemoryRelease::check(const std::shared_ptr<State>& state) {
  // Let go on the timer's own thread, where cancelling it does not wait.
  Timer done;
  {
    const std::lock_guard lock(state->mutex);
    if (state->stopped) return;
    if (state->clock.now() < state->quietFrom()) {
      arm(state);
      return;
    }
    // Work noted from here on sets a timer of its own. Work noted since
    // the look above may have found the timer still set: then it is this
    // check's to look after.
    state->armed.store(false);
    if (state->clock.now() < state->quietFrom()) {
      if (!state->armed.exchange(true)) arm(state);
      return;
    }
    state->release = true;
    done = std::move(state->timer);
  }
  state->wanted.notify_one();
}

void RiduveMemoryRelease::run(const std::stop_token& stop) {
  State& state = *state_;
  for (;;) {
    {
      std::unique_lock lock(state.mutex);
      if (!state.wanted.wait(lock, stop, [&] { return state.release; })) return;
      state.release = false;
    }
    try {
      release_();
    } catch (...) {
      // Nothing given back this time; the next quiet period tries again.
    }
  }
}

}  // namespace riduve

#include "app/delegate/drive/wait_reporter.h"

#include <algorithm>
#include <cstdio>

namespace riduve {

WaitReporter::WaitReporter(std::string prefix, std::chrono::seconds every, Overdue overdue)
    : prefix_(std::move(prefix)),
      every_(every),
      overdue_(std::move(overdue)),
      thread_([this](std::stop_token stop) { watch(stop); }) {}

WaitReporter::~WaitReporter() {
  thread_.request_stop();
  thread_.join();
}

void WaitReporter::waitingFor(std::string what, std::optional<std::chrono::seconds> limit) {
  {
    std::lock_guard lock(mutex_);
    what_ = std::move(what);
    limit_ = limit;
    since_ = std::chrono::steady_clock::now();
  }
  changed_.notify_all();
}

void WaitReporter::watch(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (what_.empty()) {
      changed_.wait(lock, stop, [this] { return !what_.empty(); });
      continue;
    }
    // The next report is due `every_` after the last one (or the start of
    // this wait); a new wait starts the count again. A bounded wait is
    // told overdue once, at its bound.
    const std::string what = what_;
    const auto since = since_;
    // A flag beside the time, not an optional time: g++ 12 at -O3 takes
    // the optional's copy for one that may be used uninitialised.
    const bool bounded = limit_.has_value();
    const auto bound = since + limit_.value_or(std::chrono::seconds(0));
    const std::string most = limit_ ? ", at most " + std::to_string(limit_->count()) + " s" : std::string();
    bool told = false;
    auto due = since + every_;
    const auto changed = [&] { return what_ != what || since_ != since; };
    while (!stop.stop_requested() && !changed()) {
      const auto next = bounded && !told ? std::min(due, bound) : due;
      if (changed_.wait_until(lock, stop, next, changed)) break;
      if (stop.stop_requested()) break;
      const auto now = std::chrono::steady_clock::now();
      const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - since);
      if (bounded && !told && now >= bound) {
        told = true;
        if (overdue_) {
          lock.unlock();
          overdue_(what, waited);
          lock.lock();
        }
        continue;
      }
      if (now < due) continue;
      std::fprintf(stderr, "%s: still waiting for %s (%lld s%s)\n", prefix_.c_str(), what.c_str(),
                   static_cast<long long>(waited.count()), most.c_str());
      due += every_;
    }
  }
}

}  // namespace riduve

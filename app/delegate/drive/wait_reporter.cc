#include "app/delegate/drive/wait_reporter.h"

#include <cstdio>

namespace riduve {

WaitReporter::WaitReporter(std::string prefix, std::chrono::seconds every)
    : prefix_(std::move(prefix)), every_(every), thread_([this](std::stop_token stop) { watch(stop); }) {}

WaitReporter::~WaitReporter() {
  thread_.request_stop();
  thread_.join();
}

void WaitReporter::waitingFor(std::string what) {
  {
    std::lock_guard lock(mutex_);
    what_ = std::move(what);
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
    // this wait); a new wait starts the count again.
    const std::string what = what_;
    const auto since = since_;
    auto due = since + every_;
    while (!stop.stop_requested() && what_ == what && since_ == since) {
      if (changed_.wait_until(lock, stop, due, [&] { return what_ != what || since_ != since; })) break;
      if (stop.stop_requested()) break;
      const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since);
      std::fprintf(stderr, "%s: still waiting for %s (%lld s)\n", prefix_.c_str(), what.c_str(),
                   static_cast<long long>(waited.count()));
      due += every_;
    }
  }
}

}  // namespace riduve

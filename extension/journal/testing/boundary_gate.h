// Test support: holds every thread whose journal boundary hook meets one
// label until the test opens the gate, so a test can act while a step
// (a sweep, a read of a page) is in progress.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace riduve::testing {

class BoundaryGate {
 public:
  explicit BoundaryGate(std::string label) : label_(std::move(label)) {}
  // For the boundary hook: blocks while `label` is the gate's and the gate
  // is shut.
  void meet(std::string_view label) {
    if (label != label_) return;
    std::unique_lock lock(mutex_);
    reached_ = true;
    signal_.notify_all();
    signal_.wait(lock, [&] { return open_; });
  }
  // Returns once a thread met the gate.
  void awaitReached() {
    std::unique_lock lock(mutex_);
    signal_.wait(lock, [&] { return reached_; });
  }
  void open() {
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
    }
    signal_.notify_all();
  }

 private:
  const std::string label_;
  std::mutex mutex_;
  std::condition_variable signal_;
  bool reached_ = false, open_ = false;
};

}  // namespace riduve::testing

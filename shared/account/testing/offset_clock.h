// Test support: the real clocks moved by an offset the test sets, as the
// development service's test clock moves, so that a client and the service
// can pass an expiry together without waiting for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>

#include "platform/runtime/clock.h"

namespace riduve::testing {

class OffsetClock final : public Clock {
 public:
  Instant now() const override { return Clock::system().now() + offset(); }
  WallTime wallNow() const override {
    return Clock::system().wallNow() + std::chrono::duration_cast<WallTime::duration>(offset());
  }
  bool waitUntil(Instant until, std::stop_token stop) override {
    return Clock::system().waitUntil(until - offset(), std::move(stop));
  }
  void set(std::chrono::seconds offset) { offset_ = offset.count(); }

 protected:
  bool passesByItself() const override { return true; }

 private:
  Duration offset() const { return std::chrono::seconds(offset_.load()); }
  std::atomic<std::int64_t> offset_{0};
};

}  // namespace riduve::testing

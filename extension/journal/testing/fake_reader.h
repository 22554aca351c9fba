// A ranged reader for tests: serves file contents from memory, records
// every read, and can hold reads until the test lets them go or fail them
// with a scripted error.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "extension/journal/range_reading.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task_local.h"
#include "shared/foundation/account_records.h"

namespace riduve::testing {

class FakeRangeReader : public NativeRangeReading {
 public:
  struct Call {
    NativeConfirmedVersion version;
    NativeCheckpoint checkpoint;  // of the collection read from
    std::uint64_t offset = 0;
    std::size_t count = 0;
  };
  // Answers a read instead of the stored contents (may throw, may call the
  // recovery).
  using Script = std::function<crypto::Bytes(const Call&, const std::optional<CollectionRecovery>&)>;

  void setContent(const crypto::Bytes& fileID, crypto::Bytes bytes) {
    const std::lock_guard lock(mutex_);
    contents_[fileID] = std::move(bytes);
  }
  void setScript(Script script) {
    const std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  // Every read fails with `error` until cleared with nullptr.
  void failWith(std::exception_ptr error) {
    const std::lock_guard lock(mutex_);
    failure_ = std::move(error);
  }
  // Reads park (after being recorded) until release().
  void hold() {
    const std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void release() {
    {
      const std::lock_guard lock(mutex_);
      holding_ = false;
    }
    changed_.notify_all();
  }
  // Blocks until `count` reads are parked. Throws std::runtime_error when
  // they have not after ManualClock::kPatience of real time, so that a test
  // fails instead of hanging.
  void waitForParked(std::size_t count) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, ManualClock::kPatience, [&] { return parked_ >= count; })) {
      throw std::runtime_error("waited for " + std::to_string(count) + " parked reads; " + std::to_string(parked_) +
                               " came");
    }
  }
  std::vector<Call> calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t invalidations() const {
    const std::lock_guard lock(mutex_);
    return invalidations_;
  }

  crypto::Bytes read(const NativeConfirmedVersion& version, const NativeCollection& collection,
                     std::uint64_t offset, std::size_t count, const std::optional<CollectionRecovery>& recovery,
                     const Uuid& waiter) override {
    Script script;
    Call call{version, collection.checkpoint, offset, count};
    {
      std::unique_lock lock(mutex_);
      calls_.push_back(call);
      ++parked_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !holding_ || cancelled_.contains(waiter); });
      --parked_;
      if (cancelled_.contains(waiter)) throw Cancelled();
      if (failure_) std::rethrow_exception(failure_);
      script = script_;
    }
    if (script) return script(call, recovery);
    const std::lock_guard lock(mutex_);
    const auto found = contents_.find(version.fileID);
    if (found == contents_.end() || offset >= found->second.size()) return {};
    const std::size_t end = std::min<std::size_t>(found->second.size(), offset + count);
    return crypto::Bytes(found->second.begin() + static_cast<std::ptrdiff_t>(offset),
                         found->second.begin() + static_cast<std::ptrdiff_t>(end));
  }
  void scheduleCancel(const Uuid& waiter) override {
    {
      const std::lock_guard lock(mutex_);
      cancelled_.insert(waiter);
    }
    changed_.notify_all();
  }
  void invalidate() override {
    const std::lock_guard lock(mutex_);
    ++invalidations_;
  }
  void reclaim() override {
    {
      const std::lock_guard lock(mutex_);
      ++reclaims_;
    }
    changed_.notify_all();
  }
  int reclaims() const {
    const std::lock_guard lock(mutex_);
    return reclaims_;
  }
  // Blocks until the reader was reclaimed `count` times, at most
  // ManualClock::kPatience of real time; returns how many times it was.
  int waitForReclaims(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, ManualClock::kPatience, [&] { return reclaims_ >= count; });
    return reclaims_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int reclaims_ = 0;
  std::map<crypto::Bytes, crypto::Bytes> contents_;
  Script script_;
  std::exception_ptr failure_;
  bool holding_ = false;
  std::size_t parked_ = 0;
  std::set<Uuid> cancelled_;
  std::vector<Call> calls_;
  std::size_t invalidations_ = 0;
};

}  // namespace riduve::testing

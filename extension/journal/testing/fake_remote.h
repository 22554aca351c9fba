// A remote adapter for tests. Every adapter the journal makes shares one
// script: the answers (or failures) of each operation, how often each was
// asked, and a gate that holds calls until the test lets them go.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "extension/journal/remote.h"
#include "platform/runtime/clock.h"

namespace riduve::testing {

struct FakeRemoteScript {
  // Calls park (after being counted) while `holding`, until release().
  void hold() {
    const std::lock_guard lock(mutex);
    holding = true;
  }
  void release() {
    {
      const std::lock_guard lock(mutex);
      holding = false;
    }
    changed.notify_all();
  }
  // Blocks until `count` calls are parked. Throws std::runtime_error when
  // they have not after ManualClock::kPatience of real time, so that a test
  // fails instead of hanging.
  void waitForParked(int count) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, ManualClock::kPatience, [&] { return parked >= count; })) {
      throw std::runtime_error("waited for " + std::to_string(count) + " parked calls; " + std::to_string(parked) +
                               " came");
    }
  }
  // With `mutex` held: parks the calling adapter call while holding.
  void gate(std::unique_lock<std::mutex>& lock) {
    ++parked;
    changed.notify_all();
    changed.wait(lock, [&] { return !holding; });
    --parked;
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  int parked = 0;
  NativeUsage usage;
  NativeStorageTimeline timeline;
  std::exception_ptr usageFailure;
  // Thrown by the next timeline read only.
  std::exception_ptr timelineFailure;
  // Runs while a usage request is in flight, before its answer is read.
  std::function<void(const NativeCheckpoint&)> duringUsage;
  std::function<NativeResolution(const NativePreparedMutation&)> committed;
  std::function<NativeCollection(const NativeCheckpoint&)> collection;
  // Unset: isCurrent answers true, and snapshot and commit throw.
  std::function<bool(const NativeCheckpoint&)> current;
  std::function<NativeAccountSnapshot(const NativeCheckpoint&)> snapshot;
  std::function<NativePublication(const NativePreparedMutation&, const std::function<void(double)>&)> commit;
  std::function<void(const NativePreparedMutation&)> cancel;
  int usageReads = 0;
  int timelineReads = 0;
  int committedReads = 0;
  int collectionReads = 0;
  int currentReads = 0;
  int snapshotReads = 0;
  int commits = 0;
  int cancels = 0;
};

class FakeRemote : public NativeFSRemote {
 public:
  explicit FakeRemote(std::shared_ptr<FakeRemoteScript> script) : script_(std::move(script)) {}

  NativeUsage storageState(const NativeCheckpoint& at) override {
    std::function<void(const NativeCheckpoint&)> during;
    {
      std::unique_lock lock(script_->mutex);
      ++script_->usageReads;
      script_->gate(lock);
      during = script_->duringUsage;
    }
    if (during) during(at);
    const std::lock_guard lock(script_->mutex);
    if (script_->usageFailure) std::rethrow_exception(script_->usageFailure);
    return script_->usage;
  }
  NativeStorageTimeline storageTimeline(const NativeCheckpoint&) override {
    std::unique_lock lock(script_->mutex);
    ++script_->timelineReads;
    script_->gate(lock);
    if (auto failure = std::exchange(script_->timelineFailure, nullptr)) std::rethrow_exception(failure);
    return script_->timeline;
  }
  NativeResolution committedCollection(const NativePreparedMutation& mutation) override {
    std::function<NativeResolution(const NativePreparedMutation&)> answer;
    {
      std::unique_lock lock(script_->mutex);
      ++script_->committedReads;
      script_->gate(lock);
      answer = script_->committed;
    }
    return answer ? answer(mutation) : NativeResolution::unseen();
  }
  NativeCollection collection(const NativeCheckpoint& at) override {
    std::function<NativeCollection(const NativeCheckpoint&)> answer;
    {
      std::unique_lock lock(script_->mutex);
      ++script_->collectionReads;
      script_->gate(lock);
      answer = script_->collection;
    }
    if (!answer) throw std::runtime_error("no collection scripted");
    return answer(at);
  }
  bool isCurrent(const NativeCheckpoint& at) override {
    const auto answer = scripted(&FakeRemoteScript::currentReads, &FakeRemoteScript::current);
    return answer ? answer(at) : true;
  }
  std::shared_ptr<NativeAccountSnapshot> snapshot(const NativeCheckpoint& after) override {
    const auto answer = scripted(&FakeRemoteScript::snapshotReads, &FakeRemoteScript::snapshot);
    if (!answer) throw std::runtime_error("no snapshot scripted");
    return std::make_shared<NativeAccountSnapshot>(answer(after));
  }
  NativePublication commit(const NativePreparedMutation& mutation,
                           const std::function<void(double)>& progress) override {
    const auto answer = scripted(&FakeRemoteScript::commits, &FakeRemoteScript::commit);
    if (!answer) throw std::runtime_error("no commit scripted");
    return answer(mutation, progress);
  }
  void cancelReservation(const NativePreparedMutation& mutation) override {
    const auto answer = scripted(&FakeRemoteScript::cancels, &FakeRemoteScript::cancel);
    if (answer) answer(mutation);
  }

 private:
  // Counts the call, parks it while the script holds, and returns the
  // scripted answer (copied, so it runs without the script's mutex).
  template <class F>
  F scripted(int FakeRemoteScript::*counter, F FakeRemoteScript::*answer) {
    std::unique_lock lock(script_->mutex);
    ++(script_.get()->*counter);
    script_->gate(lock);
    return script_.get()->*answer;
  }

  std::shared_ptr<FakeRemoteScript> script_;
};

}  // namespace riduve::testing

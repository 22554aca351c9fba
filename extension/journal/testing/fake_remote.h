// A remote adapter for tests. Every adapter the journal makes shares one
// script: the answers (or failures) of each operation and how often each
// was asked.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "extension/journal/remote.h"

namespace riduve::testing {

struct FakeRemoteScript {
  std::mutex mutex;
  NativeUsage usage;
  NativeStorageTimeline timeline;
  std::exception_ptr usageFailure;
  std::function<NativeResolution(const NativePreparedMutation&)> committed;
  std::function<NativeCollection(const NativeCheckpoint&)> collection;
  int usageReads = 0;
  int timelineReads = 0;
  int committedReads = 0;
  int collectionReads = 0;
};

class FakeRemote : public NativeFSRemote {
 public:
  explicit FakeRemote(std::shared_ptr<FakeRemoteScript> script) : script_(std::move(script)) {}

  NativeUsage storageState(const NativeCheckpoint&) override {
    const std::lock_guard lock(script_->mutex);
    ++script_->usageReads;
    if (script_->usageFailure) std::rethrow_exception(script_->usageFailure);
    return script_->usage;
  }
  NativeStorageTimeline storageTimeline(const NativeCheckpoint&) override {
    const std::lock_guard lock(script_->mutex);
    ++script_->timelineReads;
    return script_->timeline;
  }
  NativeResolution committedCollection(const NativePreparedMutation& mutation) override {
    std::function<NativeResolution(const NativePreparedMutation&)> answer;
    {
      const std::lock_guard lock(script_->mutex);
      ++script_->committedReads;
      answer = script_->committed;
    }
    return answer ? answer(mutation) : NativeResolution::unseen();
  }
  NativeCollection collection(const NativeCheckpoint& at) override {
    std::function<NativeCollection(const NativeCheckpoint&)> answer;
    {
      const std::lock_guard lock(script_->mutex);
      ++script_->collectionReads;
      answer = script_->collection;
    }
    if (!answer) throw std::runtime_error("no collection scripted");
    return answer(at);
  }
  bool isCurrent(const NativeCheckpoint&) override { return true; }
  std::shared_ptr<NativeAccountSnapshot> snapshot(const NativeCheckpoint&) override {
    throw std::runtime_error("not scripted");
  }
  NativePublication commit(const NativePreparedMutation&, const std::function<void(double)>&) override {
    throw std::runtime_error("not scripted");
  }
  void cancelReservation(const NativePreparedMutation&) override {}

 private:
  std::shared_ptr<FakeRemoteScript> script_;
};

}  // namespace riduve::testing

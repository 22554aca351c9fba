#include "extension/volume/kernel_cache_watch.h"

#include <exception>
#include <new>
#include <utility>

#include "platform/log/log.h"

namespace riduve {
namespace {

const Logger& cacheLog() {
  static const Logger logger("Riduve", "volume");
  return logger;
}

std::unordered_map<std::uint64_t, NativeFSJournal::Entry> byID(const NativeFSJournal::State& state) {
  std::unordered_map<std::uint64_t, NativeFSJournal::Entry> entries;
  entries.reserve(state.entries.size());
  for (const auto& entry : state.entries) entries.try_emplace(entry.id, entry);
  return entries;
}

}  // namespace

RiduveKernelCacheWatch::~RiduveKernelCacheWatch() { stop(); }

void RiduveKernelCacheWatch::attach(std::shared_ptr<fskit::KernelCache> cache) {
  const std::lock_guard lock(mutex_);
  cache_ = std::move(cache);
}

void RiduveKernelCacheWatch::start(StateSource source) {
  std::uint64_t toldBefore = 0;
  {
    const std::lock_guard lock(mutex_);
    if (running_) return;
    toldBefore = told_;
  }
  // Read without the lock: the journal tells changed() with its own mutex
  // held, so the watch's lock is never held while the journal's is taken.
  // A change told meanwhile starts a pass against this reference.
  auto reference = byID(source());
  const std::lock_guard lock(mutex_);
  if (running_) return;
  source_ = std::move(source);
  seen_ = std::move(reference);
  passed_ = toldBefore;
  running_ = true;
  thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

void RiduveKernelCacheWatch::stop() {
  {
    const std::lock_guard lock(mutex_);
    if (!running_) return;
    running_ = false;
  }
  thread_.request_stop();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  const std::lock_guard lock(mutex_);
  source_ = nullptr;
  passed_ = told_;
  touched_.clear();
  dropped_.clear();
  wake_.notify_all();
}

void RiduveKernelCacheWatch::changed(std::span<const std::uint64_t> ids) { tell(ids, false); }

void RiduveKernelCacheWatch::dropped(std::uint64_t id, const std::optional<NativeFSJournal::Entry>& entry) {
  std::shared_ptr<fskit::KernelCache> cache;
  {
    const std::lock_guard lock(mutex_);
    cache = cache_;
  }
  if (cache && entry && entry->linked && !entry->isFolder()) cache->invalidateSize(id, entry->parentID, entry->name);
  tell(std::span(&id, 1), true);
}

void RiduveKernelCacheWatch::tell(std::span<const std::uint64_t> ids, bool dropped) {
  if (ids.empty()) return;
  try {
    const std::lock_guard lock(mutex_);
    touched_.insert(ids.begin(), ids.end());
    if (dropped) dropped_.insert(ids.begin(), ids.end());
    ++told_;
  } catch (const std::bad_alloc&) {
    // Out of memory: the change goes untold; the names expire on their
    // own within a second.
    cacheLog().error("Kernel cache change dropped: out of memory");
    return;
  }
  wake_.notify_all();
}

void RiduveKernelCacheWatch::settle() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = told_;
  wake_.wait(lock, [&] { return !running_ || passed_ >= target; });
}

void RiduveKernelCacheWatch::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (true) {
    if (!wake_.wait(lock, stop, [&] { return passed_ < told_; })) return;
    const std::uint64_t target = told_;
    std::shared_ptr<fskit::KernelCache> cache = cache_;
    const std::unordered_set<std::uint64_t> touched = std::exchange(touched_, {});
    const std::unordered_set<std::uint64_t> dropped = std::exchange(dropped_, {});
    lock.unlock();
    try {
      const NativeFSJournal::State state = source_();
      if (cache) pass(state, touched, dropped, *cache);
    } catch (const std::exception& error) {
      // The journal is stopping; nothing it holds changes any more.
      cacheLog().error("Kernel cache pass failed: %s", error.what());
    }
    lock.lock();
    passed_ = target;
    wake_.notify_all();
  }
}

void RiduveKernelCacheWatch::pass(const NativeFSJournal::State& state,
                                  const std::unordered_set<std::uint64_t>& touched,
                                  const std::unordered_set<std::uint64_t>& dropped, fskit::KernelCache& cache) {
  auto now = byID(state);
  for (const std::uint64_t id : touched) {
    const auto was = seen_.find(id);
    const auto found = now.find(id);
    const NativeFSJournal::Entry* after = found == now.end() ? nullptr : &found->second;
    // Pages of writes the volume dropped go at once, even while the file
    // is written: its reads must reach the volume, which refuses them.
    if (dropped.contains(id) && after != nullptr && !after->isFolder()) cache.dropPages(id);
    if (was == seen_.end()) {
      // New since the last pass (what the kernel made meanwhile among
      // them, when the change touched it too): its name may be cached as
      // missing.
      if (after == nullptr) continue;
      if (after->linked && !after->isFolder()) {
        cache.invalidateSize(id, after->parentID, after->name);
      } else {
        cache.invalidateItem(id);
        if (after->linked) cache.invalidateName(after->parentID, after->name);
      }
      continue;
    }
    const NativeFSJournal::Entry& before = was->second;
    // Writes the kernel cached and the volume dropped gave the file a size
    // the journal never had: dropped() told the cache already.
    if (after != nullptr && *after == before) continue;
    // The kernel keeps the size of a file it caches writes for, whatever
    // the volume answers later; only a fresh lookup, once no descriptor
    // holds the file, takes the new size. So the name goes too.
    const bool resized = after != nullptr && !after->isFolder() && after->size != before.size;
    const bool nameKept =
        after != nullptr && after->linked && before.linked && after->parentID == before.parentID &&
        after->name == before.name;
    if (resized && after->linked) {
      cache.invalidateSize(id, after->parentID, after->name);
    } else {
      cache.invalidateItem(id);
      // The new name may be cached as missing.
      if (after != nullptr && after->linked && !nameKept) cache.invalidateName(after->parentID, after->name);
    }
    if (before.linked && !nameKept) cache.invalidateName(before.parentID, before.name);
  }
  seen_ = std::move(now);
}

}  // namespace riduve

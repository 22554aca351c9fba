// Keeps the kernel's caches of a mounted volume true to its journal when
// the journal changes by itself: reconciliation with the service, confirmed
// uploads, a storage reset, recovery, conflict copies, commands of the
// control socket. The kernel keeps file pages across opens and names and
// attributes for a second; what it holds of an item changed that way must
// go. What the kernel changed itself, it already holds as it is: telling
// it again would only drop pages it still needs.
//
// Each change told names the entries it touched. A thread of the watch's
// own compares each of them with the entry as it was at its last pass, and
// tells the kernel cache to drop each item that differs, is gone or is new
// since that pass, each name that a linked entry no longer holds or newly
// holds, and the name of each file whose size changed or that is new since
// that pass (the kernel keeps the size of a file it caches writes for
// until it looks the file up again; a descriptor open across the change
// reads the new bytes within the old size). Entries no change told of are
// not compared: the kernel's own changes are taken into the reference at
// the next pass, and are dropped again only when a change told of touches
// the same entry meanwhile. The invalidation follows the change, never
// precedes it: the kernel may drop a page only once the reads that fill it
// are answered, and those wait for the journal, so it cannot be asked
// while the journal is still changing.
//
// Threads. changed() may be called from any thread, the journal's mutex
// held; it only notes the entries and wakes the watch. dropped() tells the
// cache from the calling thread, which holds no lock a request may need.
// The pass takes a copy of the journal's state (the journal's mutex,
// briefly) and calls the cache without any lock of its own. Destroying the
// watch stops it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "extension/journal/journal.h"
#include "platform/fskit/volume.h"

namespace riduve {

class RiduveKernelCacheWatch {
 public:
  using StateSource = std::function<NativeFSJournal::State()>;

  RiduveKernelCacheWatch() = default;
  ~RiduveKernelCacheWatch();
  RiduveKernelCacheWatch(const RiduveKernelCacheWatch&) = delete;
  RiduveKernelCacheWatch& operator=(const RiduveKernelCacheWatch&) = delete;

  // The cache the changes go to; without one, nothing is told.
  void attach(std::shared_ptr<fskit::KernelCache> cache);
  // Takes the state `source` gives now as the first pass's reference and
  // starts the thread; a second start does nothing. `source` must stay
  // callable until stop(), which drops it; it may throw (the pass is
  // skipped).
  void start(StateSource source);
  // Ends the thread after the pass it runs; may be repeated. Changes told
  // later are not passed on.
  void stop();

  // The journal changed the entries of `ids`, not in answer to a kernel
  // request; nothing to do when there are none. Never fails.
  void changed(std::span<const std::uint64_t> ids);
  // The kernel's writes of the file `id`, whose entry is now `entry`, were
  // dropped (the volume could not keep them): what it cached of the file
  // goes although the journal's entry may not have changed. The size the
  // writes gave it is told from the calling thread, which does not wait
  // for the kernel (KernelCache::invalidateSize, with the entry's name when
  // it is linked). Its pages go on the watch's thread, even while it is
  // open for writing (KernelCache::dropPages). Never fails.
  void dropped(std::uint64_t id, const std::optional<NativeFSJournal::Entry>& entry);
  // Returns once every change told before the call has been passed on (at
  // once when the watch is not running).
  void settle();

 private:
  // Notes a change of `ids`, with `dropped` the files whose writes went.
  void tell(std::span<const std::uint64_t> ids, bool dropped);
  void run(std::stop_token stop);
  void pass(const NativeFSJournal::State& state, const std::unordered_set<std::uint64_t>& touched,
            const std::unordered_set<std::uint64_t>& dropped, fskit::KernelCache& cache);

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::shared_ptr<fskit::KernelCache> cache_;
  StateSource source_;
  std::uint64_t told_ = 0;    // changes told
  std::uint64_t passed_ = 0;  // changes passed on
  std::unordered_set<std::uint64_t> touched_;  // entries of the changes not yet passed on
  std::unordered_set<std::uint64_t> dropped_;  // of them, those whose writes were dropped
  bool running_ = false;
  // The entries at the last pass; only the thread touches them once started.
  std::unordered_map<std::uint64_t, NativeFSJournal::Entry> seen_;
  std::jthread thread_;
};

}  // namespace riduve

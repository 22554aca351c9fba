// Keeps the kernel's caches of a mounted volume true to its journal when
// the journal changes by itself: reconciliation with the service, confirmed
// uploads, a storage reset, recovery, commands of the control socket. The
// kernel keeps file pages across opens and names and attributes for a
// second; what it holds of an item changed that way must go.
//
// After such a change, a thread of the watch's own compares every entry
// with the entry as it was at its last pass, and tells the kernel cache to
// drop each item that differs, is gone or is new since that pass, each
// name that a linked entry no longer holds, and the name of each file whose
// size changed or that is new since that pass (the kernel keeps the size of
// a file it caches writes for until it looks the file up again; a
// descriptor open across the change reads the new bytes within the old
// size). Changes the kernel made itself are compared too, at the
// next pass, which drops their pages once more and nothing else. The
// invalidation follows the change, never precedes it: the kernel may drop
// a page only once the reads that fill it are answered, and those wait for
// the journal, so it cannot be asked while the journal is still changing.
//
// Threads. changed() may be called from any thread, the journal's mutex
// held; it only wakes the watch. The pass takes a copy of the journal's
// state (the journal's mutex, briefly) and calls the cache without any
// lock of its own. Destroying the watch stops it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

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

  // The journal changed, not in answer to a kernel request. Never fails.
  void changed();
  // Returns once every change told before the call has been passed on (at
  // once when the watch is not running).
  void settle();

 private:
  void run(std::stop_token stop);
  void pass(const NativeFSJournal::State& state, fskit::KernelCache& cache);

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::shared_ptr<fskit::KernelCache> cache_;
  StateSource source_;
  std::uint64_t told_ = 0;    // changes told
  std::uint64_t passed_ = 0;  // changes passed on
  bool running_ = false;
  // The entries at the last pass; only the thread touches them once started.
  std::unordered_map<std::uint64_t, NativeFSJournal::Entry> seen_;
  std::jthread thread_;
};

}  // namespace riduve

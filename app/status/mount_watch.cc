#include "app/status/mount_watch.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

namespace riduve {

namespace fs = std::filesystem;

std::vector<fs::path> RiduveMountChanges::observe(const std::vector<MountRecord>& records) {
  std::set<Entry> now;
  for (const auto& record : records) now.emplace(record.mountPoint.string(), record.type, record.source);
  std::vector<Entry> differing;
  if (known_) {
    std::set_symmetric_difference(known_->begin(), known_->end(), now.begin(), now.end(),
                                  std::back_inserter(differing));
  }
  known_ = std::move(now);
  std::vector<fs::path> changed;
  for (const auto& entry : differing) {
    // Sorted by mount point first, so repeats of one point are neighbours.
    if (changed.empty() || changed.back() != std::get<0>(entry)) changed.emplace_back(std::get<0>(entry));
  }
  return changed;
}

RiduveMountWatch::RiduveMountWatch(Clock& clock, fs::path mountTable,
                                   std::function<void(const std::vector<fs::path>&)> onChange, Duration interval)
    : clock_(clock), mountTable_(std::move(mountTable)), onChange_(std::move(onChange)), interval_(interval) {
  // The first reading only sets what is known, so it is taken here and
  // the watch compares from its first tick on.
  try {
    changes_.observe(readMountTable(mountTable_));
  } catch (const std::exception&) {
    // The first reading that works sets it instead.
  }
  std::scoped_lock lock(mutex_);
  timer_ = clock_.schedule(clock_.now() + interval_, [this] { poll(); });
}

RiduveMountWatch::~RiduveMountWatch() {
  Timer last;
  {
    std::scoped_lock lock(mutex_);
    stopped_ = true;
    last = std::move(timer_);
  }
  // Waits for a reading in progress; it schedules no other once stopped.
  last.cancel();
}

void RiduveMountWatch::poll() {
  std::vector<fs::path> changed;
  try {
    changed = changes_.observe(readMountTable(mountTable_));
  } catch (const std::exception&) {
    // Unreadable this time; compared at the next reading that works.
  }
  if (!changed.empty()) onChange_(changed);
  std::scoped_lock lock(mutex_);
  if (!stopped_) timer_ = clock_.schedule(clock_.now() + interval_, [this] { poll(); });
}

}  // namespace riduve

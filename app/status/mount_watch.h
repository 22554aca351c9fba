// Noticing mounts and unmounts: the mount table is read again every second
// and compared with the last reading; each mount point that appeared,
// disappeared or now holds something else is reported once.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "shared/fs/mount_table.h"
#include "platform/runtime/clock.h"

namespace riduve {

// Compares successive readings of the mount table.
class RiduveMountChanges {
 public:
  // The mount points that differ from the last reading, each once, in
  // order; nothing for the first reading, which only sets what is known.
  std::vector<std::filesystem::path> observe(const std::vector<MountRecord>& records);

 private:
  using Entry = std::tuple<std::string, std::string, std::string>;  // mount point, type, source
  std::optional<std::set<Entry>> known_;
};

// Reads `mountTable` when made and then on `clock`'s timer every
// `interval`, and calls `onChange` there with the mount points that changed.
// A reading that fails is skipped: the next one is compared with the last
// that succeeded. Stops when destroyed; `onChange` is not running then and
// never runs again.
class RiduveMountWatch {
 public:
  static constexpr std::chrono::seconds kInterval{1};

  RiduveMountWatch(Clock& clock, std::filesystem::path mountTable,
                   std::function<void(const std::vector<std::filesystem::path>&)> onChange,
                   Duration interval = kInterval);
  ~RiduveMountWatch();
  RiduveMountWatch(const RiduveMountWatch&) = delete;
  RiduveMountWatch& operator=(const RiduveMountWatch&) = delete;

 private:
  void poll();

  Clock& clock_;
  const std::filesystem::path mountTable_;
  const std::function<void(const std::vector<std::filesystem::path>&)> onChange_;
  const Duration interval_;
  RiduveMountChanges changes_;  // the constructor, then only the timer thread

  std::mutex mutex_;  // guards what follows
  bool stopped_ = false;
  Timer timer_;
};

}  // namespace riduve

// A scriptable mount manager for tests: records every call, mounts at a
// fixed place, and fails the operations it is told to.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "shared/foundation/volume_mount.h"

namespace riduve::testing {

class VolumeMountDouble : public NativeVolumeMount {
 public:
  // Where mount() puts a volume.
  std::filesystem::path mountPoint = "/mnt/riduve";
  // Operations ("mount", "mountedVolume", "setQuitPaused", "unmount") that
  // throw std::runtime_error(name) when called.
  std::vector<std::string> failing;
  // unmount() leaves the volume mounted (a volume that stays busy).
  bool unmountLeavesVolume = false;
  // Every call in order, e.g. "mount", "setQuitPaused(true)".
  std::vector<std::string> calls;
  std::map<Uuid, std::filesystem::path> mounted;

  std::filesystem::path mount(const Uuid& id) override {
    record("mount");
    mounted[id] = mountPoint;
    return mountPoint;
  }
  std::optional<std::filesystem::path> mountedVolume(const Uuid& id) override {
    record("mountedVolume");
    auto it = mounted.find(id);
    if (it == mounted.end()) return std::nullopt;
    return it->second;
  }
  void setQuitPaused(const Uuid&, bool paused) override {
    record(paused ? "setQuitPaused(true)" : "setQuitPaused(false)", "setQuitPaused");
  }
  void unmount(const std::filesystem::path& point) override {
    record("unmount");
    if (unmountLeavesVolume) return;
    for (auto it = mounted.begin(); it != mounted.end();) {
      it = it->second == point ? mounted.erase(it) : std::next(it);
    }
  }

 private:
  void record(const std::string& call, const std::string& name = "") {
    calls.push_back(call);
    const std::string& key = name.empty() ? call : name;
    for (const auto& f : failing) {
      if (f == key) throw std::runtime_error(key);
    }
  }
};

}  // namespace riduve::testing

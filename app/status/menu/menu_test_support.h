// What the status menu's tests share: items described as one line each, a
// storage model that never reaches a file system, and a setup model whose
// fields the test sets.
#pragma once

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/status/menu/menu_item.h"
#include "app/status/menu/status_controller.h"
#include "app/status/storage_model.h"

namespace riduve::testing {


// A file system that is never there: every call fails or finds nothing.
class AbsentServices final : public StorageServices {
 public:
  std::optional<std::filesystem::path> mountedVolume() override { return std::nullopt; }
  std::filesystem::path mount() override { throw std::runtime_error("no mount here"); }
  NativeFSStatus status(bool) override { throw std::runtime_error("no status here"); }
  void sync() override {}
  void setQuitPaused(bool) override {}
  std::optional<NativeDeviceAccess> loadDevice() override { return std::nullopt; }
  std::filesystem::path stateDirectory() override { return "/nonexistent"; }
  std::optional<NativeStorageTimeline> serviceTimeline() override { return std::nullopt; }
  void reveal(const std::filesystem::path&) override {}
};


class FakeSetup final : public RiduveStatusSetup {
 public:
  AccountSetupFields values;
  bool signOutPossible = false;
  bool recoveryPossible = false;
  bool discardableRecovery = false;
  bool finderConnectionPending = false;
  std::optional<RiduveStorageNotice> notice;
  int retries = 0;
  int recoveries = 0;

  const AccountSetupFields& fields() const override { return values; }
  bool canSignOut() const override { return signOutPossible; }
  bool canRecoverAccount() const override { return recoveryPossible; }
  bool canDiscardRecovery() const override { return discardableRecovery; }
  bool needsFinderConnection() const override { return finderConnectionPending; }
  std::optional<RiduveStorageNotice> setupNotice() const override { return notice; }
  void retryConnection() override { ++retries; }
  void beginRecovery() override {
    ++recoveries;
    values.state = NativeSetupState::recoveryRequired;
  }
  Observation observeChanges(std::function<void()> changed) override { return changes.add(std::move(changed)); }
  void announce() { changes.notify(); }

 private:
  ObserverList<> changes;
};

// A log holding one pending upload of "a.txt".
inline RiduveActivityLog pendingUploadLog() {
  RiduveActivity pending;
  pending.id = "pending/1";
  pending.name = "a.txt";
  pending.kind = RiduveActivity::Kind::pending;
  RiduveActivityLog log;
  log.entries = {pending};
  log.pendingIDs = {"pending/1"};
  return log;
}

namespace detail {

inline const char* colourName(RiduveMenuColour colour) {
  switch (colour) {
    case RiduveMenuColour::label:
      return "label";
    case RiduveMenuColour::red:
      return "red";
    case RiduveMenuColour::orange:
      return "orange";
    case RiduveMenuColour::accent:
      return "accent";
  }
  return "?";
}

}  // namespace detail

// "info Title / Subtitle [red]", "action Title (off)", "header Title",
// "---", "bar 0.25 accent", "row Name | Trailing [warning] [42%]".
inline std::string describe(const RiduveMenuItem& item) {
  using Kind = RiduveMenuItem::Kind;
  std::string line;
  switch (item.kind) {
    case Kind::separator:
      return "---";
    case Kind::header:
      return "header " + item.title;
    case Kind::usageBar: {
      char fraction[32];
      std::snprintf(fraction, sizeof fraction, "%.2f", item.bar->used);
      return std::string("bar ") + fraction + " " + detail::colourName(item.bar->colour);
    }
    case Kind::fileRow:
      line = "row " + item.row->name + " | " + item.row->trailing;
      if (item.row->warning) line += " [warning]";
      if (item.row->progress) line += " [" + std::to_string(std::lround(*item.row->progress * 100)) + "%]";
      break;
    case Kind::info:
      line = "info " + item.title;
      break;
    case Kind::action:
      line = "action " + item.title;
      break;
  }
  if (item.subtitle) line += " / " + *item.subtitle;
  if (item.colour) line += std::string(" [") + detail::colourName(*item.colour) + "]";
  if (item.kind != Kind::info && !item.enabled) line += " (off)";
  return line;
}

inline std::vector<std::string> describe(const std::vector<RiduveMenuItem>& items) {
  std::vector<std::string> lines;
  for (const auto& item : items) lines.push_back(describe(item));
  return lines;
}

// An ejected model (so a pass without the refresh flag ends at once),
// never started. `clock` and `services` outlive it.
inline std::shared_ptr<StorageModel> makeIdleModel(StorageServices& services, Clock& clock) {
  StorageModel::Configuration configuration;
  configuration.services = borrowedServices(services);
  configuration.clock = &clock;
  return StorageModel::create(*Uuid::parse("6F1C9A2E-3B4D-4E5F-8A9B-0C1D2E3F4A5B"), "/home/u/Riduve", true,
                              configuration);
}

}  // namespace riduve::testing

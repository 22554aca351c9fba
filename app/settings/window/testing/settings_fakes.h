// Test support for the settings widgets: a storage model whose services do
// nothing (the tests set its published state), an account setup stand-in
// and a login item whose status the test chooses.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/settings/settings_account.h"
#include "app/settings/window/settings_window.h"
#include "app/shell/login_startup.h"
#include "app/status/storage_model.h"
#include "shared/foundation/uuid.h"

namespace riduve::testing {

// Backs a settings window with inert objects, so that a test decides what the window reads.
// Storage queries answer with nothing or throw, while the account and the login item answer from
// public fields that the test sets. inertConfiguration wires such objects into a window
// configuration by address and reference, and SettingsModels owns a full set of them, so it must
// outlive whatever uses its configuration. Setting an account field tells nobody by itself: the
// test calls changed() afterwards.
class IdleStorageServices final : public StorageServices {
 public:
  std::optional<std::filesystem::path> mountedVolume() override { return std::nullopt; }
  // The return type has no room for "none", so the lack of a mount is thrown here, while
  // mountedVolume() can answer nullopt.
  std::filesystem::path mount() override { throw std::runtime_error("not mounted"); }
  NativeFSStatus status(bool) override { throw std::runtime_error("no status"); }
  void sync() override {}
  void setQuitPaused(bool) override {}
  std::optional<NativeDeviceAccess> loadDevice() override { return std::nullopt; }
  std::filesystem::path stateDirectory() override { return "/nonexistent"; }
  std::optional<NativeStorageTimeline> serviceTimeline() override { return std::nullopt; }
  void reveal(const std::filesystem::path&) override {}
};

// A storage model that never starts its service.
inline std::shared_ptr<StorageModel> idleStorageModel(IdleStorageServices& services) {
  StorageModel::Configuration configuration;
  configuration.services = borrowedServices(services);
  // The parse result is dereferenced unchecked, so the literal must stay a well-formed UUID.
  return StorageModel::create(*Uuid::parse("6F1C9A2E-3B4D-4E5F-8A9B-0C1D2E3F4A5B"), std::nullopt, false,
                              configuration);
}

class FakeSettingsAccount final : public RiduveSettingsAccount {
 public:
  bool isBusy = false;
  bool signOutAllowed = true;
  bool recoverAllowed = false;
  bool connectionFailure = false;
  std::optional<RiduveStorageNotice> notice;
  std::optional<std::string> id;
  std::optional<NativePasskeyActivity> activity;
  int reconnects = 0;

  // Tells the observers that something changed.
  void changed() { observers_.notify(); }

  Observation observeChanges(std::function<void()> callback) override { return observers_.add(std::move(callback)); }
  bool busy() const override { return isBusy; }
  bool canSignOut() const override { return signOutAllowed; }
  bool canRecoverAccount() const override { return recoverAllowed; }
  bool hasConnectionFailure() const override { return connectionFailure; }
  std::optional<RiduveStorageNotice> setupNotice() const override { return notice; }
  std::optional<std::string> accountID() const override { return id; }
  std::optional<NativePasskeyActivity> passkeyActivity() const override { return activity; }
  // Runs `done` before returning, so the caller sees its completion inside its own call. `done`
  // must hold a function, since calling an empty one throws.
  void retryConnection(std::function<void()> done) override {
    ++reconnects;
    done();
  }

 private:
  ObserverList<> observers_;
};

class FakeLoginItem final : public LoginItemService {
 public:
  LoginItemStatus current = LoginItemStatus::notRegistered;
  LoginItemStatus status() const override { return current; }
  void registerItem() override { current = LoginItemStatus::enabled; }
  void unregisterItem() override { current = LoginItemStatus::notRegistered; }
};

// A window configuration over `model`, `account` and `startup` whose page
// models send nothing and whose kept page lives in `kept`; tests replace
// what they drive.
inline RiduveSettingsConfiguration inertConfiguration(StorageModel& model, RiduveSettingsAccount& account,
                                                      LoginStartup& startup, std::string& kept) {
  RiduveSettingsConfiguration configuration;
  configuration.model = &model;
  configuration.account = &account;
  configuration.startup = &startup;
  // These callbacks drop their arguments, including any completion handed to them, so a request
  // made through them is not answered. The last one returns a constant 0.0.
  configuration.makeRedemption = [] {
    return RiduveRedemption::create([](std::string, auto) {}, [](std::string, auto) {}, [] {}, [] { return 0.0; });
  };
  configuration.makeResize = [] {
    return RiduveResize::create([](std::uint64_t, auto) {}, [](std::uint64_t, double, auto) {}, [] {},
                                [] { return 0.0; });
  };
  // Only deletionFacts is assigned; the other services keep their defaults, so a test that takes a
  // deletion further supplies its own factory.
  configuration.makeDeletion = [] {
    RiduveAccountDeletion::Services services;
    services.deletionFacts = [](auto) {};
    return RiduveAccountDeletion::create(std::move(services));
  };
  // Both functions refer to the caller's string, which must outlive the configuration and its
  // copies. After writePage("usage"), the next readPage() returns "usage".
  configuration.readPage = [&kept] { return kept; };
  configuration.writePage = [&kept](const std::string& raw) { kept = raw; };
  configuration.version = "0.1.0";
  configuration.build = "1";
  return configuration;
}

// The models a settings window reads, idle, with the kept page in `kept`.
struct SettingsModels {
  // Members are built in this order and destroyed in reverse: the services must exist before the
  // model that is made from them, and the login item before the startup object.
  IdleStorageServices services;
  std::shared_ptr<StorageModel> model = idleStorageModel(services);
  FakeSettingsAccount account;
  FakeLoginItem loginItem;
  LoginStartup startup{loginItem};
  std::string kept = "general";

  RiduveSettingsConfiguration configuration() { return inertConfiguration(*model, account, startup, kept); }
};

}  // namespace riduve::testing

// Whether the application starts by itself when the user logs in: the
// observable model that the settings switch and the end of setup use, and
// the login item it manages.
//
// The login item is an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/<bundle identifier>.desktop (~/.config when
// XDG_CONFIG_HOME is unset or not absolute), whose Exec line starts the
// program with RIDUVE_LAUNCH_REASON=login and no other argument (launch
// refuses extra arguments).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/observable.h"

namespace riduve {

enum class LoginItemStatus { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

// The platform's login item of the application.
class LoginItemService {
 public:
  virtual ~LoginItemService() = default;
  // Never fails: what cannot be read counts as not found.
  virtual LoginItemStatus status() const = 0;
  // Throw std::system_error on failure.
  virtual void registerItem() = 0;
  virtual void unregisterItem() = 0;
};

// The autostart entry `entry` that starts `executable` (an absolute path).
//   status: no entry → not registered; an entry with Hidden=true → not
//   registered; an entry that is not a readable regular file of the user,
//   has no Exec line of our form, or whose program is missing or not
//   executable → not found; otherwise enabled. Approval is never required.
//   register: creates the autostart folder (0700) and replaces the entry
//   atomically (mode 0600).
//   unregister: removes the entry; an absent one is fine.
class AutostartLoginItem : public LoginItemService {
 public:
  AutostartLoginItem(std::filesystem::path entry, std::filesystem::path executable, std::string name);

  // The entry of `bundleIdentifier`, or nothing without a home or
  // configuration directory.
  static std::optional<std::filesystem::path> entryFor(const std::string& bundleIdentifier);
  // The entry's text for `executable` and the display `name`.
  static std::string entryText(const std::filesystem::path& executable, const std::string& name);

  LoginItemStatus status() const override;
  void registerItem() override;
  void unregisterItem() override;

 private:
  std::filesystem::path entry_;
  std::filesystem::path executable_;
  std::string name_;
};

class LoginStartup : public ObservableModel {
 public:
  // Reads the status now. `service` must outlive the model.
  explicit LoginStartup(LoginItemService& service);

  Published<LoginItemStatus> status;
  // "Couldn’t change login startup: " and the reason, after a failed
  // change; absent otherwise.
  Published<std::optional<std::string>> errorMessage;

  // Enabled, or waiting for approval.
  bool isEnabled() const;

  // Registers (on) or unregisters (off) the login item unless the status
  // already is what was asked; never throws. The status is read again
  // after the change, whether it failed or not.
  void setEnabled(bool on);

 private:
  LoginItemService& service_;
};

}  // namespace riduve

// The settings window's pages and the decisions its frame makes from the
// models: which page a saved value selects, where the arrow keys move, which
// rows carry an attention mark and in which colour, and how the window is
// sized into the screen. Pure functions; the widgets draw what they say.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/notice/storage_notice.h"
#include "app/shell/login_startup.h"

namespace riduve {

enum class RiduveSettingsPage { general, storage, account };

// The user-defaults key that keeps the selected page.
inline constexpr std::string_view kSettingsSectionKey = "RiduveSettingsSection";

// Every page in sidebar order.
const std::vector<RiduveSettingsPage>& settingsPages();
// "general", "storage", "account".
std::string_view rawValue(RiduveSettingsPage page);
// The page of exactly "storage" or "account"; General for anything else.
RiduveSettingsPage settingsPageFromRaw(std::string_view raw);
// The raw value with its first letter capitalised.
std::string pageTitle(RiduveSettingsPage page);
std::string_view pageDescription(RiduveSettingsPage page);

// The page an arrow key moves to (-1 up, +1 down), or nothing when it would
// leave the list: the key is then left to the system.
std::optional<RiduveSettingsPage> movedSelection(RiduveSettingsPage current, int step);

// What the attention marks are read from.
struct RiduveAttentionInputs {
  std::vector<RiduveStorageNotice> notices;  // the window's notice list
  bool usageAttention = false;
  LoginItemStatus startupStatus = LoginItemStatus::notRegistered;
  bool startupError = false;
};
bool needsAttention(RiduveSettingsPage page, const RiduveAttentionInputs& inputs);
// The mark is drawn as an error (else as a warning).
bool hasErrorAttention(RiduveSettingsPage page, const RiduveAttentionInputs& inputs);

// The window's content size and minimum content size for a visible screen
// area and the height the window's frame adds to its content.
struct RiduveSettingsGeometry {
  double width = 0, height = 0;
  double minimumWidth = 0, minimumHeight = 0;
  double x = 0, y = 0;  // the frame's origin, centred on the visible area

  friend bool operator==(const RiduveSettingsGeometry&, const RiduveSettingsGeometry&) = default;
};
struct RiduveRect {
  double x = 0, y = 0, width = 0, height = 0;
};
// Without a screen the area is 760 × 650 at the origin.
inline constexpr RiduveRect kNoScreenFrame{0, 0, 760, 650};
RiduveSettingsGeometry settingsGeometry(const RiduveRect& visible, double chrome);

// "Riduve <version> (<build>)", then " · Dev" in the development flavour.
std::string versionLine(std::string_view version, std::string_view build, bool development);

}  // namespace riduve

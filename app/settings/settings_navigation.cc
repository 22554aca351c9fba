/*
 * Decides what the settings window's frame shows, from values passed in and without keeping state.
 * Saved strings and arrow steps become pages, notices and startup status become attention marks,
 * and a screen area becomes a window size and position. A mark takes two questions: needsAttention
 * says whether a row has one, hasErrorAttention whether it is drawn as an error.
 */
#include "app/settings/settings_navigation.h"

#include <algorithm>

#include "app/settings/settings_strings.h"

namespace riduve {

namespace text = strings::settings;
using Kind = RiduveStorageNotice::Kind;

namespace {

// True when at least one notice has one of the kinds; false for an empty list.
bool holds(const std::vector<RiduveStorageNotice>& notices, std::initializer_list<Kind> kinds) {
  return std::any_of(notices.begin(), notices.end(), [&](const RiduveStorageNotice& notice) {
    return std::find(kinds.begin(), kinds.end(), notice.kind) != kinds.end();
  });
}

}  // namespace

// The order must match the enumerators, because movedSelection uses a page's enum value as its
// index here.
const std::vector<RiduveSettingsPage>& settingsPages() {
  static const std::vector<RiduveSettingsPage> pages{RiduveSettingsPage::general, RiduveSettingsPage::storage,
                                                     RiduveSettingsPage::account};
  return pages;
}

std::string_view rawValue(RiduveSettingsPage page) {
  switch (page) {
    case RiduveSettingsPage::storage: return "storage";
    case RiduveSettingsPage::account: return "account";
    case RiduveSettingsPage::general: break;
  }
  return "general";
}

RiduveSettingsPage settingsPageFromRaw(std::string_view raw) {
  if (raw == "storage") return RiduveSettingsPage::storage;
  if (raw == "account") return RiduveSettingsPage::account;
  return RiduveSettingsPage::general;
}

std::string pageTitle(RiduveSettingsPage page) {
  std::string title(rawValue(page));
  // Shifts an ASCII lower-case letter to upper case, 's' to 'S'. This relies on raw values being
  // non-empty and starting with a lower-case letter.
  title[0] = static_cast<char>(title[0] - 'a' + 'A');
  return title;
}

std::string_view pageDescription(RiduveSettingsPage page) {
  switch (page) {
    case RiduveSettingsPage::storage: return text::kStorageDescription;
    case RiduveSettingsPage::account: return text::kAccountDescription;
    case RiduveSettingsPage::general: break;
  }
  return text::kGeneralDescription;
}

// There is no wrapping: from account (2), a step of +1 gives 3, which is past the end and returns
// nothing.
std::optional<RiduveSettingsPage> movedSelection(RiduveSettingsPage current, int step) {
  const int index = static_cast<int>(current) + step;
  if (index < 0 || index >= static_cast<int>(settingsPages().size())) return std::nullopt;
  return settingsPages()[static_cast<std::size_t>(index)];
}

bool needsAttention(RiduveSettingsPage page, const RiduveAttentionInputs& inputs) {
  switch (page) {
    case RiduveSettingsPage::general:
      return inputs.usageAttention || inputs.startupError ||
             inputs.startupStatus == LoginItemStatus::requiresApproval ||
             inputs.startupStatus == LoginItemStatus::notFound;
    case RiduveSettingsPage::storage:
      // Any notice marks this row, including an account notice, which marks the account row as
      // well.
      return !inputs.notices.empty();
    case RiduveSettingsPage::account:
      return holds(inputs.notices, {Kind::account});
  }
  return false;
}

bool hasErrorAttention(RiduveSettingsPage page, const RiduveAttentionInputs& inputs) {
  switch (page) {
    case RiduveSettingsPage::general:
      return false;
    case RiduveSettingsPage::storage:
      // Capacity is absent from the list, so a capacity notice alone stays a warning.
      return holds(inputs.notices, {Kind::connection, Kind::account, Kind::overLimit});
    case RiduveSettingsPage::account:
      // The account row is marked only for an account notice, so its mark is always an error.
      return needsAttention(page, inputs);
  }
  return false;
}

RiduveSettingsGeometry settingsGeometry(const RiduveRect& visible, double chrome) {
  // Height left for the content once the frame is taken off, kept at 1 or more when the frame is
  // taller than the area.
  const double usable = std::max(visible.height - chrome, 1.0);
  RiduveSettingsGeometry geometry;
  geometry.width = std::min(visible.width, 760.0);
  geometry.height = std::min(usable, 620.0);
  // The minimum is cut to the same area as the size, so it never exceeds it: an area 600 wide
  // gives 600 for both.
  geometry.minimumWidth = std::min(visible.width, 680.0);
  geometry.minimumHeight = std::min(usable, 500.0);
  geometry.x = visible.x + visible.width / 2 - geometry.width / 2;
  // The frame is centred, not the content, so `chrome` is added back before halving.
  geometry.y = visible.y + visible.height / 2 - (geometry.height + chrome) / 2;
  return geometry;
}

std::string versionLine(std::string_view version, std::string_view build, bool development) {
  std::string line = std::string(text::kVersionPrefix) + std::string(version) + " (" + std::string(build) + ")";
  if (development) line += text::kDevelopmentSuffix;
  return line;
}

}  // namespace riduve

// The items of the status menu as plain values: what each row shows, whether
// it can be chosen and what it runs. The popup draws them (app/status/tray);
// the builders and the status controller make them without any widget, so
// menus are built and compared headless.
//
// A `RiduveMenu` is the item list of the one status menu. Installing a new
// list while the menu is open goes through `apply`, which keeps the rows
// (and so the highlight and the keyboard position) whenever nothing visible
// changed but a progress value: an upload moving on patches its row.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/observable.h"

namespace riduve {

// The colours rows use; the popup maps them to the palette.
enum class RiduveMenuColour { label, red, orange, accent };

// What a recent-activity row shows.
struct RiduveFileRowData {
  std::string name;
  std::string trailing;
  bool warning = false;
  // The icon: the file name's extension (may be empty) for a named file, or
  // a symbol name when `iconIsSymbol`.
  std::string icon;
  bool iconIsSymbol = false;
  std::optional<double> progress;  // an upload's admitted share, 0 to 1

  // Name, trailing text, warning and whether a bar shows, joined by "|":
  // the progress value itself is not part of it.
  std::string signature() const;
  friend bool operator==(const RiduveFileRowData&, const RiduveFileRowData&) = default;
};

// The storage usage bar: `used` within 0 … 1.
struct RiduveUsageBarData {
  double used = 0;
  RiduveMenuColour colour = RiduveMenuColour::accent;
  friend bool operator==(const RiduveUsageBarData&, const RiduveUsageBarData&) = default;
};

struct RiduveMenuItem {
  enum class Kind { action, info, header, separator, usageBar, fileRow };

  Kind kind = Kind::action;
  std::string title;
  std::optional<std::string> subtitle;
  std::optional<RiduveMenuColour> colour;  // a coloured title
  std::optional<std::string> symbol;       // a symbol name for the image
  std::string keyEquivalent;               // "" or one character, with Ctrl
  bool enabled = false;
  std::function<void()> handler;
  std::string toolTip;
  std::optional<RiduveFileRowData> row;   // fileRow
  std::optional<RiduveUsageBarData> bar;  // usageBar

  // An enabled item that runs `handler`.
  static RiduveMenuItem action(std::string title, std::optional<std::string> symbol, std::function<void()> handler,
                               std::string keyEquivalent = {});
  // A disabled item without handler, with an optional symbol, subtitle and
  // title colour.
  static RiduveMenuItem info(std::string title, std::optional<std::string> symbol = std::nullopt,
                             std::optional<std::string> subtitle = std::nullopt,
                             std::optional<RiduveMenuColour> colour = std::nullopt);
  static RiduveMenuItem header(std::string title);
  static RiduveMenuItem separator();

  // Runs the handler when the item is enabled and has one.
  void run() const;
  // Title, subtitle, enabled and the row's signature, joined by "|".
  std::string signature() const;
};

using RiduveMenuSection = std::vector<RiduveMenuItem>;

// Drops the empty sections and joins the rest with one separator before
// every section but the first.
std::vector<RiduveMenuItem> joinSections(std::vector<RiduveMenuSection> sections);

// The item list of the status menu. Main actor.
class RiduveMenu {
 public:
  const std::vector<RiduveMenuItem>& items() const { return items_; }

  // Replaces the whole list.
  void replace(std::vector<RiduveMenuItem> items);
  // Installs `items` into the open menu: when every signature matches the
  // current item's in order, each current item takes the new handler, tool
  // tip and row progress and is reported as patched; otherwise the list is
  // replaced. Returns true when it patched.
  bool apply(std::vector<RiduveMenuItem> items);

  // Called after each replace with the new list.
  Observation observeReplaced(std::function<void()> replaced) { return replaced_.add(std::move(replaced)); }
  // Called after a patch with the index of every item.
  Observation observePatched(std::function<void(std::size_t)> patched) { return patched_.add(std::move(patched)); }

 private:
  std::vector<RiduveMenuItem> items_;
  ObserverList<> replaced_;
  ObserverList<std::size_t> patched_;
};

// The trailing text alone without a progress, else the trailing text, a blank
// and the progress as a whole percentage in `locale` (an ICU locale id;
// empty: the user's).
std::string rowAccessibilityText(const RiduveFileRowData& row, const std::string& locale = {});

}  // namespace riduve

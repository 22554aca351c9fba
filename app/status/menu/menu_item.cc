/*
 * Makes menu items, flattens sections into one list and brings a new list into the open menu. The
 * factories set the fields their kind uses and leave the rest at the defaults, so info, header and
 * separator items stay disabled. Kinds and signatures decide which way apply goes: if all match,
 * the current items stay and take over the changing parts, otherwise the whole list goes to
 * replace. Observers are told only once items_ holds the new state.
 */
#include "app/status/menu/menu_item.h"

#include <memory>
#include <utility>

#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

namespace riduve {

namespace {

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

// Only the presence of a progress counts: 0.42 to 0.57 keeps the signature, while losing the
// progress turns the last part from true to false.
std::string RiduveFileRowData::signature() const {
  return name + "|" + trailing + "|" + flag(warning) + "|" + flag(progress.has_value());
}

RiduveMenuItem RiduveMenuItem::action(std::string title, std::optional<std::string> symbol,
                                      std::function<void()> handler, std::string keyEquivalent) {
  RiduveMenuItem item;
  item.kind = Kind::action;
  item.title = std::move(title);
  item.symbol = std::move(symbol);
  item.handler = std::move(handler);
  item.keyEquivalent = std::move(keyEquivalent);
  item.enabled = true;
  return item;
}

RiduveMenuItem RiduveMenuItem::info(std::string title, std::optional<std::string> symbol,
                                    std::optional<std::string> subtitle, std::optional<RiduveMenuColour> colour) {
  RiduveMenuItem item;
  item.kind = Kind::info;
  item.title = std::move(title);
  item.symbol = std::move(symbol);
  item.subtitle = std::move(subtitle);
  item.colour = colour;
  return item;
}

RiduveMenuItem RiduveMenuItem::header(std::string title) {
  RiduveMenuItem item;
  item.kind = Kind::header;
  item.title = std::move(title);
  return item;
}

RiduveMenuItem RiduveMenuItem::separator() {
  RiduveMenuItem item;
  item.kind = Kind::separator;
  return item;
}

void RiduveMenuItem::run() const {
  // Calling an empty std::function would throw, so a missing handler makes this a no-op.
  if (enabled && handler) handler();
}

std::string RiduveMenuItem::signature() const {
  return title + "|" + subtitle.value_or("") + "|" + flag(enabled) + "|" + (row ? row->signature() : std::string());
}

std::vector<RiduveMenuItem> joinSections(std::vector<RiduveMenuSection> sections) {
  std::vector<RiduveMenuItem> items;
  for (auto& section : sections) {
    if (section.empty()) continue;
    if (!items.empty()) items.push_back(RiduveMenuItem::separator());
    for (auto& item : section) items.push_back(std::move(item));
  }
  return items;
}

void RiduveMenu::replace(std::vector<RiduveMenuItem> items) {
  items_ = std::move(items);
  replaced_.notify();
}

bool RiduveMenu::apply(std::vector<RiduveMenuItem> items) {
  // The loop indexes both lists with one counter, so equal lengths must be established first.
  bool same = items.size() == items_.size();
  for (std::size_t i = 0; same && i < items.size(); ++i) {
    // Separators and the usage bar carry no text: their kinds tell them apart.
    same = items[i].kind == items_[i].kind && items[i].signature() == items_[i].signature();
  }
  if (!same) {
    replace(std::move(items));
    return false;
  }
  // Moving out of `items` is possible from here on, since the comparison no longer needs them.
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto& current = items_[i];
    current.handler = std::move(items[i].handler);
    current.toolTip = std::move(items[i].toolTip);
    current.bar = items[i].bar;
    if (current.row) current.row->progress = items[i].row ? items[i].row->progress : std::nullopt;
  }
  // A second pass, so an observer called for the first index already finds every item updated.
  for (std::size_t i = 0; i < items_.size(); ++i) patched_.notify(i);
  return true;
}

std::string rowAccessibilityText(const RiduveFileRowData& row, const std::string& locale) {
  if (!row.progress) return row.trailing;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale where = locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.c_str());
  std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createPercentInstance(where, status));
  // If ICU offers no formatter, the trailing text is still returned, without the percentage.
  if (U_FAILURE(status) || !format) return row.trailing;
  format->setMaximumFractionDigits(0);
  icu::UnicodeString percent;
  // The percent style multiplies by 100, so 0.42 becomes "42%" in English.
  format->format(*row.progress, percent);
  std::string text;
  percent.toUTF8String(text);
  return row.trailing + " " + text;
}

}  // namespace riduve

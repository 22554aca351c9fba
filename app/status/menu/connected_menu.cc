/*
 * Builds the menu of a connected account as sections of items, read from the fields of
 * RiduveConnectedMenu without changing them. sections() is the way in: warnings come first,
 * statusItems() fills in when there are none, and recent activity and storage follow unless the
 * state is still connecting. A notice passes through noticeItems(), which takes its wording from
 * noticeText() and its buttons from actionItem(); an activity becomes a file row whose right-hand
 * text comes from trailing(). Handlers are copied into the items, so an item does not depend on
 * the menu object that made it.
 */
#include "app/status/menu/connected_menu.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <utility>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "app/status/menu/menu_strings.h"

namespace riduve {

namespace {

namespace text = strings::menu;
namespace symbol = strings::menu::symbol;
using Kind = RiduveStorageNotice::Kind;
using Colour = RiduveMenuColour;

constexpr double kSince1970 = 978'307'200;  // 1 January 2001 in Unix seconds

using strings::str;

struct NoticeText {
  std::string title;
  std::optional<std::string> subtitle;
  Colour colour;
};

// Kinds with a settled wording return from the switch. The rest are worded by the current limit,
// tried in the order grace, no storage, full; `ending` and `overLimit` keep the title that came
// with the notice.
NoticeText noticeText(const RiduveStorageNotice& notice, const RiduveStorageObservation& observation,
                      const RiduveTextLocale& locale) {
  using LimitKind = RiduveStorageObservation::Limit::Kind;
  switch (notice.kind) {
    case Kind::connection:
      return {str(text::kCantConnect), str(text::kChangesStay), Colour::red};
    case Kind::account:
      return {str(text::kAccountNeedsAttention), str(text::kChangesStay), Colour::red};
    case Kind::provider:
      return {str(text::kProviderOff), str(text::kProviderOffSubtitle), Colour::red};
    case Kind::ending:
      return {notice.title, observation.timelineAdvice(locale), Colour::orange};
    case Kind::overLimit:
      return {notice.title, observation.timelineAdvice(locale), Colour::red};
    case Kind::maintenance:
      return {str(text::kUploadsPaused), str(text::kMaintenanceSubtitle), Colour::orange};
    // sections() drops busy and uncertain notices beforehand, so of these three only capacity
    // arrives from there.
    case Kind::capacity:
    case Kind::busy:
    case Kind::uncertain:
      break;
  }
  const auto limit = observation.limit();
  if (limit && limit->kind == LimitKind::grace) {
    return {str(text::kUploadsPaused),
            str(text::kGracePrefix) + formatAbbreviatedDate(limit->graceUntil, locale) + ".", Colour::red};
  }
  if (limit && limit->kind == LimitKind::noStorage) {
    return {str(text::kNoStorage), str(text::kNoStorageSubtitle), Colour::red};
  }
  if (limit && limit->kind == LimitKind::full) {
    return {str(text::kStorageFull), str(text::kStorageFullSubtitle), Colour::red};
  }
  // No limit, or one of another kind, leaves the early warning, without a subtitle.
  return {str(text::kAlmostFull), std::nullopt, Colour::orange};
}

RiduveMenuItem closureItem(std::string_view title, std::string_view symbolName, bool enabled,
                           std::function<void()> handler) {
  auto item = RiduveMenuItem::action(str(title), str(symbolName), std::move(handler));
  item.enabled = enabled;
  return item;
}

std::string unnamedTitle(RiduveActivity::Kind kind) {
  switch (kind) {
    case RiduveActivity::Kind::available:
      return str(text::kUnnamedAvailable);
    case RiduveActivity::Kind::confirmed:
      return str(text::kUnnamedConfirmed);
    case RiduveActivity::Kind::deleted:
    case RiduveActivity::Kind::trashed:
      return str(text::kUnnamedDeleted);
    case RiduveActivity::Kind::pending:
      return str(text::kUnnamedPending);
    case RiduveActivity::Kind::problem:
      return str(text::kUnnamedProblem);
  }
  return {};
}

// The extension a file icon is looked up by: what follows the last dot,
// unless the dot starts the name.
std::string extensionOf(const std::string& name) {
  // "report.tar.gz" gives "gz", ".profile" gives nothing, and "notes." gives an empty text, the
  // same as no extension.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

}  // namespace

std::string formatObservedDate(double date, const RiduveTextLocale& locale) {
  // Making a formatter costs far more than formatting: the open menu
  // formats every row's date once a second. One formatter per locale, time
  // zone and thread, the user's locale resolved at each call.
  thread_local std::map<std::pair<std::string, std::string>, std::unique_ptr<icu::DateFormat>> formats;
  const icu::Locale where = locale.locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.locale.c_str());
  // The key holds the resolved locale name, not the empty one, so after a change of the user's
  // locale another formatter is picked. The map belongs to one thread and needs no lock.
  auto& slot = formats[{where.getName(), locale.timeZone}];
  if (!slot) {
    slot.reset(icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kMedium, where));
    if (slot && !locale.timeZone.empty()) {
      slot->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(locale.timeZone)));
    }
  }
  const auto& format = slot;
  // A formatter that could not be made leaves the slot null: the date is empty this time and
  // creation is tried again at the next call.
  if (!format) return {};
  icu::UnicodeString out;
  // `date` counts seconds from 2001 and ICU wants milliseconds from 1970, so 0 becomes
  // 978,307,200,000.
  format->format((date + kSince1970) * 1000.0, out);
  std::string result;
  out.toUTF8String(result);
  return result;
}

// Returns one section while connecting and otherwise three in a fixed order. A section may be
// empty, which the caller has to expect.
std::vector<RiduveMenuSection> RiduveConnectedMenu::sections() const {
  auto notices = adding(setupNotice, observation.statusLines(providerDisabled, locale));
  RiduveMenuSection first;
  if (offline) {
    first.push_back(RiduveMenuItem::info(str(text::kOffline), std::nullopt, str(text::kOfflineConnected), Colour::red));
  }
  if (observation.ejected) {
    first.push_back(RiduveMenuItem::info(str(text::kEjected), std::nullopt, str(text::kEjectedSubtitle), Colour::label));
  }
  for (const auto& notice : notices) {
    // Work in progress is no warning. Skipping it here can leave `first` empty, which lets
    // statusItems() show the syncing line instead.
    if (notice.kind == Kind::busy || notice.kind == Kind::uncertain) continue;
    // The offline row already says this; the buttons of the connection notice are left out with
    // it.
    if (offline && notice.kind == Kind::connection) continue;
    for (auto& item : noticeItems(notice)) first.push_back(std::move(item));
  }
  if (!unconfirmed.empty()) {
    first.push_back(RiduveMenuItem::info(str(text::kUnconfirmed), std::nullopt, unconfirmed, Colour::orange));
  }
  // Runs before the connecting check below, because the connecting line itself comes from
  // statusItems(). A warning suppresses both the connecting and the syncing line.
  if (first.empty()) first = statusItems();
  if (observation.statusText() == text::kConnecting) return {std::move(first)};

  RiduveMenuSection second = activityProblemItems();
  for (const auto& entry : activity) second.push_back(activityItem(entry));
  // The header is put in last, so it never stands over an empty list; a problem with the activity
  // record is enough to show it.
  if (!second.empty()) second.insert(second.begin(), RiduveMenuItem::header(str(text::kRecentActivity)));
  return {std::move(first), std::move(second), storageItems()};
}

RiduveMenuSection RiduveConnectedMenu::statusItems() const {
  if (observation.statusText() == text::kConnecting) {
    return {RiduveMenuItem::info(str(text::kConnecting), std::nullopt, std::nullopt, Colour::label)};
  }
  // These two are stored as storage failures but are shown as syncing, the same as pending work.
  // An unset `pending` counts as none.
  const bool working = observation.storageFailure == RiduveStorageObservation::Condition::busy ||
                       observation.storageFailure == RiduveStorageObservation::Condition::uncertain;
  if (observation.pending.value_or(false) || working) {
    return {RiduveMenuItem::info(str(text::kSyncing), std::nullopt, std::nullopt, Colour::label)};
  }
  return {};
}

RiduveMenuSection RiduveConnectedMenu::noticeItems(const RiduveStorageNotice& notice) const {
  auto shown = noticeText(notice, observation, locale);
  RiduveMenuSection items{RiduveMenuItem::info(std::move(shown.title), std::nullopt, std::move(shown.subtitle),
                                               shown.colour)};
  // Sign-out is held back and added after the loop, so it ends up as the last button wherever it
  // stands in `actions`, and only once even if listed twice.
  bool signsOut = false;
  for (const auto action : notice.actions) {
    if (action == RiduveStorageNotice::Action::signOut) {
      signsOut = true;
      continue;
    }
    if (auto item = actionItem(action)) items.push_back(std::move(*item));
  }
  if (signsOut) {
    if (auto item = actionItem(RiduveStorageNotice::Action::signOut)) items.push_back(std::move(*item));
  }
  return items;
}

// A missing optional handler removes its button, whereas `busy` only disables one. Opening the
// extensions and adding storage stay available while busy. Nothing is returned for an action
// without a button.
std::optional<RiduveMenuItem> RiduveConnectedMenu::actionItem(RiduveStorageNotice::Action action) const {
  using A = RiduveStorageNotice::Action;
  switch (action) {
    case A::retryConnection:
      // When `resumeSetup` is set it takes the place of the plain retry under the same title.
      return closureItem(busy ? text::kConnecting : text::kTryAgain, symbol::kRefresh, !busy,
                         resumeSetup ? *resumeSetup : retry);
    case A::refresh:
      return closureItem(busy ? text::kChecking : text::kCheckAgain, symbol::kRefresh, !busy, retry);
    case A::enableProvider:
      return closureItem(text::kOpenExtensions, symbol::kGear, true, enableProvider);
    // No button here; storageItems() offers this action when the folder can be opened.
    case A::openFinder:
      return std::nullopt;
    case A::addStorage:
      if (!addStorage) return std::nullopt;
      return closureItem(text::kAddStorage, symbol::kPlusCircle, true, *addStorage);
    case A::recoverAccount:
      if (!recover) return std::nullopt;
      return closureItem(text::kRecoverAccount, symbol::kKey, !busy, *recover);
    case A::signOut:
      if (!signOut) return std::nullopt;
      return closureItem(text::kSignOut, symbol::kSignOut, !busy, *signOut);
  }
  return std::nullopt;
}

// Only unsaved activity can be retried, so the unreadable case gets a row without a button.
RiduveMenuSection RiduveConnectedMenu::activityProblemItems() const {
  if (activityProblem == RiduveActivityProblem::unsaved) {
    return {RiduveMenuItem::info(str(text::kActivityUnsaved), std::nullopt, str(text::kFilesUnaffected), Colour::orange),
            closureItem(text::kTrySavingAgain, symbol::kRefresh, true, retryActivity)};
  }
  if (activityProblem == RiduveActivityProblem::unreadable) {
    return {RiduveMenuItem::info(str(text::kActivityUnreadable), std::nullopt, str(text::kFilesUnaffected))};
  }
  return {};
}

RiduveConnectedMenu::Trailing RiduveConnectedMenu::trailing(const RiduveActivity& activity) const {
  using K = RiduveActivity::Kind;
  switch (activity.kind) {
    case K::available:
    case K::confirmed:
      // Without a known size, or while a deletion is under way, the row says that the file is
      // saved instead of giving a size.
      if (!activity.size || activity.deleting.value_or(false)) return {str(text::kSaved)};
      return {formatByteCount(*activity.size, locale)};
    case K::deleted:
    case K::trashed:
      return {str(text::kDeleted)};
    case K::pending:
      // A problem in the observation outranks the state of the row, so a pending deletion reads as
      // paused too.
      if (observation.problemSummary()) return {str(text::kPaused), true};
      if (activity.deleting.value_or(false)) return {str(text::kDeleting)};
      // The one result marked as uploading, and so the only one for which activityItem() looks up
      // progress.
      return {str(text::kUploading), false, true};
    case K::problem:
      return {str(text::kNeedsAttention), true};
  }
  return {};
}

RiduveMenuItem RiduveConnectedMenu::activityItem(const RiduveActivity& activity) const {
  auto title = activity.name ? *activity.name : unnamedTitle(activity.kind);
  // toolTip() tests the same condition before it adds the reveal line. Keep the two in step, or a
  // disabled row would promise a click.
  const bool enabled = activity.isOpenable() && canOpenFinder && !providerDisabled;
  // Captures copies of the handler and the activity, so a click still works after the menu object
  // is gone. An empty handler makes the click do nothing.
  auto item = RiduveMenuItem::action(title, std::nullopt, [reveal = reveal, activity] {
    if (reveal) reveal(activity);
  });
  item.enabled = enabled;
  item.toolTip = toolTip(activity);

  const auto shown = trailing(activity);
  RiduveFileRowData row;
  row.name = title;
  row.trailing = shown.text;
  row.warning = shown.warning;
  if (activity.name) {
    // `icon` has two meanings: a file extension here, a symbol name for an unnamed activity.
    // `iconIsSymbol` tells them apart.
    row.icon = extensionOf(*activity.name);
  } else {
    row.icon = str(symbol::kClock);
    row.iconIsSymbol = true;
  }
  // An upload without an identity or a recorded share leaves `progress` unset by this code, which
  // differs from a share of 0.
  if (shown.uploading && activity.fileIdentity && !admittedShare.empty()) {
    const auto share = admittedShare.find(*activity.fileIdentity);
    if (share != admittedShare.end()) row.progress = share->second;
  }
  // The item was made as an action to get its title and handler; only its kind changes here, so
  // the handler, enabled state and tooltip set above remain.
  item.kind = RiduveMenuItem::Kind::fileRow;
  item.row = std::move(row);
  return item;
}

std::string RiduveConnectedMenu::toolTip(const RiduveActivity& activity) const {
  auto tip = (activity.name ? *activity.name : unnamedTitle(activity.kind)) + '\n' + str(text::kObserved) +
             formatObservedDate(activity.date, locale);
  if (activity.isOpenable() && canOpenFinder && !providerDisabled) tip += text::kRevealLine;
  return tip;
}

RiduveMenuSection RiduveConnectedMenu::storageItems() const {
  RiduveMenuSection items;
  const auto& o = observation;
  const auto fraction = o.usedFraction();
  // Header, bar and text appear together or not at all. The last test asks whether the sum below
  // fits, written as a subtraction so that the test cannot wrap itself: with `reserved` 10 below
  // the maximum, a remote size of 10 passes and 11 does not.
  if (o.remoteSize && *o.remoteSize >= 0 && o.reserved && o.allowance && fraction &&
      static_cast<std::uint64_t>(*o.remoteSize) <= std::numeric_limits<std::uint64_t>::max() - *o.reserved) {
    const std::uint64_t used = static_cast<std::uint64_t>(*o.remoteSize) + *o.reserved;
    const std::uint64_t allowance = *o.allowance;
    // Orange covers what is neither full nor roomy. `allowance > used` has to come before the
    // unsigned subtraction: with an allowance of 5 and 8 used, the difference would wrap to a huge
    // number and choose the accent colour.
    Colour colour = Colour::orange;
    if (o.isFull()) {
      colour = Colour::red;
    } else if (allowance > used && allowance - used > RiduveStorageObservation::kNearlyFullBytes) {
      colour = Colour::accent;
    }
    items.push_back(RiduveMenuItem::header(str(text::kStorage)));
    RiduveMenuItem bar;
    bar.kind = RiduveMenuItem::Kind::usageBar;
    // The bar is given 0 to 1 whatever the fraction, so 1.3 is drawn as full.
    bar.bar = RiduveUsageBarData{std::clamp(*fraction, 0.0, 1.0), colour};
    items.push_back(std::move(bar));
    // formatByteCount() takes a signed count. An allowance beyond its range is capped, since a
    // bare cast would make it negative and show it as plain bytes.
    const auto shownAllowance = static_cast<std::int64_t>(
        std::min<std::uint64_t>(allowance, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    items.push_back(RiduveMenuItem::info(o.availableText(locale) + str(text::kAvailableOf) +
                                         formatByteCount(shownAllowance, locale)));
  }
  // Independent of the figures above, so the folder can be opened even when the storage numbers
  // are missing.
  if (canOpenFinder && !providerDisabled) {
    items.push_back(closureItem(text::kOpenInFinder, symbol::kFolder, true, openFinder));
  }
  return items;
}

}  // namespace riduve

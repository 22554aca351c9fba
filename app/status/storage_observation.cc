/*
 * Turns file system reports into a lasting storage state and derives from it the texts and notices
 * a user sees. apply() is the entry point for reports: it validates one and merges it into the
 * fields, keeping earlier measurements when a refresh fails. The const methods then build on each
 * other, from used() through sizeLimit() and limit() to statusLines(), which puts access,
 * timeline, condition and capacity notices in that order. An empty optional means unknown or not
 * applicable along the whole chain and is not treated as zero. adding() is separate and merges one
 * more notice into a finished list.
 */
#include "app/status/storage_observation.h"

#include <algorithm>
#include <limits>

#include "app/status/activity_log.h"
#include "app/status/status_strings.h"

namespace riduve {

namespace {

namespace text = strings::status;
using Condition = RiduveStorageObservation::Condition;
using Limit = RiduveStorageObservation::Limit;
using Stage = NativeStorageTimeline::Stage;
using Action = RiduveStorageNotice::Action;
using Kind = RiduveStorageNotice::Kind;

// Seconds between 1970 and 2001, the epoch of the file system's dates.
constexpr double kReferenceEpoch = 978'307'200;

// No word means no condition, while a word that isn't listed here counts as uncertain rather than
// being ignored. "integrity" and "unavailable" therefore read as uncertain too.
std::optional<Condition> conditionOf(const std::optional<std::string>& word) {
  if (!word) return std::nullopt;
  if (*word == "authentication") return Condition::authentication;
  if (*word == "capacity") return Condition::capacity;
  if (*word == "maintenance") return Condition::maintenance;
  if (*word == "network") return Condition::transport;
  return Condition::uncertain;
}

// Decides whether a report may replace the stored measurements. All four values must be present
// and the word must not be one of the four below. "capacity" and "maintenance" are not among them,
// so such a report still updates the sizes while its condition is recorded beside them.
bool isSuccessfulRefresh(const NativeFSStatus& report) {
  if (!report.remoteSize || !report.reserved || !report.allowance || !report.lastRefresh) return false;
  const std::string word = report.failure.value_or("");
  return word != "network" && word != "authentication" && word != "integrity" && word != "unavailable";
}

// Shifts a time counted from 2001 to Unix time, so 1 becomes 978,307,201. Only lastRefresh and
// frozenReadAt go through here. graceUntil and the timeline's times are used as they come, without
// the shift.
std::optional<double> unixTime(const std::optional<NativeReferenceSeconds>& reference) {
  if (!reference) return std::nullopt;
  return *reference + kReferenceEpoch;
}

// Empty parts are skipped together with their space, so callers can pass a sentence that may be
// missing. Three parts with an empty middle one give two sentences with one space between them.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

// Copies the texts into strings, so the notice owns them and does not depend on the views passed
// in.
RiduveStorageNotice fixed(Kind kind, std::string_view title, std::string_view explanation,
                          std::vector<Action> actions) {
  return RiduveStorageNotice{kind, std::string(title), std::string(explanation), std::move(actions)};
}

}  // namespace

// Merges one report into the state. The refresh flag matters only if the report doesn't qualify as
// a successful refresh. It then separates a failed attempt, which is remembered as such, from a
// plain update, which leaves the outcome of the last refresh alone.
void RiduveStorageObservation::apply(const NativeFSStatus& report, bool refresh) {
  using namespace RiduveStatusObservation;
  // Files being deleted are left out of the count. With three files, one of them being deleted,
  // the reported total must be at least 2.
  const auto listed = std::count_if(report.files.begin(), report.files.end(),
                                    [](const NativeFSStatus::File& file) { return !file.deleting; });
  if (report.pendingCount < 0 || report.pendingAllocation < 0 || report.totalFileCount < listed) {
    throw NativeFailure::validation(kUnit, kReportCounts);
  }
  // A report without a timeline leaves the known one in place, so absence does not clear it. The
  // same goes for frozenReadAt below.
  if (report.timeline) timeline = report.timeline;
  if (report.frozenReadAt) frozenReadAt = unixTime(report.frozenReadAt);
  // Compares against the room left above reserved instead of adding first, because the unsigned
  // sum would wrap around and look small.
  if (report.remoteSize && report.reserved &&
      *report.remoteSize > std::numeric_limits<std::uint64_t>::max() - *report.reserved) {
    throw NativeFailure::validation(kUnit, kReportSizes);
  }
  const std::optional<Condition> condition = conditionOf(report.failure);
  // Any report that passes the checks ends the ejected state, so a caller that wants it has to set
  // it after apply().
  ejected = false;
  if (isSuccessfulRefresh(report)) {
    constexpr auto kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The field is signed, so a size above its maximum is stored as unknown instead of turning
    // negative. used() is then empty, and so is everything derived from it.
    remoteSize = *report.remoteSize <= kMaxSigned ? std::optional<std::int64_t>(*report.remoteSize) : std::nullopt;
    reserved = report.reserved;
    allowance = report.allowance;
    graceUntil = report.graceUntil ? std::optional<double>(static_cast<double>(*report.graceUntil)) : std::nullopt;
    pending = report.pendingCount != 0;
    lastSuccessfulRefresh = unixTime(report.lastRefresh);
    lastRefreshSucceeded = true;
    attemptedRefresh = true;
    storageFailure = condition;
  } else if (refresh) {
    // A failed attempt without a word keeps the earlier condition. The sizes and the last
    // successful refresh also stay as they were.
    if (condition) storageFailure = condition;
    lastRefreshSucceeded = false;
    // After a failed attempt it isn't known whether changes are waiting, so the flag becomes
    // unknown rather than false.
    pending.reset();
    attemptedRefresh = true;
  } else {
    pending = report.pendingCount != 0;
    // Unlike the failed refresh above, this assignment also clears the condition when the report
    // carries no word.
    storageFailure = condition;
  }
}

// Sum of remote and reserved bytes. The allowance is required although it isn't part of the sum:
// callers dereference it as soon as this returns a value, so dropping that check would break them.
std::optional<std::uint64_t> RiduveStorageObservation::used() const {
  if (!remoteSize || *remoteSize < 0 || !reserved || !allowance) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(*remoteSize);
  if (size > std::numeric_limits<std::uint64_t>::max() - *reserved) return std::nullopt;
  return size + *reserved;
}

// Ejection outranks everything else. After a successful refresh the condition picks the text, and
// without one it depends on whether changes are pending. After a failed or absent refresh only an
// authentication failure is named.
std::string RiduveStorageObservation::statusText() const {
  if (ejected) return std::string(text::kEjected);
  if (lastRefreshSucceeded) {
    if (!storageFailure) return std::string(pending.value_or(false) ? text::kAwaitingConfirmation : text::kUpToDate);
    switch (*storageFailure) {
      case Condition::capacity: return std::string(text::kStorageFull);
      case Condition::busy: return std::string(text::kChangeBeingSaved);
      case Condition::maintenance: return std::string(text::kUploadsPaused);
      case Condition::authentication: return std::string(text::kAccountNeedsAttention);
      case Condition::uncertain: return std::string(text::kCheckingSavedChanges);
      case Condition::transport: return std::string(text::kConnectionNeedsAttention);
    }
  }
  if (storageFailure == Condition::authentication) return std::string(text::kAccountNeedsAttention);
  // statusLines() compares against the connecting text to tell that no refresh was attempted yet,
  // so this distinction affects the notices as well.
  return std::string(attemptedRefresh ? text::kConnectionNeedsAttention : text::kConnecting);
}

std::optional<std::int64_t> RiduveStorageObservation::availableBytes() const {
  const auto usedBytes = used();
  if (!usedBytes) return std::nullopt;
  // Covers use at or above the allowance before the unsigned subtraction below, which would
  // otherwise wrap. With 2,000,000,000 bytes used of 1,000,000,000 the answer is 0.
  if (*allowance <= *usedBytes) return 0;
  constexpr auto kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Capped so that the cast to a signed value can't overflow.
  return static_cast<std::int64_t>(std::min(*allowance - *usedBytes, kMaxSigned));
}

// Works back from the available bytes, which are never negative or above the allowance.
// 950,000,000 used of 1,000,000,000 leaves 50,000,000 and gives 0.95, and any overuse leaves 0 and
// gives 1.0.
std::optional<double> RiduveStorageObservation::usedFraction() const {
  const auto available = availableBytes();
  if (!available) return std::nullopt;
  // Avoids a division by zero. An allowance of zero counts as completely used.
  if (*allowance == 0) return 1.0;
  const double fraction =
      static_cast<double>(*allowance - static_cast<std::uint64_t>(*available)) / static_cast<double>(*allowance);
  return std::min(fraction, 1.0);
}

// A reported capacity failure is enough, even if the measured sizes show room or are unknown.
// Otherwise, use equal to the allowance already counts as full.
bool RiduveStorageObservation::isFull() const {
  if (storageFailure == Condition::capacity) return true;
  const auto usedBytes = used();
  return usedBytes && *usedBytes >= *allowance;
}

std::string RiduveStorageObservation::availableText(const RiduveTextLocale& locale) const {
  const auto available = availableBytes();
  return available ? formatByteCount(*available, locale) : std::string(text::kNotYetMeasured);
}

// The order of the tests decides which limit wins. Grace comes first because an account in grace
// is usually over its allowance as well, and noStorage has to precede full because 0 used of 0
// would also count as full. Sizes kept from before a failed refresh yield no limit.
std::optional<Limit> RiduveStorageObservation::sizeLimit() const {
  const auto usedBytes = used();
  if (!lastRefreshSucceeded || !usedBytes) return std::nullopt;
  if (graceUntil) return Limit::grace(*graceUntil);
  if (*allowance == 0 && *remoteSize == 0 && *reserved == 0) return Limit::of(Limit::Kind::noStorage);
  if (isFull()) return Limit::of(Limit::Kind::full);
  // isFull() has ruled out use at or above the allowance, so this subtraction can't wrap.
  if (*allowance - *usedBytes <= kNearlyFullBytes) return Limit::of(Limit::Kind::nearlyFull);
  return std::nullopt;
}

std::optional<std::uint64_t> RiduveStorageObservation::deletionTime() const {
  if (!timeline) return std::nullopt;
  const auto time = timeline->deletionTime();
  if (!time) return std::nullopt;
  // A deletion time alone isn't enough: either the stage is deleted or the allowance is known to
  // be 0. Comparing optionals keeps an unknown allowance from matching 0.
  if (timeline->stage == Stage::deleted || allowance == std::optional<std::uint64_t>(0)) return time;
  return std::nullopt;
}

// Narrows sizeLimit() to what should be shown beside other notices. The later timeline stages and
// a deletion hide it.
std::optional<Limit> RiduveStorageObservation::limit() const {
  if (timeline && (timeline->stage == Stage::readOnly || timeline->stage == Stage::frozen ||
                   timeline->stage == Stage::deleted)) {
    return std::nullopt;
  }
  if (deletionTime()) return std::nullopt;
  const auto size = sizeLimit();
  // Any condition other than capacity hides the size limit too, so a full storage under
  // maintenance shows the maintenance notice alone. Grace is exempt, which keeps its deadline
  // visible.
  if (storageFailure && *storageFailure != Condition::capacity && !(size && size->kind == Limit::Kind::grace)) {
    return std::nullopt;
  }
  return size;
}

std::optional<std::string> RiduveStorageObservation::timelineAdvice(const RiduveTextLocale& locale) const {
  if (!timeline) return std::nullopt;
  if (deletionTime()) return std::string(text::kAdviceRedeem);
  // A time of 0 is unset and selects the advice without a date.
  auto byDate = [&](std::uint64_t at) {
    if (at == 0) return std::string(text::kAdviceDelete);
    return std::string(text::kAdviceDeleteByPrefix) + formatAbbreviatedDate(static_cast<double>(at), locale) + ".";
  };
  switch (timeline->stage) {
    case Stage::none: return std::nullopt;
    case Stage::ending: return std::string(text::kAdviceEnding);
    // Each stage names the deadline that comes next: the freeze while read-only, the deletion once
    // frozen.
    case Stage::readOnly: return byDate(timeline->freezesAt);
    case Stage::frozen: return byDate(timeline->deletesAt);
    case Stage::deleted: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> RiduveStorageObservation::problemSummary() const {
  if (ejected) return std::string(text::kProblemEjected);
  // Connection and account failures are tested before the refresh result, because an update that
  // isn't a refresh can set them while the last refresh still counts as successful.
  if (storageFailure == Condition::transport) return std::string(text::kProblemNoConnection);
  if (storageFailure == Condition::authentication) return std::string(text::kProblemAccount);
  if (lastRefreshSucceeded) {
    if (storageFailure == Condition::capacity) return std::string(text::kProblemFull);
    if (storageFailure == Condition::maintenance) return std::string(text::kProblemMaintenance);
    return std::nullopt;
  }
  if (attemptedRefresh) return std::string(text::kProblemNoConnection);
  return std::nullopt;
}

std::optional<RiduveStorageNotice> RiduveStorageObservation::timelineNotice(const RiduveTextLocale& locale) const {
  if (!timeline) return std::nullopt;
  auto date = [&](std::uint64_t at) { return formatLongDate(static_cast<double>(at), locale); };
  // Tested before the stage, because the none stage can also carry a deletion time when there is
  // no allowance.
  if (const auto deletion = deletionTime()) {
    return RiduveStorageNotice{Kind::overLimit, std::string(text::kDeletedTitle),
                               std::string(text::kDeletedPrefix) + date(*deletion) + std::string(text::kDeletedSuffix),
                               {Action::addStorage}};
  }
  // Left empty when the time is 0, and joined() then drops the sentence from the text.
  const std::string freeze =
      timeline->freezesAt ? std::string(text::kFreezePrefix) + date(timeline->freezesAt) + "." : std::string();
  const std::string deletion =
      timeline->deletesAt ? std::string(text::kDeletionPrefix) + date(timeline->deletesAt) + "." : std::string();
  const std::string closing(text::kClosing);
  switch (timeline->stage) {
    case Stage::ending: {
      // Times of 0 are unset: no date is shown for them.
      std::string title = timeline->endsAt ? std::string(text::kEndingTitlePrefix) + date(timeline->endsAt)
                                           : std::string(text::kEndingUndated);
      std::string first(text::kEndingFirst);
      if (timeline->pausesAt) first += " " + std::string(text::kPausePrefix) + date(timeline->pausesAt) + ".";
      return RiduveStorageNotice{Kind::ending, std::move(title), joined({first, freeze, deletion, closing}),
                                 {Action::addStorage, Action::openFinder}};
    }
    case Stage::readOnly:
      return RiduveStorageNotice{Kind::overLimit, std::string(text::kReadOnlyTitle),
                                 joined({std::string(text::kReadOnlyFirst), freeze, deletion, closing}),
                                 {Action::addStorage, Action::openFinder}};
    // The freeze sentence is left out here even if its time is set.
    case Stage::frozen:
      return RiduveStorageNotice{Kind::overLimit, std::string(text::kFrozenTitle),
                                 joined({std::string(text::kFrozenFirst), deletion, closing}),
                                 {Action::addStorage, Action::openFinder}};
    // A deleted stage gets this far only without a deletion time, and then there is nothing to
    // date the notice with.
    case Stage::none:
    case Stage::deleted: return std::nullopt;
  }
  return std::nullopt;
}

// Follows sizeLimit() and not limit(), so a text can exist while the limit is hidden.
// statusLines() therefore asks for both. When both are present they stem from the same size limit,
// so title and text match.
std::optional<std::string> RiduveStorageObservation::capacityExplanation(const RiduveTextLocale& locale) const {
  const auto size = sizeLimit();
  if (!size) return std::nullopt;
  switch (size->kind) {
    case Limit::Kind::grace:
      return std::string(text::kCapacityGracePrefix) + formatLongDate(size->graceUntil, locale) +
             std::string(text::kCapacityGraceSuffix);
    case Limit::Kind::noStorage: return std::string(text::kCapacityNoStorage);
    case Limit::Kind::full:
      // The text about a pending file is used only when the file system reported the capacity
      // failure, not when the sizes alone show a full storage.
      return std::string(storageFailure == Condition::capacity ? text::kCapacityFullPending : text::kCapacityFull);
    case Limit::Kind::nearlyFull: return std::string(text::kCapacityNearlyFull);
  }
  return std::nullopt;
}

std::vector<RiduveStorageNotice> RiduveStorageObservation::statusLines(bool providerDisabled,
                                                                       const RiduveTextLocale& locale) const {
  std::vector<RiduveStorageNotice> list;
  const auto timelineLine = timelineNotice(locale);
  if (ejected) {
    if (timelineLine) list.push_back(*timelineLine);
    return list;
  }
  // Shared by two branches below: a reported transport failure, and a failed attempt that named
  // neither that nor an account problem.
  const auto connection = [] {
    return fixed(Kind::connection, text::kConnectionTitle, text::kConnectionExplanation, {Action::retryConnection});
  };
  // One chain, so at most one access notice is added and a disabled provider hides the others.
  if (providerDisabled) {
    list.push_back(fixed(Kind::provider, text::kProviderTitle, text::kProviderExplanation, {Action::enableProvider}));
  } else if (storageFailure == Condition::authentication) {
    list.push_back(fixed(Kind::account, text::kAccountTitle, text::kAccountExplanation,
                         {Action::retryConnection, Action::signOut, Action::recoverAccount}));
  } else if (storageFailure == Condition::transport) {
    list.push_back(connection());
  } else if (!lastRefreshSucceeded && statusText() != text::kConnecting) {
    list.push_back(connection());
  }
  if (timelineLine) list.push_back(*timelineLine);
  // Condition notices need a successful last refresh and known sizes. Without them the chain above
  // has the say.
  if (lastRefreshSucceeded && availableBytes() && storageFailure) {
    switch (*storageFailure) {
      case Condition::busy:
        list.push_back(fixed(Kind::busy, text::kBusyTitle, text::kBusyExplanation, {Action::refresh}));
        break;
      case Condition::maintenance:
        if (!timeline || timeline->stage != Stage::deleted) {
          list.push_back(
              fixed(Kind::maintenance, text::kMaintenanceTitle, text::kMaintenanceExplanation, {Action::refresh}));
        }
        break;
      case Condition::uncertain:
        list.push_back(fixed(Kind::uncertain, text::kUncertainTitle, text::kUncertainExplanation, {Action::refresh}));
        break;
      // These add nothing here: capacity appears through limit() below, and the other two belong
      // to the access chain above.
      case Condition::capacity:
      case Condition::authentication:
      case Condition::transport: break;
    }
  }
  const auto currentLimit = limit();
  const auto explanation = capacityExplanation(locale);
  if (currentLimit && explanation) {
    std::string_view title;
    switch (currentLimit->kind) {
      case Limit::Kind::grace: title = text::kCapacityGraceTitle; break;
      case Limit::Kind::noStorage: title = text::kCapacityNoStorageTitle; break;
      case Limit::Kind::full: title = text::kCapacityFullTitle; break;
      case Limit::Kind::nearlyFull: title = text::kCapacityNearlyFullTitle; break;
    }
    list.push_back(RiduveStorageNotice{Kind::capacity, std::string(title), *explanation, {Action::openFinder}});
  }
  return list;
}

// Edits its own copy of the list and returns it. An added notice always goes to the front, and no
// kind that is already listed is added a second time.
std::vector<RiduveStorageNotice> adding(const std::optional<RiduveStorageNotice>& notice,
                                        std::vector<RiduveStorageNotice> list) {
  if (!notice) return list;
  auto holds = [&](Kind kind) {
    return std::any_of(list.begin(), list.end(), [&](const RiduveStorageNotice& each) { return each.kind == kind; });
  };
  auto withoutConnection = [&] {
    std::erase_if(list, [](const RiduveStorageNotice& each) { return each.kind == Kind::connection; });
  };
  if (notice->kind == Kind::connection) {
    // A listed provider notice makes the connection notice redundant, so the new one is dropped.
    if (holds(Kind::provider)) return list;
    withoutConnection();
  } else if (notice->kind == Kind::provider) {
    // Runs before the duplicate check, so a connection notice disappears even when the provider is
    // already listed and the new notice isn't inserted.
    withoutConnection();
    if (holds(Kind::provider)) return list;
  } else if (holds(notice->kind)) {
    return list;
  }
  list.insert(list.begin(), *notice);
  return list;
}

}  // namespace riduve

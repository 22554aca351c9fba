// The application's last known picture of the account's storage: sizes,
// allowance, whether changes wait, how the last refresh went, the service
// condition last reported and the storage timeline. A plain value; the
// storage model feeds every status report of the file system into it, and
// the status menu, notices, usage views and settings read what it derives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/notice/storage_notice.h"
#include "app/status/formatting.h"
#include "shared/account/entitlement_documents.h"
#include "shared/foundation/native_failure.h"
#include "shared/fs/fs_status.h"

namespace riduve {

struct RiduveStorageObservation {
  using Condition = NativeStorageFailure::Case;

  // Why storage is limited. Two grace limits are equal when their dates are.
  struct Limit {
    enum class Kind { grace, noStorage, full, nearlyFull };
    Kind kind = Kind::full;
    double graceUntil = 0;  // seconds since 1970; grace only

    static Limit grace(double until) { return {Kind::grace, until}; }
    static Limit of(Kind kind) { return {kind, 0}; }
    friend bool operator==(const Limit& a, const Limit& b) {
      return a.kind == b.kind && (a.kind != Kind::grace || a.graceUntil == b.graceUntil);
    }
  };

  // At most this many bytes left is "nearly full".
  static constexpr std::uint64_t kNearlyFullBytes = 100'000'000;

  // Dates are seconds since 1970.
  std::optional<std::int64_t> remoteSize;
  std::optional<std::uint64_t> reserved;
  std::optional<bool> pending;  // absent before the first report and after a failed refresh
  std::optional<double> lastSuccessfulRefresh;
  bool lastRefreshSucceeded = false;
  bool ejected = false;
  bool attemptedRefresh = false;
  std::optional<Condition> storageFailure;
  std::optional<std::uint64_t> allowance;
  std::optional<double> graceUntil;
  std::optional<NativeStorageTimeline> timeline;
  std::optional<double> frozenReadAt;

  // Takes over one report; `refresh` says it was fetched right after
  // asking the file system to refresh from the service. Refused reports:
  // a negative pending count or allocation, or fewer counted files than
  // listed non-deleting ones: validation ("RiduveStatusObservation", 393),
  // value unchanged; remote size and reserved bytes that overflow 64 bits
  // together: 398, after the timeline and frozen-read time were taken.
  void apply(const NativeFSStatus& report, bool refresh);

  std::string statusText() const;
  std::optional<std::int64_t> availableBytes() const;
  std::optional<double> usedFraction() const;
  bool isFull() const;
  std::string availableText(const RiduveTextLocale& locale = {}) const;
  std::optional<Limit> sizeLimit() const;
  std::optional<Limit> limit() const;
  std::optional<std::uint64_t> deletionTime() const;
  std::optional<std::string> timelineAdvice(const RiduveTextLocale& locale = {}) const;
  std::optional<std::string> problemSummary() const;

  // The notices of this observation in display order: an access notice
  // (provider, account or connection), the timeline notice, a service
  // condition (busy, maintenance, uncertain) and the capacity notice.
  std::vector<RiduveStorageNotice> statusLines(bool providerDisabled, const RiduveTextLocale& locale = {}) const;
  // The storage-timeline notice (ending or overLimit), or nothing.
  std::optional<RiduveStorageNotice> timelineNotice(const RiduveTextLocale& locale = {}) const;
  // The capacity notice's explanation, or nothing.
  std::optional<std::string> capacityExplanation(const RiduveTextLocale& locale = {}) const;

  friend bool operator==(const RiduveStorageObservation&, const RiduveStorageObservation&) = default;

 private:
  // remoteSize + reserved when both are known, remoteSize is not negative,
  // the allowance is known and the sum fits 64 bits.
  std::optional<std::uint64_t> used() const;
};

// Merges `notice` into `list`: a new notice goes first; a connection
// notice yields to a provider notice and replaces other connection
// notices; a provider notice removes connection notices; another kind
// already in the list keeps the list's own.
std::vector<RiduveStorageNotice> adding(const std::optional<RiduveStorageNotice>& notice,
                                        std::vector<RiduveStorageNotice> list);

}  // namespace riduve

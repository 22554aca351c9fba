// Test support: the storage client against a development service of its
// own (localProof mode on a free port), with an account created on it, a
// clock that skips short waits, and the service's controls at hand.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devservice/devservice_fixture.h"
#include "platform/runtime/clock.h"
#include "shared/account/testing/local_installation.h"
#include "shared/foundation/transfer_budget.h"
#include "shared/storage/storage_client.h"
#include "shared/storage/testing/catalog_writer.h"

namespace riduve::testing {

// The wall clock in whole seconds since the epoch, as the service dates
// grants.
std::uint64_t wallSeconds();

// The real clocks, except that a wait of at most 30 s returns at once and
// moves the continuous clock on by its length (back-offs, Retry-After and
// conflict pauses run without sleeping, and the test reads back how long
// they were, to the millisecond). Longer waits, such as a read deadline's watchdog, wait for
// real and end with their stop token. The wall clock is never moved, so it
// stays in step with the service's.
class SkippingClock final : public Clock {
 public:
  Instant now() const override;
  WallTime wallNow() const override { return Clock::system().wallNow(); }
  bool waitUntil(Instant until, std::stop_token stop) override;

  std::vector<Duration> sleeps() const;
  void clearSleeps();

 protected:
  // Real time passes beneath the skips.
  bool passesByItself() const override { return true; }

 private:
  mutable std::mutex mutex_;
  Duration skipped_{0};
  std::vector<Duration> sleeps_;
};

class StorageService {
 public:
  // On the skipping clock, or on `clock` (which must outlive the service)
  // when given.
  explicit StorageService(Clock* clock = nullptr);

  DevServiceFixture& service() { return service_; }
  NativeAccountClient& client() { return installation_.client(); }
  LocalInstallation& installation() { return installation_; }
  SkippingClock& clock() { return clock_; }
  const CreatedAccount& account() const { return account_; }
  const NativeCheckpoint& genesis() const { return account_.bootstrap.checkpoint; }
  std::string accountHex() const;

  // A device client over the installation's state directory.
  std::unique_ptr<NativeStorageClient> deviceClient();
  // A recovery client under a fresh recovery session, with the state
  // directory `directory` (created 0700 when missing).
  std::unique_ptr<NativeStorageClient> recoveryClient(const std::filesystem::path& directory);

  // dev/ controls.
  nlohmann::json control(const std::string& path, const nlohmann::json& body);
  void fault(const nlohmann::json& match, int count, const nlohmann::json& action);
  // The storage requests logged since the last call (path, label, purpose,
  // status, summary, requestBytes, ...), then the log is cleared.
  std::vector<nlohmann::json> takeStorageLog();
  // The journal's current request counter of `directory` (0 before any).
  static std::uint64_t requestCounter(const std::filesystem::path& directory);

  // Appends the catalog `writer` wrote (its objects, root, page and plans)
  // as the account's next catalog frame and returns the checkpoint the
  // account client then reads.
  NativeCheckpoint publish(CatalogWriter& writer);
  // A recovery attempt standing on the account's current head as the
  // recovery credential reads it: a new device with fresh keys in the next
  // epoch, built by the recovery publication's own builder, with an
  // enrollment expiring at `enrollmentExpiry`.
  NativeRecoveryAttempt recoveryAttempt(std::uint64_t enrollmentExpiry);

  // A writer for this account's keys.
  std::unique_ptr<CatalogWriter> writer() const;

 private:
  SkippingClock clock_;
  Clock& chosen_;
  DevServiceFixture service_;
  NativeTransferBudget transferBudget_;
  NativeTransferBudget accountBudget_;
  LocalInstallation installation_;
  CreatedAccount account_;
};

}  // namespace riduve::testing

/*
 * Runs a local development service with one account on it, and gives tests the clients, fault
 * controls and publishing steps to work against it. The constructor starts the service and creates
 * the account; the other methods reuse that account's keys. publish() uploads what a CatalogWriter
 * holds through the control endpoint, then reads the head back through the client. SkippingClock
 * lets code under test wait without real delay: short waits advance an offset added to the system
 * clock, and the requested lengths are recorded for the test to inspect.
 */
#include "shared/storage/testing/storage_service.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>

#include "platform/crypto/secret.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/sha256.h"
#include "platform/crypto/x25519.h"
#include "shared/account/native_authority.h"
#include "shared/account/recovery_publication.h"
#include "shared/foundation/native_keys.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/metadata_envelope.h"
#include "shared/foundation/package.h"
#include "shared/foundation/signed_frame.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/native_failure.h"

namespace riduve::testing {

namespace {

// A wait of exactly this length is still skipped; anything longer takes real time.
constexpr Duration kLongestSkipped = std::chrono::seconds(30);

// The clock and the instant a thread last read from it. A sleep is asked for
// as "the time read now, plus its length", and real time passes between that
// read and the wait (on a loaded machine, many milliseconds): measured from
// the read, the sleep is recorded as long as it was asked to be.
thread_local const SkippingClock* lastReadClock = nullptr;
thread_local Instant lastRead{};

}  // namespace

// Also notes the reading for the calling thread, which waitUntil() uses to work out how long a
// sleep was asked for.
Instant SkippingClock::now() const {
  std::lock_guard lock(mutex_);
  const Instant now = Clock::system().now() + skipped_;
  lastReadClock = this;
  lastRead = now;
  return now;
}

// Reads the system's wall clock, so time skipped by a SkippingClock does not show here.
std::uint64_t wallSeconds() {
  return static_cast<std::uint64_t>(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Returns false at once if a stop was already requested. For example, a thread reads T, asks for T
// + 5 s and gets here 20 ms later: skipped_ grows by 4.98 s, now() has reached the deadline, and
// sleeps_ records 5000 ms.
bool SkippingClock::waitUntil(Instant until, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  Duration wait{};
  {
    std::lock_guard lock(mutex_);
    wait = until - (Clock::system().now() + skipped_);
    // If this thread last read another clock, or none, the remaining wait is the best measure
    // there is.
    const Duration asked = lastReadClock == this ? until - lastRead : wait;
    if (wait <= kLongestSkipped) {
      // A sleep whose end real time has already reached is not skipped,
      // but it was asked for all the same.
      if (wait > Duration::zero()) skipped_ += wait;
      if (asked > Duration::zero()) sleeps_.push_back(std::chrono::round<std::chrono::milliseconds>(asked));
      return true;
    }
  }
  // The lock is released by now, so other threads can use the clock during a real wait. The
  // deadline is moved onto the system clock's own time, so skips made meanwhile do not shorten
  // this wait, and it is not recorded in sleeps_.
  return Clock::system().waitUntil(Clock::system().now() + wait, std::move(stop));
}

std::vector<Duration> SkippingClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

void SkippingClock::clearSleeps() {
  std::lock_guard lock(mutex_);
  sleeps_.clear();
}

// A null clock selects the service's own clock_. The members build on each other: the budgets use
// chosen_, the client uses the service's URL and both budgets, and the account is created through
// that client. Their declaration order must keep to that.
StorageService::StorageService(Clock* clock)
    : chosen_(clock ? *clock : clock_),
      service_(DevServiceFixture::Options{.port = 0, .test_controls = true, .local_proof = true}),
      transferBudget_(900, 300, std::chrono::seconds(60), chosen_),
      accountBudget_(1000, 0, std::chrono::seconds(1), chosen_),
      installation_(service_.base_url(), NativeServiceEnvironment::localProof,
                    NativeAccountClient::Options{&chosen_, &accountBudget_, &transferBudget_}),
      account_(createAccount(installation_.client())) {}

std::string StorageService::accountHex() const { return NativeProfile::hex(account_.identity.account); }

std::unique_ptr<NativeStorageClient> StorageService::deviceClient() {
  return std::make_unique<NativeStorageClient>(client().endpoint(), client(), account_.access(),
                                               installation_.directory());
}

// Opens its session with the recovery signing key in place of a device key, and hands the client
// its own copy of that key. The mode is set explicitly, so it holds whatever the umask is and also
// for a directory that already existed.
std::unique_ptr<NativeStorageClient> StorageService::recoveryClient(const std::filesystem::path& directory) {
  std::filesystem::create_directories(directory);
  ::chmod(directory.c_str(), 0700);
  const NativeAuthority authority(genesis().authorityFrame);
  const crypto::Bytes session = client().openSession(
      account_.identity, authority, "recovery", accountHex(), account_.material.recoverySigning(), std::nullopt, 0,
      true);
  return std::make_unique<NativeStorageClient>(NativeSession{session}, account_.access(), directory,
                                               account_.material.recoverySigning().copy(), client());
}

// Throws if the service's answer is not valid JSON.
nlohmann::json StorageService::control(const std::string& path, const nlohmann::json& body) {
  return nlohmann::json::parse(service_.control(path, body.dump()));
}

void StorageService::fault(const nlohmann::json& match, int count, const nlohmann::json& action) {
  control("/dev/fault", {{"match", match}, {"count", count}, {"action", action}});
}

// Reading and clearing are two separate calls, so use this while no requests are running. The
// clear drops the whole log, including the entries filtered out below.
std::vector<nlohmann::json> StorageService::takeStorageLog() {
  const auto log = control("/dev/log", nlohmann::json::object()).at("log");
  control("/dev/log/clear", nlohmann::json::object());
  std::vector<nlohmann::json> out;
  for (const auto& entry : log) {
    const std::string path = entry.value("path", "");
    if (path.rfind("v3/", 0) == 0) out.push_back(entry);
  }
  return out;
}

// Compares the names as numbers, so with "7" and "12" the result is 12. Names that are not
// canonical numbers are skipped, and a missing directory sets the error code and yields 0.
std::uint64_t StorageService::requestCounter(const std::filesystem::path& directory) {
  std::uint64_t highest = 0;
  std::error_code error;
  for (const auto& item : std::filesystem::directory_iterator(directory / "requests", error)) {
    const std::string name = item.path().filename().string();
    if (const auto value = NativeProfile::canonicalUInt64(name)) highest = std::max(highest, *value);
  }
  return highest;
}

// Passes the account's existing device and epoch keys to restore(), because building the material
// from the entropy alone, as recoveryAttempt() does, makes new ones.
std::unique_ptr<CatalogWriter> StorageService::writer() const {
  const auto& m = account_.material;
  return std::make_unique<CatalogWriter>(NativeKeys::Material::restore(account_.entropy, m.deviceSigning(),
                                                                       m.deviceWrapping(), m.epochKey(),
                                                                       m.rootDirectoryID()),
                                         NativeBootstrap{account_.bootstrap.publicFrame, account_.bootstrap.checkpoint});
}

NativeCheckpoint StorageService::publish(CatalogWriter& writer) {
  const NativeCheckpoint next = writer.checkpoint();
  // The service takes control bodies of at most 16 MiB: the objects and
  // the plans go first, in parts, then the frame with its root and page.
  constexpr std::size_t kAtOnce = 3000;
  // Sends a batch when it reaches kAtOnce, or whatever is left when `last` is set. 7000 objects go
  // as 3000, 3000 and 1000; with 6000 the final call finds nothing and sends no request.
  auto append = [&](const char* key, nlohmann::json& items, bool last) {
    if (items.empty() || (!last && items.size() < kAtOnce)) return;
    control("/dev/append-frames", {{"account", accountHex()}, {key, items}});
    items = nlohmann::json::array();
  };
  nlohmann::json objects = nlohmann::json::array();
  for (const auto& [id, bytes] : writer.objects()) {
    objects.push_back({{"id", NativeProfile::hex(id)}, {"bytes", NativeProfile::hex(bytes)}});
    append("objects", objects, false);
  }
  append("objects", objects, true);
  nlohmann::json plans = nlohmann::json::array();
  for (const auto& [id, plan] : writer.plans()) {
    plans.push_back(NativeProfile::hex(plan));
    append("plans", plans, false);
  }
  append("plans", plans, true);
  // The root is added here because writer.objects() leaves it out.
  control("/dev/append-frames",
          {{"account", accountHex()},
           {"catalog", {NativeProfile::hex(next.catalogFrame)}},
           {"objects",
            {{{"id", NativeProfile::hex(writer.rootReference().id)}, {"bytes", NativeProfile::hex(writer.rootBytes())}}}},
           {"page", NativeProfile::hex(writer.projection())}});
  // Returns the checkpoint the client obtains from the service, not the one built above.
  return client().refreshAccess(account_.access()).second;
}

namespace {



}  // namespace

// Only prepares the attempt; nothing here publishes it.
NativeRecoveryAttempt StorageService::recoveryAttempt(std::uint64_t enrollmentExpiry) {
  // The view the recovery credential reads of the current head.
  NativeAccountClient& client = installation_.client();
  const auto history = client.discover(account_.identity);
  const NativeAccountClient::View view =
      client.view(history, account_.identity, "recovery", accountHex(), account_.material.recoverySigning(),
                  account_.material.recoveryWrapping());
  // A new device, one epoch ahead, with a fresh epoch key.
  NativeKeys::Material fresh(account_.entropy);
  NativeDeviceAccess access;
  access.identity = account_.identity;
  access.deviceSigning = fresh.deviceSigning().copy();
  access.deviceWrapping = fresh.deviceWrapping().copy();
  const NativeAuthority authority(view.checkpoint.authorityFrame);
  // Counted from the authority in the head just read, so the attempt is one epoch ahead of that
  // head.
  access.epoch = NativeAuthority::epoch(authority.record) + 1;
  access.epochKey = fresh.epochKey().copy();
  // Taken from the account, since the fresh material comes with a root folder of its own and the
  // existing catalog hangs from the old one.
  access.rootDirectoryID = account_.material.rootDirectoryID();
  // The last argument is a start time chosen so that adding the lifetime gives enrollmentExpiry.
  // The value is unsigned, so enrollmentExpiry must be no smaller than the lifetime.
  return NativeRecoveryPublication::makeRecoveryAttempt(
      Uuid::random(), access, view, authority,
      NativeKeys::recoveryKeys(account_.entropy), 0, std::nullopt, enrollmentExpiry - NativeRecoveryPublication::kEnrolmentLifetime);
}

}  // namespace riduve::testing

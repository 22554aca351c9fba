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
constexpr Duration kLongestSkipped = std::chrono::seconds(30);
}

Instant SkippingClock::now() const {
  std::lock_guard lock(mutex_);
  return Clock::system().now() + skipped_;
}

bool SkippingClock::waitUntil(Instant until, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  Duration wait{};
  {
    std::lock_guard lock(mutex_);
    wait = until - (Clock::system().now() + skipped_);
    if (wait <= Duration::zero()) return true;
    if (wait <= kLongestSkipped) {
      skipped_ += wait;
      // The time read before the sleep was asked for has passed on a little.
      sleeps_.push_back(std::chrono::round<std::chrono::milliseconds>(wait));
      return true;
    }
  }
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

nlohmann::json StorageService::control(const std::string& path, const nlohmann::json& body) {
  return nlohmann::json::parse(service_.control(path, body.dump()));
}

void StorageService::fault(const nlohmann::json& match, int count, const nlohmann::json& action) {
  control("/dev/fault", {{"match", match}, {"count", count}, {"action", action}});
}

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

std::uint64_t StorageService::requestCounter(const std::filesystem::path& directory) {
  std::uint64_t highest = 0;
  std::error_code error;
  for (const auto& item : std::filesystem::directory_iterator(directory / "requests", error)) {
    const std::string name = item.path().filename().string();
    if (const auto value = NativeProfile::canonicalUInt64(name)) highest = std::max(highest, *value);
  }
  return highest;
}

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
  control("/dev/append-frames",
          {{"account", accountHex()},
           {"catalog", {NativeProfile::hex(next.catalogFrame)}},
           {"objects",
            {{{"id", NativeProfile::hex(writer.rootReference().id)}, {"bytes", NativeProfile::hex(writer.rootBytes())}}}},
           {"page", NativeProfile::hex(writer.projection())}});
  return client().refreshAccess(account_.access()).second;
}

namespace {

std::string digestHex(crypto::ByteView bytes) { return NativeProfile::hex(crypto::sha256(bytes)); }

crypto::Bytes bytesOf(const std::string& text) { return crypto::Bytes(text.begin(), text.end()); }

}  // namespace

NativeRecoveryAttempt StorageService::recoveryAttempt(const NativeCheckpoint& before,
                                                      std::uint64_t enrollmentExpiry) const {
  const std::string account = accountHex();
  const crypto::SecretBytes& recoveryKey = account_.material.recoverySigning();
  // Fresh device keys and epoch key for the same recovery keys.
  NativeKeys::Material fresh(account_.entropy);
  NativeRecoveryAttempt attempt;
  attempt.access.identity = account_.identity;
  attempt.access.deviceSigning = fresh.deviceSigning().copy();
  attempt.access.deviceWrapping = fresh.deviceWrapping().copy();
  attempt.access.epoch = 1;
  attempt.access.epochKey = fresh.epochKey().copy();
  attempt.access.rootDirectoryID = account_.material.rootDirectoryID();
  const std::string subject = NativeProfile::hex(attempt.access.deviceID());
  const auto signingPublic = crypto::ed25519_public_key(fresh.deviceSigning().view());
  const auto wrappingPublic = crypto::x25519_public_key(fresh.deviceWrapping().view());
  const NativeAuthority::Row row{subject, NativeProfile::hex(signingPublic), NativeProfile::hex(wrappingPublic)};

  const std::string change = NativeProfile::hex(NativeProfile::randomBytes(16));
  attempt.operationID = NativeProfile::randomBytes(16);
  const std::string operation = NativeProfile::hex(attempt.operationID);
  const std::string ba = NativeProfile::hex(signedBodyDigest(before.authorityFrame));
  const std::string bc = digestHex(before.catalogFrame);

  // The root record again, sealed in the new epoch.
  crypto::Bytes plaintext{0x01};
  plaintext.insert(plaintext.end(), attempt.access.rootDirectoryID.begin(), attempt.access.rootDirectoryID.end());
  plaintext.push_back(0);
  plaintext.push_back(0);
  auto root = NativeCrypto::sealMetadata(plaintext, account_.identity.account, 1, fresh.epochKey().view(), 1,
                                         std::nullopt);
  const crypto::Bytes rootEntry = NativeCrypto::referenceEntry(root.objectID, root.envelope);
  NativeCollection page = NativeCollection::fromCheckpoint(before);
  page.metadata = {NativeObjectReference(1, root.objectID, crypto::Bytes(rootEntry.begin() + 32, rootEntry.begin() + 64),
                                         static_cast<std::int64_t>(root.envelope.size()), crypto::Bytes(32, 0))};
  const crypto::Bytes projection = page.projection();

  const std::vector<std::string> catalog{std::string(kMetadataLabel), std::string(NativeProfile::productionOrigin),
                                         "catalog", account, "1", bc, ba, "1", "recovery", account, change,
                                         NativeProfile::hex(rootEntry), digestHex(projection)};
  const crypto::Bytes catalogFrame = signFrame(NativeProfile::canonicalArray(catalog), recoveryKey.view());
  auto roster = NativeAuthority(before.authorityFrame).roster;
  roster.push_back(row);
  std::sort(roster.begin(), roster.end());
  const std::vector<std::string> authority{
      std::string(kAccountLabel), std::string(NativeProfile::productionOrigin), "authority", account, "1", ba, "1",
      "active", digestHex(catalogFrame), NativeProfile::hex(crypto::bytes_of(rowsJson(roster))),
      NativeProfile::hex(NativeProfile::randomBytes(32)), "recover", subject, change, "recovery", account};
  const std::string authorityStatement = NativeProfile::canonicalArray(authority);
  const crypto::Bytes authorityFrame = signFrame(authorityStatement, recoveryKey.view());

  attempt.before = before;
  attempt.candidate.authorityFrame = authorityFrame;
  attempt.candidate.catalogFrame = catalogFrame;
  attempt.candidate.authorityHistory = *before.authorityHistory;
  attempt.candidate.authorityHistory->push_back(authorityFrame);
  attempt.candidate.catalogHistory = *before.catalogHistory;
  attempt.candidate.catalogHistory->push_back(catalogFrame);
  attempt.candidate.payloadEntries = before.payloadEntries;
  attempt.candidate.projection = projection;

  const std::string enrollRequest = NativeProfile::statement(
      kAccountLabel, "enroll-request", {change, row[1], row[2], NativeProfile::decimal(enrollmentExpiry)});
  const std::string enrollAccept = NativeProfile::statement(
      kAccountLabel, "enroll-accept",
      {digestHex(crypto::bytes_of(enrollRequest)), digestHex(crypto::bytes_of(authorityStatement)),
       NativeProfile::hex(NativeProfile::randomBytes(32))});
  auto signature = [&](const std::string& text) {
    const auto value = crypto::ed25519_sign(fresh.deviceSigning().view(), crypto::bytes_of(text));
    return crypto::Bytes(value.begin(), value.end());
  };
  const crypto::Bytes change3 = NativeProfile::pack(
      3, {bytesOf(authorityStatement), crypto::Bytes(authorityFrame.end() - 64, authorityFrame.end()),
          crypto::Bytes{0, 0}, bytesOf(enrollRequest), signature(enrollRequest), bytesOf(enrollAccept),
          signature(enrollAccept)});
  const std::string begin =
      NativeProfile::statement("riduve-publication-v1", "begin", {account, operation, change, "recover", ba, bc});
  const crypto::Bytes beginPackage = NativeProfile::pack(
      2, {bytesOf(begin), catalogFrame, root.envelope, projection, crypto::Bytes(4, 0), crypto::Bytes{0}, change3});
  const std::string reservation = NativeProfile::statement("riduve-reservation-v1", "prepare", {account, operation});
  const std::string plan = NativeProfile::statement("riduve-transfer-v1", "plan", {account, operation, "5b5d"});
  attempt.preparePayload = NativeProfile::pack(6, {bytesOf(reservation), beginPackage, bytesOf(plan)});
  attempt.publicationPayload = bytesOf(NativeProfile::statement(
      "riduve-publication-v1", "publish", {account, change, operation, digestHex(attempt.preparePayload)}));
  attempt.root = {root.objectID, std::move(root.envelope)};
  attempt.currentSize = 0;
  return attempt;
}

}  // namespace riduve::testing

/*
 * Gives a test real account clients whose local sign-out state and credentials it sets by hand,
 * and creates accounts and enrols devices on a development service. The clients of one
 * LocalInstallation share its installation ID, state directory and ManualLocalState, so a flag set
 * there is seen by them all. ManualLocalState takes its mutex in every method, so a test thread
 * may change it while a client reads. Against the service, createAccount comes first, because
 * enrollDevices continues the chain from the key material and bootstrap it returns.
 */
#include "shared/account/testing/local_installation.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/foundation/account_bootstrap.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/native_failure.h"

namespace riduve::testing {

// Still passes once a sign-out has finished: signedOut_ and record_ are not looked at here, only
// by the two methods below. The directory is ignored, since one object holds one state for every
// path.
void ManualLocalState::requireNoSignOutInProgress(const std::filesystem::path&) {
  std::lock_guard lock(mutex_);
  if (signOutInProgress_) throw NativeFailure::validation("NativeSignOut", 47);
}

void ManualLocalState::requireNotSignedOut(const NativeDeviceAccess&, const std::filesystem::path&) {
  std::lock_guard lock(mutex_);
  if (signOutInProgress_ || signedOut_) throw NativeFailure::validation("NativeSignOut", 51);
}

// True for any of the three flags. With record_ alone set, both checks above pass while this
// reports a record.
bool ManualLocalState::hasSignOutRecord(const std::filesystem::path&) {
  std::lock_guard lock(mutex_);
  return record_ || signOutInProgress_ || signedOut_;
}

namespace {
// An explicit copy leaves the stored credential in place, so repeated loads give the same one
// until a setter replaces it.
std::optional<NativeDeviceAccess> copyOf(const std::optional<NativeDeviceAccess>& access) {
  if (!access) return std::nullopt;
  return access->copy();
}
}  // namespace

std::optional<NativeDeviceAccess> ManualLocalState::loadDevice() {
  std::lock_guard lock(mutex_);
  // Counted before looking, so a load that finds nothing counts too. The three loaders share this
  // counter: one call of each makes loads() 3.
  ++loads_;
  return copyOf(device_);
}
std::optional<NativeDeviceAccess> ManualLocalState::loadRecoveryAttemptAccess() {
  std::lock_guard lock(mutex_);
  ++loads_;
  return copyOf(attempt_);
}
std::optional<NativeDeviceAccess> ManualLocalState::loadConfirmedDraftAccess() {
  std::lock_guard lock(mutex_);
  ++loads_;
  return copyOf(draft_);
}

void ManualLocalState::setSignOutInProgress(bool value) {
  std::lock_guard lock(mutex_);
  signOutInProgress_ = value;
}
void ManualLocalState::setSignedOut(bool value) {
  std::lock_guard lock(mutex_);
  signedOut_ = value;
}
void ManualLocalState::setSignOutRecord(bool present) {
  std::lock_guard lock(mutex_);
  record_ = present;
}
// Passing nullopt removes the stored device again, and the next loadDevice returns nothing.
void ManualLocalState::setDevice(std::optional<NativeDeviceAccess> access) {
  std::lock_guard lock(mutex_);
  device_ = std::move(access);
}
void ManualLocalState::setRecoveryAttempt(std::optional<NativeDeviceAccess> access) {
  std::lock_guard lock(mutex_);
  attempt_ = std::move(access);
}
void ManualLocalState::setConfirmedDraft(std::optional<NativeDeviceAccess> access) {
  std::lock_guard lock(mutex_);
  draft_ = std::move(access);
}
int ManualLocalState::loads() const {
  std::lock_guard lock(mutex_);
  return loads_;
}

ScratchDirectory::ScratchDirectory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/riduve-account-XXXXXX";
  // mkdtemp overwrites the six X's in place, so it needs a writable buffer. The string's iterators
  // leave out its terminator, which is why one is added by hand.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = buffer.data();
  ::chmod(path_.c_str(), 0700);
}

ScratchDirectory::~ScratchDirectory() {
  // The error_code overload reports failure without throwing, which matters in a destructor. A
  // failed removal leaves files behind and the test goes on.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

LocalInstallation::LocalInstallation(const std::string& endpoint, NativeServiceEnvironment environment,
                                     NativeAccountClient::Options options)
    : endpoint_(endpoint),
      environment_(environment),
      installationID_(Uuid::random()),
      localState_(std::make_shared<ManualLocalState>()) {
  // Set in the body because openAnother reads the other members, which must all be built by then.
  // As client_ is declared last it is destroyed first, before the directory is removed.
  client_ = openAnother(options);
}

// The caller owns the returned client, but the directory it works in disappears with this
// LocalInstallation.
std::unique_ptr<NativeAccountClient> LocalInstallation::openAnother(NativeAccountClient::Options options) const {
  const auto url = Url::parse(endpoint_);
  if (!url) throw std::invalid_argument("endpoint");
  return std::make_unique<NativeAccountClient>(*url, installationID_, directory_.path(), environment_, localState_,
                                               options);
}

// Each secret is copied rather than moved, so the account keeps its key material and this can be
// called repeatedly, once for every store or client that needs an access.
NativeDeviceAccess CreatedAccount::access() const {
  NativeDeviceAccess out;
  out.identity = identity;
  out.deviceSigning = material.deviceSigning().copy();
  out.deviceWrapping = material.deviceWrapping().copy();
  out.epoch = 0;
  out.epochKey = material.epochKey().copy();
  out.rootDirectoryID = material.rootDirectoryID();
  return out;
}

CreatedAccount createAccount(NativeAccountClient& client, const std::optional<std::string>& voucherCode) {
  crypto::Bytes entropy = NativeProfile::randomBytes(16);
  NativeKeys::Material material(entropy);
  // Whole seconds, rounded down: 1000.9 s becomes 1000. This and the time limit below use the
  // client's clock, so a shifted clock moves both together.
  const auto now = std::chrono::floor<std::chrono::seconds>(client.clock().wallNow().time_since_epoch()).count();
  NativeBootstrap bootstrap = NativeCrypto::bootstrap(material, static_cast<std::uint64_t>(now));
  NativeAccountIdentity identity = NativeAccountIdentity::fromEntropy(entropy);
  client.transport("create", bootstrap.publicFrame, {}, client.clock().wallNow() + std::chrono::seconds(30),
                   voucherCode, std::nullopt);
  // The moves wait until here because the identity is derived from entropy and the request sends
  // bootstrap's frame. If the request throws, no account is returned.
  return CreatedAccount{std::move(entropy), std::move(material), std::move(bootstrap), std::move(identity)};
}

std::unique_ptr<ChainBuilder> enrollDevices(DevServiceFixture& service, const CreatedAccount& account, int count) {
  auto chain = ChainBuilder::continuing(account.material, account.bootstrap, ChainBuilder::Options{});
  const TestDevice creator = chain->device(account.material.deviceSigning(), account.material.deviceWrapping());
  // Frames before this index come from the creation and are not sent again. If the chain starts
  // with one frame, first is 1 and sending begins at index 1.
  const std::size_t first = chain->authorityFrames().size();
  // The seed is one byte, so count must stay below 256 for the devices to have distinct seeds.
  for (int i = 1; i <= count; ++i) chain->enroll(creator, chain->device(static_cast<std::uint8_t>(i)));
  appendAuthorityFrames(service, *chain, first);
  return chain;
}

void appendAuthorityFrames(DevServiceFixture& service, const ChainBuilder& chain, std::size_t first) {
  nlohmann::json request = {{"account", chain.accountHex()},
                            {"authority", nlohmann::json::array()},
                            {"grants", nlohmann::json::object()}};
  // Grants are keyed by the frame's index in the whole chain, not its place in the "authority"
  // array: with first = 1, the array's element 0 has its grants under "1". A frame without grants
  // still gets an empty array.
  for (std::size_t k = first; k < chain.authorityFrames().size(); ++k) {
    request["authority"].push_back(NativeProfile::hex(chain.authorityFrames()[k]));
    nlohmann::json grants = nlohmann::json::array();
    for (const auto& envelope : chain.grants(k)) grants.push_back(NativeProfile::hex(envelope));
    request["grants"][std::to_string(k)] = grants;
  }
  service.control("/dev/append-frames", request.dump());
}

}  // namespace riduve::testing

/*
 * Stands up one account against a development service and gives tests the objects to drive it. The
 * constructor prepares the scratch directory, the service, the clock and two budgets;
 * newInstallationIn wires an installation to them, and createOn or joinByRecovery connects it to
 * an account. Installations hold pointers to the clock and budgets, so they share them and must be
 * gone before the account object is. The entropy copied from the first draft is the source for
 * phrase, accountHex and joinByRecovery, and it is set only when the constructor creates the
 * account.
 */
#include "shared/account/testing/connected_account.h"

#include <chrono>
#include <stdexcept>

#include "platform/bundle/app_group.h"
#include "shared/account/installation_local_state.h"
#include "shared/account/keychain_credentials.h"
#include "shared/account/native_authority.h"
#include "shared/connection/new_account.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/native_mnemonic.h"
#include "shared/foundation/signed_frame.h"

namespace riduve::testing {

NativeRecoverySetup RecordingSeedJournal::setup() {
  NativeRecoverySetup setup;
  // The hook captures this object by pointer, so the journal must outlive the setup. A call is
  // counted before the failure check: after failNext(2) and three calls, calls() has grown by 3
  // but accounts() by one entry.
  setup.seedJournal = [this](NativeAccountClient&, const NativeAccountSnapshot& snapshot) {
    std::lock_guard lock(mutex_);
    ++calls_;
    if (failures_ > 0) {
      --failures_;
      throw NativeFailure::unavailable();
    }
    accounts_.push_back(snapshot.access.identity.account);
  };
  return setup;
}

void RecordingSeedJournal::failNext(int count) {
  std::lock_guard lock(mutex_);
  // Replaces what is left of an earlier count instead of adding to it, so failNext(0) cancels
  // pending failures.
  failures_ = count;
}

int RecordingSeedJournal::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<crypto::Bytes> RecordingSeedJournal::accounts() const {
  std::lock_guard lock(mutex_);
  return accounts_;
}

NativeDeviceAccess ConnectedInstallation::device() const {
  std::optional<NativeDeviceAccess> device = store_->loadDevice();
  if (!device) throw std::logic_error("no device installed");
  return std::move(*device);
}

// Also builds the installation's first client, so settings_, store_ and options_ must be filled
// before it is called. The options carry pointers, so every client opened here draws on the same
// clock and budgets.
std::unique_ptr<NativeAccountClient> ConnectedInstallation::openAnotherClient() const {
  auto localState = std::make_shared<NativeInstallationLocalState>(*store_);
  return std::make_unique<NativeAccountClient>(settings_.endpoint, settings_.installationID, settings_.directory,
                                               settings_.environment, std::move(localState), options_);
}

namespace {

constexpr int kFastAccountRequests = 1000;

std::unique_ptr<CredentialScratch> makeScratch() { return std::make_unique<CredentialScratch>(); }

}  // namespace

// Members initialize in declaration order, and later ones use earlier ones: the data directory and
// bundle come from the scratch, and both budgets take the clock. The container is the data
// directory plus "Riduve" plus the group name, so two parents up is the directory XDG_DATA_HOME
// points at.
ConnectedAccount::ConnectedAccount(Options options)
    : options_(options),
      scratch_(makeScratch()),
      dataDirectory_(scratch_->container().parent_path().parent_path()),
      bundle_(std::make_shared<Bundle>(scratch_->bundle())),
      service_(DevServiceFixture::Options{.port = static_cast<std::uint16_t>(options.voucher ? 8793 : 0),
                                          .test_controls = true,
                                          .local_proof = !options.voucher}),
      clock_(options.clock ? *options.clock : Clock::system()),
      // The requests of a test are not paced: pacing is the budget's own
      // tests' business, and it would only make these slow.
      accountBudget_(kFastAccountRequests, 0, std::chrono::seconds(1), clock_),
      transferBudget_(900, 300, std::chrono::seconds(60), clock_) {
  // The code must exist on the service before createOn puts it into a draft, so it is seeded ahead
  // of the creation below.
  if (options_.voucher) {
    control("/dev/voucher", {{"code", *options_.voucher}, {"bytes", 1000000000}, {"days", 30}});
  }
  if (options_.create) {
    first_ = newInstallation();
    draft_ = createOn(*first_);
    // A copy, because created() still restores the keys from the draft's own entropy.
    entropy_ = draft_->entropy.copy();
  }
}

ConnectedAccount::~ConnectedAccount() {
  // Members are destroyed only after this body has run, so without the reset the first
  // installation would still be alive when its service stops.
  first_.reset();
  service_.stop();
}

std::filesystem::path ConnectedAccount::container() const { return scratch_->container(); }

NativeServiceEnvironment ConnectedAccount::environment() const {
  // Must make the same choice as local_proof in the constructor, or the clients would be built for
  // a transport the service is not running.
  return options_.voucher ? NativeServiceEnvironment::local : NativeServiceEnvironment::localProof;
}

std::string ConnectedAccount::phrase() const {
  const auto words = NativeMnemonic::wordList(NativeMnemonic::bundledWordListResource());
  const NativeMnemonic mnemonic(entropy_.view(), words);
  std::string text;
  for (const auto& word : mnemonic.words()) text += (text.empty() ? "" : " ") + word;
  return text;
}

std::string ConnectedAccount::accountHex() const {
  return NativeProfile::hex(NativeAccountIdentity::fromEntropy(entropy_.view()).account);
}

std::unique_ptr<ConnectedInstallation> ConnectedAccount::newInstallation() { return newInstallationIn(*scratch_); }

// The steps build on each other: the store needs the backend, the client needs the store, and the
// connection needs both client and store. Only the keychain is taken from `computer` directly; the
// state directory comes from NativeRun.
std::unique_ptr<ConnectedInstallation> ConnectedAccount::newInstallationIn(const CredentialScratch& computer) {
  const Uuid id = Uuid::random();
  const NativeRun run(nullptr, nullptr, bundle_, clock_);
  const auto endpoint = Url::parse(service_.base_url());
  if (!endpoint) throw std::runtime_error("service endpoint");
  // Uses plain new because the constructor is private: this class is a friend, but
  // std::make_unique is not.
  auto installation = std::unique_ptr<ConnectedInstallation>(
      new ConnectedInstallation(NativeAccountClientSettings{*endpoint, id, run.stateDirectory(id, true), environment()}));
  // Carries the same identifier, endpoint and environment as the settings above, so the file in
  // the state directory and the client agree on the service.
  NativeOnboardingConfiguration configuration{id, *endpoint, environment()};
  const std::string encoded = configuration.encoded();
  NativeProfile::createFile(crypto::bytes_of(encoded), installation->settings_.directory / "onboarding-configuration.json");

  installation->backend_ = std::make_shared<NativeKeychainCredentials>(id, *bundle_, computer.keychain());
  installation->store_ = std::make_unique<NativeCredentialStore>(id, installation->backend_, nullptr, clock_);
  installation->options_ = NativeAccountClient::Options{&clock_, &accountBudget_, &transferBudget_};
  installation->client_ = installation->openAnotherClient();
  installation->connection_ = std::make_unique<NativeAccountConnection>(*installation->client_, *installation->store_);
  return installation;
}

NativeSetupDraft ConnectedAccount::createOn(ConnectedInstallation& installation) {
  // The draft takes whole seconds, so the fraction is rounded down: 12.9 becomes 12. It uses the
  // account's clock, so a test clock decides the draft's time too.
  const auto now = std::chrono::floor<std::chrono::seconds>(clock_.wallNow().time_since_epoch()).count();
  NativeSetupDraft draft =
      newAccountDraft(installation.installationID(), options_.voucher, static_cast<std::uint64_t>(now));
  // The draft is stored before createAccount runs. The device is installed last because its access
  // comes from the snapshot that call returns; if creation throws, the draft stays saved and no
  // device is installed here.
  installation.store().saveDraft(draft);
  installation.snapshot_ = installation.connection().createAccount(draft);
  installation.store().lockedInstallDevice(installation.snapshot_.access);
  return draft;
}

CreatedAccount ConnectedAccount::created() const {
  // Only the constructor sets draft_, so an account made by calling createOn directly does not
  // count here.
  if (!draft_) throw std::logic_error("no account created");
  const NativeDeviceAccess& access = draft_->access;
  NativeKeys::Material material = NativeKeys::Material::restore(
      draft_->entropy, access.deviceSigning, access.deviceWrapping, access.epochKey, access.rootDirectoryID);
  NativeBootstrap bootstrap;
  bootstrap.publicFrame = *draft_->creationFrame;
  // Takes the front of each history, the genesis frames, rather than the current head, so a chain
  // built on the result starts at the creation.
  bootstrap.checkpoint.authorityFrame = first_->snapshot().checkpoint.authorityHistory->front();
  bootstrap.checkpoint.catalogFrame = first_->snapshot().checkpoint.catalogHistory->front();
  return CreatedAccount{crypto::Bytes(draft_->entropy.view().begin(), draft_->entropy.view().end()),
                        std::move(material), std::move(bootstrap), access.identity};
}

// Unlike createOn, this installs no device itself and leaves that to the recovery flow. If recover
// throws, the exception reaches the test and the new installation object is released.
std::unique_ptr<ConnectedInstallation> ConnectedAccount::joinByRecovery(const NativeRecoverySetup& setup) {
  auto installation = newInstallation();
  installation->snapshot_ =
      installation->connection().recover(setup, installation->installationID(), entropy_.view()).snapshot;
  return installation;
}

// Reading and clearing are two separate controls, so call this once the requests of interest have
// finished.
std::vector<nlohmann::json> ConnectedAccount::takeLog() {
  const nlohmann::json log = control("/dev/log", nlohmann::json::object()).at("log");
  control("/dev/log/clear", nlohmann::json::object());
  return std::vector<nlohmann::json>(log.begin(), log.end());
}

// The tests go from most to least specific. An entry with kind "command" and command "create"
// yields "create", because command is checked before kind. A storage entry without a purpose keeps
// the slash, as in "label/", and an entry matching nothing falls back to its path.
std::vector<std::string> ConnectedAccount::requestNames(const std::vector<nlohmann::json>& log) {
  std::vector<std::string> names;
  for (const auto& entry : log) {
    if (entry.contains("command") && entry["command"].is_string()) {
      names.push_back(entry["command"].get<std::string>());
    } else if (entry.contains("kind") && entry["kind"].is_string()) {
      names.push_back(entry["kind"].get<std::string>());
    } else if (entry.contains("label") && entry["label"].is_string()) {
      names.push_back(entry["label"].get<std::string>() + "/" + entry.value("purpose", ""));
    } else {
      names.push_back(entry.value("path", ""));
    }
  }
  return names;
}

// Copies the head's catalog statement, changes the fields that tie it to its place in the chain,
// and signs the result. The frame goes in through a test control, not through the client's own
// publishing.
void ConnectedAccount::publishRevision() {
  const NativeDeviceAccess device = first().device();
  std::vector<crypto::Bytes> history;
  const NativeCheckpoint head = first().client().currentCheckpoint(device, history);
  const NativeAuthority authority(head.authorityFrame);
  const crypto::ByteView body = signedBodyView(head.catalogFrame);
  auto elements = nlohmann::json::parse(body.begin(), body.end()).get<std::vector<std::string>>();
  // Numbers are decimal strings in the statement, so "7" is parsed, raised and written back as
  // "8".
  elements[CatalogStatement::number] =
      NativeProfile::decimal(static_cast<std::uint64_t>(std::stoull(elements[CatalogStatement::number])) + 1);
  // The link to the previous revision hashes the whole frame, signature included, while the
  // authority link below uses the digest of the signed body. Swapping the two would give different
  // values.
  elements[CatalogStatement::previous] = NativeProfile::hex(crypto::sha256(head.catalogFrame));
  elements[CatalogStatement::authority] = NativeProfile::hex(signedBodyDigest(head.authorityFrame));
  // Read from the current authority rather than kept from the old catalog, so that the epoch
  // matches the authority named just above.
  elements[CatalogStatement::epoch] = NativeProfile::decimal(NativeAuthority::epoch(authority.record));
  elements[CatalogStatement::signerKind] = "device";
  elements[CatalogStatement::signer] = NativeProfile::hex(device.deviceID());
  elements[CatalogStatement::operationID] = NativeProfile::hex(NativeProfile::randomBytes(16));
  // Signing comes after every edit, since the signature covers the canonical form of all elements.
  const crypto::Bytes frame = signFrame(NativeProfile::canonicalArray(elements), device.deviceSigning.view());
  control("/dev/append-frames", {{"account", accountHex()}, {"catalog", {NativeProfile::hex(frame)}}});
}

// A reply that is not JSON makes the parse throw, so it fails the test at the call.
nlohmann::json ConnectedAccount::control(const std::string& path, const nlohmann::json& body) {
  return nlohmann::json::parse(service_.control(path, body.dump()));
}

}  // namespace riduve::testing

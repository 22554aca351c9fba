/*
 * Runs journals with their real remote hooks against a service account in tests, and lets a test
 * watch or interrupt them. Opening a journal wraps its boundary hook so that each label first
 * counts as progress and then goes to a recorder, which may throw to cut the work short at a
 * chosen step. Waiting is built on the same progress count, and dropping and reopening on the same
 * context imitates a restart. The remaining helpers move whole files through the journal, list its
 * directory, and query the service's state and request log.
 */
#include "extension/journal/testing/sync_scene.h"

#include <algorithm>
#include <chrono>
#include <random>

#include "extension/journal/remote_adapters.h"
#include "shared/fs/journal_store.h"

namespace riduve::testing {

// Runs the action without the mutex, so it may call this recorder itself. The stop is checked
// afterwards, so a stop the action arms for this very label already counts this report.
void BoundaryRecorder::report(std::string_view label) {
  std::function<void(std::string_view)> action;
  {
    const std::lock_guard lock(mutex_);
    labels_.emplace_back(label);
    action = action_;
  }
  if (action) action(label);
  const std::lock_guard lock(mutex_);
  if (stopLabel_ && *stopLabel_ == label && --remaining_ == 0) {
    // Disarmed before the throw, so later reports of the same label pass.
    stopLabel_.reset();
    throw StageStop();
  }
}

// `occurrence` counts from 1. With 2, the first matching report lowers remaining_ to 1 and passes,
// and the second lowers it to 0 and throws. A new call replaces a stop still pending.
void BoundaryRecorder::stopAt(std::string label, int occurrence) {
  const std::lock_guard lock(mutex_);
  stopLabel_ = std::move(label);
  remaining_ = occurrence;
}

void BoundaryRecorder::onReport(std::function<void(std::string_view)> action) {
  const std::lock_guard lock(mutex_);
  action_ = std::move(action);
}

// Turns false once the stop has fired, which tells a test that the label was reached often enough.
bool BoundaryRecorder::armed() const {
  const std::lock_guard lock(mutex_);
  return stopLabel_.has_value();
}

std::vector<std::string> BoundaryRecorder::labels() const {
  const std::lock_guard lock(mutex_);
  return labels_;
}

void BoundaryRecorder::clear() {
  const std::lock_guard lock(mutex_);
  labels_.clear();
}

std::optional<crypto::SecretBytes> MemoryCredentials::read(std::string_view item) {
  const std::lock_guard lock(mutex_);
  const auto found = items_.find(std::string(item));
  if (found == items_.end()) return std::nullopt;
  return crypto::SecretBytes(crypto::ByteView(found->second));
}

void MemoryCredentials::write(std::string_view item, crypto::ByteView data) {
  const std::lock_guard lock(mutex_);
  items_[std::string(item)] = crypto::Bytes(data.begin(), data.end());
}

void MemoryCredentials::deleteItem(std::string_view item) {
  const std::lock_guard lock(mutex_);
  items_.erase(std::string(item));
}

// The context gets a random run and a credential store of its own in memory. The account pointer
// has an empty owner: it is non-null but copies of it do not extend the client's life.
NativeFSContext memoryContext(NativeAccountClient& client, const NativeDeviceAccess& access,
                              const NativeCollection& collection, const std::filesystem::path& journalDirectory) {
  NativeFSContext context;
  context.run = Uuid::random();
  auto store = std::make_shared<NativeCredentialStore>(context.run, std::make_shared<MemoryCredentials>());
  store->installDevice(access);
  context.credentials = std::move(store);
  context.access = access.copy();
  context.collection = collection;
  // The client outlives the context, which only refers to it.
  context.account = std::shared_ptr<NativeAccountClient>(std::shared_ptr<void>(), &client);
  context.journalDirectory = journalDirectory;
  context.transferBudget = &client.transferBudget();
  return context;
}

namespace {

NativeFSContext installationContext(ConnectedInstallation& installation) {
  NativeFSContext context;
  context.run = installation.installationID();
  // The installation's clients and store outlive the journal; the context
  // only refers to them.
  context.account = std::shared_ptr<NativeAccountClient>(std::shared_ptr<void>(), &installation.client());
  context.credentials =
      std::shared_ptr<const NativeCredentialStore>(std::shared_ptr<void>(), &installation.store());
  context.journalDirectory = installation.stateDirectory() / NativeFSJournalStore::kDirectoryName;
  context.transferBudget = &installation.client().transferBudget();
  context.collection = installation.snapshot().collection;
  context.access = installation.device();
  return context;
}

}  // namespace

SyncedJournal::SyncedJournal(ConnectedInstallation& installation, Clock& clock)
    : SyncedJournal(installationContext(installation), clock) {}

SyncedJournal::SyncedJournal(NativeFSContext context, Clock& clock) : clock_(clock), context_(std::move(context)) {
  open();
}

SyncedJournal::~SyncedJournal() { drop(); }

// Expects no open journal; reopen() drops the old one first.
void SyncedJournal::open() {
  // The access the store holds now: a recovery elsewhere may have moved it.
  context_.access = context_.currentAccess();
  // The hooks take the default system clock, so read deadlines run in real time even when the
  // journal itself runs on a manual clock_.
  auto hooks = makeRemoteHooks(context_);
  // Both run with the journal's mutex held: they only note the step.
  hooks.boundary = [boundary = boundary_, progress = progress_](std::string_view label) {
    // Counted before the report, which may throw; waiters are woken for an interrupted step too.
    progress->step();
    boundary->report(label);
  };
  hooks.changed = [progress = progress_](const NativeFSJournal::Change&) { progress->step(); };
  journal_ = std::make_shared<NativeFSJournal>(
      NativeFSJournal::Context{context_.run, context_.access.copy(), context_.collection, context_.journalDirectory},
      std::move(hooks), clock_);
}

void SyncedJournal::Progress::step() {
  {
    const std::lock_guard lock(mutex);
    ++steps;
  }
  changed.notify_all();
}

// Measures `patience` in real time, whatever clock_ is. `holds` is tested once at the start and
// then only after a step, so what it waits for must be followed by a boundary or change report.
bool SyncedJournal::waitUntil(const std::function<bool()>& holds, Duration patience) {
  const auto bound = std::chrono::steady_clock::now() + patience;
  std::unique_lock lock(progress_->mutex);
  for (;;) {
    // Noted before `holds` runs, so a step taken meanwhile makes the wait below return at once
    // instead of being lost.
    const std::uint64_t seen = progress_->steps;
    // `holds` may call the journal, while the hooks take this mutex with the journal's held.
    // Keeping it locked here could deadlock.
    lock.unlock();
    if (holds()) return true;
    lock.lock();
    if (!progress_->changed.wait_until(lock, bound, [&] { return progress_->steps != seen; })) return false;
  }
}

void SyncedJournal::drop() {
  if (!journal_) return;
  // Stopped explicitly because reset() gives up only this reference, and another holder could keep
  // the journal alive.
  journal_->stop();
  journal_.reset();
}

void SyncedJournal::reopen() {
  drop();
  open();
}

// Writes in pieces of at most kMaxTransfer, the last one shorter. Empty `bytes` create the entry
// without a write.
std::uint64_t SyncedJournal::writeFile(const std::string& name, const crypto::Bytes& bytes, std::uint64_t parent) {
  const auto entry = journal_->create(name, false, parent, 0644);
  for (std::size_t offset = 0; offset < bytes.size(); offset += NativeFSJournal::kMaxTransfer) {
    const std::size_t count = std::min(bytes.size() - offset, NativeFSJournal::kMaxTransfer);
    journal_->write(entry.id, static_cast<std::int64_t>(offset), crypto::ByteView(bytes.data() + offset, count));
  }
  return entry.id;
}

// Takes the size once, at the start. Each read continues after the bytes that came, so short reads
// are fine; an empty one ends the loop and leaves the result shorter than that size.
crypto::Bytes SyncedJournal::readAll(std::uint64_t id) {
  const auto entry = journal_->entry(id);
  if (!entry) throw std::runtime_error("no entry");
  crypto::Bytes bytes;
  while (bytes.size() < entry->size) {
    const auto part = journal_->read(id, bytes.size(), NativeFSJournal::kMaxTransfer);
    if (part.empty()) break;
    bytes.insert(bytes.end(), part.begin(), part.end());
  }
  return bytes;
}

std::optional<NativeFSJournal::Entry> SyncedJournal::find(const std::string& name) const {
  for (auto& entry : journal_->children(NativeFSJournal::kRootID)) {
    if (entry.name == name) return entry;
  }
  return std::nullopt;
}

std::vector<std::string> SyncedJournal::rootNames() const {
  std::vector<std::string> names;
  for (const auto& entry : journal_->children(NativeFSJournal::kRootID)) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> SyncedJournal::directoryNames() const {
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(directory())) {
    names.push_back(item.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::filesystem::path> SyncedJournal::stagingDirectories() const {
  std::vector<std::filesystem::path> found;
  for (const auto& name : directoryNames()) {
    const auto uuid = Uuid::parse(name);
    // The round trip through text() keeps out names that parse as a UUID but are spelled
    // differently.
    if (uuid && uuid->text() == name) found.push_back(directory() / name);
  }
  return found;
}

SyncScene::SyncScene() {
  account_.control("/dev/grant", {{"account", account_.accountHex()},
                                  {"allowance", 10'000'000'000},
                                  {"end", 4'000'000'000}});
}

nlohmann::json SyncScene::serviceState() {
  return account_.control("/dev/state", {{"account", account_.accountHex()}}).at("state");
}

std::uint64_t SyncScene::catalogNumber() { return serviceState().at("catalogNumber").get<std::uint64_t>(); }

std::uint64_t SyncScene::total() { return serviceState().at("total").get<std::uint64_t>(); }

// A plan is live when its third element is not zero: third elements 1, 0 and 2 give 2.
std::size_t SyncScene::livePlans() {
  const auto state = serviceState();
  std::size_t live = 0;
  for (const auto& plan : state.at("plans")) live += plan.at(2).get<int>() != 0 ? 1 : 0;
  return live;
}

// Uses the generator's raw output, not a distribution, so a seed gives the same bytes with every
// standard library. A longer result begins with the shorter one of the same seed.
crypto::Bytes patterned(std::size_t size, std::uint32_t seed) {
  crypto::Bytes bytes(size);
  std::mt19937 random(seed);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

// Entries without a label are skipped; one without a purpose yields "label/".
std::vector<std::string> storageRequests(const std::vector<nlohmann::json>& log) {
  std::vector<std::string> names;
  for (const auto& entry : log) {
    if (entry.contains("label")) names.push_back(entry.value("label", "") + "/" + entry.value("purpose", ""));
  }
  return names;
}

std::uint64_t readBytes(const std::vector<nlohmann::json>& log) {
  std::uint64_t total = 0;
  for (const auto& entry : log) {
    if (entry.value("path", "") == "v3/transfer" && entry.value("purpose", "") == "read") {
      // The typed default makes value() return 64 bits; a missing count adds nothing.
      total += entry.value("answerBytes", std::uint64_t{0});
    }
  }
  return total;
}

bool isConflictCopyOf(const std::string& name, const std::string& stem, const std::string& ext) {
  if (!name.starts_with(stem + " (conflict ") || !name.ends_with(")" + ext)) return false;
  // The 11 is the length of " (conflict " and the 1 is the closing parenthesis. For "a (conflict
  // 0A1B2C3D).txt" with stem "a" and ext ".txt", 25 - 1 - 11 - 1 - 4 leaves the 8 characters of
  // the tag. `ext` includes its dot, and lowercase hex digits are refused.
  const std::string tag = name.substr(stem.size() + 11, name.size() - stem.size() - 11 - 1 - ext.size());
  return tag.size() == 8 && std::all_of(tag.begin(), tag.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace riduve::testing

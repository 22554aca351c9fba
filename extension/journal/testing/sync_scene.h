// Test support for end-to-end sync: an account on a development service of
// its own (free port, storage granted) whose installations each run a
// journal over the real remote side (storage client, ranged readers, HTTP
// adapter with the installation's reconnection), with a boundary hook that
// records every label and can stop the running operation at one.
//
// Installations are the account's first one (which created it) and others
// joined through recovery with the account's phrase. Build one scene per
// test (the account sets XDG_DATA_HOME for the process); journals go
// before their installations, installations before the scene.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "extension/journal/journal.h"
#include "platform/runtime/clock.h"
#include "shared/account/credential_store.h"
#include "shared/account/testing/connected_account.h"
#include "shared/fs/fs_context.h"

namespace riduve::testing {

// What the boundary hook throws where a test stops an operation, standing
// for the process ending at that point.
struct StageStop : std::runtime_error {
  StageStop() : std::runtime_error("stopped at a stage") {}
};

// The labels a journal reported, in order, and a stop armed at one.
class BoundaryRecorder {
 public:
  // Records `label`; throws StageStop when it is the armed label's armed
  // occurrence (counted from arming), which disarms it.
  void report(std::string_view label);
  void stopAt(std::string label, int occurrence = 1);
  // Runs `action` with every label reported from now on, after recording
  // it and before an armed stop. It runs on the reporting thread, with
  // the journal's mutex held: it must not call into the journal.
  void onReport(std::function<void(std::string_view)> action);
  bool armed() const;
  std::vector<std::string> labels() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> labels_;
  std::optional<std::string> stopLabel_;
  int remaining_ = 0;
  std::function<void(std::string_view)> action_;
};

// Credential items in memory.
class MemoryCredentials final : public NativeCredentialBackend {
 public:
  std::optional<crypto::SecretBytes> read(std::string_view item) override;
  void write(std::string_view item, crypto::ByteView data) override;
  void deleteItem(std::string_view item) override;

 private:
  std::mutex mutex_;
  std::map<std::string, crypto::Bytes> items_;
};

// The context of an installation of `client` whose credential store, in
// memory, holds `access`; its journal directory is `journalDirectory`, its
// collection `collection`. The client must outlive the context.
NativeFSContext memoryContext(NativeAccountClient& client, const NativeDeviceAccess& access,
                              const NativeCollection& collection, const std::filesystem::path& journalDirectory);

// One installation's journal over the real remote side.
class SyncedJournal {
 public:
  // On the installation's state directory, with its keychain's access.
  explicit SyncedJournal(ConnectedInstallation& installation, Clock& clock = Clock::system());
  // On `context`, with the access of its credential store.
  explicit SyncedJournal(NativeFSContext context, Clock& clock = Clock::system());
  ~SyncedJournal();
  SyncedJournal(const SyncedJournal&) = delete;
  SyncedJournal& operator=(const SyncedJournal&) = delete;

  NativeFSJournal& operator*() const { return *journal_; }
  NativeFSJournal* operator->() const { return journal_.get(); }
  BoundaryRecorder& boundary() { return *boundary_; }
  const std::filesystem::path& directory() const { return context_.journalDirectory; }

  // Blocks until `holds` does, checking it at once and again after each
  // state the journal persists and each label it reports (what changes
  // otherwise is seen at the next of them). Returns false when it still
  // does not hold after `patience` of real time. `holds` may call into the
  // journal.
  bool waitUntil(const std::function<bool()>& holds, Duration patience = ManualClock::kPatience);

  // Stops the journal (its lease released) and drops it.
  void drop();
  // drop(), then a new journal built on the same directory with the
  // installation's access as the keychain holds it now.
  void reopen();

  // A new file `name` in `parent` holding `bytes`; its id.
  std::uint64_t writeFile(const std::string& name, const crypto::Bytes& bytes,
                          std::uint64_t parent = NativeFSJournal::kRootID);
  // The whole content of file `id`, read in reads of at most 8 MiB.
  crypto::Bytes readAll(std::uint64_t id);
  // The linked entry `name` of the root folder, if any.
  std::optional<NativeFSJournal::Entry> find(const std::string& name) const;
  // Names of the linked entries of the root folder, sorted.
  std::vector<std::string> rootNames() const;
  // Names directly inside the journal directory.
  std::vector<std::string> directoryNames() const;
  // The staging directories there: those named by an upper-case UUID.
  std::vector<std::filesystem::path> stagingDirectories() const;

 private:
  void open();

  Clock& clock_;
  NativeFSContext context_;
  std::shared_ptr<BoundaryRecorder> boundary_ = std::make_shared<BoundaryRecorder>();
  // Counts what the journal persisted and reported, for waitUntil.
  struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t steps = 0;
    void step();
  };
  std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
  std::shared_ptr<NativeFSJournal> journal_;
};

class SyncScene {
 public:
  // Storage granted to the account: 10 GB until far in the future.
  SyncScene();

  ConnectedAccount& account() { return account_; }
  DevServiceFixture& service() { return account_.service(); }
  ConnectedInstallation& first() { return account_.first(); }
  // A new installation joined through recovery (the account moves to a new
  // epoch).
  std::unique_ptr<ConnectedInstallation> joinByRecovery() { return account_.joinByRecovery(); }

  // The account's row as the service holds it (dev/state), and parts of it:
  // the head catalog frame's number, the stored total, the live plans.
  nlohmann::json serviceState();
  std::uint64_t catalogNumber();
  std::uint64_t total();
  std::size_t livePlans();
  // The service's request log since the last call, then cleared.
  std::vector<nlohmann::json> takeLog() { return account_.takeLog(); }

 private:
  ConnectedAccount account_;
};

// A file never published goes out under a staging name first, then takes
// its place in a metadata-only revision.
constexpr std::uint64_t kNewFileRevisions = 2;

// `size` bytes of a pattern that differs with `seed`.
crypto::Bytes patterned(std::size_t size, std::uint32_t seed);

// The label/purpose names of the storage requests in `log`.
std::vector<std::string> storageRequests(const std::vector<nlohmann::json>& log);
// Bytes answered to transfer reads in `log`.
std::uint64_t readBytes(const std::vector<nlohmann::json>& log);
// Whether `name` has the form "<stem> (conflict XXXXXXXX)<ext>".
bool isConflictCopyOf(const std::string& name, const std::string& stem, const std::string& ext);

}  // namespace riduve::testing

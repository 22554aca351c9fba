// riduve-account: creates, connects, recovers and ends the account of this
// computer's Riduve installation (the one its run configuration names, made
// on first use), through the same client and flows the application uses.
//
//   riduve-account create --voucher CODE   create an account and its volume's
//                                          journal; prints the recovery phrase
//                                          once, then the status
//   riduve-account reconnect               move onto the account's current state
//   riduve-account status                  print the account's status (of its
//                                          current state: reconnects first)
//   riduve-account recover                 recover the account from the phrase
//                                          read from standard input; seeds the
//                                          installation's file-system journal
//   riduve-account remove-device           remove the local account when the
//                                          service no longer counts this device;
//                                          prints {"removed": true or false}
//   riduve-account delete                  delete the account with the phrase
//                                          read from standard input, and the
//                                          local account with it
//   riduve-account sign-out                sign this installation out (or finish
//                                          an interrupted sign-out); prints
//                                          {"phase", "archive"}
//   riduve-account mount                   mount the installation's volume at
//                                          ~/<volume name>; prints the mount point
//   riduve-account unmount                 unmount it, refused while the volume
//                                          has changes not yet uploaded
//   riduve-account sync                    upload the volume's pending changes
//                                          and wait until they are published;
//                                          prints the volume's status
//
// remove-device, delete and sign-out unmount the installation's volume first
// through the mount manager; a volume with changes not yet uploaded refuses
// them.
//
// The status is one JSON object: "account" and "device" (hex identifiers),
// "epoch", "roster" (devices in the account), "grant" ({"allowance" bytes,
// "endsAt" seconds since 1970 or null}) and "stage" (the storage stage);
// while the volume is mounted also "volume": {"mountPoint", "pendingCount"
// (changes not yet published), "failure" (the word of the volume's last
// failure, or null), and "tooLarge" (the paths of files too large ever to
// be published) when there are such files}, which is also what sync
// prints. A sync that leaves changes unpublished fails with the volume's
// failure word, naming the files too large and the largest size a file
// may have.
// The phrase is never taken from the command line and never logged. A
// failure prints its text to standard error and exits with status 1.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/mount/fskit_mount.h"
#include "app/mount/journal_hooks.h"
#include "platform/crypto/secret.h"
#include "shared/account/account_run_hooks.h"
#include "shared/account/native_authority.h"
#include "shared/account/recovery_words.h"
#include "shared/account/sign_out_error.h"
#include "shared/connection/account_connection.h"
#include "shared/connection/new_account.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/core_services.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/native_mnemonic.h"
#include "shared/foundation/run_configuration.h"
#include "shared/foundation/voucher.h"
#include "shared/fs/fs_status.h"
#include "shared/fs/journal_store.h"
#include "shared/lifecycle/account_commands.h"
#include "shared/lifecycle/journal_seeding.h"
#include "shared/storage/storage_client.h"

namespace riduve {
namespace {

constexpr std::size_t kLongestPhrase = 4096;

// The account layer's run hooks with the connected snapshot's access.
class RunHooks final : public NativeAccountRunHooks {
 protected:
  const NativeDeviceAccess& snapshotAccess(const NativeAccountSnapshot& snapshot) const override {
    return snapshot.access;
  }
};

class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The daemon of this tool's flavour lives in "fs" beside it, with that
// flavour's manifest: the application's own daemon beside it would carry
// the application's.
FSKitMount::Configuration mountConfiguration() {
  FSKitMount::Configuration configuration;
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) configuration.daemon = self.parent_path() / "fs" / "riduve-fs";
  return configuration;
}

struct Installation {
  RunHooks hooks;
  NativeRun run{&hooks, &mount};
  FSKitJournalHooks mountHooks{run, hooks};
  FSKitMount mount{run, mountHooks, mountConfiguration()};
  Uuid id = run.currentInstallation();
  std::shared_ptr<NativeAccountClient> client = run.openAccountClient(id);
  NativeCredentialStore store = hooks.credentialStore(id);
  NativeAccountConnection connection{*client, store};

  NativeDeviceAccess device() const {
    std::optional<NativeDeviceAccess> device = store.loadDevice();
    if (!device) throw Failure("no account is set up on this installation");
    return std::move(*device);
  }
};

std::uint64_t nowSeconds(const NativeAccountClient& client) {
  return static_cast<std::uint64_t>(
      std::chrono::floor<std::chrono::seconds>(client.clock().wallNow().time_since_epoch()).count());
}

// The mounted volume's part of the status, from its daemon; nothing when
// the volume is not mounted.
std::optional<nlohmann::ordered_json> volumeStatus(Installation& installation) {
  const std::optional<std::filesystem::path> mountPoint = installation.mount.mountedVolume(installation.id);
  if (!mountPoint) return std::nullopt;
  const NativeFSStatus status = NativeFSStatus::fromJson(installation.mount.status(installation.id, false));
  nlohmann::ordered_json volume;
  volume["mountPoint"] = mountPoint->string();
  volume["pendingCount"] = status.pendingCount;
  volume["failure"] = status.failure ? nlohmann::json(*status.failure) : nlohmann::json(nullptr);
  if (!status.tooLarge.empty()) volume["tooLarge"] = status.tooLarge;
  return volume;
}

void printStatus(Installation& installation, const NativeDeviceAccess& access, const NativeCheckpoint& checkpoint) {
  const NativeAuthority authority(checkpoint.authorityFrame);
  NativeStorageClient storage(installation.client->endpoint(), *installation.client, access.copy(),
                              installation.client->directory());
  const std::string accountHex = NativeProfile::hex(access.identity.account);
  const std::string body = NativeProfile::statement("riduve-entitlement-v1", "status", {accountHex});
  const NativeStorageGrant grant = NativeStorageGrant::fromStatement(
      storage.control("riduve-entitlement-v1", "status", crypto::bytes_of(body), checkpoint), accountHex);
  const NativeStorageTimeline timeline = storage.storageTimeline(checkpoint);

  nlohmann::ordered_json status;
  status["account"] = accountHex;
  status["device"] = NativeProfile::hex(access.deviceID());
  status["epoch"] = access.epoch;
  status["roster"] = authority.roster.size();
  status["grant"] = {{"allowance", grant.allowance},
                     {"endsAt", grant.endsAt ? nlohmann::json(static_cast<std::uint64_t>(*grant.endsAt))
                                             : nlohmann::json(nullptr)}};
  status["stage"] = std::string(to_string(timeline.stage));
  if (std::optional<nlohmann::ordered_json> volume = volumeStatus(installation)) status["volume"] = std::move(*volume);
  std::cout << status.dump() << "\n";
}

void showPhraseOnce(const NativeSetupDraft& draft) {
  const auto words = NativeMnemonic::wordList(NativeMnemonic::bundledWordListResource());
  const NativeMnemonic mnemonic(draft.entropy.view(), words);
  // The line grows word by word: every buffer it leaves behind is wiped.
  crypto::SecretText line;
  for (const auto& word : mnemonic.words()) {
    if (!line.empty()) line += ' ';
    line.append(word);
  }
  std::cout << "Recovery phrase (write it down; it is not shown again):\n" << line << "\n";
}

int create(Installation& installation, const std::string& typedVoucher) {
  if (installation.store.loadDevice()) throw Failure("an account is already set up on this installation");
  // A draft left by an earlier attempt is sent again unchanged, so the
  // service answers with the account that attempt may have created.
  std::optional<NativeSetupDraft> draft = installation.store.loadDraft();
  if (!draft) {
    draft = newAccountDraft(installation.id, NativeEndpoint::normalizedVoucherCode(typedVoucher),
                            nowSeconds(*installation.client));
    installation.store.saveDraft(*draft);
    showPhraseOnce(*draft);
  }
  NativeAccountSnapshot snapshot = installation.connection.createAccount(*draft);
  // As the application's setup does once it has connected: the volume's
  // journal belongs to the account before the device is installed.
  journalSeedingSetup().runSeedJournal(*installation.client, snapshot);
  installation.store.lockedInstallDevice(snapshot.access);
  printStatus(installation, snapshot.access, snapshot.checkpoint);
  return 0;
}

// The status's storage requests stand on the state the reconnection just
// reached. A publication landing in between (the mounted volume's own
// uploads among them) makes the service answer "stale-view", which comes
// as unavailable: the status is then read again on the newer state.
constexpr int kStatusAttempts = 3;

int reconnect(Installation& installation) {
  for (int attempt = 1;; ++attempt) {
    try {
      NativeAccountSnapshot snapshot = installation.connection.reconnect(installation.device(), std::nullopt);
      printStatus(installation, snapshot.access, snapshot.checkpoint);
      return 0;
    } catch (const NativeFailure& failure) {
      if (failure.kind() != NativeFailure::Kind::unavailable || attempt == kStatusAttempts) throw;
    }
  }
}

int status(Installation& installation) {
  if (!installation.client->loadCheckpoint(installation.device())) {
    throw Failure("this installation has not connected to its account yet");
  }
  // "checkpoint.json" keeps no histories, and a head past the account's
  // first key epoch verifies only with them: the status stands on the
  // account's current state, as a reconnection verifies it.
  return reconnect(installation);
}

int recover(Installation& installation) {
  // Room for the longest phrase and one more read, taken up front: the
  // text never moves, and wipes itself however this ends.
  char buffer[256];
  crypto::SecretText phrase;
  phrase.reserve(kLongestPhrase + sizeof buffer);
  while (phrase.size() <= kLongestPhrase) {
    const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (count <= 0) break;
    phrase.append(buffer, static_cast<std::size_t>(count));
  }
  crypto::wipe(buffer, sizeof buffer);
  if (phrase.size() > kLongestPhrase) throw Failure("the recovery phrase is too long");
  const auto words = NativeMnemonic::wordList(NativeMnemonic::bundledWordListResource());
  const crypto::SecretBytes entropy = recoveryEntropy(phrase, words);
  NativeAccountConnection::Recovered recovered =
      installation.connection.recover(journalSeedingSetup(), installation.id, entropy.view());
  printStatus(installation, recovered.snapshot.access, recovered.snapshot.checkpoint);
  return 0;
}

int removeDevice(Installation& installation) {
  const bool removed = NativeAccountCommands::removeDevice(installation.run, *installation.client, installation.store);
  std::cout << nlohmann::json{{"removed", removed}}.dump() << "\n";
  return 0;
}

int deleteAccount(Installation& installation) {
  NativeAccountCommands::deleteAccount(installation.run, *installation.client, installation.store, std::cin);
  return 0;
}

int signOut(Installation& installation) {
  FSKitSignOutMount signingOut(installation.mount, installation.id);
  const NativeSignOutRecord record =
      NativeAccountCommands::signOut(installation.run, signingOut, *installation.client, installation.store);
  nlohmann::ordered_json printed;
  printed["phase"] = std::string(to_string(record.phase));
  printed["archive"] = record.archiveID.text();
  std::cout << printed.dump() << "\n";
  return 0;
}

int mount(Installation& installation) {
  // An installation whose account was set up without a journal gets one
  // for the account's current state before its first mount.
  const std::filesystem::path journal = installation.client->directory() / NativeFSJournalStore::kDirectoryName;
  if (!installation.mount.mountedVolume(installation.id) &&
      !std::filesystem::exists(std::filesystem::symlink_status(journal))) {
    const NativeAccountSnapshot snapshot = installation.connection.reconnect(installation.device(), std::nullopt);
    journalSeedingSetup().runSeedJournal(*installation.client, snapshot);
  }
  std::cout << installation.mount.mount(installation.id).string() << "\n";
  return 0;
}

int unmount(Installation& installation) {
  try {
    installation.mount.unmount(installation.id, false);
  } catch (const NativeSignOutError& refusal) {
    if (refusal.value() != NativeSignOutError::Case::pendingChanges) throw;
    throw Failure(std::string(refusal.what()) +
                  ": the volume has changes not yet uploaded (riduve-account sync publishes them)");
  }
  return 0;
}

// One "sync" uploads what is pending when it starts; changes made during
// it are left for the next. Passes are repeated while each one publishes
// something, so the command ends once nothing is pending, or with the
// reason the volume gives when a pass fails or publishes nothing.
int sync(Installation& installation) {
  if (!installation.mount.mountedVolume(installation.id)) {
    throw Failure("the volume is not mounted (riduve-account mount)");
  }
  std::optional<std::int64_t> before;
  for (;;) {
    std::string refused;
    try {
      installation.mount.sync(installation.id);
    } catch (const std::exception& failure) {
      refused = failure.what();
    }
    const std::optional<nlohmann::ordered_json> volume = volumeStatus(installation);
    if (!volume) throw Failure("the volume was unmounted during the sync");
    const std::int64_t pending = (*volume)["pendingCount"].get<std::int64_t>();
    if (pending == 0) {
      std::cout << volume->dump() << "\n";
      return 0;
    }
    if (refused.empty() && (!before || pending < *before)) {
      before = pending;
      continue;
    }
    std::cout << volume->dump() << "\n";
    const nlohmann::json& word = (*volume)["failure"];
    std::string reason =
        word.is_string() ? word.get<std::string>() : refused.empty() ? "they stay pending" : refused;
    if (volume->contains("tooLarge")) {
      std::string paths;
      for (const auto& path : (*volume)["tooLarge"]) paths += (paths.empty() ? "" : ", ") + path.get<std::string>();
      reason += "; too large to upload (more than " + std::to_string(NativeCrypto::payloadLimits().fileAllowance) +
                " bytes): " + paths;
    }
    throw Failure(std::to_string(pending) + " changes not published: " + reason);
  }
}

int usage() {
  std::cerr << "usage: riduve-account create --voucher CODE | reconnect | status | recover | remove-device | "
               "delete | sign-out | mount | unmount | sync\n";
  return 1;
}

int run(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return usage();
  const std::string& command = arguments[0];
  if (command == "create") {
    if (arguments.size() != 3 || arguments[1] != "--voucher") return usage();
    Installation installation;
    return create(installation, arguments[2]);
  }
  if (arguments.size() != 1) return usage();
  using Command = int (*)(Installation&);
  static const std::map<std::string, Command> commands = {
      {"reconnect", reconnect},        {"status", status},          {"recover", recover},
      {"remove-device", removeDevice}, {"delete", deleteAccount}, {"sign-out", signOut},
      {"mount", mount},                {"unmount", unmount},        {"sync", sync},
  };
  const auto found = commands.find(command);
  if (found == commands.end()) return usage();
  Installation installation;
  return found->second(installation);
}

}  // namespace
}  // namespace riduve

int main(int argc, char** argv) {
  try {
    return riduve::run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& failure) {
    std::cerr << "riduve-account: " << failure.what() << "\n";
    return 1;
  }
}

// riduve-account: creates, connects, recovers and ends the account of this
// computer's Riduve installation (the one its run configuration names, made
// on first use), through the same client and flows the application uses.
// `riduve-account --help` lists the commands, `riduve-account COMMAND
// --help` explains one (the texts are kHelp below).
//
// remove-device, delete and sign-out unmount the installation's volume first
// (delete once the phrase is found to be the account's) through the mount
// manager; a volume with changes not yet uploaded refuses them.
//
// The status is one JSON object: "account" and "device" (hex identifiers),
// "epoch", "roster" (devices in the account), "grant" ({"allowance" bytes,
// "endsAt" seconds since 1970 or null}) and "stage" (the storage stage);
// while the volume is mounted also "volume": {"mountPoint", "pendingCount"
// (changes not yet published; files are placed only once an upload has
// sent them all, so while one runs "uploadProgress": {"filesSent",
// "fileCount"} says how far it is), "failure" (the word of the volume's last
// failure, or null), "tooLarge" (the paths of files too large ever to be
// published) when there are such files, "damaged" (the paths of files the
// volume could not keep whole as they were written, held back until
// written again or removed) when there are such files, "interrupted" (of
// those, the ones still being written when the volume's process stopped;
// the others' writes were refused) when there are such files,
// "unconfirmed" (the paths of what an upload holds that the service may
// have saved without saying so yet; the volume keeps asking) when there is
// such an upload, "writing" (the paths of files a program still has open
// for writing whose new content has not gone out; each goes out when that
// program closes it, which a note on standard error says) when there are
// such files, "stalled" ({"operation", "seconds", "requests", "pid"}: a
// request of the volume that has waited a minute or more, which a note on
// standard error says what to do about) when there is one, and
// "waitingForSpace" ({"path", "missingBytes"}: a file whose
// upload lacks room on this computer's disk) when there is one}, which is
// also what sync prints; a sync or unmount that leaves changes unpublished
// names those files and what to do about each (tools/answers). While the
// service cannot be reached, status prints what this
// computer knows ("account", "device", "epoch", "volume" with a null
// "mountPoint" when not mounted) with "accountPart": "unavailable", notes
// that on standard error and exits with status 0. On a terminal, a status
// that has waited 3 s for the service says so on standard error.
//
// A failure prints to standard error "riduve-account: " and a sentence
// saying what happened and what to do, then, when there is one, a line
// "  detail: " with what a developer needs (failure case, unit and line,
// errno, HTTP status) and where the log is; it logs both (platform/log:
// syslog, or a file in the state directory) and exits with status 1. The
// log never holds the name of a file in the volume: the sentences are
// NamedText, and the log counts the files the terminal names. A
// failure with no detail (no account set up here, a mistyped voucher code)
// tells how the installation stands or what was typed: it is logged at
// info, any other at error.
// The phrase is never taken from the command line and never logged.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/mount/fskit_mount.h"
#include "app/mount/journal_hooks.h"
#include "app/onboarding/account_creation_steps.h"
#include "app/onboarding/draft_writes.h"
#include "platform/bundle/app_group.h"
#include "platform/crypto/secret.h"
#include "platform/fs/file_descriptor.h"
#include "platform/http/transport_error.h"
#include "platform/log/log.h"
#include "platform/runtime/clock.h"
#include "shared/account/account_client.h"
#include "shared/account/account_run_hooks.h"
#include "shared/account/native_authority.h"
#include "shared/account/recovery_words.h"
#include "shared/account/sign_out_error.h"
#include "shared/connection/account_connection.h"
#include "shared/connection/new_account.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/core_services.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/lock_busy.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/native_mnemonic.h"
#include "shared/foundation/native_source.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/signed_http.h"
#include "shared/foundation/run_configuration.h"
#include "shared/foundation/voucher.h"
#include "shared/fs/fs_status.h"
#include "shared/fs/journal_store.h"
#include "shared/lifecycle/account_commands.h"
#include "shared/lifecycle/journal_seeding.h"
#include "shared/storage/deletion_request.h"
#include "shared/storage/storage_client.h"
#include "tools/answers/named_text.h"
#include "tools/answers/volume_answers.h"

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

// A failure this tool words itself: sentence() for the user, detail() the
// line for a developer (may be empty), each naming files of the volume only
// as NamedText does (shown on the terminal, counted in the log); what() is
// the sentence as logged. shown(), when not empty, is the sentence printed
// in place of sentence(): it quotes typed words of the recovery phrase, so
// it is never logged.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const NamedText& sentence, NamedText detail = {}, crypto::SecretText shown = {})
      : std::runtime_error(sentence.logged()),
        sentence_(sentence),
        detail_(std::move(detail)),
        shown_(std::move(shown)) {}
  const NamedText& sentence() const { return sentence_; }
  const NamedText& detail() const { return detail_; }
  const crypto::SecretText& shown() const { return shown_; }

 private:
  NamedText sentence_;
  NamedText detail_;
  crypto::SecretText shown_;
};

// Said after the explanation of any failure of the running command, once
// the command has come far enough for it to hold.
std::string afterword;

// The durable step a recovery took last in this run; empty before its first.
std::string recoveryStep;

// What a recovery that stopped after `step` left behind, and that running
// it again resumes.
std::string recoveryAfterword(std::string_view step) {
  std::string left;
  if (step.empty()) {
    left = "The recovery stopped before it stored anything new on this computer.";
  } else if (step == "attempt-stored") {
    left = "This computer's new device keys are stored, but it is not certain whether the service added this "
           "computer to the account.";
  } else if (step == "published") {
    left = "The service added this computer to the account; the recovery stopped before this computer moved onto "
           "the account's new state.";
  } else {
    left = "This computer stands on the account's new state; the recovery stopped while it prepared the volume's "
           "journal and installed the device.";
  }
  return left + " Running riduve-account recover again resumes the same recovery.";
}

// ---- Explaining failures ------------------------------------------------

// The first failure of type E in `error` or in what it wraps
// (std::rethrow_if_nested), copied.
template <class E>
std::optional<E> foundIn(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const E& found) {
    return found;
  } catch (const std::exception& failure) {
    try {
      std::rethrow_if_nested(failure);
    } catch (...) {
      return foundIn<E>(std::current_exception());
    }
  } catch (...) {
  }
  return std::nullopt;
}

// The HTTP status a failure came from, searching what it wraps.
std::optional<int> httpStatusIn(const std::exception_ptr& error) {
  if (const auto status = foundIn<NativeSignedHTTP::Status>(error)) return status->code();
  return std::nullopt;
}

std::string errnoText(int code) {
  const char* name = strerrorname_np(code);
  return "errno " + std::to_string(code) + (name != nullptr ? std::string(" ") + name : std::string());
}

// The failure's own part of the detail line.
NamedText ownDetail(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Failure& failure) {
    return failure.detail();
  } catch (const NativeFailure& failure) {
    return std::string("NativeFailure ") + failure.what();
  } catch (const NativeStorageFailure& failure) {
    return "NativeStorageFailure " + std::string(failure.rawValue());
  } catch (const NativeSignedHTTP::Status& status) {
    return "HTTP " + std::to_string(status.code()) + " on " + status.path();
  } catch (const NativeSignOutError& refusal) {
    return std::string("NativeSignOutError ") + refusal.what();
  } catch (const std::system_error& failure) {
    return std::string(failure.what()) + " (" + errnoText(failure.code().value()) + ")";
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "a failure of unknown type";
  }
}

// Case, unit and line, errno or HTTP status, and what the failure wraps.
NamedText detailOf(const std::exception_ptr& error) {
  NamedText text = ownDetail(error);
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    try {
      std::rethrow_if_nested(failure);
    } catch (...) {
      const NamedText inner = detailOf(std::current_exception());
      if (!inner.empty()) text += (text.empty() ? "" : "; from ") + inner;
    }
  } catch (...) {
  }
  return text;
}

constexpr const char* kUnreachable =
    "The Riduve service could not be reached. Check the network connection (and that the service is running), "
    "then try again.";
constexpr const char* kUncertain =
    "It is not certain whether the service took the last step. Run the same command again: it picks up where it "
    "stopped.";
constexpr const char* kReportable = " Try again; if it fails again, keep the detail line below for a report.";

// Whether the failure means the service could not be asked at all (or did
// not answer for itself): the account's part of a status is then unknown.
bool isUnreachable(const std::exception_ptr& error) {
  if (const std::optional<int> code = httpStatusIn(error); code && *code >= 500) return true;
  try {
    std::rethrow_exception(error);
  } catch (const TransportError&) {
    return true;
  } catch (const NativeStorageFailure& failure) {
    using Case = NativeStorageFailure::Case;
    return failure.value() == Case::transport || failure.value() == Case::busy ||
           failure.value() == Case::maintenance;
  } catch (...) {
  }
  return false;
}

// Whether the service refused a read because the account moved past the
// state it named, searching what the failure wraps.
bool isStaleView(const std::exception_ptr& error) {
  const auto refusal = foundIn<NativeAccountRefusal>(error);
  return refusal && refusal->word() == "stale-view";
}

std::string sentenceOfPosix(const std::system_error& failure) {
  const int code = failure.code().value();
  const std::string_view call = failure.what();
  if (code == ETIMEDOUT) {
    return "The volume's file-system process did not answer in time. Try again; if it keeps happening, unmount "
           "the volume with fusermount3 -uz and the folder it is mounted on, then mount it again with "
           "riduve-account mount.";
  }
  if ((code == ENOENT || code == ECONNREFUSED) && call.starts_with("connect")) {
    return "The volume's file-system process is not running. Mount the volume again with riduve-account mount.";
  }
  if (code == EBUSY) {
    return "The volume is in use: a program has a file or folder in it open. Close it, then try again.";
  }
  if (code == ENOTEMPTY && call.find("mount point") != std::string_view::npos) {
    return "The folder the volume is mounted on is not empty. Move what is in it elsewhere, then mount again.";
  }
  if (code == ENOSPC) return "This computer's disk is full. Free some space, then try again.";
  return "A system call failed: " + std::string(std::strerror(code)) + "." + kReportable;
}

// One sentence: what happened and what to do next.
NamedText sentenceOf(const std::exception_ptr& error) {
  if (const std::optional<int> code = httpStatusIn(error)) {
    if (*code >= 500) {
      return "The Riduve service failed while handling the request (HTTP " + std::to_string(*code) +
             "); the fault is the service's, not this computer's. Try again later.";
    }
    return "The Riduve service refused the request (HTTP " + std::to_string(*code) + ")." + kReportable;
  }
  if (foundIn<LockBusy>(error)) {
    return "Another Riduve program (the volume, the application or another riduve-account) held a lock this "
           "command needs for too long. Try again once it is done; the detail line names the lock.";
  }
  try {
    std::rethrow_exception(error);
  } catch (const Failure& failure) {
    return failure.sentence();
  } catch (const JsonReadError& damaged) {
    if (!damaged.record().empty()) {
      return "A record this installation stored is damaged (it is not readable JSON): " + damaged.record() +
             ". Nothing more was done. Restore the record from a backup of this computer if there is one; "
             "otherwise keep the detail line below for a report.";
    }
    return std::string("An answer this command received (from the Riduve service or from the volume's file-system "
                       "process) is damaged (it is not readable JSON), so nothing more was done.") +
           kReportable;
  } catch (const NativeSignOutError& refusal) {
    switch (refusal.value()) {
      case NativeSignOutError::Case::pendingChanges:
        return "The volume has changes not yet published (or another program holds its journal). Run "
               "riduve-account sync to publish them, then try again.";
      case NativeSignOutError::Case::removalUncertain:
        return "The volume is still mounted after it was removed. Unmount it (riduve-account unmount), then try "
               "again.";
      case NativeSignOutError::Case::journalMissing:
        return "This installation has no volume journal. Mount the volume once (riduve-account mount), then try "
               "again.";
    }
  } catch (const NativeStorageFailure& failure) {
    switch (failure.value()) {
      case NativeStorageFailure::Case::capacity:
        return "The account's storage is full. Remove files from the volume, or enlarge the storage, then try "
               "again.";
      case NativeStorageFailure::Case::busy:
        return "The Riduve service is busy. Try again in a minute.";
      case NativeStorageFailure::Case::maintenance:
        return "The Riduve service is down for maintenance. Try again later.";
      case NativeStorageFailure::Case::authentication:
        return "The Riduve service no longer accepts this computer. Run riduve-account remove-device to remove "
               "the local account, then riduve-account recover to join again with the phrase.";
      case NativeStorageFailure::Case::uncertain:
        return kUncertain;
      case NativeStorageFailure::Case::transport:
        return kUnreachable;
    }
  } catch (const TransportError&) {
    return kUnreachable;
  } catch (const NativeFailure& failure) {
    switch (failure.kind()) {
      case NativeFailure::Kind::validation:
        return std::string("A check of the service's answer or of this computer's stored account data failed, so "
                           "nothing more was done.") + kReportable;
      case NativeFailure::Kind::invalidInput:
        return std::string("The input, the service's answer or a stored record has the wrong form.") + kReportable;
      case NativeFailure::Kind::unavailable:
        return "Something this command needs is missing or cannot be reached right now. Try again in a moment.";
      case NativeFailure::Kind::conflict:
        return "Another change of the account is in progress, on the service or on this computer. Let it finish, "
               "then try again.";
      case NativeFailure::Kind::uncertain:
        return kUncertain;
      case NativeFailure::Kind::providerDisabled:
        return "The volume cannot be mounted: FUSE is not usable here (/dev/fuse cannot be opened or fusermount3 "
               "is missing). Install fuse3 and make /dev/fuse available, then try again.";
    }
  } catch (const FSKitMount::MountDisappeared&) {
    return "The volume was mounted and then disappeared. The log says why; mount it again with riduve-account "
           "mount.";
  } catch (const FSKitMount::DaemonStopped& stopped) {
    const std::string pid = std::to_string(stopped.pid());
    // Quoted as a shell takes it: the mount point is "Riduve Dev".
    std::string mountPoint = "'";
    for (const char c : stopped.mountPoint().string()) mountPoint += c == '\'' ? std::string("'\\''") : std::string(1, c);
    mountPoint += "'";
    return "The volume's file-system process (pid " + pid + ") is stopped, so the volume answers nothing. Let it "
           "go on with kill -CONT " + pid + ". Or give it up: unmount the volume with fusermount3 -uz " +
           mountPoint + ", end the process with kill -KILL " + pid +
           " (writes it had not stored yet are lost) and mount again with riduve-account mount.";
  } catch (const std::system_error& failure) {
    return sentenceOfPosix(failure);
  } catch (const std::exception& failure) {
    return std::string(failure.what()) + "." + kReportable;
  } catch (...) {
  }
  return std::string("The command failed.") + kReportable;
}

const Logger& commandLog() {
  static const Logger log("riduve-account", "command");
  return log;
}

// Where this program's log lines go, for the detail line.
std::string logPlace() {
  const std::filesystem::path file = Logger::file();
  return file.empty() ? "the system log (journalctl -t riduve-account)" : file.string();
}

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
  NativeAccountConnection connection{*client, store, [](std::string_view step) { recoveryStep = step; }};

  NativeDeviceAccess device() const {
    std::optional<NativeDeviceAccess> device = store.loadDevice();
    if (!device && store.loadDraft()) {
      throw Failure("An account creation is saved on this installation but not finished. Run riduve-account create "
                    "--voucher CODE to continue it with the same phrase.");
    }
    if (!device) {
      throw Failure("No account is set up on this installation. Create one with riduve-account create --voucher "
                    "CODE, or join one with riduve-account recover.");
    }
    return std::move(*device);
  }
};

std::uint64_t nowSeconds(const NativeAccountClient& client) {
  return static_cast<std::uint64_t>(
      std::chrono::floor<std::chrono::seconds>(client.clock().wallNow().time_since_epoch()).count());
}

// The mounted volume: where, and its status from its daemon.
struct MountedVolume {
  std::filesystem::path mountPoint;
  NativeFSStatus status;
};

// The mounted volume; nothing when it is not mounted.
std::optional<MountedVolume> mountedVolume(Installation& installation) {
  const std::optional<std::filesystem::path> mountPoint = installation.mount.mountedVolume(installation.id);
  if (!mountPoint) return std::nullopt;
  return MountedVolume{*mountPoint, NativeFSStatus::fromJson(installation.mount.status(installation.id, false))};
}

// The volume's part of the printed status.
nlohmann::ordered_json volumeJson(const MountedVolume& mounted) {
  const NativeFSStatus& status = mounted.status;
  nlohmann::ordered_json volume;
  volume["mountPoint"] = mounted.mountPoint.string();
  volume["pendingCount"] = status.pendingCount;
  volume["failure"] = status.failure ? nlohmann::json(*status.failure) : nlohmann::json(nullptr);
  if (!status.tooLarge.empty()) volume["tooLarge"] = status.tooLarge;
  if (!status.damaged.empty()) volume["damaged"] = status.damaged;
  if (!status.interrupted.empty()) volume["interrupted"] = status.interrupted;
  if (!status.unconfirmed.empty()) volume["unconfirmed"] = status.unconfirmed;
  if (!status.writing.empty()) volume["writing"] = status.writing;
  if (!status.appending.empty()) volume["appending"] = status.appending;
  if (status.uploadProgress) {
    volume["uploadProgress"] = {{"filesSent", status.uploadProgress->filesSent},
                                {"fileCount", status.uploadProgress->fileCount}};
  }
  if (status.stalled) {
    volume["stalled"] = {{"operation", status.stalled->operation},
                         {"seconds", status.stalled->seconds},
                         {"requests", status.stalled->requests},
                         {"pid", status.stalled->pid}};
  }
  if (status.waitingForSpace) {
    volume["waitingForSpace"] = {{"path", status.waitingForSpace->path},
                                 {"missingBytes", status.waitingForSpace->missingBytes}};
  }
  return volume;
}

// The status at `checkpoint` (the account's current state): the account's
// part from its authority and two storage requests, the volume's from its
// daemon (left in `volume` too).
nlohmann::ordered_json statusAt(Installation& installation, const NativeDeviceAccess& access,
                                const NativeCheckpoint& checkpoint, std::optional<MountedVolume>& volume) {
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
  status["epoch"] = NativeAuthority::epoch(authority.record);
  status["roster"] = authority.roster.size();
  status["grant"] = {{"allowance", grant.allowance},
                     {"endsAt", grant.endsAt ? nlohmann::json(static_cast<std::uint64_t>(*grant.endsAt))
                                             : nlohmann::json(nullptr)}};
  status["stage"] = std::string(to_string(timeline.stage));
  volume = mountedVolume(installation);
  if (volume) status["volume"] = volumeJson(*volume);
  return status;
}

void printStatus(Installation& installation, const NativeDeviceAccess& access, const NativeCheckpoint& checkpoint) {
  std::optional<MountedVolume> volume;
  std::cout << statusAt(installation, access, checkpoint, volume).dump() << "\n";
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

// The account of `draft`, created (or an interrupted creation settled)
// with the voucher rules of the application's setup. When the service
// refused the draft's voucher and `code` is another one, the draft takes
// `code` in its place and the creation goes on with the same phrase.
NativeAccountSnapshot createdAccount(Installation& installation, NativeSetupDraft draft, const std::string& code) {
  const Clock& clock = installation.client->clock();
  try {
    NativeAccountSnapshot snapshot = SetupCreation::createdAccount(installation.connection, draft, clock);
    if (draft.voucherCode && *draft.voucherCode != code) {
      std::cerr << "riduve-account: note: the account was created with the voucher of the saved setup; the code "
                   "given was not used.\n";
    }
    return snapshot;
  } catch (const NativeVoucherUnavailable&) {
    if (draft.voucherCode == code) {
      throw Failure(std::string(SetupCreation::kNewVoucherForPhraseText) +
                    " Run riduve-account create --voucher with the new code.");
    }
  }
  try {
    if (!SetupCreation::replaceVoucher(*installation.client, installation.store, code)) {
      throw Failure(SetupCreation::kVoucherShapeText);
    }
  } catch (const NativeFailure& failure) {
    if (failure.kind() != NativeFailure::Kind::validation || failure.unit() != SetupCreation::kUnit ||
        failure.line() != SetupCreation::kNewVoucherUnavailable) {
      throw;
    }
    std::throw_with_nested(Failure(SetupCreation::kVoucherUnavailableText));
  }
  std::cerr << "riduve-account: note: the saved setup now uses the new voucher code; the recovery phrase stays the "
               "same.\n";
  std::optional<NativeSetupDraft> renewed = installation.store.loadDraft();
  if (!renewed) throw NativeFailure::unavailable();
  return SetupCreation::createdAccount(installation.connection, *renewed, clock);
}

// The folders the installation keeps its keys and its account's state in
// must open without following links and take new entries: a voucher is
// spent and a phrase shown only where what they lead to can be stored.
void requireUsableFolders(const NativeRun& run, const Uuid& id) {
  std::vector<std::filesystem::path> folders;
  if (const std::optional<std::filesystem::path> data = riduveDataDirectory()) folders.push_back(*data);
  folders.push_back(run.stateDirectory(id, false));
  for (const std::filesystem::path& folder : folders) {
    try {
      const posix::FileDescriptor opened(NativeSource::openDirectory(folder, false));
      if (faccessat(opened.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) throw PosixError(errno, "access");
    } catch (...) {
      std::throw_with_nested(Failure("The folder " + folder.string() +
                                     " cannot be opened or written in, so no voucher was used and no phrase was "
                                     "shown. Make it a folder of yours that you can write in (a symbolic link "
                                     "inside the installation's folders is not followed), then try again."));
    }
  }
}

// The installation create works on, its folders checked first. One that
// cannot be opened because of a folder is refused naming the folder.
std::unique_ptr<Installation> installationToCreate() {
  std::unique_ptr<Installation> installation;
  try {
    installation = std::make_unique<Installation>();
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    const NativeRun run;
    std::optional<Uuid> id;
    try {
      id = run.installationMarker();
    } catch (...) {
    }
    if (id) requireUsableFolders(run, *id);
    std::rethrow_exception(failure);
  }
  requireUsableFolders(installation->run, installation->id);
  return installation;
}

// What is said of a typed code that has not the code's shape: the setup's
// sentence, then the characters typed that no code has. Bytes that are no
// printable character are not echoed to the terminal.
std::string voucherShapeText(const std::string& typed) {
  std::string text = SetupCreation::kVoucherShapeText;
  const NativeEndpoint::CharactersOutsideCodes outside = NativeEndpoint::charactersOutsideCodes(typed);
  std::vector<std::string> named;
  for (const char c : outside.printable) named.push_back(std::string("“") + c + "”");
  if (outside.others) named.emplace_back("characters other than letters and digits");
  if (named.empty()) return text;
  text += " Codes never use ";
  for (std::size_t i = 0; i < named.size(); ++i) {
    if (i > 0) text += i + 1 == named.size() ? " or " : ", ";
    text += named[i];
  }
  return text + ".";
}

int create(Installation& installation, const std::string& typedVoucher) {
  if (installation.store.loadDevice()) {
    throw Failure("An account is already set up on this installation; riduve-account status shows it.");
  }
  const std::optional<std::string> code = SetupCreation::voucherCode(typedVoucher);
  if (!code) throw Failure(voucherShapeText(typedVoucher));
  // A draft left by an earlier attempt is sent again, so the service
  // answers with the account that attempt may have created.
  std::optional<NativeSetupDraft> draft = installation.store.loadDraft();
  if (!draft) {
    // Nothing is stored and no phrase shown for a code the service will
    // not take.
    if (!installation.client->checkVoucher(*code)) throw Failure(SetupCreation::kVoucherUnavailableText);
    draft = newAccountDraft(installation.id, *code, nowSeconds(*installation.client));
    writeDraftLocked(installation.store, [&] { installation.store.saveDraft(*draft); });
    showPhraseOnce(*draft);
  }
  // From here on the draft is stored: the same account, with the phrase
  // already shown, is what a second attempt sends.
  afterword = "Running riduve-account create again continues the same account with the same phrase.";
  NativeAccountSnapshot snapshot = [&] {
    try {
      return createdAccount(installation, std::move(*draft), *code);
    } catch (const NativeStorageFailure& failure) {
      // No device of this computer exists yet for the service to refuse.
      if (failure.value() != NativeStorageFailure::Case::authentication) throw;
      std::throw_with_nested(Failure(std::string("The Riduve service refused to create the account.") + kReportable));
    }
  }();
  // As the application's setup does once it has connected: the volume's
  // journal belongs to the account before the device is installed.
  journalSeedingSetup().runSeedJournal(*installation.client, snapshot);
  installation.store.lockedInstallDevice(snapshot.access);
  commandLog().info("Account created");
  printStatus(installation, snapshot.access, snapshot.checkpoint);
  return 0;
}

// The status's storage requests stand on the state just read. A
// publication landing in between (the mounted volume's own uploads among
// them) makes the service answer "stale-view", which comes as unavailable:
// `readAndPrint` then runs again on the newer state. A lock that another
// program held too long has been waited for already, and is not again.
constexpr int kStatusAttempts = 3;

template <class ReadAndPrint>
void printedStatus(ReadAndPrint&& readAndPrint) {
  for (int attempt = 1;; ++attempt) {
    try {
      readAndPrint();
      return;
    } catch (const NativeFailure& failure) {
      if (failure.kind() != NativeFailure::Kind::unavailable || attempt == kStatusAttempts ||
          foundIn<LockBusy>(std::current_exception())) {
        throw;
      }
    }
  }
}

int reconnect(Installation& installation) {
  printedStatus([&] {
    NativeAccountSnapshot snapshot = installation.connection.reconnect(installation.device(), std::nullopt);
    printStatus(installation, snapshot.access, snapshot.checkpoint);
  });
  return 0;
}

// A note on the terminal naming the files the status lists for the user
// to act on ("waitingForSpace", "damaged", ...) and those a program has
// open for writing ("writing", "appending"), each with what to do or what
// becomes of it. Not logged: nothing failed.
void noteFiles(const NativeFSStatus& volume) {
  const NamedText note = statusNote(volume);
  if (!note.empty()) std::cerr << "riduve-account: note: " << note.shown() << "\n";
}

// What this computer knows while the service cannot be asked: the
// device's identities and epoch, and the volume's pending changes (from the
// daemon while mounted, else from the stored journal).
void printLocalStatus(Installation& installation, const NativeDeviceAccess& access) {
  nlohmann::ordered_json status;
  status["account"] = NativeProfile::hex(access.identity.account);
  status["device"] = NativeProfile::hex(access.deviceID());
  status["epoch"] = access.epoch;
  status["accountPart"] = "unavailable";
  std::optional<MountedVolume> mounted;
  try {
    mounted = mountedVolume(installation);
  } catch (...) {
    // A daemon that does not answer: the stored journal below still does.
  }
  std::optional<nlohmann::ordered_json> volume;
  if (mounted) volume = volumeJson(*mounted);
  if (!volume) {
    const NativeFSJournalStore store(installation.client->directory() / NativeFSJournalStore::kDirectoryName);
    try {
      const NativeFSStatus stored = store.status(installation.id, access);
      volume = nlohmann::ordered_json{{"mountPoint", nullptr}, {"pendingCount", stored.pendingCount},
                                      {"failure", nullptr}};
      if (const auto mountPoint = installation.mount.mountedVolume(installation.id)) {
        (*volume)["mountPoint"] = mountPoint->string();
      }
    } catch (...) {
      // No journal yet: nothing to say of the volume.
    }
  }
  if (volume) status["volume"] = std::move(*volume);
  std::cout << status.dump() << "\n";
  if (mounted) noteFiles(mounted->status);
}

// On a terminal, a line on standard error once the command has waited
// `after` for the service: the account endpoint's pacing, a slow service and
// one that does not answer (each request is given 30 s) otherwise leave the
// terminal blank. Nothing when standard error is not a terminal. The line
// is never written once the note has ended.
class WaitingNote {
 public:
  explicit WaitingNote(Clock& clock, Duration after) {
    if (isatty(STDERR_FILENO) != 1) return;
    timer_ = clock.schedule(clock.now() + after, [] {
      std::cerr << "riduve-account: waiting for the Riduve service to answer...\n" << std::flush;
    });
  }
  // Ends the note: after this it is not written.
  void end() { timer_.cancel(); }

 private:
  Timer timer_;
};

constexpr auto kWaitingNoteAfter = std::chrono::seconds(3);

// The status stands on the account's current state, read afresh with the
// device's credential ("checkpoint.json" keeps no histories, and a head past
// the account's first key epoch verifies only with them) and refused unless
// it descends from the stored checkpoint. Of the account's views it reads
// the head and the catalog frames, which its storage requests name and
// verify; the grants, root, projection and plans hold nothing it shows. It
// only reads: it stores nothing and takes none of a reconnection's locks,
// so any number of statuses run beside each other, the volume's uploads and
// a reconnection.
//
// The authority history is discovered once a command: a read that a
// publication overtook (the volume's own uploads move the catalog, not the
// authority) is read again against the history verified a moment ago,
// which is discovered anew only when the authority moved too.
void printCurrentStatus(Installation& installation, const NativeDeviceAccess& access,
                        const NativeCheckpoint& stored) {
  NativeAccountClient& client = *installation.client;
  WaitingNote waiting(client.clock(), kWaitingNoteAfter);
  std::vector<crypto::Bytes> history;
  nlohmann::ordered_json status;
  std::optional<MountedVolume> volume;
  printedStatus([&] {
    const NativeCheckpoint checkpoint = client.currentCheckpoint(access, history);
    checkpoint.requireDescends({stored});
    status = statusAt(installation, access, checkpoint, volume);
  });
  waiting.end();
  std::cout << status.dump() << "\n";
  if (volume) noteFiles(volume->status);
}

int status(Installation& installation) {
  const NativeDeviceAccess access = installation.device();
  const std::optional<NativeCheckpoint> stored = installation.client->loadCheckpoint(access);
  if (!stored) {
    throw Failure("This installation has not connected to its account yet. Run riduve-account reconnect.");
  }
  try {
    printCurrentStatus(installation, access, *stored);
    return 0;
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    // Each publication moves the account on, and a volume uploading many
    // files publishes faster than a reconnection reads the account's
    // views: the status then still answers, with this computer's part.
    const bool moving = isStaleView(failure);
    if (!moving && !isUnreachable(failure)) throw;
    printLocalStatus(installation, access);
    const NamedText sentence =
        (moving ? NamedText("The account's state kept changing while it was read: this computer's volume, or "
                            "another device, is publishing changes.")
                : sentenceOf(failure)) +
        " Until then the status shows only this computer's part; the account's part (devices, grant, storage "
        "stage) is unavailable.";
    const NamedText detail = detailOf(failure);
    commandLog().notice("%s", sentence.logged().c_str());
    if (!detail.empty()) commandLog().notice("detail: %s", detail.logged().c_str());
    std::cerr << "riduve-account: note: " << sentence.shown() << "\n";
    if (!detail.empty()) std::cerr << "  detail: " << detail.shown() << "\n";
    return 0;
  }
}

// The entropy of the recovery phrase read from standard input to its end
// (never from the command line), after a prompt when a person types it. A
// phrase refused says what is wrong with it.
crypto::SecretBytes typedPhraseEntropy() {
  if (isatty(STDIN_FILENO) == 1) {
    std::cerr << "Type the recovery phrase (12 words), then press Enter and Ctrl-D:\n" << std::flush;
  }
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
  static const RecoveryWordList words = NativeMnemonic::wordList(NativeMnemonic::bundledWordListResource());
  try {
    return recoveryEntropy(phrase, words);
  } catch (const NativeFailure&) {
    std::optional<RecoveryPhraseFault> fault = recoveryPhraseFault(phrase, words);
    if (!fault) throw;
    std::throw_with_nested(Failure(fault->logged, "", std::move(fault->shown)));
  }
}

constexpr const char* kNoAccountHasThePhrase =
    "No Riduve account has this recovery phrase. Check all 12 words and their order; if the account was deleted, "
    "create a new one with riduve-account create --voucher CODE.";

// Whether the service knows an account of the phrase `entropy` opens: it
// refuses the discovery of an account it does not know (or that was
// deleted). Any other failure passes.
bool anAccountHas(Installation& installation, const crypto::SecretBytes& entropy) {
  try {
    (void)installation.client->discover(NativeAccountIdentity::fromEntropy(entropy.view()));
    return true;
  } catch (const NativeStorageFailure& refusal) {
    if (refusal.value() != NativeStorageFailure::Case::authentication) throw;
    return false;
  }
}

int recover(Installation& installation) {
  const crypto::SecretBytes entropy = typedPhraseEntropy();
  // With a device stored, a recovery reconnects it, and a refusal is the
  // service's refusal of that device.
  const bool joining = !installation.store.loadDevice();
  afterword = recoveryAfterword("");
  const auto recovered = [&] {
    try {
      // Another device publishing moves the account on beneath the
      // recovery, which runs again as long as it does.
      return installation.connection.recoverWhileAccountMoves(
          journalSeedingSetup(), installation.id, entropy.view(), {},
          [](const std::exception_ptr& failure, Duration wait) {
            commandLog().info("The account moved on while the recovery ran; running it again in %lld s: %s",
                              static_cast<long long>(std::chrono::ceil<std::chrono::seconds>(wait).count()),
                              describeFailure(failure).c_str());
          });
    } catch (...) {
      afterword = recoveryAfterword(recoveryStep);
      // A phrase of another account than the one this computer is joined
      // to, or than the recovery it keeps: checked before anything is sent
      // or stored, so nothing changed.
      if (const auto mismatch = foundIn<NativeFailure>(std::current_exception());
          mismatch && mismatch->kind() == NativeFailure::Kind::validation &&
          mismatch->unit() == NativeAccountConnection::kUnit) {
        if (mismatch->line() == NativeAccountConnection::kDeviceOfAnother) {
          afterword.clear();
          // A sign-out is advised only for words that open an account.
          bool opensAnAccount = true;
          try {
            opensAnAccount = anAccountHas(installation, entropy);
          } catch (...) {
            std::throw_with_nested(Failure(
                "These words are not of the Riduve account this computer is joined to, which stays as it is, and "
                "whether they open another account could not be checked. Run riduve-account recover again once "
                "the service answers."));
          }
          if (!opensAnAccount) std::throw_with_nested(Failure(kNoAccountHasThePhrase));
          std::throw_with_nested(Failure(
              "These words are of another Riduve account than the one this computer is joined to, which stays "
              "as it is. To join the account of these words instead, sign out first (riduve-account sign-out), "
              "then run riduve-account recover again."));
        }
        if (mismatch->line() == NativeAccountConnection::kAttemptOfAnother) {
          afterword.clear();
          std::throw_with_nested(Failure(
              "A recovery of another Riduve account was interrupted on this computer and is kept; these words are "
              "not of that account. Run riduve-account recover again with that account's recovery phrase to "
              "finish it."));
        }
      }
      // The service refused the recovery's change while nobody else moved
      // the account, and the account shows it was not taken.
      if (const auto refused = foundIn<NativeFailure>(std::current_exception());
          refused && refused->kind() == NativeFailure::Kind::conflict) {
        afterword.clear();
        std::throw_with_nested(Failure(
            "The service did not add this computer to the account: it refused the recovery's change although "
            "nothing else changed the account meanwhile. The recovery is kept on this computer; running "
            "riduve-account recover again tries it once more. If it fails again, keep the detail line below for a "
            "report."));
      }
      // Refused before anything was stored, a computer joining with a
      // recovery credential the service does not know: a phrase of no
      // account (or of one deleted), not a refusal of this computer.
      const auto refusal = foundIn<NativeStorageFailure>(std::current_exception());
      if (!joining || !recoveryStep.empty() || !refusal ||
          refusal->value() != NativeStorageFailure::Case::authentication) {
        throw;
      }
      afterword.clear();
      std::throw_with_nested(Failure(kNoAccountHasThePhrase));
    }
  }();
  const NativeDeviceAccess& access = recovered.snapshot.access;
  const char* done = !joining             ? "this computer's device, already of the account, reconnected"
                     : recovered.previous ? "this computer joined it as a new device"
                                          : "this computer's interrupted recovery was finished";
  commandLog().info("Account recovered: %s (device %s, key epoch %llu)", done,
                    NativeProfile::hex(access.deviceID()).c_str(), static_cast<unsigned long long>(access.epoch));
  printStatus(installation, access, recovered.snapshot.checkpoint);
  return 0;
}

int removeDevice(Installation& installation) {
  (void)installation.device();  // says what to do when there is no device to remove
  const bool removed = NativeAccountCommands::removeDevice(installation.run, *installation.client, installation.store);
  std::cout << nlohmann::json{{"removed", removed}}.dump() << "\n";
  return 0;
}

int deleteAccount(Installation& installation) {
  const crypto::SecretBytes entropy = typedPhraseEntropy();
  try {
    NativeAccountCommands::deleteAccount(installation.run, *installation.client, installation.store, entropy.view());
  } catch (const NativeDeletionNotAccepted& refusal) {
    const auto failure = foundIn<NativeFailure>(refusal.cause());
    if (!failure || failure->kind() != NativeFailure::Kind::validation || failure->unit() != "NativeAccountClient" ||
        failure->line() != kDeletionPhraseOfAnotherAccount) {
      throw;
    }
    throw Failure("These words don’t match this account. Check all 12 words and their order.",
                  detailOf(refusal.cause()));
  }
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

// The volume's status for an answer; nothing when it cannot be read (the
// answer then says what the command knows without it).
std::optional<NativeFSStatus> statusForAnswer(Installation& installation) {
  try {
    if (const std::optional<MountedVolume> mounted = mountedVolume(installation)) return mounted->status;
  } catch (...) {
  }
  return std::nullopt;
}

// Refused while the volume has changes not yet published, or while the
// system finds it busy: either way the answer names the files the user
// must act on (the status read before the unmount, so that an unmount that
// goes ahead is not held by it) and what to do.
int unmount(Installation& installation) {
  const std::optional<NativeFSStatus> volume = statusForAnswer(installation);
  try {
    installation.mount.unmount(installation.id, false);
  } catch (const NativeSignOutError& refusal) {
    if (refusal.value() != NativeSignOutError::Case::pendingChanges || !volume) throw;
    const VolumeAnswer answer = unmountRefusal(*volume, std::string("NativeSignOutError ") + refusal.what());
    throw Failure(answer.sentence, answer.detail);
  } catch (const std::system_error& failure) {
    const NamedText busy = volume && failure.code().value() == EBUSY ? unmountBusy(*volume) : NamedText();
    if (busy.empty()) throw;
    std::throw_with_nested(Failure(busy));
  }
  return 0;
}

// On a terminal, one line kept up to date: changes left and the bytes of
// the file being sent. The line is cleared once the answer comes, so that
// the answer stands alone.
class SyncProgress {
 public:
  SyncProgress() : shown_(isatty(STDERR_FILENO) == 1) {}
  ~SyncProgress() { end(); }
  SyncProgress(const SyncProgress&) = delete;
  SyncProgress& operator=(const SyncProgress&) = delete;

  void show(const nlohmann::json& status) {
    if (!shown_) return;
    const std::int64_t pending = status.value("pendingCount", std::int64_t{0});
    std::string line = std::to_string(pending) + (pending == 1 ? " change" : " changes") + " left to publish";
    if (const auto sent = status.find("uploadProgress"); sent != status.end() && sent->is_object()) {
      const std::int64_t files = sent->value("fileCount", std::int64_t{0});
      line += "; " + std::to_string(sent->value("filesSent", std::int64_t{0})) + " of " + std::to_string(files) +
              (files == 1 ? " file sent" : " files sent");
    }
    if (const auto files = status.find("files"); files != status.end() && files->is_array()) {
      for (const nlohmann::json& file : *files) {
        if (!file.is_object() || !file.contains("admitted")) continue;
        const double admitted = file.value("admitted", 0.0);
        const std::int64_t size = file.value("size", std::int64_t{0});
        line += "; " + file.value("name", std::string()) + ": " +
                std::to_string(static_cast<std::int64_t>(admitted * static_cast<double>(size))) + " of " +
                std::to_string(size) + " bytes sent";
      }
    }
    std::cerr << "\r\033[K" << line << std::flush;
    drawn_ = true;
  }
  void end() {
    if (drawn_) std::cerr << "\r\033[K" << std::flush;
    drawn_ = false;
  }

 private:
  const bool shown_;
  bool drawn_ = false;
};

// One "sync" has the volume publish what is pending when it starts, each
// file at a version at least that new, and ends: a file its program
// changes again meanwhile is left pending for the next, and so is a file
// still being written (a rewrite or a new file goes out when the program
// writing it closes it); notes say so. It fails, naming every file the
// user must act on and what to do, when changes wait for the user or the
// volume could not publish them.
int sync(Installation& installation) {
  const std::optional<std::filesystem::path> mountPoint = installation.mount.mountedVolume(installation.id);
  if (!mountPoint) {
    throw Failure("The volume is not mounted, so there is nothing to publish from. Mount it with riduve-account "
                  "mount.");
  }
  SyncProgress progress;
  std::optional<SyncRefusal> refusal;
  try {
    installation.mount.sync(installation.id, [&](const nlohmann::json& status) { progress.show(status); });
  } catch (...) {
    refusal = SyncRefusal{sentenceOf(std::current_exception()), detailOf(std::current_exception())};
  }
  const std::optional<MountedVolume> volume = mountedVolume(installation);
  if (!volume) {
    throw Failure("The volume was unmounted during the sync; its changes stay in its journal. Mount it again "
                  "and run riduve-account sync.");
  }
  progress.end();
  if (const std::optional<VolumeAnswer> answer = syncAnswer(volume->status, refusal)) {
    std::cout << volumeJson(*volume).dump() << "\n";
    throw Failure(answer->sentence, answer->detail);
  }
  // The sync did what it does: a failure word the volume still keeps (of
  // its retry task meanwhile) is no failure of this command, which ends
  // with 0.
  MountedVolume synced = *volume;
  synced.status.failure.reset();
  std::cout << volumeJson(synced).dump() << "\n";
  for (const NamedText& note : syncNotes(volume->status)) {
    std::cerr << "riduve-account: note: " << note.shown() << "\n";
  }
  return 0;
}

struct Help {
  const char* command;
  const char* synopsis;
  const char* text;
};

const std::vector<Help> kHelp = {
    {"create", "create --voucher CODE",
     "Creates an account with a voucher and the journal of its volume. The code is checked with the service\n"
     "first; a code it will not take is refused with nothing stored. Shows the recovery phrase once, before the\n"
     "account exists (write it down), then prints the status. If creation then fails, running create again\n"
     "continues the same account with the same phrase; if the service refused the voucher, create --voucher\n"
     "with a new code continues it with the new voucher."},
    {"reconnect", "reconnect", "Moves this computer onto the account's current state and prints the status."},
    {"status", "status",
     "Prints the status as JSON: account, device, epoch, devices in the account, grant, storage stage and,\n"
     "while mounted, the volume's pending changes, last failure, files too large to upload, files not written\n"
     "whole (damaged; interrupted: those still being written when the volume stopped), the files of an upload\n"
     "the service has not confirmed, files a program still has open for writing (each goes out when that\n"
     "program closes it), a file whose upload waits for room on this computer's disk (with the bytes more it\n"
     "needs free) and, while an upload runs, how many of its files were sent. It only reads, so any\n"
     "number may run at once. While the service cannot be reached it prints this computer's part, marks the\n"
     "account's part unavailable and exits with status 0."},
    {"recover", "recover",
     "Joins an existing account with its recovery phrase, read from standard input (never from the command\n"
     "line; on a terminal, type it, then press Enter and Ctrl-D), and prepares the volume's journal. A\n"
     "recovery cut short resumes when run again; one that the account's other devices overtake while it runs\n"
     "(they publish changes meanwhile) is run again at once, for up to a minute."},
    {"remove-device", "remove-device",
     "Removes the local account when the service no longer counts this computer; prints {\"removed\": ...}."},
    {"delete", "delete",
     "Deletes the account, with the recovery phrase read from standard input, and the local account with it.\n"
     "Once the phrase is found to be this account's, unmounts the volume first; refused while it has changes\n"
     "not yet published."},
    {"sign-out", "sign-out",
     "Signs this computer out (or finishes an interrupted sign-out), keeping its state in an archive; prints\n"
     "{\"phase\", \"archive\"}. Refused while the volume has changes not yet published."},
    {"mount", "mount", "Mounts the volume at ~/<volume name> and prints the mount point."},
    {"unmount", "unmount",
     "Unmounts the volume; refused while it has changes not yet published (riduve-account sync publishes\n"
     "them; a file over the storage quota must be removed, or the storage enlarged), naming the files that\n"
     "wait for something you do (room on the disk, to be written again, to be closed by a program)."},
    {"sync", "sync",
     "Publishes the volume's pending changes and waits until they are published; on a terminal it shows the\n"
     "changes left, the files and bytes sent. The writes the system still holds for the volume are sent to it\n"
     "first. Each file goes out at the version it had when the sync began or a newer one: what a program\n"
     "writes meanwhile, and a file a program still has open for writing, are left for later, which a note\n"
     "says. What may clear by itself (the account changed meanwhile by its other devices, the service busy or\n"
     "not yet saying whether it saved an upload) is tried again for up to a minute first. Prints the volume's\n"
     "status; when changes remain that wait for you or could not be published, says why and fails."},
};

void printOverview(std::ostream& out) {
  out << "usage: riduve-account COMMAND [--help]\n\n"
         "The account of this computer's Riduve installation and its volume.\n\nCommands:\n";
  for (const Help& help : kHelp) out << "  " << help.synopsis << "\n";
  out << "\nriduve-account COMMAND --help explains one command. Failures are also logged: " << logPlace() << ".\n";
}

int usage(const std::string& problem) {
  std::cerr << "riduve-account: " << problem << "\n";
  printOverview(std::cerr);
  return 2;
}

int run(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return usage("no command given.");
  const std::string& command = arguments[0];
  if (command == "--help" || command == "-h" || command == "help") {
    printOverview(std::cout);
    return 0;
  }
  const auto help = std::find_if(kHelp.begin(), kHelp.end(), [&](const Help& h) { return command == h.command; });
  if (help == kHelp.end()) return usage("there is no command \"" + command + "\".");
  if (arguments.size() == 2 && (arguments[1] == "--help" || arguments[1] == "-h")) {
    std::cout << "usage: riduve-account " << help->synopsis << "\n\n" << help->text << "\n";
    return 0;
  }
  if (command == "create") {
    if (arguments.size() != 3 || arguments[1] != "--voucher") {
      return usage("create needs a voucher: riduve-account create --voucher CODE.");
    }
    return create(*installationToCreate(), arguments[2]);
  }
  if (arguments.size() != 1) return usage(command + " takes no arguments.");
  using Command = int (*)(Installation&);
  static const std::map<std::string, Command> commands = {
      {"reconnect", reconnect},        {"status", status},          {"recover", recover},
      {"remove-device", removeDevice}, {"delete", deleteAccount}, {"sign-out", signOut},
      {"mount", mount},                {"unmount", unmount},        {"sync", sync},
  };
  Installation installation;
  return commands.at(command)(installation);
}

}  // namespace
}  // namespace riduve

int main(int argc, char** argv) {
  riduve::Logger::configure("riduve-account", false);
  try {
    return riduve::run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    riduve::NamedText sentence = riduve::sentenceOf(failure);
    if (!riduve::afterword.empty()) sentence += " " + riduve::afterword;
    const riduve::NamedText detail = riduve::detailOf(failure);
    // With nothing for a developer, the sentence tells how the installation
    // stands ("No account is set up on this installation"), or what is
    // wrong with what was typed: an answer, not a fault of the program.
    // The log counts the volume's files the terminal names.
    const riduve::Logger::Level level = detail.empty() ? riduve::Logger::Level::info : riduve::Logger::Level::error;
    riduve::commandLog().at(level, "%s", sentence.logged().c_str());
    if (!detail.empty()) riduve::commandLog().at(level, "detail: %s", detail.logged().c_str());
    // A sentence that quotes the phrase's words is printed, never logged.
    const auto own = riduve::foundIn<riduve::Failure>(failure);
    if (own && !own->shown().empty() && sentence.logged() == own->what()) {
      std::cerr << "riduve-account: " << std::string_view(own->shown()) << "\n";
    } else {
      std::cerr << "riduve-account: " << sentence.shown() << "\n";
    }
    if (!detail.empty()) std::cerr << "  detail: " << detail.shown() << " (log: " << riduve::logPlace() << ")\n";
    return 1;
  }
}

/*
 * Opens an installation's volume context from the run and the account layer, and ties a resource
 * file on disk to that installation. Binding, opening by path and the journal's clean check all go
 * through the open that takes an identifier, so they share its marker, device, sign-out and
 * journal checks. The clean check skips it when there is no journal directory.
 */
#include "shared/fs/fs_context.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "shared/account/account_client.h"
#include "shared/account/account_run_hooks.h"
#include "shared/account/credential_store.h"
#include "shared/account/sign_out.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/run_configuration.h"
#include "shared/fs/journal_store.h"

namespace riduve {

namespace fs = std::filesystem;

namespace {

void requireMarker(const NativeRun& run, const Uuid& installationID, unsigned line) {
  if (run.installationMarker() != installationID) throw NativeFailure::validation(NativeFSContext::kUnit, line);
}

fs::path resourcePath(const NativeRun& run, const Uuid& installationID) {
  return run.stateDirectory(installationID, false) / NativeFSContext::kResourceName;
}

}  // namespace

NativeFSContext NativeFSContext::open(const Uuid& installationID, const NativeRun& run,
                                      const NativeAccountRunHooks& account) {
  requireMarker(run, installationID, kOpenMarker);
  const fs::path stateDirectory = run.stateDirectory(installationID, false);
  auto store = account.credentialStore(installationID);
  auto device = store.loadDevice();
  if (!device) throw NativeFailure::unavailable();
  // The gate comes before the journal is read or a client opened, so a signed-out installation
  // gets no further than this.
  NativeSignOut::requireNotSignedOut(*device, stateDirectory);
  NativeFSJournalStore journal(stateDirectory / NativeFSJournalStore::kDirectoryName);
  auto state = journal.loadState(installationID, *device);
  auto client = run.openAccountClient(installationID);

  NativeFSContext context;
  context.run = installationID;
  context.access = std::move(*device);
  context.collection = std::move(state.collection);
  // The budget's address is taken before the next line moves the client away and leaves `client`
  // empty. The pointer owns nothing: it is valid only while the client held in `account` lives.
  context.transferBudget = &client->transferBudget();
  context.account = std::move(client);
  context.journalDirectory = journal.directory();
  context.credentials = std::make_shared<const NativeCredentialStore>(std::move(store));
  return context;
}

NativeDeviceAccess NativeFSContext::currentAccess() const {
  if (!credentials) throw NativeFailure::unavailable();
  auto device = credentials->loadDevice();
  if (!device) throw NativeFailure::unavailable();
  if (!device->sharesJournal(access)) throw NativeFailure::validation(kUnit, kForeignAccess);
  return std::move(*device);
}

fs::path NativeFSContext::bindResource(const Uuid& installationID, const NativeRun& run,
                                       const NativeAccountRunHooks& account) {
  requireMarker(run, installationID, kBindMarker);
  // Opened only for its checks, then dropped: a failure throws before the resource is looked at,
  // so no file is created for an installation that cannot be opened.
  open(installationID, run, account);
  const fs::path resource = resourcePath(run, installationID);
  const std::string expected = installationID.text();
  const crypto::ByteView expectedBytes(reinterpret_cast<const std::uint8_t*>(expected.data()), expected.size());
  struct stat status {};
  // lstat sees a link itself, so even a dangling one counts as existing and goes to the reader.
  // Errors other than ENOENT go there too; only a name known to be missing is created.
  if (::lstat(resource.c_str(), &status) == 0 || errno != ENOENT) {
    auto bytes = NativeProfile::readFile(resource, kResourceBytes);
    // With both ends given, equal compares the lengths too, so a file of 35 bytes is a mismatch
    // and not a read past its end.
    if (!std::equal(bytes.begin(), bytes.end(), expectedBytes.begin(), expectedBytes.end())) {
      throw NativeFailure::validation(kUnit, kResourceMismatch);
    }
    return resource;
  }
  NativeProfile::createFile(expectedBytes, resource);
  // The new name is an entry of the directory, so the directory is synced after the creation to
  // make the name itself durable.
  NativeProfile::syncDirectory(resource.parent_path());
  return resource;
}

Uuid NativeFSContext::resourceIdentifier(const fs::path& resource, const NativeRun& run) {
  auto bytes = NativeProfile::readFile(resource, kResourceBytes);
  const std::string text(bytes.begin(), bytes.end());
  auto installationID = Uuid::parse(text);
  // Parsing also takes lower case; writing the UUID back and comparing admits just the canonical
  // text.
  if (!installationID || installationID->text() != text) throw NativeFailure::invalidInput();
  // Only the path's text is normalised here; links are not resolved.
  if (resource.lexically_normal() != resourcePath(run, *installationID).lexically_normal()) {
    throw NativeFailure::validation(kUnit, kResourcePlace);
  }
  return *installationID;
}

NativeFSContext NativeFSContext::open(const fs::path& resource, const NativeRun& run,
                                      const NativeAccountRunHooks& account) {
  return open(resourceIdentifier(resource, run), run, account);
}

void NativeFSJournalStore::requireClean(const Uuid& installationID, const NativeRun& run,
                                        const NativeAccountRunHooks& account) {
  const fs::path directory = run.stateDirectory(installationID, false) / kDirectoryName;
  struct stat status {};
  // A missing journal is clean without any device access; another lstat failure does not count as
  // missing and goes on to the opening.
  if (::lstat(directory.c_str(), &status) != 0 && errno == ENOENT) return;
  auto context = NativeFSContext::open(installationID, run, account);
  // The context loaded the journal; the check reads it again under the
  // lease, as the access-taking check does.
  NativeFSJournalStore(directory).requireCleanUnderLease(installationID, context.access);
}

}  // namespace riduve

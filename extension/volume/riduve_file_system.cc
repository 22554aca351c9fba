/*
 * Turns an FSKit resource file into a mounted volume for the installation whose UUID the file
 * holds. Probing and loading share one path: the UUID is read, checked against the file's own
 * location, and then used to open the installation's context. Probing stops there, while loading
 * goes on to build the volume. The opening and building steps are callbacks, which
 * journalInstallation supplies for the journal-backed case.
 */
#include "extension/volume/riduve_file_system.h"

#include <cerrno>
#include <string>

#include "extension/journal/remote_adapters.h"
#include "extension/volume/riduve_volume.h"
#include "platform/bundle/app_group.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"
#include "shared/foundation/replacement_access.h"
#include "shared/storage/account_snapshot.h"

namespace riduve {
namespace {

// The check that the resource is the file of the installation it names.
constexpr std::string_view kContextUnit = "NativeFSContext";
constexpr unsigned kResourcePlaceLine = 39;

// 32 hex digits plus 4 hyphens.
constexpr std::size_t kUuidLength = 36;

// The app-group container (PosixError EINVAL without one).
std::filesystem::path containerOf(const Bundle& bundle) {
  const std::optional<std::string> group = bundle.string("RiduveGroup");
  // A missing key skips the lookup, so it ends in the same EINVAL as a group without a container.
  const std::optional<std::filesystem::path> container = group ? appGroupContainer(*group) : std::nullopt;
  if (!container) throw PosixError(EINVAL, "app-group container");
  return *container;
}

}  // namespace

void DaemonRunHooks::throwRemovalUncertain() { throw NativeFailure::unavailable(); }
void DaemonRunHooks::throwDeletionBlocked() { throw NativeFailure::unavailable(); }
// The result refers into the caller's snapshot and must not outlive it.
const NativeDeviceAccess& DaemonRunHooks::snapshotAccess(const NativeAccountSnapshot& snapshot) const {
  return snapshot.access;
}

Uuid fskitResourceIdentifier(const std::filesystem::path& resource, const NativeRun& run) {
  const crypto::Bytes bytes = NativeProfile::readFile(resource, kUuidLength);
  const std::string text(bytes.begin(), bytes.end());
  // Only the canonical text is accepted: no other case, no blank, no line
  // feed. ASCII is all that can match, so no decoding is needed first.
  const std::optional<Uuid> parsed = Uuid::parse(text);
  if (!parsed || parsed->text() != text) throw NativeFailure::invalidInput();
  // The UUID must lead back to the very file it was read from, so a copy in another directory is
  // rejected. The comparison is purely lexical: "a/./b" equals "a/b", but symbolic links are not
  // resolved.
  const std::filesystem::path expected = run.stateDirectory(*parsed, false) / "fskit-resource.json";
  if (expected.lexically_normal() != resource.lexically_normal()) {
    throw NativeFailure::validation(kContextUnit, kResourcePlaceLine);
  }
  return *parsed;
}

Uuid RiduveFileSystem::context(const fskit::Resource& resource) const {
  // Held until return, so it spans both the read and the open, but has ended before loadResource
  // calls makeVolume.
  const NativeReplacementAccess access(containerOf(*bundle_), false);
  const Uuid installation = fskitResourceIdentifier(resource.path, run_);
  installation_.openContext(installation);
  return installation;
}

void RiduveFileSystem::probeResource(const fskit::Resource& resource) { context(resource); }

std::shared_ptr<fskit::Volume> RiduveFileSystem::loadResource(const fskit::Resource& resource) {
  return installation_.makeVolume(context(resource));
}

RiduveFileSystem::Installation journalInstallation(const NativeRun& run, const NativeAccountRunHooks& account,
                                                   std::shared_ptr<const Bundle> bundle) {
  if (!bundle) bundle = Bundle::main();
  // run and account are captured by reference and must outlive the returned callbacks; the bundle
  // is shared by copy.
  return {[&run, &account](const Uuid& installation) { NativeFSContext::open(installation, run, account); },
          [&run, &account, bundle](const Uuid& installation) -> std::shared_ptr<fskit::Volume> {
            // openContext keeps nothing, so the context is opened again here.
            const NativeFSContext context = NativeFSContext::open(installation, run, account);
            NativeFSJournal::Hooks hooks = makeRemoteHooks(context);
            hooks.analytics = platformAnalyticsRecorder();
            return RiduveVolume::make(context, containerOf(*bundle), *bundle, std::move(hooks));
          }};
}

}  // namespace riduve

// NativeFSContext: everything the file system needs about one
// installation's account before a volume can be served, and the volume's
// resource file that names the installation.
//
// The resource, "fskit-resource.json" in the installation's state
// directory, holds exactly the installation identifier's 36-byte canonical
// upper-case text, nothing else (no line feed). Binding creates it once and
// never rewrites it; every later binding verifies it; the daemon finds the
// installation from the resource alone.
//
// A context is a snapshot taken when it is opened: it does not follow later
// changes of the keychain or the journal.
#pragma once

#include <filesystem>
#include <memory>

#include "shared/account/device_access.h"
#include "shared/foundation/transfer_budget.h"
#include "shared/foundation/uuid.h"
#include "shared/storage/collection.h"

namespace riduve {

class NativeAccountClient;
class NativeCredentialStore;
class NativeAccountRunHooks;
class NativeRun;

struct NativeFSContext {
  static constexpr const char* kUnit = "NativeFSContext";
  // Check lines of the validation failures.
  static constexpr unsigned kBindMarker = 25;        // binding for another installation than the marker's
  static constexpr unsigned kResourceMismatch = 29;  // a resource file of other content
  static constexpr unsigned kResourcePlace = 39;     // a resource that is not the installation's own file
  static constexpr unsigned kOpenMarker = 43;        // opening for another installation than the marker's
  static constexpr unsigned kForeignAccess = 54;     // a stored access that does not share the journal

  static constexpr const char* kResourceName = "fskit-resource.json";
  static constexpr std::size_t kResourceBytes = 36;

  Uuid run;                                  // the installation
  NativeDeviceAccess access;                 // the keychain's device item
  NativeCollection collection;               // the collection of the stored journal state
  std::shared_ptr<NativeAccountClient> account;
  std::filesystem::path journalDirectory;    // state directory/fskit-journal
  NativeTransferBudget* transferBudget = nullptr;  // the account client's, shared with it
  std::shared_ptr<const NativeCredentialStore> credentials;  // the installation's credential store

  // The device access stored for the installation now, which may have
  // been replaced since the context was opened. The store's failures pass
  // through; none stored (or no store): NativeFailure unavailable; an
  // access that does not share the journal with `access`: validation
  // kForeignAccess.
  NativeDeviceAccess currentAccess() const;

  // Opens the context of `installationID` with `run` (marker, state
  // directory, account client) and the account layer `account` the run was
  // built with (the installation's credential store). In order, each
  // failure passing through unless named: the marker must name the
  // installation (validation kOpenMarker); the credential store is built;
  // its device item is loaded (none: NativeFailure unavailable); the
  // sign-out gate for that access; the journal state loads with it; the
  // account client opens.
  static NativeFSContext open(const Uuid& installationID, const NativeRun& run, const NativeAccountRunHooks& account);

  // Binds the volume's resource and returns its path: the marker must name
  // the installation (validation kBindMarker); the context must open; an
  // existing resource is read capped at 36 bytes (the reader refuses a
  // link, a non-regular or a larger file) and must hold the identifier's
  // text (validation kResourceMismatch); a missing one is created
  // (create-only, 0600, durable) and the state directory synced. A failed
  // binding leaves an existing resource untouched.
  static std::filesystem::path bindResource(const Uuid& installationID, const NativeRun& run,
                                            const NativeAccountRunHooks& account);

  // The installation a resource names: the file read capped at 36 bytes
  // (the reader's refusals), its text a UUID in canonical upper-case form
  // exactly (else NativeFailure invalidInput), and the resource path,
  // without "." and ".." components, equal to that installation's own
  // resource path (else validation kResourcePlace): a copy elsewhere is
  // refused.
  static Uuid resourceIdentifier(const std::filesystem::path& resource, const NativeRun& run);

  // resourceIdentifier, then open() for that installation.
  static NativeFSContext open(const std::filesystem::path& resource, const NativeRun& run,
                              const NativeAccountRunHooks& account);
};

}  // namespace riduve

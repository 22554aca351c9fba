// The owner of an installation's three credential items and of the rules
// for changing them.
//
// Phases, by the items present:
//   empty            none
//   setting up       "setup-draft"
//   recovering       "recovery-attempt"
//   installed        "device"
//   cleanup pending  "device" with "setup-draft" or "recovery-attempt": an
//                    installation that stopped after writing the device;
//                    installing the same access again completes it.
// Every record read or written is checked; every change is allowed only in
// the phases it fits and only against the value its caller last saw
// (compare-and-swap); writes of the device are read back and removals are
// checked by reading again. A change of several items reports each durable
// step to the boundary hook: "draft-saved", "draft-replaced",
// "device-installed", "cleanup-failed" (every time, after the device is
// written and before the setup items go) and "draft-removed". A hook that
// throws stops the operation there with its exception, leaving exactly what
// was written so far; repeating the operation converges.
//
// The store keeps no copy of any item and no state of its own; it may be
// used from any thread. It takes no lock either: the locked forms run one
// operation under the keychain backend's "credentials.lock", and callers
// that change the draft or the recovery attempt hold that lock
// (NativeKeychainCredentials::withCredentialsLock) around their whole
// read-check-write sequence. With any other backend there is no lock file
// and the locked forms run the plain operation.
//
// Failures: a broken rule or a failed compare-and-swap is
// NativeFailure::validation (kUnit, one of the lines below) with nothing
// written; failures of the backend, of JSON parsing (nlohmann::json
// exceptions), of the records' own checks and of the creation frame's
// verification pass through unchanged.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/crypto/secret.h"
#include "platform/runtime/clock.h"
#include "shared/account/device_access.h"
#include "shared/account/keychain_credentials.h"
#include "shared/account/setup_draft.h"
#include "shared/account/stored_recovery_attempt.h"
#include "shared/foundation/uuid.h"
#include "shared/foundation/voucher.h"

namespace riduve {

class NativeCredentialStore final {
 public:
  // Told the name of each boundary point; may throw to stop the operation.
  using Boundary = std::function<void(std::string_view name)>;

  static constexpr std::string_view kUnit = "NativeAccount";
  // The draft's identity check: its installation, 16 bytes of entropy, and
  // the identity they give equal to its access's.
  static constexpr unsigned kDraftIdentity = 150;
  static constexpr unsigned kVoucherForm = 152;        // a voucher code not in its normalised form
  static constexpr unsigned kDraftBinding = 155;       // saveDraft would lose what binds the stored draft
  static constexpr unsigned kReplaceExpected = 160;    // replaceDraft: stored draft not the expected one
  static constexpr unsigned kReplacePhase = 162;       // replaceDraft: a device or attempt is stored
  static constexpr unsigned kReplaceBound = 164;       // replaceDraft: backup confirmed or frame recorded
  static constexpr unsigned kReplaceSetup = 166;       // replaceDraft: other installation or voucher
  static constexpr unsigned kVoucherExpected = 170;    // setVoucherCode: stored draft not the expected one
  static constexpr unsigned kFrameExpected = 173;      // recordCreationFrame: draft or resolution mismatch
  static constexpr unsigned kFrameNew = 184;           // recordCreationFrame: new frame not a fresh one
  static constexpr unsigned kUpdateSupersedes = 212;   // updateDevice: not a newer access of the device
  static constexpr unsigned kUpdateReadBack = 214;     // updateDevice: a different device read back
  static constexpr unsigned kAttemptInstallation = 235;  // stored attempt of another installation
  static constexpr unsigned kSaveInstallation = 253;   // attempt to save of another installation
  static constexpr unsigned kAttemptExpected = 258;    // stored attempt not the expected one
  static constexpr unsigned kAttemptUnexpected = 260;  // a previous attempt given, none stored
  static constexpr unsigned kAttemptContinues = 263;   // previous attempt of another identity, or
                                                       // a device or draft stored
  static constexpr unsigned kInstallDraft = 275;       // installDevice: draft not ready or other keys
  static constexpr unsigned kInstallAttempt = 276;     // installDevice: attempt of other keys or later epoch
  static constexpr unsigned kInstallDevice = 277;      // installDevice: another device installed
  static constexpr unsigned kInstallReadBack = 280;    // installDevice: a different device read back
  static constexpr unsigned kRemovePhase = 290;        // removeDevice: a draft or attempt is stored
  static constexpr unsigned kStillStored = 292;        // an item read again after its deletion
  static constexpr unsigned kNotAbandoned = 295;       // discard: no attempt, or a draft or device

  // `boundary` empty means a hook that does nothing. `clock`'s wall time
  // decides whether a creation frame has expired; it must outlive the store.
  NativeCredentialStore(const Uuid& installationID, std::shared_ptr<NativeCredentialBackend> backend,
                        Boundary boundary = {}, Clock& clock = Clock::system());

  // Readers: nothing when the item does not exist.
  // The draft after the identity check, its access's validate() and the
  // voucher code's form.
  std::optional<NativeSetupDraft> loadDraft() const;
  // The device after validate().
  std::optional<NativeDeviceAccess> loadDevice() const;
  // The attempt after its checks; another installation's: kAttemptInstallation.
  std::optional<NativeStoredRecoveryAttempt> loadRecoveryAttempt() const;
  // True when "recovery-attempt" exists (not decoded) while neither a draft
  // nor a device is stored.
  bool hasAbandonedRecoveryAttempt() const;

  // Creates the draft, or amends the stored one keeping its entropy, access,
  // voucher code, a confirmed backup and a recorded creation frame (passkey
  // and gate may change, the backup may become confirmed, a frame may be
  // added). Reports "draft-saved".
  void saveDraft(const NativeSetupDraft& draft) const;
  // Starts over with new entropy while nothing binds the old: the stored
  // draft must equal `expected`, no device or attempt may be stored, and
  // neither draft may have a confirmed backup or a creation frame. Reports
  // "draft-replaced".
  void replaceDraft(const NativeSetupDraft& expected, const NativeSetupDraft& replacement) const;
  // Sets the voucher code (in its normalised form) of the stored draft,
  // which must equal `expected` except for passkey and gate. No draft:
  // NativeFailure unavailable.
  void setVoucherCode(std::string_view code, const NativeSetupDraft& expected) const;
  // Replaces the stored draft's creation frame by `frame` after the service
  // reported the stored one expired unclaimed. No draft, no frame, or a
  // resolution other than unclaimedExpired: NativeFailure invalidInput;
  // the expected draft or the resolution not matching the stored frame (or
  // that frame not yet expired by the clock): kFrameExpected; the new frame
  // must verify against the draft's key material (the verification's
  // failures pass through), carry a new operation and root record, and
  // expire later: kFrameNew.
  void recordCreationFrame(crypto::ByteView frame, const NativeCreationResolution& resolution,
                           const NativeSetupDraft& expected) const;

  // Makes `access` the installation's device and removes the setup items:
  // writes "device", reads it back, reports "device-installed" and
  // "cleanup-failed", deletes "setup-draft", reports "draft-removed",
  // deletes "recovery-attempt". A stored draft must have its backup
  // confirmed, a creation frame and no gate, and the same device keys; a
  // stored attempt the same device keys and an epoch not above the
  // access's; a stored device must equal the access.
  void installDevice(const NativeDeviceAccess& access) const;
  // Replaces the stored device by an access that supersedes it. No device:
  // NativeFailure unavailable.
  void updateDevice(const NativeDeviceAccess& access) const;
  // Deletes the device while no draft or attempt is stored (decodable or
  // not).
  void removeDevice() const;

  // Stores `attempt` (checked again from its record) as sorted-key JSON,
  // replacing the stored one only when it is `previous` (nullptr: none may
  // be stored, or the stored one is `attempt` itself). With a previous
  // attempt, it must be of the same account identity and neither a device
  // nor a draft may be stored; a first save checks no phase.
  void saveRecoveryAttempt(const NativeStoredRecoveryAttempt& attempt,
                           const NativeStoredRecoveryAttempt* previous) const;
  // Deletes an abandoned attempt (see hasAbandonedRecoveryAttempt).
  void discardAbandonedRecoveryAttempt() const;

  // Deletes "device", "recovery-attempt" and "setup-draft" in that order
  // (stopping at a failure), then requires that none of them reads back,
  // decodable or not.
  void removeAllCredentials() const;

  // The same operations under the backend's "credentials.lock".
  void lockedInstallDevice(const NativeDeviceAccess& access) const;
  void lockedUpdateDevice(const NativeDeviceAccess& access) const;
  void lockedRemoveDevice() const;
  void lockedDiscardAbandonedRecoveryAttempt() const;
  void lockedRemoveAllCredentials() const;

  const Uuid& installationID() const { return installationID_; }
  NativeCredentialBackend& backend() const { return *backend_; }

 private:
  void checkDraftIdentity(const NativeSetupDraft& draft) const;
  void writeRecord(std::string_view item, const crypto::SecretText& text) const;
  // Whether the item exists, its bytes not decoded.
  bool stored(std::string_view item) const;
  void requireGone(std::string_view item) const;
  void reportBoundary(std::string_view name) const;
  template <typename Operation>
  void locked(Operation&& operation) const;

  Uuid installationID_;
  std::shared_ptr<NativeCredentialBackend> backend_;
  Boundary boundary_;
  Clock* clock_;
};

}  // namespace riduve

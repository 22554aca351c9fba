// The keychain items of one installation and the lock that serialises
// changes to them across processes.
//
// Three items, each a generic password of service "Riduve native account v1"
// whose account is the installation UUID (upper case), "/" and the item name:
//   "device"            the NativeDeviceAccess JSON, in the shared group
//                       (RiduveKeychainGroup) that the file-system daemon
//                       also reads; readable after the first unlock;
//   "setup-draft"       the NativeSetupDraft JSON, and
//   "recovery-attempt"  the recovery attempt's sorted-key JSON, both in the
//                       draft group (RiduveDraftKeychainGroup) of the
//                       application; readable while unlocked.
// Nothing is synchronised to other machines. The keychain itself is the one
// the machine offers (platform/keychain/system_keychain.h): the Secret
// Service of the desktop session or private files. The two groups are kept
// apart in storage only: no keychain here can stop another process of the
// same user from reading either group.
//
// "credentials.lock" in <app-group container>/NativeOnboardingLocks/<UUID>/
// is the lock every read-check-write sequence on these items takes; it
// never waits.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include "platform/bundle/bundle.h"
#include "platform/crypto/secret.h"
#include "platform/keychain/keychain.h"
#include "shared/foundation/uuid.h"

namespace riduve {

// What the credential store reads and writes through: named items of one
// installation. Implementations decide where the items live.
class NativeCredentialBackend {
 public:
  virtual ~NativeCredentialBackend() = default;

  // The item's bytes, or nothing when the item does not exist.
  virtual std::optional<crypto::SecretBytes> read(std::string_view item) = 0;
  // Stores `data` as the item's value, creating the item when needed.
  virtual void write(std::string_view item, crypto::ByteView data) = 0;
  // Removes the item; removing an item that does not exist succeeds.
  virtual void deleteItem(std::string_view item) = 0;
};

class NativeKeychainCredentials final : public NativeCredentialBackend {
 public:
  static constexpr std::string_view kService = "Riduve native account v1";
  static constexpr std::string_view kDevice = "device";
  static constexpr std::string_view kSetupDraft = "setup-draft";
  static constexpr std::string_view kRecoveryAttempt = "recovery-attempt";

  // The (unit, line) of this type's validation failures.
  static constexpr std::string_view kUnit = "NativeAccount";
  static constexpr unsigned kUnknownItem = 300;   // an item name other than the three
  static constexpr unsigned kLockDirectory = 312;  // lock directory not a private directory of ours
  static constexpr unsigned kLockOpen = 323;       // "credentials.lock" cannot be opened (a link included)
  static constexpr unsigned kLockFile = 326;       // ... is not a private regular file of ours

  // The backend of `installationID` in the running program's bundle, over
  // the machine's keychain (chosen here, once per backend, and logged).
  // Fails with NativeFailure unavailable when RiduveKeychainGroup or
  // RiduveDraftKeychainGroup is missing, not text, empty, or both are equal,
  // or when RiduveGroup is missing or has no container; with PosixError when
  // the lock directory cannot be created; with validation kLockDirectory
  // when it is a link, not a directory, another user's, or open to group or
  // others (it is never repaired). The keychain choice's KeychainError
  // passes through.
  explicit NativeKeychainCredentials(const Uuid& installationID);
  // The same with a given bundle and keychain (null: the machine's).
  NativeKeychainCredentials(const Uuid& installationID, const Bundle& bundle, std::shared_ptr<Keychain> keychain);

  // Item names other than the three fail with validation kUnknownItem
  // before the keychain is touched. A locked keychain fails with
  // NativeFailure unavailable (nothing ever asks the user); every other
  // KeychainError passes through.
  std::optional<crypto::SecretBytes> read(std::string_view item) override;
  // Creates the item with its group's accessibility, or replaces its data.
  void write(std::string_view item, crypto::ByteView data) override;
  void deleteItem(std::string_view item) override;

  // Runs `operation` while holding "credentials.lock" and returns its
  // result; its exception passes through after the lock is released. Fails
  // before running it with validation kLockOpen or kLockFile, or with
  // NativeFailure unavailable at once when the lock is held elsewhere (in
  // this process too).
  template <typename Operation>
  std::invoke_result_t<Operation&> withCredentialsLock(Operation&& operation) const {
    CredentialsLock lock(*this);
    return operation();
  }

  const Uuid& installationID() const { return installationID_; }
  const std::string& sharedGroup() const { return sharedGroup_; }
  const std::string& draftGroup() const { return draftGroup_; }
  const std::filesystem::path& lockDirectory() const { return lockDirectory_; }
  const Keychain& keychain() const { return *keychain_; }

 private:
  // Holds "credentials.lock" from construction to destruction.
  class CredentialsLock {
   public:
    explicit CredentialsLock(const NativeKeychainCredentials& credentials);
    ~CredentialsLock();
    CredentialsLock(const CredentialsLock&) = delete;
    CredentialsLock& operator=(const CredentialsLock&) = delete;

   private:
    int fd_;
  };

  KeychainItem keychainItem(std::string_view item) const;

  Uuid installationID_;
  std::string sharedGroup_;
  std::string draftGroup_;
  std::filesystem::path lockDirectory_;
  std::shared_ptr<Keychain> keychain_;
};

}  // namespace riduve

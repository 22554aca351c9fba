// NativeAccountOperations: the signed account operations a connected device
// performs on the storage service's control endpoint for its user: the
// storage grant, vouchers, storage size, and the account's passkey records.
//
// Every operation builds a fresh storage client with `storage`, sends one
// control request (NativeStorageClient::control: one envelope, resent after
// server errors) against `checkpoint`, and parses the checked answer. The
// request body is the canonical array [label, production origin, action, hex
// account id of the storage client's keys, fields...]; answers are bound to
// the hex account id of `access`.
//
// Nothing is retried here beyond the storage client's own resends, and the
// value keeps no state: copies may run operations concurrently, each on its
// own storage client (what they share lives in the entitlement directory,
// under the request journal's lock). Operations are blocking calls of the
// calling task.
//
// Failures pass through unchanged: those of `storage` before anything is
// sent; the storage client's (NativeStorageFailure, NativeFailure,
// NativeSignedHTTP::Status, TransportError, ...); the entitlement parsers'
// (NativeFailure, NativeVoucherNoGain); for passkeys NativePasskeyRefused,
// NativeFailure validation ("NativeAccountOperations", kPasskeyList) for an
// answer that is no passkey list, invalidInput for a number that does not
// read, and the hex decoder's failure for bad hex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/clock.h"
#include "shared/account/account_client.h"
#include "shared/account/device_access.h"
#include "shared/account/entitlement_documents.h"
#include "shared/account/passkey_names.h"
#include "shared/foundation/account_records.h"
#include "shared/storage/storage_client.h"

namespace riduve {

struct NativeAccountOperations {
  static constexpr std::string_view kUnit = "NativeAccountOperations";
  static constexpr unsigned kPasskeyList = 1490;  // answer is not a passkey list of this account
  // The longest credential id an authenticator may return.
  static constexpr std::size_t kLongestCredential = 1023;

  static constexpr std::string_view kEntitlementLabel = "riduve-entitlement-v1";
  static constexpr std::string_view kPasskeyLabel = "riduve-passkey-v1";

  using StorageSource = std::function<std::unique_ptr<NativeStorageClient>()>;

  NativeDeviceAccess access;    // the device's keys; epoch and epochKey seal passkey names
  NativeCheckpoint checkpoint;  // every request is made against it
  StorageSource storage;        // a new storage client per operation, or throws

  NativeAccountOperations(NativeDeviceAccess access, NativeCheckpoint checkpoint, StorageSource storage);
  NativeAccountOperations(const NativeAccountOperations& other);
  NativeAccountOperations& operator=(const NativeAccountOperations& other);
  NativeAccountOperations(NativeAccountOperations&&) = default;
  NativeAccountOperations& operator=(NativeAccountOperations&&) = default;

  // A device storage client for `client`'s endpoint with `access` as its keys,
  // the entitlement directory as its state directory and the account client's
  // transfer budget. Failures of the directory and of the construction are
  // thrown; nothing is sent.
  static std::unique_ptr<NativeStorageClient> makeStorageClient(NativeAccountClient& client,
                                                                const NativeDeviceAccess& access);

  // The lower-case hex of the access's account id: what every answer must
  // name.
  std::string binding() const;

  // ---- Entitlements ----

  // One "riduve-entitlement-v1" request: its checked answer statement.
  // "status" (no fields) is sent through this directly and its answer read
  // with NativeStorageGrant::fromStatement.
  std::vector<std::string> entitlement(std::string_view action, const std::vector<std::string>& fields) const;
  // What the voucher would add; nothing when the service answers
  // "unavailable". `code` is sent as given (callers normalise it first).
  std::optional<NativeVoucherOffer> previewVoucher(std::string_view code) const;
  std::optional<NativeVoucherRedemption> redeemVoucher(std::string_view code) const;
  // The resize offer for `allowance` bytes (0: the current offer alone).
  NativeResizeOffer previewResize(std::uint64_t allowance) const;
  // Applies a storage size of `allowance` bytes ending at `endsAt`, sent as
  // whole seconds since 1970 cut towards zero. A time before 1970 is
  // invalidInput before anything is sent.
  NativeResizeResult resize(std::uint64_t allowance, WallTime endsAt) const;

  // ---- Passkey records ----

  // One "riduve-passkey-v1" request: the account's passkeys as the service
  // lists them afterwards, in its order, names opened where they were sealed
  // in the current epoch. A refusal throws NativePasskeyRefused.
  std::vector<NativePasskeyEntry> passkeys(std::string_view action, const std::vector<std::string>& fields) const;
  // Registers a passkey with `name` sealed for it. A credential id longer
  // than 1,023 bytes is invalidInput before anything is sent: eight such
  // records would no longer fit one list answer, and the account's list
  // could not be read again. When the service already
  // holds the credential ("exists"), the record is replaced: "remove" (an
  // "unknown" refusal ignored), then "add" again with the same fields, once.
  // An invalid name is validation before anything is sent.
  std::vector<NativePasskeyEntry> addPasskey(crypto::ByteView credential, std::string_view algorithm,
                                             crypto::ByteView publicKey, crypto::ByteView locked,
                                             std::string_view name) const;
  std::vector<NativePasskeyEntry> removePasskey(crypto::ByteView credential) const;
  // Seals `name` anew in the current epoch. An invalid name is validation
  // before anything is sent.
  std::vector<NativePasskeyEntry> renamePasskey(crypto::ByteView credential, std::string_view name) const;

  // The entries of a passkey answer for `access`'s account, names opened
  // with its current epoch key where they were sealed in its epoch. A
  // refusal throws NativePasskeyRefused; the other failures are those of
  // passkeys(_:fields:).
  static std::vector<NativePasskeyEntry> readPasskeyList(const std::vector<std::string>& answer,
                                                         const NativeDeviceAccess& access);

 private:
  std::vector<std::string> send(std::string_view label, std::string_view action,
                                const std::vector<std::string>& fields) const;
};

}  // namespace riduve

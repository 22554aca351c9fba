#include "shared/account/device_access.h"

#include "platform/crypto/ed25519.h"
#include "platform/crypto/x25519.h"
#include "shared/foundation/json_fields.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/native_keys.h"

namespace riduve {

namespace {

bool same(crypto::ByteView a, crypto::ByteView b) { return crypto::constant_time_equal(a, b); }

}  // namespace

NativeDeviceAccess NativeDeviceAccess::copy() const {
  NativeDeviceAccess out;
  out.identity = identity;
  out.deviceSigning = deviceSigning.copy();
  out.deviceWrapping = deviceWrapping.copy();
  out.epoch = epoch;
  out.epochKey = epochKey.copy();
  out.rootDirectoryID = rootDirectoryID;
  if (journalKey) out.journalKey = journalKey->copy();
  return out;
}

const crypto::SecretBytes& NativeDeviceAccess::effectiveJournalKey() const {
  return journalKey ? *journalKey : epochKey;
}

void NativeDeviceAccess::validate() const {
  identity.validate();
  if (deviceSigning.size() != 32 || deviceWrapping.size() != 32 || epochKey.size() != 32 ||
      rootDirectoryID.size() != 32 || (journalKey && journalKey->size() != 32)) {
    throw NativeFailure::validation("NativeAccount", 69);
  }
  (void)crypto::ed25519_public_key(deviceSigning);
  (void)crypto::x25519_public_key(deviceWrapping);
}

crypto::Bytes NativeDeviceAccess::deviceID() const {
  return NativeKeys::deviceStatementDigest(identity.account, crypto::ed25519_public_key(deviceSigning),
                                           crypto::x25519_public_key(deviceWrapping));
}

bool NativeDeviceAccess::sharesJournal(const NativeDeviceAccess& other) const {
  return identity == other.identity && same(deviceSigning, other.deviceSigning) &&
         same(deviceWrapping, other.deviceWrapping) && rootDirectoryID == other.rootDirectoryID &&
         same(effectiveJournalKey(), other.effectiveJournalKey());
}

bool NativeDeviceAccess::supersedes(const NativeDeviceAccess& other) const {
  return sharesJournal(other) &&
         (epoch > other.epoch || (epoch == other.epoch && same(epochKey, other.epochKey)));
}

bool operator==(const NativeDeviceAccess& a, const NativeDeviceAccess& b) {
  return a.identity == b.identity && same(a.deviceSigning, b.deviceSigning) &&
         same(a.deviceWrapping, b.deviceWrapping) && a.epoch == b.epoch && same(a.epochKey, b.epochKey) &&
         a.rootDirectoryID == b.rootDirectoryID && a.journalKey.has_value() == b.journalKey.has_value() &&
         (!a.journalKey || same(*a.journalKey, *b.journalKey));
}

nlohmann::ordered_json NativeDeviceAccess::toJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["identity"] = identity.toJson();
  out["deviceSigning"] = jsonfield::bytesValue(deviceSigning);
  out["deviceWrapping"] = jsonfield::bytesValue(deviceWrapping);
  out["epoch"] = epoch;
  out["epochKey"] = jsonfield::bytesValue(epochKey);
  out["rootDirectoryID"] = jsonfield::bytesValue(rootDirectoryID);
  if (journalKey) out["journalKey"] = jsonfield::bytesValue(*journalKey);
  return out;
}

NativeDeviceAccess NativeDeviceAccess::fromJson(const nlohmann::json& object) {
  NativeDeviceAccess access;
  access.identity = NativeAccountIdentity::fromJson(jsonfield::required(object, "identity"));
  access.deviceSigning = jsonfield::secret(jsonfield::required(object, "deviceSigning"));
  access.deviceWrapping = jsonfield::secret(jsonfield::required(object, "deviceWrapping"));
  access.epoch = jsonfield::unsigned64(jsonfield::required(object, "epoch"));
  access.epochKey = jsonfield::secret(jsonfield::required(object, "epochKey"));
  access.rootDirectoryID = jsonfield::bytes(jsonfield::required(object, "rootDirectoryID"));
  if (auto* key = jsonfield::member(object, "journalKey")) access.journalKey = jsonfield::secret(*key);
  return access;
}

}  // namespace riduve

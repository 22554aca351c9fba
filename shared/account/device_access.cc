/*
 * Copies, checks, compares and serialises one device's credentials for an account. Both JSON forms
 * run through one writer, accessJson, and one reader, accessOf; a null JsonSecrets pointer puts
 * the keys in the JSON itself, a non-null one moves them by path and leaves empty strings behind.
 * Writer, reader and expectSecrets must therefore agree on the member names. The comparisons build
 * on each other: supersedes needs sharesJournal, which compares effective journal keys.
 */
#include "shared/account/device_access.h"

#include "platform/crypto/ed25519.h"
#include "platform/crypto/x25519.h"
#include "shared/foundation/json_fields.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/native_keys.h"

namespace riduve {

namespace {

// Takes the same time wherever the bytes differ, so timing does not show how much of a key
// matched.
bool sameSecret(crypto::ByteView a, crypto::ByteView b) { return crypto::constant_time_equal(a, b); }

}  // namespace

NativeDeviceAccess NativeDeviceAccess::copy() const {
  // Fields are copied one by one because the copy constructor is deleted; a field added to the
  // struct but not here would keep its default in the copy.
  NativeDeviceAccess out;
  out.identity = identity;
  out.deviceSigning = deviceSigning.copy();
  out.deviceWrapping = deviceWrapping.copy();
  out.epoch = epoch;
  out.epochKey = epochKey.copy();
  out.rootDirectoryID = rootDirectoryID;
  // An absent journalKey stays absent, so the copy still falls back to its own epochKey and
  // compares equal to the source.
  if (journalKey) out.journalKey = journalKey->copy();
  return out;
}

const crypto::SecretBytes& NativeDeviceAccess::effectiveJournalKey() const {
  // The reference points into this object and must not outlive it.
  return journalKey ? *journalKey : epochKey;
}

void NativeDeviceAccess::validate() const {
  identity.validate();
  // Lengths are settled before the two derivations below, whose results are dropped: they run only
  // to throw on a key that does not load.
  if (deviceSigning.size() != 32 || deviceWrapping.size() != 32 || epochKey.size() != 32 ||
      rootDirectoryID.size() != 32 || (journalKey && journalKey->size() != 32)) {
    throw NativeFailure::validation("NativeAccount", 69);
  }
  (void)crypto::ed25519_public_key(deviceSigning);
  (void)crypto::x25519_public_key(deviceWrapping);
}

crypto::Bytes NativeDeviceAccess::deviceID() const {
  // Epoch, epochKey and journalKey take no part, so the ID survives an epoch change.
  return NativeKeys::deviceStatementDigest(identity.account, crypto::ed25519_public_key(deviceSigning),
                                           crypto::x25519_public_key(deviceWrapping));
}

bool NativeDeviceAccess::sharesJournal(const NativeDeviceAccess& other) const {
  // Comparing effective keys lets a record without journalKey and with epochKey K match a later
  // one whose journalKey is K.
  return identity == other.identity && sameSecret(deviceSigning, other.deviceSigning) &&
         sameSecret(deviceWrapping, other.deviceWrapping) && rootDirectoryID == other.rootDirectoryID &&
         sameSecret(effectiveJournalKey(), other.effectiveJournalKey());
}

bool NativeDeviceAccess::supersedes(const NativeDeviceAccess& other) const {
  // With the journal shared, epoch 5 supersedes epoch 4 whatever their epoch keys, while 5 against
  // 5 needs equal ones. Equal records thus supersede each other.
  return sharesJournal(other) &&
         (epoch > other.epoch || (epoch == other.epoch && sameSecret(epochKey, other.epochKey)));
}

bool operator==(const NativeDeviceAccess& a, const NativeDeviceAccess& b) {
  // Stricter than sharesJournal: an absent journalKey differs from a present one holding the same
  // bytes as epochKey. Presence is compared before the keys, so neither optional is dereferenced
  // while empty.
  return a.identity == b.identity && sameSecret(a.deviceSigning, b.deviceSigning) &&
         sameSecret(a.deviceWrapping, b.deviceWrapping) && a.epoch == b.epoch && sameSecret(a.epochKey, b.epochKey) &&
         a.rootDirectoryID == b.rootDirectoryID && a.journalKey.has_value() == b.journalKey.has_value() &&
         (!a.journalKey || sameSecret(*a.journalKey, *b.journalKey));
}

namespace {

JsonPath under(const JsonPath& at, std::string_view name) {
  JsonPath path = at;
  path.push_back(name);
  return path;
}

// The record's JSON; with `secrets`, the keys are lent to it and left empty.
nlohmann::ordered_json accessJson(const NativeDeviceAccess& access, JsonSecrets* secrets, const JsonPath& at) {
  const auto key = [&](std::string_view name, const crypto::SecretBytes& bytes) -> nlohmann::ordered_json {
    if (secrets == nullptr) return jsonfield::bytesValue(bytes);
    secrets->lend(under(at, name), bytes);
    return "";
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["identity"] = access.identity.toJson();
  out["deviceSigning"] = key("deviceSigning", access.deviceSigning);
  out["deviceWrapping"] = key("deviceWrapping", access.deviceWrapping);
  out["epoch"] = access.epoch;
  out["epochKey"] = key("epochKey", access.epochKey);
  out["rootDirectoryID"] = jsonfield::bytesValue(access.rootDirectoryID);
  // Omitted rather than written as null, matching accessOf, which reads a missing member as no
  // journal key.
  if (access.journalKey) out["journalKey"] = key("journalKey", *access.journalKey);
  return out;
}

NativeDeviceAccess accessOf(const nlohmann::json& object, JsonSecrets* secrets, const JsonPath& at) {
  const auto key = [&](const nlohmann::json& value, std::string_view name) {
    if (secrets == nullptr) return jsonfield::secret(value);
    // With `secrets`, the string only shows that the member is present; its content is ignored and
    // the key comes from the path.
    if (!value.is_string()) throw NativeFailure::invalidInput();
    return secrets->take(under(at, name));
  };
  NativeDeviceAccess access;
  access.identity = NativeAccountIdentity::fromJson(jsonfield::required(object, "identity"));
  access.deviceSigning = key(jsonfield::required(object, "deviceSigning"), "deviceSigning");
  access.deviceWrapping = key(jsonfield::required(object, "deviceWrapping"), "deviceWrapping");
  access.epoch = jsonfield::unsigned64(jsonfield::required(object, "epoch"));
  access.epochKey = key(jsonfield::required(object, "epochKey"), "epochKey");
  access.rootDirectoryID = jsonfield::bytes(jsonfield::required(object, "rootDirectoryID"));
  if (auto* value = jsonfield::member(object, "journalKey")) access.journalKey = key(*value, "journalKey");
  return access;
}

}  // namespace

nlohmann::ordered_json NativeDeviceAccess::toJson() const { return accessJson(*this, nullptr, {}); }

NativeDeviceAccess NativeDeviceAccess::fromJson(const nlohmann::json& object) { return accessOf(object, nullptr, {}); }

nlohmann::ordered_json NativeDeviceAccess::toJson(JsonSecrets& secrets, const JsonPath& at) const {
  return accessJson(*this, &secrets, at);
}

void NativeDeviceAccess::expectSecrets(JsonSecrets& secrets, const JsonPath& at) {
  // journalKey is marked too, since whether the record has one is not known at this point.
  for (std::string_view name : {"deviceSigning", "deviceWrapping", "epochKey", "journalKey"}) {
    secrets.expect(under(at, name));
  }
}

// Builds the whole JSON and drops it; only the lending done along the way matters.
void NativeDeviceAccess::lendSecrets(JsonSecrets& secrets, const JsonPath& at) const {
  (void)accessJson(*this, &secrets, at);
}

NativeDeviceAccess NativeDeviceAccess::fromJson(const nlohmann::json& object, JsonSecrets& secrets,
                                                const JsonPath& at) {
  return accessOf(object, &secrets, at);
}

}  // namespace riduve

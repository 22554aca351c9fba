/*
 * Writes a setup draft and its passkey as JSON, reads them back, and copies and compares drafts.
 * There are two JSON forms, both built by draftJson and read by draftOf: the plain one holds the
 * entropy and the access in the JSON itself, the other passes the secret values through a
 * JsonSecrets. For the second form expectSecrets, draftJson and draftOf must use the same paths.
 * Optional fields are left out when unset, and a missing one reads as unset.
 */
#include "shared/account/setup_draft.h"

#include "shared/foundation/json_fields.h"
#include "shared/foundation/native_failure.h"

namespace riduve {

// ordered_json keeps the members in the order they are set here, so moving a line changes the
// written text.
nlohmann::ordered_json NativeSetupPasskey::toJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["credential"] = jsonfield::bytesValue(credential);
  out["algorithm"] = algorithm;
  out["publicKey"] = jsonfield::bytesValue(publicKey);
  out["securityKey"] = securityKey;
  out["name"] = name;
  if (locked) out["locked"] = jsonfield::bytesValue(*locked);
  if (sealedName) out["sealedName"] = jsonfield::bytesValue(*sealedName);
  return out;
}

// Reads the names that toJson writes. Only `locked` and `sealedName` are read as optional,
// matching the two that toJson may leave out.
NativeSetupPasskey NativeSetupPasskey::fromJson(const nlohmann::json& object) {
  NativeSetupPasskey passkey;
  passkey.credential = jsonfield::bytes(jsonfield::required(object, "credential"));
  passkey.algorithm = jsonfield::text(jsonfield::required(object, "algorithm"));
  passkey.publicKey = jsonfield::bytes(jsonfield::required(object, "publicKey"));
  passkey.securityKey = jsonfield::boolean(jsonfield::required(object, "securityKey"));
  passkey.name = jsonfield::text(jsonfield::required(object, "name"));
  passkey.locked = jsonfield::optionalBytes(object, "locked");
  passkey.sealedName = jsonfield::optionalBytes(object, "sealedName");
  return passkey;
}

// Whatever is not `phrase` is written as "passkey", so a third gate needs its own branch here and
// in setupGateFromText.
std::string_view to_string(NativeSetupGate gate) {
  return gate == NativeSetupGate::phrase ? "phrase" : "passkey";
}

// The inverse of to_string, with exact, case-sensitive matches. Unknown text gives nothing, and
// draftOf turns that into a failure.
std::optional<NativeSetupGate> setupGateFromText(std::string_view text) {
  if (text == "phrase") return NativeSetupGate::phrase;
  if (text == "passkey") return NativeSetupGate::passkey;
  return std::nullopt;
}

// Copies field by field, as the entropy and the access are duplicated through their own copy(). A
// new field must be added here, in draftJson, in draftOf and in operator==, or it is silently lost
// or ignored.
NativeSetupDraft NativeSetupDraft::copy() const {
  NativeSetupDraft out;
  out.installationID = installationID;
  out.entropy = entropy.copy();
  out.access = access.copy();
  out.backupConfirmed = backupConfirmed;
  out.creationFrame = creationFrame;
  out.voucherCode = voucherCode;
  out.passkey = passkey;
  out.gate = gate;
  return out;
}

// Put together on each call from the entropy and the keys in `access`, so the draft keeps no
// second set that could drift from them.
NativeKeys::Material NativeSetupDraft::keyMaterial() const {
  return NativeKeys::Material::restore(entropy, access.deviceSigning, access.deviceWrapping, access.epochKey,
                                       access.rootDirectoryID);
}

namespace {

// The draft's JSON; with `secrets`, the entropy and the access's keys are
// lent to it and left empty.
nlohmann::ordered_json draftJson(const NativeSetupDraft& draft, JsonSecrets* secrets) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["installationID"] = draft.installationID.text();
  if (secrets == nullptr) {
    out["entropy"] = jsonfield::bytesValue(draft.entropy);
    out["access"] = draft.access.toJson();
  } else {
    secrets->lend({"entropy"}, draft.entropy);
    // The member stays as an empty string because draftOf still requires it to be there and to be
    // a string.
    out["entropy"] = "";
    out["access"] = draft.access.toJson(*secrets, {"access"});
  }
  out["backupConfirmed"] = draft.backupConfirmed;
  if (draft.creationFrame) out["creationFrame"] = jsonfield::bytesValue(*draft.creationFrame);
  if (draft.voucherCode) out["voucherCode"] = *draft.voucherCode;
  if (draft.passkey) out["passkey"] = draft.passkey->toJson();
  if (draft.gate) out["gate"] = std::string(to_string(*draft.gate));
  return out;
}

// Reads both forms; a null `secrets` means the plain one. It has to mirror draftJson, including
// which members may be missing.
NativeSetupDraft draftOf(const nlohmann::json& object, JsonSecrets* secrets) {
  NativeSetupDraft draft;
  draft.installationID = jsonfield::uuid(jsonfield::required(object, "installationID"));
  const nlohmann::json& entropy = jsonfield::required(object, "entropy");
  const nlohmann::json& access = jsonfield::required(object, "access");
  if (secrets == nullptr) {
    draft.entropy = jsonfield::secret(entropy);
    draft.access = NativeDeviceAccess::fromJson(access);
  } else {
    // Only the type of the JSON value is checked in this form; the entropy itself comes from
    // `secrets`.
    if (!entropy.is_string()) throw NativeFailure::invalidInput();
    draft.entropy = secrets->take({"entropy"});
    draft.access = NativeDeviceAccess::fromJson(access, *secrets, {"access"});
  }
  draft.backupConfirmed = jsonfield::boolean(jsonfield::required(object, "backupConfirmed"));
  draft.creationFrame = jsonfield::optionalBytes(object, "creationFrame");
  if (auto* code = jsonfield::member(object, "voucherCode")) draft.voucherCode = jsonfield::text(*code);
  if (auto* passkey = jsonfield::member(object, "passkey")) draft.passkey = NativeSetupPasskey::fromJson(*passkey);
  if (auto* gate = jsonfield::member(object, "gate")) {
    draft.gate = setupGateFromText(jsonfield::text(*gate));
    // A gate that is present but unknown refuses the whole draft. Reading it as unset would lose
    // the choice the next time the draft is written.
    if (!draft.gate) throw NativeFailure::invalidInput();
  }
  return draft;
}

}  // namespace

nlohmann::ordered_json NativeSetupDraft::toJson() const { return draftJson(*this, nullptr); }

NativeSetupDraft NativeSetupDraft::fromJson(const nlohmann::json& object) { return draftOf(object, nullptr); }

nlohmann::ordered_json NativeSetupDraft::toJson(JsonSecrets& secrets) const { return draftJson(*this, &secrets); }

// Names the paths that draftJson lends and draftOf takes; a secret added to the draft needs its
// path in all three.
void NativeSetupDraft::expectSecrets(JsonSecrets& secrets) {
  secrets.expect({"entropy"});
  NativeDeviceAccess::expectSecrets(secrets, {"access"});
}

NativeSetupDraft NativeSetupDraft::fromJson(const nlohmann::json& object, JsonSecrets& secrets) {
  return draftOf(object, &secrets);
}

// The entropy is compared in constant time, so the time taken does not show how many leading bytes
// agree. Two unset optional fields are equal; a set one never equals an unset one.
bool operator==(const NativeSetupDraft& a, const NativeSetupDraft& b) {
  return a.installationID == b.installationID && crypto::constant_time_equal(a.entropy, b.entropy) &&
         a.access == b.access && a.backupConfirmed == b.backupConfirmed && a.creationFrame == b.creationFrame &&
         a.voucherCode == b.voucherCode && a.passkey == b.passkey && a.gate == b.gate;
}

}  // namespace riduve

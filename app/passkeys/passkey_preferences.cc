/*
 * Translates between the account facts and the JSON values held in the preferences. Nothing is
 * cached: each call reads or writes the store passed to it, and identifiers are turned to hex the
 * same way for writing and for lookup.
 */
#include "app/passkeys/passkey_preferences.h"

#include <set>
#include <vector>

#include "shared/foundation/byte_coding.h"

namespace riduve::NativePasskey {
namespace {

// The list as stored; anything but an array of strings counts as empty,
// and entries that are not strings are dropped.
std::set<std::string> securityKeys(const Preferences& defaults) {
  std::set<std::string> keys;
  const std::optional<nlohmann::json> stored = defaults.value(kSecurityKeyPasskeys);
  if (!stored || !stored->is_array()) return keys;
  for (const nlohmann::json& entry : *stored) {
    // One entry of another type empties the whole result, including strings already collected:
    // ["ab", 5] gives no keys.
    if (!entry.is_string()) return {};
    keys.insert(entry.get<std::string>());
  }
  return keys;
}

}  // namespace

std::string phraseCheckedKey(crypto::ByteView accountID) { return kPhraseCheckedPrefix + NativeProfile::hex(accountID); }

void recordPhraseChecked(crypto::ByteView accountID, Preferences& defaults, PreferenceTime now) {
  // Seconds as a double, so fractions survive: 1.5 s after the epoch is stored as 1.5.
  const std::chrono::duration<double> since = now.time_since_epoch();
  defaults.set(phraseCheckedKey(accountID), since.count());
}

std::optional<PreferenceTime> phraseCheckedDate(crypto::ByteView accountID, const Preferences& defaults) {
  const std::optional<nlohmann::json> stored = defaults.value(phraseCheckedKey(accountID));
  if (!stored || !stored->is_number()) return std::nullopt;
  const std::chrono::duration<double> since(stored->get<double>());
  // The cast cuts off whatever is finer than the clock's tick.
  return PreferenceTime(std::chrono::duration_cast<PreferenceTime::duration>(since));
}

void markSecurityKey(crypto::ByteView credentialID, Preferences& defaults) {
  // The full list is read, extended and written back; the set makes marking a credential twice
  // harmless.
  std::set<std::string> keys = securityKeys(defaults);
  keys.insert(NativeProfile::hex(credentialID));
  defaults.set(kSecurityKeyPasskeys, std::vector<std::string>(keys.begin(), keys.end()));
}

bool isSecurityKey(crypto::ByteView credentialID, const Preferences& defaults) {
  return securityKeys(defaults).contains(NativeProfile::hex(credentialID));
}

void forgetPhraseChecked(crypto::ByteView accountID, Preferences& defaults) {
  defaults.remove(phraseCheckedKey(accountID));
  defaults.remove(kSecurityKeyPasskeys);
}

}  // namespace riduve::NativePasskey

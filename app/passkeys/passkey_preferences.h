// Two facts about the account's protection that only this computer keeps,
// in the application's preferences, because the service does not hold
// them: when the user last proved the paper copy of the recovery phrase
// (one key per account), and which passkeys are hardware security keys
// (one list for every account here).
//
// Keys: "RiduvePhraseChecked." followed by the account identifier in
// lower-case hex, holding the date as seconds since 1970; and
// "RiduveSecurityKeyPasskeys", an array of lower-case hex credential
// identifiers without duplicates, in no particular order. A value of
// another type reads as absent. Main actor (Preferences is).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/crypto/secret.h"
#include "platform/preferences/preferences.h"

namespace riduve::NativePasskey {

inline constexpr const char* kPhraseCheckedPrefix = "RiduvePhraseChecked.";
inline constexpr const char* kSecurityKeyPasskeys = "RiduveSecurityKeyPasskeys";

using PreferenceTime = std::chrono::system_clock::time_point;

// The phrase-check key of `accountID`.
std::string phraseCheckedKey(crypto::ByteView accountID);

// Stores `now` as the account's last phrase check, replacing an earlier one.
void recordPhraseChecked(crypto::ByteView accountID, Preferences& defaults,
                         PreferenceTime now = std::chrono::system_clock::now());
// The stored date; nothing when the key is missing or holds anything but a
// date.
std::optional<PreferenceTime> phraseCheckedDate(crypto::ByteView accountID, const Preferences& defaults);

// Adds the credential to the security-key list (once).
void markSecurityKey(crypto::ByteView credentialID, Preferences& defaults);
// Whether the list holds the credential; a missing list holds nothing.
bool isSecurityKey(crypto::ByteView credentialID, const Preferences& defaults);

// Removes the account's phrase-check key and the whole security-key list
// (shared by every account here): the local data of a deleted account is
// wiped.
void forgetPhraseChecked(crypto::ByteView accountID, Preferences& defaults);

}  // namespace riduve::NativePasskey

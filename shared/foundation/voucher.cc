/*
 * Turns typed voucher codes into their one stored form and reads the service's voucher-check
 * replies. A reply is parsed, checked against the account and the hash of the creation frame, and
 * built into a NativeCreationResolution. That value is then written out again and compared with
 * the received bytes, so only the exact text for that outcome is accepted. The numbers passed to
 * NativeFailure::validation tell callers and tests which check refused.
 */
#include "shared/foundation/voucher.h"

#include <nlohmann/json.hpp>

#include <set>

#include "platform/crypto/sha256.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/package.h"

namespace riduve {
namespace NativeEndpoint {

namespace {
// Has no I, L, O or U. codeCharacter turns the first three into digits, but U has no reading and
// so makes a code invalid.
constexpr std::string_view kVoucherAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::size_t kVoucherLength = 20;
// Counts raw bytes before blanks and dashes are dropped, so a valid code padded to 65 bytes is
// refused.
constexpr std::size_t kTypedCap = 64;

// The character a typed ASCII byte stands for in a code: nothing for a
// blank (space, tab, line feed, vertical tab, form feed, carriage return)
// or "-"; letters upper-cased, I and L read as 1, O as 0.
std::optional<char> codeCharacter(char c) {
  if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '-') return std::nullopt;
  // Raising the case first lets the two tests below cover i, l and o as well; only ASCII letters
  // change, whatever the locale.
  char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (upper == 'I' || upper == 'L') upper = '1';
  if (upper == 'O') upper = '0';
  return upper;
}

}  // namespace

std::string normalizedVoucherCode(std::string_view typed) {
  if (typed.size() > kTypedCap) throw NativeFailure::validation("NativeEndpoint", 86);
  std::string code;
  for (char c : typed) {
    auto byte = static_cast<unsigned char>(c);
    // Thrown from inside the loop, so a byte beyond ASCII is reported as 86 even when the code
    // would also fail the length or alphabet check as 90.
    if (byte >= 0x80) throw NativeFailure::validation("NativeEndpoint", 86);
    if (const std::optional<char> character = codeCharacter(c)) code += *character;
  }
  if (code.size() != kVoucherLength || code.find_first_not_of(kVoucherAlphabet) != std::string::npos) {
    throw NativeFailure::validation("NativeEndpoint", 90);
  }
  return code;
}

CharactersOutsideCodes charactersOutsideCodes(std::string_view typed) {
  CharactersOutsideCodes outside;
  for (char c : typed) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      outside.others = true;
      continue;
    }
    const std::optional<char> character = codeCharacter(c);
    // Tested on the converted character, so a typed "l" counts as 1 and is not reported.
    if (!character || kVoucherAlphabet.find(*character) != std::string_view::npos) continue;
    // Tab, line feed and the other blanks were skipped above, so what is caught here is the
    // remaining control characters and DEL.
    if (byte <= 0x20 || byte == 0x7f) {
      outside.others = true;
    } else if (outside.printable.find(*character) == std::string::npos) {
      outside.printable += *character;
    }
  }
  return outside;
}

std::uint64_t enrollRequestExpiry(crypto::ByteView creationFrame) {
  std::vector<crypto::Bytes> items =
      NativeProfile::unpack(creationFrame, 1, 12, NativeProfile::packageMaxBytes);
  std::vector<std::string> request =
      NativeProfile::parseStatement(crypto::ByteView(items[4]), "riduve-account-v1", "enroll-request", 7, 4096);
  // Only the canonical decimal form passes: "01" and 18446744073709551616, one past the largest
  // value, both give nothing.
  std::optional<std::uint64_t> expiry = NativeProfile::canonicalUInt64(request[6]);
  if (!expiry) throw NativeFailure::invalidInput();
  return *expiry;
}

}  // namespace NativeEndpoint

NativeCreationResolution NativeCreationResolution::claimed(NativeCreationBinding binding) {
  NativeCreationResolution r;
  r.kind = Case::claimed;
  r.binding = std::move(binding);
  return r;
}

NativeCreationResolution NativeCreationResolution::redeemed(NativeCreationBinding binding) {
  NativeCreationResolution r;
  r.kind = Case::redeemed;
  r.binding = std::move(binding);
  return r;
}

NativeCreationResolution NativeCreationResolution::unclaimedExpired(crypto::Bytes account, crypto::Bytes creation,
                                                                    std::uint64_t expiry) {
  NativeCreationResolution r;
  r.kind = Case::unclaimedExpired;
  r.account = std::move(account);
  r.creation = std::move(creation);
  r.expiry = expiry;
  return r;
}

NativeCreationResolution NativeCreationResolution::unavailable() { return NativeCreationResolution(); }

namespace {

constexpr std::string_view kReplyVersion = "riduve-voucher-check-v1";

// An object's keys are distinct, so equal counts plus every key being expected means the two sets
// are the same. Anything that is not an object gives false.
bool hasExactKeys(const nlohmann::json& object, std::set<std::string> keys) {
  if (!object.is_object() || object.size() != keys.size()) return false;
  for (const auto& [key, value] : object.items()) {
    if (!keys.contains(key)) return false;
  }
  return true;
}

// A missing key or a value that is not text counts as a mismatch instead of throwing, which lets
// callers choose the failure.
bool isText(const nlohmann::json& object, const char* key, const std::string& expected) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get<std::string>() == expected;
}

// The number must arrive as JSON text: "1" is read, a bare 1 is refused.
std::uint64_t decimalField(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) throw NativeFailure::invalidInput();
  std::optional<std::uint64_t> value = NativeProfile::canonicalUInt64(it->get<std::string>());
  if (!value) throw NativeFailure::invalidInput();
  return *value;
}

// The exact reply the service writes for `resolution`.
std::string replyText(const NativeCreationResolution& resolution) {
  // Key order, the lack of spacing and the closing braces are all part of the comparison in
  // fromVoucherCheck, so a change here changes which replies are accepted.
  std::string prefix = "{\"Version\":\"" + std::string(kReplyVersion) + "\",\"Status\":{\"kind\":";
  switch (resolution.kind) {
    case NativeCreationResolution::Case::unavailable:
      return prefix + "\"unavailable\"}}";
    case NativeCreationResolution::Case::unclaimedExpired:
      return prefix + "\"unclaimed-expired\",\"account\":\"" + NativeProfile::hex(resolution.account) +
             "\",\"creation\":\"" + NativeProfile::hex(resolution.creation) + "\",\"expiry\":\"" +
             NativeProfile::decimal(resolution.expiry) + "\"}}";
    case NativeCreationResolution::Case::claimed:
    case NativeCreationResolution::Case::redeemed: {
      // Needs the binding to be set, as the claimed and redeemed factories do.
      const NativeCreationBinding& b = *resolution.binding;
      const char* kind = resolution.kind == NativeCreationResolution::Case::claimed ? "claimed" : "redeemed";
      return prefix + "\"" + kind + "\",\"binding\":{\"account\":\"" + NativeProfile::hex(b.account) +
             "\",\"creation\":\"" + NativeProfile::hex(b.creation) + "\",\"acceptedAt\":\"" +
             NativeProfile::decimal(b.acceptedAt) + "\"}}}";
    }
  }
  return {};
}

}  // namespace

// Checks run from the outer shape inwards, then against the account and frame, then on times, and
// last on the exact bytes. The order decides which failure is seen when a reply is wrong in
// several ways.
NativeCreationResolution NativeCreationResolution::fromVoucherCheck(crypto::ByteView reply,
                                                                    const std::optional<crypto::Bytes>& creationFrame,
                                                                    crypto::ByteView account, const Clock& clock) {
  nlohmann::json json = readJson(reply);
  if (!hasExactKeys(json, {"Version", "Status"}) || !isText(json, "Version", std::string(kReplyVersion))) {
    throw NativeFailure::invalidInput();
  }
  const nlohmann::json& status = json["Status"];
  // The presence test must come first, because indexing a const JSON object with a missing key is
  // undefined.
  if (!status.is_object() || !status.contains("kind") || !status["kind"].is_string()) {
    throw NativeFailure::invalidInput();
  }
  // Required for every kind, even "unavailable", and needed before the frame is hashed below.
  if (!creationFrame) throw NativeFailure::invalidInput();
  crypto::Bytes accountBytes(account.begin(), account.end());
  crypto::Digest digest = crypto::sha256(*creationFrame);
  crypto::Bytes creation(digest.begin(), digest.end());
  std::string accountHex = NativeProfile::hex(account);
  std::string creationHex = NativeProfile::hex(creation);

  std::string kind = status["kind"].get<std::string>();
  NativeCreationResolution result;
  if (kind == "unavailable") {
    if (!hasExactKeys(status, {"kind"})) throw NativeFailure::validation("NativeEndpoint", 75);
    result = unavailable();
  } else if (kind == "unclaimed-expired") {
    if (!hasExactKeys(status, {"kind", "account", "creation", "expiry"}) || !isText(status, "account", accountHex) ||
        !isText(status, "creation", creationHex)) {
      throw NativeFailure::validation("NativeEndpoint", 69);
    }
    std::uint64_t expiry = decimalField(status, "expiry");
    auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch()).count();
    // The negative test must precede the cast, since a time before 1970 would become a huge
    // unsigned number and make the expiry look past. An expiry equal to the current second is
    // still too early: 1800000300 is accepted from 1800000301 on.
    if (NativeEndpoint::enrollRequestExpiry(*creationFrame) != expiry || now < 0 ||
        expiry >= static_cast<std::uint64_t>(now)) {
      throw NativeFailure::validation("NativeEndpoint", 71);
    }
    result = unclaimedExpired(accountBytes, creation, expiry);
  } else if (kind == "claimed" || kind == "redeemed") {
    if (!hasExactKeys(status, {"kind", "binding"}) || !status["binding"].is_object()) {
      throw NativeFailure::invalidInput();
    }
    const nlohmann::json& binding = status["binding"];
    if (!hasExactKeys(binding, {"account", "creation", "acceptedAt"}) || !isText(binding, "account", accountHex) ||
        !isText(binding, "creation", creationHex)) {
      throw NativeFailure::validation("NativeEndpoint", 62);
    }
    std::uint64_t acceptedAt = decimalField(binding, "acceptedAt");
    // Acceptance in the very second of expiry is allowed; one second later is refused.
    if (NativeEndpoint::enrollRequestExpiry(*creationFrame) < acceptedAt) {
      throw NativeFailure::validation("NativeEndpoint", 64);
    }
    NativeCreationBinding value{accountBytes, creation, acceptedAt};
    result = kind == "claimed" ? claimed(value) : redeemed(value);
  } else {
    throw NativeFailure::invalidInput();
  }
  // Parsing loses key order, spacing and escapes, so a reply can pass all the checks above and
  // still differ from the service's text. Writing the value out again exposes that.
  std::string expected = replyText(result);
  // Sizes are compared first because this form of std::equal would otherwise read past the end of
  // the shorter text.
  if (reply.size() != expected.size() || !std::equal(reply.begin(), reply.end(), expected.begin(),
                                                      [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); })) {
    throw NativeFailure::validation("NativeEndpoint", 78);
  }
  return result;
}

}  // namespace riduve

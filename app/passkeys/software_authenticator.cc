/*
 * Plays a passkey authenticator in software on top of one JSON file. A ceremony copies the
 * switches, lets beginCeremony delay or end it, and then loads the whole file: a registration
 * appends its credential and saves the list, an assertion picks one and signs with it. No
 * credentials are cached between calls, so another instance on the same file sees them at its next
 * ceremony. The list keeps the order of registration, which is how the newest credential is found.
 */
#include "app/passkeys/software_authenticator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/passkeys/cbor_writer.h"
#include "app/passkeys/passkey_failures.h"
#include "app/passkeys/relying_party.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/hmac.h"
#include "platform/crypto/p256.h"
#include "platform/crypto/random.h"
#include "platform/fs/file_descriptor.h"
#include "platform/fs/replace_file.h"
#include "app/passkeys/passkey_log.h"
#include "shared/foundation/byte_coding.h"

namespace riduve {
namespace {


using NativePasskey::kAttestedData;
using NativePasskey::kUserPresent;
using NativePasskey::kUserVerified;

// Written by save and required by load: changing it makes files already on disk refused.
constexpr std::string_view kFormat = "riduve-software-authenticator-v1";
constexpr std::size_t kIdLength = 32;
// Used only for the made-up handle of wrongUserHandle; a stored handle keeps the length its
// request gave it.
constexpr std::size_t kHandleLength = 48;

struct StoredCredential {
  crypto::Bytes id;
  std::string relyingParty;
  crypto::Bytes user;
  std::string userName;
  std::string algorithm;  // "ed25519" or "es256"
  crypto::SecretBytes key;
  crypto::SecretBytes prfSecret;
};

// Does not return, so the code after a failed check may rely on the check. The caller sees only
// kFailed; the reason goes to the log.
[[noreturn]] void refuseFile(const std::filesystem::path& file, const char* why) {
  passkeyLog().error("Software authenticator file refused: path=%s reason=%s", file.c_str(), why);
  throw NativePasskeySheetFailed(NativePasskeySheetFailed::kFailed);
}

// A field that is missing or not a string throws here, and load turns that into a refused file.
crypto::Bytes hexField(const nlohmann::json& entry, const char* name) {
  return NativeProfile::data(entry.at(name).get<std::string>());
}

// The credentials in `file`: none when it does not exist or is empty.
std::vector<StoredCredential> load(const std::filesystem::path& file) {
  // O_NOFOLLOW makes a link as the last path component fail with ELOOP, and O_NONBLOCK keeps a
  // FIFO without a writer from blocking the open. The checks below use this descriptor, so they
  // concern the very file that is read, even if the path is replaced meanwhile.
  posix::FileDescriptor descriptor(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!descriptor.valid()) {
    if (errno == ENOENT) return {};
    refuseFile(file, errno == ELOOP ? "a link" : "cannot be opened");
  }
  struct stat status {};
  if (::fstat(descriptor.get(), &status) != 0 || !S_ISREG(status.st_mode)) refuseFile(file, "not a file");
  if (status.st_uid != ::geteuid()) refuseFile(file, "another user's");
  // The mask covers every group and other bit: 0600 passes, while 0644 leaves 0044 and is refused.
  if ((status.st_mode & 0077) != 0) refuseFile(file, "readable by others");
  // Checked before the buffer is allocated, so the limit also bounds the memory; a file of exactly
  // kFileLimit bytes is still read.
  if (static_cast<std::uint64_t>(status.st_size) > SoftwareAuthenticator::kFileLimit) refuseFile(file, "too large");

  std::string text(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t done = 0;
  // One read may return less than asked, so it goes on until the size from fstat is reached. An
  // end of file before that means the file shrank, and it is refused.
  while (done < text.size()) {
    const ssize_t got = ::read(descriptor.get(), text.data() + done, text.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) refuseFile(file, "cannot be read");
    done += static_cast<std::size_t>(got);
  }
  if (text.empty()) return {};

  std::vector<StoredCredential> credentials;
  try {
    const auto document = nlohmann::json::parse(text);
    if (document.at("format") != kFormat) refuseFile(file, "not this authenticator's");
    for (const auto& entry : document.at("credentials")) {
      StoredCredential credential{hexField(entry, "id"), entry.at("rp").get<std::string>(), hexField(entry, "user"),
                                  entry.at("name").get<std::string>(), entry.at("algorithm").get<std::string>(),
                                  crypto::SecretBytes(hexField(entry, "key")),
                                  crypto::SecretBytes(hexField(entry, "prf"))};
      if (credential.id.empty() || credential.prfSecret.size() != 32 ||
          (credential.algorithm != "ed25519" && credential.algorithm != "es256"))
        refuseFile(file, "a credential is damaged");
      credentials.push_back(std::move(credential));
    }
  } catch (const NativePasskeySheetFailed&) {
    // This refusal was already logged with its own reason; the general handler must not replace
    // it.
    throw;
  } catch (const std::exception&) {
    refuseFile(file, "not this authenticator's");
  }
  return credentials;
}

// Writes the whole list anew, so the caller must pass every credential that is to remain.
void save(const std::filesystem::path& file, const std::vector<StoredCredential>& credentials) {
  auto list = nlohmann::json::array();
  for (const auto& credential : credentials) {
    // These names are the ones load asks for; a name changed on one side only makes the file
    // refused.
    list.push_back({{"id", NativeProfile::hex(credential.id)},
                    {"rp", credential.relyingParty},
                    {"user", NativeProfile::hex(credential.user)},
                    {"name", credential.userName},
                    {"algorithm", credential.algorithm},
                    {"key", NativeProfile::hex(credential.key)},
                    {"prf", NativeProfile::hex(credential.prfSecret)}});
  }
  const nlohmann::json document{{"format", kFormat}, {"credentials", std::move(list)}};
  // 0600 is also what load demands: with any group or other bit set, the next ceremony would
  // refuse the file.
  if (posix::replaceFile(file, document.dump(1), 0600, ".riduve-authenticator-") != 0)
    refuseFile(file, "cannot be written");
}

// Gives the fixed part of the authenticator data: 32 bytes of relying party hash, 1 of flags and 4
// of counter, 37 in all. makeCredential appends the attested credential data to it.
crypto::Bytes authenticatorData(std::uint8_t flags) {
  const auto rpHash = crypto::sha256(crypto::bytes_of(NativePasskey::kRelyingParty));
  crypto::Bytes data(rpHash.begin(), rpHash.end());
  data.push_back(flags);
  data.insert(data.end(), 4, 0);  // no signature counter
  return data;
}

crypto::Bytes sign(const StoredCredential& credential, crypto::ByteView message) {
  if (credential.algorithm == "es256") return crypto::p256_sign(credential.key, message);
  const auto signature = crypto::ed25519_sign(credential.key, message);
  return {signature.begin(), signature.end()};
}

}  // namespace

SoftwareAuthenticator::SoftwareAuthenticator(std::filesystem::path file, Switches switches, Clock& clock)
    : file_(std::move(file)), clock_(clock), switches_(switches) {}

std::unique_ptr<SoftwareAuthenticator> SoftwareAuthenticator::fromEnvironment(bool developmentFlavour,
                                                                              Clock& clock) {
  if (!developmentFlavour) return nullptr;
  const char* file = std::getenv(kFileVariable);
  if (file == nullptr || !std::filesystem::path(file).is_absolute()) return nullptr;
  // getenv gives null for an unset variable, and a string_view cannot be made from null.
  const char* switches = std::getenv(kSwitchesVariable);
  return std::make_unique<SoftwareAuthenticator>(file, parseSwitches(switches ? switches : ""), clock);
}

SoftwareAuthenticator::Switches SoftwareAuthenticator::parseSwitches(std::string_view text) {
  Switches switches;
  // Takes one to nine digits, so stoll cannot overflow; a sign, a letter or no digits at all gives
  // no number.
  const auto number = [](std::string_view digits) -> std::optional<std::int64_t> {
    if (digits.empty() || digits.size() > 9 || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    return std::stoll(std::string(digits));
  };
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view word = text.substr(0, comma);
    // After the last word there is no comma, and the emptied text ends the loop. Two commas in a
    // row give an empty word, which matches no switch.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (word == "cancel") switches.cancel = true;
    if (word == "no-prf") switches.noPRF = true;
    if (word == "wrong-user-handle") switches.wrongUserHandle = true;
    if (word == "es256") switches.es256 = true;
    if (word.starts_with("delay="))
      if (const auto seconds = number(word.substr(6))) switches.delay = std::chrono::seconds(*seconds);
    // A bad number clears an earlier code, while a bad delay keeps the earlier one:
    // "fail=7,fail=x" leaves no code, "delay=5,delay=x" leaves 5 seconds.
    if (word.starts_with("fail=")) switches.failCode = number(word.substr(5));
  }
  return switches;
}

void SoftwareAuthenticator::setSwitches(Switches switches) {
  const std::lock_guard lock(mutex_);
  switches_ = switches;
}

SoftwareAuthenticator::Switches SoftwareAuthenticator::switches() const {
  const std::lock_guard lock(mutex_);
  return switches_;
}

// The order decides which switch wins: cancel before everything, then the delay, then the failure.
// With "delay=5,fail=1004" the ceremony fails with 1004 after 5 seconds, unless it is stopped
// first.
void SoftwareAuthenticator::beginCeremony(const Switches& switches, std::stop_token stop) {
  if (switches.cancel || stop.stop_requested()) throw PasskeyProviderClosed();
  if (switches.delay && !clock_.waitUntil(clock_.now() + *switches.delay, stop)) throw PasskeyProviderClosed();
  if (switches.failCode) throw NativePasskeySheetFailed(*switches.failCode);
}

PasskeyProviderCredential SoftwareAuthenticator::makeCredential(const PasskeyProviderRegistration& request,
                                                                std::stop_token stop) {
  // One copy serves the whole ceremony, so a setSwitches call from another thread takes effect
  // with the next one.
  const Switches current = switches();
  beginCeremony(current, stop);

  StoredCredential credential{crypto::random_bytes(kIdLength), std::string(NativePasskey::kRelyingParty),
                              request.userID, request.userName, current.es256 ? "es256" : "ed25519",
                              {}, crypto::random_secret(32)};
  crypto::Bytes publicKey;
  if (current.es256) {
    auto pair = crypto::p256_generate();
    credential.key = std::move(pair.private_key);
    publicKey = std::move(pair.public_key);
  } else {
    auto pair = crypto::ed25519_generate();
    credential.key = std::move(pair.private_key);
    publicKey.assign(pair.public_key.begin(), pair.public_key.end());
  }

  crypto::Bytes data = authenticatorData(kUserPresent | kUserVerified | kAttestedData);
  data.insert(data.end(), 16, 0);  // no AAGUID: shown as a plain "Passkey"
  // The length of the id as two bytes, high byte first: 32 becomes 0x00 0x20.
  data.push_back(static_cast<std::uint8_t>(kIdLength >> 8));
  data.push_back(static_cast<std::uint8_t>(kIdLength & 0xff));
  data.insert(data.end(), credential.id.begin(), credential.id.end());
  const auto key = NativePasskey::coseKey(credential.algorithm, publicKey);
  data.insert(data.end(), key.begin(), key.end());

  // A refused file throws here, before anything is written, and so stays as it was.
  auto stored = load(file_);
  // The older credential of this user is dropped and the new one appended below, which makes it
  // the last and therefore the newest.
  std::erase_if(stored, [&](const StoredCredential& other) {
    return other.relyingParty == credential.relyingParty && other.user == credential.user;
  });
  // Signed by the new key itself, so that the registration can be checked
  // on its own (the sheets read only the authenticator data).
  crypto::Bytes signed_ = data;
  signed_.insert(signed_.end(), request.clientDataHash.begin(), request.clientDataHash.end());
  // -7 and -8 are the COSE numbers of ES256 and EdDSA. The answer is built before the credential
  // is moved into the list, because it needs the key and the id.
  PasskeyProviderCredential answer{
      NativePasskey::selfAttestationObject(data, current.es256 ? -7 : -8, sign(credential, signed_)), credential.id};
  stored.push_back(std::move(credential));
  save(file_, stored);
  return answer;
}

PasskeyProviderSignature SoftwareAuthenticator::getAssertion(const PasskeyProviderAssertion& request,
                                                             std::stop_token stop) {
  const Switches current = switches();
  beginCeremony(current, stop);

  const auto stored = load(file_);
  const auto allowed = [&](const StoredCredential& credential) {
    return credential.relyingParty == NativePasskey::kRelyingParty &&
           (request.allowedCredentials.empty() ||
            std::ranges::find(request.allowedCredentials, credential.id) != request.allowedCredentials.end());
  };
  // Searching from the end finds the newest match: with A, B, C stored and A and B allowed, B is
  // taken.
  const auto found = std::find_if(stored.rbegin(), stored.rend(), allowed);
  if (found == stored.rend()) throw NativePasskeySheetFailed(NativePasskeySheetFailed::kNotHandled);

  PasskeyProviderSignature answer;
  answer.credential = found->id;
  // The user handle is not among the signed bytes, so the signature still verifies with a made-up
  // one.
  answer.userHandle = current.wrongUserHandle ? crypto::random_bytes(kHandleLength) : found->user;
  answer.authenticatorData = authenticatorData(kUserPresent | kUserVerified);
  crypto::Bytes signed_ = answer.authenticatorData;
  signed_.insert(signed_.end(), request.clientDataHash.begin(), request.clientDataHash.end());
  answer.signature = sign(*found, signed_);
  if (!current.noPRF) {
    // Keyed with the credential's own secret, so the same credential and salt give the same 32
    // bytes each time.
    auto output = crypto::hmac_sha256(found->prfSecret, request.prfSalt);
    answer.prf = crypto::SecretBytes(output);
    crypto::wipe(output.data(), output.size());
  }
  return answer;
}

}  // namespace riduve

/*
 * Runs one passkey ceremony at a time between the passkey layer and an authenticator. A request
 * picks its provider, has its client data written and hashed, and then blocks in perform(), which
 * holds the single slot until the provider answers or throws. cancel() reaches that ceremony from
 * another thread through the stop source kept in the slot. The mutex guards just that slot;
 * presenter and provider calls are made without it.
 */
#include "app/passkeys/passkey_sheets.h"

#include <algorithm>

#include "app/passkeys/passkey_failures.h"
#include "app/passkeys/relying_party.h"
#include "app/passkeys/passkey_log.h"
#include "shared/foundation/base64.h"
#include "shared/foundation/native_failure.h"

namespace riduve {
namespace {


std::string base64url(crypto::ByteView bytes) {
  std::string text = base64Encode(bytes);
  std::ranges::replace(text, '+', '-');
  std::ranges::replace(text, '/', '_');
  // Padding stands only at the end, so cutting from the first '=' is enough: 32 bytes encode to 44
  // characters with one '=', which leaves 43.
  text.erase(std::find(text.begin(), text.end(), '='), text.end());
  return text;
}

}  // namespace

RiduvePasskeySheets::RiduvePasskeySheets(std::unique_ptr<PasskeyProvider> platform,
                                         std::unique_ptr<PasskeyProvider> securityKeys, Clock& clock)
    : platform_(std::move(platform)), securityKeys_(std::move(securityKeys)), clock_(clock) {}

// Built by hand so that the member order is fixed. Nothing is escaped: `type` must need no JSON
// escaping, and base64url text never does.
std::string RiduvePasskeySheets::clientData(std::string_view type, crypto::ByteView challenge) {
  std::string json = R"({"type":")";
  json += type;
  json += R"(","challenge":")" + base64url(challenge) + R"(","origin":")";
  json += NativePasskey::kOrigin;
  json += R"(","crossOrigin":false})";
  return json;
}

crypto::Digest RiduvePasskeySheets::hmacSecretSalt(crypto::ByteView prfSalt) {
  // The explicit length keeps the NUL: 12 letters and the zero byte make 13. Built from the
  // literal alone, the view would end before the zero and give another salt.
  constexpr std::string_view kLabel("WebAuthn PRF\0", 13);
  crypto::Bytes input(kLabel.begin(), kLabel.end());
  input.insert(input.end(), prfSalt.begin(), prfSalt.end());
  return crypto::sha256(input);
}

PasskeyProvider& RiduvePasskeySheets::choose(std::optional<bool> securityKey) {
  PasskeyProvider* provider = nullptr;
  if (securityKey == true)
    provider = securityKeys_.get();
  else if (securityKey == false)
    provider = platform_.get();
  else
    provider = platform_ ? platform_.get() : securityKeys_.get();
  if (provider == nullptr) throw NativePasskeySheetFailed(NativePasskeySheetFailed::kNotHandled);
  return *provider;
}

template <class Ceremony>
auto RiduvePasskeySheets::perform(PasskeyProvider& provider, Ceremony ceremony) {
  std::stop_source stop;
  Instant started;
  {
    const std::lock_guard lock(mutex_);
    // Checked and taken under one lock, so of two threads that start together one gets the slot
    // and the other fails at once.
    if (running_) throw NativeFailure::validation(kUnit, kCeremonyRunning);
    // Copies of a stop_source share one stop state, so a request made on this copy is seen by the
    // token the provider holds.
    running_ = stop;
    started = clock_.now();
  }
  // Frees the slot on return and on every exception, including one thrown by sheetOpened. The
  // presenter is told first, so running() is still true during sheetClosed.
  struct Slot {
    RiduvePasskeySheets& sheets;
    ~Slot() {
      if (sheets.presenter_ != nullptr) sheets.presenter_->sheetClosed();
      const std::lock_guard lock(sheets.mutex_);
      sheets.running_.reset();
    }
  } slot{*this};
  if (presenter_ != nullptr) presenter_->sheetOpened(provider.securityKey());
  try {
    return ceremony(stop.get_token());
  } catch (const PasskeyProviderClosed&) {
    if (clock_.now() - started < kTimeOut) throw NativePasskeyCancelled();
    throw NativePasskeySheetTimedOut();
  }
}

NativePasskeyCredential RiduvePasskeySheets::registerPasskey(const NativePasskeyRegistration& request) {
  PasskeyProvider& provider = choose(std::nullopt);
  const std::string client = clientData("webauthn.create", request.challenge);
  const PasskeyProviderRegistration asked{crypto::sha256(crypto::bytes_of(client)), request.userID,
                                          request.userName};
  const auto made = perform(provider, [&](std::stop_token stop) { return provider.makeCredential(asked, stop); });
  return NativePasskeyCredential::fromAttestation(made.attestationObject, made.id, provider.securityKey());
}

NativePasskeySignIn RiduvePasskeySheets::assertPasskey(const NativePasskeyAssertion& request) {
  PasskeyProvider& provider = choose(request.securityKey);
  const std::string client = clientData("webauthn.get", request.challenge);
  const PasskeyProviderAssertion asked{crypto::sha256(crypto::bytes_of(client)), hmacSecretSalt(request.prfSalt),
                                       request.allowedCredentials};
  auto answer = perform(provider, [&](std::stop_token stop) { return provider.getAssertion(asked, stop); });
  // An incomplete answer would only be refused by the service; it is not
  // sent.
  if (answer.credential.empty() || answer.userHandle.empty() || answer.authenticatorData.empty() ||
      answer.signature.empty())
    throw NativeFailure::invalidInput();
  // The client data goes back as the very bytes that were hashed; rebuilt text that differed in
  // one character would no longer match the signature.
  return {std::move(answer.credential),
          std::move(answer.userHandle),
          std::move(answer.authenticatorData),
          crypto::Bytes(client.begin(), client.end()),
          std::move(answer.signature),
          std::move(answer.prf),
          provider.securityKey()};
}

void RiduvePasskeySheets::cancel() {
  std::optional<std::stop_source> stop;
  {
    const std::lock_guard lock(mutex_);
    // The copy keeps the stop state alive if the ceremony ends meanwhile. Each ceremony has a
    // source of its own, so a late request cannot stop the next one.
    stop = running_;
  }
  // Stopping runs the provider's cancellation (a device call): outside the
  // lock.
  if (stop) stop->request_stop();
}

void RiduvePasskeySheets::reportRemoved(const std::vector<crypto::Bytes>& credentials) {
  passkeyLog().info("Passkeys of a deleted account no longer known: count=%zu", credentials.size());
}

bool RiduvePasskeySheets::running() const {
  const std::lock_guard lock(mutex_);
  return running_.has_value();
}

}  // namespace riduve

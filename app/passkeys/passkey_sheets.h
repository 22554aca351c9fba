// The program's passkey ceremony: one passkey "sheet" at a time, answered
// by a security key or, in the development flavour, by the software
// authenticator.
//
// The sheets write the WebAuthn client data (type, the challenge in
// base64url, the origin NativePasskey::kOrigin), hand its hash to the
// provider, and turn the provider's answer into the passkey layer's values:
// a registration's attestation object goes through the credential parser,
// an assertion must carry a credential, a user handle, authenticator data
// and a signature (invalidInput otherwise, before anything is sent).
//
// Providers: `platform` (the software authenticator, or none) and
// `securityKeys` (or none). A registration, and an assertion with no
// preferred kind, go to the platform provider when there is one, else to
// security keys; an assertion asking for one kind goes to that kind only.
// No provider of the kind asked for: NativePasskeySheetFailed kNotHandled.
//
// A ceremony a provider reports closed ends as NativePasskeyCancelled when
// less than kTimeOut has passed since it started (on the sheets' clock),
// else as NativePasskeySheetTimedOut. Everything else passes on as the
// provider threw it.
//
// Thread-safe: the operations block on the calling (worker) thread;
// cancel() and running() may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "app/passkeys/passkey_ceremony.h"
#include "app/passkeys/passkey_provider.h"
#include "platform/runtime/clock.h"

namespace riduve {

// What the user sees while a ceremony runs (the sheet window); optional.
class PasskeySheetPresenter {
 public:
  virtual ~PasskeySheetPresenter() = default;
  // A ceremony started with this provider; called on the ceremony's thread.
  virtual void sheetOpened(bool securityKey) = 0;
  // The ceremony ended, however it ended.
  virtual void sheetClosed() = 0;
};

class RiduvePasskeySheets final : public NativePasskeyCeremony {
 public:
  static constexpr std::string_view kUnit = "RiduvePasskeySheets";
  static constexpr Duration kTimeOut = std::chrono::seconds(115);

  RiduvePasskeySheets(std::unique_ptr<PasskeyProvider> platform, std::unique_ptr<PasskeyProvider> securityKeys,
                      Clock& clock = Clock::system());

  // `presenter` (may be null) must outlive the sheets; set before the first
  // ceremony.
  void setPresenter(PasskeySheetPresenter* presenter) { presenter_ = presenter; }

  NativePasskeyCredential registerPasskey(const NativePasskeyRegistration& request) override;
  NativePasskeySignIn assertPasskey(const NativePasskeyAssertion& request) override;
  void cancel() override;
  // Nothing on this system keeps a list of passkeys to tell; logged only.
  void reportRemoved(const std::vector<crypto::Bytes>& credentials) override;

  // True while a ceremony runs.
  bool running() const;

  // The client data a ceremony of `type` ("webauthn.create" or
  // "webauthn.get") signs.
  static std::string clientData(std::string_view type, crypto::ByteView challenge);
  // The hmac-secret salt whose first output is the WebAuthn PRF of
  // `prfSalt`: SHA-256("WebAuthn PRF" ‖ 0x00 ‖ prfSalt).
  static crypto::Digest hmacSecretSalt(crypto::ByteView prfSalt);

 private:
  // The provider for `securityKey` (nothing: either kind).
  PasskeyProvider& choose(std::optional<bool> securityKey);
  // Runs one ceremony in the single slot.
  template <class Ceremony>
  auto perform(PasskeyProvider& provider, Ceremony ceremony);

  const std::unique_ptr<PasskeyProvider> platform_;
  const std::unique_ptr<PasskeyProvider> securityKeys_;
  Clock& clock_;
  PasskeySheetPresenter* presenter_ = nullptr;

  mutable std::mutex mutex_;
  // Set while a ceremony runs: how to stop it.
  std::optional<std::stop_source> running_;
};

}  // namespace riduve

// Security keys over libfido2: the passkey provider the sheets use when the
// user answers with a USB or NFC key.
//
// A ceremony waits for a key to be present (polling, until the user
// cancels), takes the first one, and asks it:
//   - to register: ES256, or EdDSA when the key has no ES256, a resident
//     key, user verification, and the hmac-secret extension (whether the
//     key supports PRF is found out by the first assertion);
//   - to assert: user verification and hmac-secret with the one salt the
//     sheets derive from the PRF salt; the first output is the PRF.
// A key that verifies its user by PIN only is given a PIN the user types
// into the PIN prompt; a wrong PIN asks again, a cancelled prompt closes
// the ceremony. The registration's attestation object is written here
// ("none", empty statement) around the key's authenticator data.
//
// libfido2's results become the provider contract's failures in one table
// (failureOf).
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "app/passkeys/passkey_failures.h"
#include "app/passkeys/passkey_provider.h"
#include "app/passkeys/security_key_device.h"
#include "platform/runtime/clock.h"

namespace riduve {

class SecurityKeyPinPrompt {
 public:
  virtual ~SecurityKeyPinPrompt() = default;
  // The PIN the user typed, or nothing when they cancelled (or `stop` was
  // requested). `again` after a wrong PIN. Blocks until answered.
  virtual std::optional<std::string> askPin(bool again, std::stop_token stop) = 0;
};

class SecurityKeyProvider final : public PasskeyProvider {
 public:
  static constexpr Duration kPollInterval = std::chrono::milliseconds(250);

  // `pinPrompt` must outlive the provider.
  SecurityKeyProvider(std::unique_ptr<SecurityKeyDevices> devices, SecurityKeyPinPrompt& pinPrompt,
                      Clock& clock = Clock::system());

  bool securityKey() const override { return true; }
  PasskeyProviderCredential makeCredential(const PasskeyProviderRegistration& request,
                                           std::stop_token stop) override;
  PasskeyProviderSignature getAssertion(const PasskeyProviderAssertion& request, std::stop_token stop) override;

  // What a libfido2 result other than FIDO_OK ends the ceremony with:
  // closed (cancelled, denied at the key, or the key's own time-out) or a
  // sheet failure code.
  using Failure = std::variant<PasskeyProviderClosed, NativePasskeySheetFailed>;
  static Failure failureOf(int fidoResult);

 private:
  // The first key present; waits for one until `stop`.
  std::unique_ptr<SecurityKeyDevice> waitForKey(std::stop_token stop);
  // Runs `call` (taking the PIN to use) on `device`, asking for a PIN
  // first when the device needs one and again after a wrong one, and
  // cancelling the device when `stop` is requested. Returns the last
  // libfido2 result.
  template <class Call>
  int withPin(SecurityKeyDevice& device, std::stop_token stop, Call call);

  std::unique_ptr<SecurityKeyDevices> devices_;
  SecurityKeyPinPrompt& pinPrompt_;
  Clock& clock_;
};

}  // namespace riduve

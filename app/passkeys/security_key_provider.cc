/*
 * Carries a registration or an assertion on a security key from waiting for the key to a result or
 * a thrown failure. It polls until a device opens, then runs the request through withPin, which
 * obtains a PIN when needed and repeats the call. A stop request during the polling or a device
 * call ends the ceremony with PasskeyProviderClosed. Other libfido2 errors are translated through
 * one table.
 */
#include "app/passkeys/security_key_provider.h"

#include <fido/err.h>
#include <fido/param.h>

#include <array>
#include <utility>

#include "app/passkeys/cbor_writer.h"
#include "app/passkeys/passkey_failures.h"
#include "app/passkeys/relying_party.h"
#include "app/passkeys/passkey_log.h"

namespace riduve {
namespace {


using Sheet = NativePasskeySheetFailed;

// Every libfido2 result a ceremony can end with; anything else is a plain
// failure of the key.
struct FailureRow {
  int fido;
  std::int64_t sheet;  // 0: the ceremony closed without an answer
};
// Keep the size equal to the number of rows: a surplus row would be zero-filled and match FIDO_OK.
// FIDO_ERR_PIN_INVALID has no row because withPin answers it by asking again.
constexpr std::array<FailureRow, 20> kFailures{{
    {FIDO_ERR_KEEPALIVE_CANCEL, 0},
    {FIDO_ERR_OPERATION_DENIED, 0},
    {FIDO_ERR_ACTION_TIMEOUT, 0},
    {FIDO_ERR_USER_ACTION_TIMEOUT, 0},
    {FIDO_ERR_UNSUPPORTED_ALGORITHM, Sheet::kNotHandled},
    {FIDO_ERR_UNSUPPORTED_OPTION, Sheet::kNotHandled},
    {FIDO_ERR_UNSUPPORTED_EXTENSION, Sheet::kNotHandled},
    {FIDO_ERR_NO_CREDENTIALS, Sheet::kNotHandled},
    {FIDO_ERR_RX_NOT_CBOR, Sheet::kInvalidAnswer},
    {FIDO_ERR_RX_INVALID_CBOR, Sheet::kInvalidAnswer},
    {FIDO_ERR_INVALID_CBOR, Sheet::kInvalidAnswer},
    {FIDO_ERR_INVALID_SIG, Sheet::kInvalidAnswer},
    {FIDO_ERR_PIN_BLOCKED, Sheet::kFailed},
    {FIDO_ERR_PIN_AUTH_BLOCKED, Sheet::kFailed},
    {FIDO_ERR_UV_BLOCKED, Sheet::kFailed},
    {FIDO_ERR_PIN_NOT_SET, Sheet::kFailed},
    {FIDO_ERR_KEY_STORE_FULL, Sheet::kFailed},
    {FIDO_ERR_TX, Sheet::kFailed},
    {FIDO_ERR_RX, Sheet::kFailed},
    {FIDO_ERR_INTERNAL, Sheet::kFailed},
}};

// The PIN the user gave, wiped when the ceremony ends however it ends.
struct PinHolder {
  std::string pin;  // empty: none given (a PIN has at least 4 characters)
  PinHolder() = default;
  PinHolder(const PinHolder&) = delete;
  PinHolder& operator=(const PinHolder&) = delete;
  ~PinHolder() { forget(); }
  // The wipe must come first: clear() sets the size to 0, after which there would be nothing left
  // to overwrite.
  void forget() {
    crypto::wipe(pin.data(), pin.size());
    pin.clear();
  }
  // Null makes the device code request built-in user verification instead. The pointer is valid
  // until the holder changes or is destroyed.
  const char* given() const { return pin.empty() ? nullptr : pin.c_str(); }
};

// Unpacks the variant so that the concrete type is thrown and callers can catch a closed ceremony
// apart from a failed one.
[[noreturn]] void fail(int fidoResult) {
  passkeyLog().notice("Security key ceremony ended: result=%d", fidoResult);
  auto failure = SecurityKeyProvider::failureOf(fidoResult);
  if (auto* closed = std::get_if<PasskeyProviderClosed>(&failure)) throw *closed;
  throw std::get<NativePasskeySheetFailed>(failure);
}

}  // namespace

SecurityKeyProvider::SecurityKeyProvider(std::unique_ptr<SecurityKeyDevices> devices,
                                         SecurityKeyPinPrompt& pinPrompt, Clock& clock)
    : devices_(std::move(devices)), pinPrompt_(pinPrompt), clock_(clock) {}

// FIDO_ERR_ACTION_TIMEOUT has sheet 0 and gives PasskeyProviderClosed, FIDO_ERR_NO_CREDENTIALS
// gives kNotHandled, and a code without a row falls through to kFailed.
SecurityKeyProvider::Failure SecurityKeyProvider::failureOf(int fidoResult) {
  for (const auto& row : kFailures) {
    if (row.fido != fidoResult) continue;
    if (row.sheet == 0) return PasskeyProviderClosed();
    return NativePasskeySheetFailed(row.sheet);
  }
  return NativePasskeySheetFailed(Sheet::kFailed);
}

// Returns the first device that opens, in listed order. One that fails to open is skipped and
// tried again in the next round.
std::unique_ptr<SecurityKeyDevice> SecurityKeyProvider::waitForKey(std::stop_token stop) {
  while (!stop.stop_requested()) {
    for (const auto& path : devices_->present()) {
      if (auto device = devices_->open(path)) return device;
    }
    // The wait follows the scan, so a key already plugged in is found without delay. Passing stop
    // lets a cancellation cut the wait short.
    clock_.waitUntil(clock_.now() + kPollInterval, stop);
  }
  throw PasskeyProviderClosed();
}

// Runs call with the current PIN, or null, until the result no longer asks for a PIN. The holder
// is local, so each withPin call starts without one.
template <class Call>
int SecurityKeyProvider::withPin(SecurityKeyDevice& device, std::stop_token stop, Call call) {
  PinHolder holder;
  const auto ask = [&](bool again) {
    holder.forget();
    // An empty answer prompts again, because an empty pin means none was given; no answer at all
    // closes the ceremony.
    while (holder.pin.empty()) {
      auto typed = pinPrompt_.askPin(again, stop);
      if (!typed || stop.stop_requested()) throw PasskeyProviderClosed();
      holder.pin.swap(*typed);
      crypto::wipe(typed->data(), typed->size());
    }
  };
  if (device.needsPin()) ask(false);
  while (true) {
    int result = FIDO_OK;
    {
      // The callback lives only in this block. Its destructor waits for a cancel still running on
      // another thread, so device is not used after the block ends.
      const std::stop_callback cancelDevice(stop, [&device] { device.cancel(); });
      result = call(holder.given());
    }
    // Checked before the result, so a stopped ceremony closes even if the device answered
    // successfully.
    if (stop.stop_requested()) throw PasskeyProviderClosed();
    // Prompts only when no PIN was sent. The same code after a PIN was given is returned as the
    // result, which avoids an endless loop.
    if (result == FIDO_ERR_PIN_REQUIRED && holder.pin.empty()) {
      ask(false);
    } else if (result == FIDO_ERR_PIN_INVALID) {
      // Attempts are not counted here: the key does that, and its blocked codes take the branch
      // below and end the loop.
      ask(true);
    } else {
      return result;
    }
  }
}

PasskeyProviderCredential SecurityKeyProvider::makeCredential(const PasskeyProviderRegistration& request,
                                                              std::stop_token stop) {
  const auto device = waitForKey(stop);
  SecurityKeyMade made;
  int result = FIDO_ERR_UNSUPPORTED_ALGORITHM;
  // ES256 is tried first, and EdDSA only if the key reports the algorithm as unsupported. Any
  // other result, success or error, ends the loop.
  for (const int algorithm : {COSE_ES256, COSE_EDDSA}) {
    result = withPin(*device, stop, [&](const char* pin) {
      return device->makeCredential({request.clientDataHash, std::string(NativePasskey::kRelyingParty),
                                     request.userID, request.userName, algorithm, pin},
                                    made);
    });
    if (result != FIDO_ERR_UNSUPPORTED_ALGORITHM) break;
  }
  if (result != FIDO_OK) fail(result);
  return {NativePasskey::attestationObject(made.authenticatorData), std::move(made.id)};
}

PasskeyProviderSignature SecurityKeyProvider::getAssertion(const PasskeyProviderAssertion& request,
                                                           std::stop_token stop) {
  const auto device = waitForKey(stop);
  SecurityKeyGot got;
  const int result = withPin(*device, stop, [&](const char* pin) {
    return device->getAssertion({request.clientDataHash, std::string(NativePasskey::kRelyingParty),
                                 request.allowedCredentials, request.prfSalt, pin},
                                got);
  });
  // Must precede the moves below, since got is complete only after FIDO_OK.
  if (result != FIDO_OK) fail(result);
  return {std::move(got.id), std::move(got.userID), std::move(got.authenticatorData), std::move(got.signature),
          std::move(got.hmacSecret)};
}

}  // namespace riduve

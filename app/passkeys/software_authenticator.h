// A passkey authenticator in software, for development and tests: it makes
// discoverable Ed25519 or ES256 credentials with a per-credential HMAC
// secret (the PRF), attests them with their own key ("packed" self
// attestation), answers at once without a touch, and keeps its
// credentials in one file that two installations may share, so that both
// see the same passkey.
//
// It exists only in the development flavour, and only when
// RIDUVE_SOFTWARE_AUTHENTICATOR names its file (fromEnvironment). Its
// secrets are kept in the clear in that file, mode 0600; a file that is a
// link, is readable by others, belongs to another user, or does not hold
// this authenticator's credentials is refused, never repaired or replaced.
//
// Test switches (RIDUVE_SOFTWARE_AUTHENTICATOR_SWITCHES, comma-separated)
// make it misbehave the way real providers do:
//   cancel             every ceremony ends as closed by the user
//   delay=S            it answers S seconds (on its clock) after being asked
//   no-prf             assertions carry no PRF output
//   wrong-user-handle  assertions carry a user handle of no account
//   fail=CODE          every ceremony fails with that sheet code
//   es256              new credentials are ES256 (default Ed25519)
//
// Thread-safe; one ceremony at a time is the sheets' rule, not its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/passkeys/passkey_provider.h"
#include "platform/runtime/clock.h"

namespace riduve {

// The test switches above, one field each.
struct SoftwareAuthenticatorSwitches {
  bool cancel = false;
  std::optional<Duration> delay = std::nullopt;
  bool noPRF = false;
  bool wrongUserHandle = false;
  std::optional<std::int64_t> failCode = std::nullopt;
  bool es256 = false;
};

class SoftwareAuthenticator final : public PasskeyProvider {
 public:
  using Switches = SoftwareAuthenticatorSwitches;

  static constexpr const char* kFileVariable = "RIDUVE_SOFTWARE_AUTHENTICATOR";
  static constexpr const char* kSwitchesVariable = "RIDUVE_SOFTWARE_AUTHENTICATOR_SWITCHES";
  // The largest credential file read.
  static constexpr std::size_t kFileLimit = 1 << 20;

  // Keeps its credentials in `file` (created on the first registration).
  explicit SoftwareAuthenticator(std::filesystem::path file, Switches switches = {},
                                 Clock& clock = Clock::system());

  // The authenticator the environment asks for: none in the production
  // flavour, none when kFileVariable is unset or not an absolute path;
  // with the switches of kSwitchesVariable (unknown words are ignored).
  static std::unique_ptr<SoftwareAuthenticator> fromEnvironment(bool developmentFlavour,
                                                                Clock& clock = Clock::system());
  static Switches parseSwitches(std::string_view text);

  void setSwitches(Switches switches);

  bool securityKey() const override { return false; }
  // Registers a credential for the relying party, replacing one made for
  // the same user id. Failures: PasskeyProviderClosed (cancel, or stopped
  // during the delay); NativePasskeySheetFailed with the switch's code, or
  // kFailed when the file is refused or cannot be written.
  PasskeyProviderCredential makeCredential(const PasskeyProviderRegistration& request,
                                           std::stop_token stop) override;
  // Signs with the newest credential of the relying party among the
  // allowed ones (any, when none are named). Failures as above, and
  // NativePasskeySheetFailed kNotHandled when no credential matches.
  PasskeyProviderSignature getAssertion(const PasskeyProviderAssertion& request, std::stop_token stop) override;

 private:
  // Applies the cancel, fail and delay switches; returns when the ceremony
  // may go on.
  void beginCeremony(const Switches& switches, std::stop_token stop);
  Switches switches() const;

  const std::filesystem::path file_;
  Clock& clock_;
  mutable std::mutex mutex_;  // guards switches_; the file is read and written outside it
  Switches switches_;
};

}  // namespace riduve

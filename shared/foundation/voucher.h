// Voucher codes, the codes that pay for storage when an account is created:
// how a typed code is normalised, when a creation frame's enrolment request
// expires, and how the service's answer to a voucher check is read and bound
// to the account being created. Nothing here keeps state.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/secret.h"
#include "platform/runtime/clock.h"

namespace riduve {

namespace NativeEndpoint {

// The 20-character code of a typed one: at most 64 bytes of ASCII (else
// validation ("NativeEndpoint", 86)); upper-cased; blanks (space, tab, line
// feed, vertical tab, form feed, carriage return) and "-" dropped; I and L
// read as 1, O as 0; then exactly 20 characters of
// "0123456789ABCDEFGHJKMNPQRSTVWXYZ" (else ("NativeEndpoint", 90)).
std::string normalizedVoucherCode(std::string_view typed);

// What a typed code holds that no code has, read as the normalisation
// reads it (either case; blanks and "-" dropped; I and L as 1, O as 0):
// the printable ASCII characters outside the alphabet, each once in the
// order typed and upper-cased ("u" as "U"), and whether it holds any other
// byte outside it (a control character, or beyond ASCII), which is never
// shown back as it is.
struct CharactersOutsideCodes {
  std::string printable;
  bool others = false;
};
CharactersOutsideCodes charactersOutsideCodes(std::string_view typed);

// Element 6 of the enrolment request (package item 4, a 7-element
// "riduve-account-v1" / "enroll-request" statement of at most 4,096 bytes)
// in a creation frame (package of kind 1 with 12 items, at most 4 MiB).
// Package and statement failures pass through; an element 6 that is not a
// canonical unsigned 64-bit decimal is NativeFailure invalidInput.
std::uint64_t enrollRequestExpiry(crypto::ByteView creationFrame);

}  // namespace NativeEndpoint

// The service's record that a voucher was bound to this account's creation.
struct NativeCreationBinding {
  crypto::Bytes account;     // 32-byte account identifier
  crypto::Bytes creation;    // SHA-256 of the creation frame
  std::uint64_t acceptedAt;  // seconds since 1970

  friend bool operator==(const NativeCreationBinding&, const NativeCreationBinding&) = default;
};

// The outcome of a voucher check for a setup in progress.
struct NativeCreationResolution {
  enum class Case { claimed, redeemed, unclaimedExpired, unavailable };

  Case kind = Case::unavailable;
  // claimed and redeemed: the binding.
  std::optional<NativeCreationBinding> binding;
  // unclaimedExpired: the account, the creation digest and the expiry.
  crypto::Bytes account;
  crypto::Bytes creation;
  std::uint64_t expiry = 0;

  static NativeCreationResolution claimed(NativeCreationBinding binding);
  static NativeCreationResolution redeemed(NativeCreationBinding binding);
  static NativeCreationResolution unclaimedExpired(crypto::Bytes account, crypto::Bytes creation, std::uint64_t expiry);
  static NativeCreationResolution unavailable();

  // Reads a voucher-check reply for the setup draft whose creation frame
  // and account identifier are given. The reply must be byte for byte one of
  // the texts the service writes:
  //   syntax error: JsonReadError; not {"Version","Status"}
  //   with the right version and a text "kind", no creation frame, an
  //   unknown kind, a malformed number or binding shape: invalidInput;
  //   claimed/redeemed for another account or frame: validation
  //   ("NativeEndpoint", 62); acceptedAt after the enrolment expiry: 64;
  //   unclaimed-expired for another account or frame: 69; its expiry not the
  //   frame's or not yet past (by `clock`'s wall time, whole seconds): 71;
  //   unavailable with other keys: 75; any other byte difference: 78.
  static NativeCreationResolution fromVoucherCheck(crypto::ByteView reply,
                                                   const std::optional<crypto::Bytes>& creationFrame,
                                                   crypto::ByteView account,
                                                   const Clock& clock = Clock::system());

  friend bool operator==(const NativeCreationResolution&, const NativeCreationResolution&) = default;
};

// Onboarding throws this when a voucher cannot be used.
class NativeVoucherUnavailable : public std::exception {
 public:
  const char* what() const noexcept override { return "voucher unavailable"; }
};

}  // namespace riduve

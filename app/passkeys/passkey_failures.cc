/*
 * Turns an error captured from a passkey operation into the words the user sees, and a running
 * activity into its progress card. For errors, classify rethrows the pointer, lets the exception's
 * type pick a Failure, and gives nothing for a cancellation. The number of that Failure is then
 * the row to read in kFailureTexts. failureText and failureHeadline both take this path, so they
 * agree on the row and on when there is nothing to show. The progress card does not touch the
 * table, and no state is kept between calls.
 */
#include "app/passkeys/passkey_failures.h"

#include <array>
#include <cstddef>
#include <string_view>

#include "platform/http/transport_error.h"
#include "shared/foundation/native_failure.h"

namespace riduve {
namespace {

// Every way a passkey operation can end that the user is told about, in
// the order of the text table below.
enum class Failure : std::size_t {
  // The position of a name is its row number: timedOut is 0 and reads the first row, noPRF is 6
  // and reads the seventh, other is 17 and reads the last. Adding, removing or moving a name needs
  // the same change in kFailureTexts, or the failures after it show a neighbour's text.
  timedOut,
  sheetInvalidAnswer,
  sheetNotHandled,
  sheetFailed,
  sheetNotInteractive,
  sheetOther,
  noPRF,
  unlockFailed,
  wrongAccount,
  refusedLimit,
  refusedExists,
  refusedUnknown,
  serviceBusy,
  serviceMaintenance,
  serviceAuthentication,
  serviceOther,
  noConnection,
  other,
};

// Both views point at string literals, which live as long as the program; callers receive
// std::string copies.
struct FailureText {
  std::string_view headline;
  std::string_view text;
};

constexpr std::string_view kSheetDidNotFinish = "The passkey window didn’t finish";
// Fills two rows, serviceOther and other, so the user sees no difference between them.
constexpr FailureText kDidNotWork{"That didn’t work", "Riduve couldn’t finish this. Try again."};

// The size must match the number of Failure names. A list that is too long does not compile, but
// one that is too short does: the rows left over at the end hold empty views, and their failures
// would show blank text.
constexpr std::array<FailureText, 18> kFailureTexts{{
    {"The request ran out of time",
     "The passkey request ran out of time. Try again and confirm when your passkey app asks."},
    {kSheetDidNotFinish,
     "Your passkey app gave an invalid answer. Try again, or choose another passkey app or security key."},
    {"No passkey app answered",
     "No passkey app answered. Use a security key."},
    {kSheetDidNotFinish,
     "The system couldn’t complete the passkey request. Try again."},
    {kSheetDidNotFinish,
     "The system couldn’t show the passkey sheet here. Click to bring Riduve to the front, then try again."},
    {kSheetDidNotFinish,
     "The system couldn’t open the passkey sheet. Try again. Your account stays unlocked until you close this."},
    {"This passkey can’t unlock",
     "This passkey app can’t be used for recovery yet. Try another passkey app or a security key."},
    {"Passkey not added",
     "This passkey didn’t pass the test unlock, so it wasn’t added. Try another passkey app or a security key."},
    {"Passkey for another account",
     "This passkey belongs to a different Riduve account. Choose the one for this account."},
    {"Too many passkeys", "An account can hold 8 passkeys. Remove one to add another."},
    {"Passkey not added",
     "This passkey is already on your account with other details. Remove it and add it again."},
    {"Passkey not found",
     "This passkey is no longer on your account. Refresh the list by opening Settings again."},
    {"Riduve is busy", "Riduve is busy. Try again in a moment."},
    {"Riduve is paused", "Riduve is paused for maintenance. Try again later."},
    {"Couldn’t unlock with this passkey",
     "Riduve couldn’t unlock with this passkey. It may have been removed. Try another one, or use your recovery "
     "phrase."},
    kDidNotWork,
    {"No connection", "Riduve couldn’t reach its service. Check your connection and try again."},
    kDidNotWork,
}};

// The cases repeat the values of the constants in NativePasskeySheetFailed, so the two must change
// together. A code just outside them, such as 1001 or 1006, ends as sheetOther.
Failure sheetFailure(std::int64_t code) {
  switch (code) {
    case 1002: return Failure::sheetInvalidAnswer;
    case 1003: return Failure::sheetNotHandled;
    case 1004: return Failure::sheetFailed;
    case 1005: return Failure::sheetNotInteractive;
    default: return Failure::sheetOther;
  }
}

// The match is exact and case-sensitive: "Limit" or an empty reason ends as refusedUnknown.
Failure refusal(const std::string& reason) {
  if (reason == "limit") return Failure::refusedLimit;
  if (reason == "exists") return Failure::refusedExists;
  return Failure::refusedUnknown;
}

// Cases without a text of their own, such as capacity and transport, end as serviceOther. A
// storage failure with the transport case therefore does not show the "No connection" row, which
// belongs to TransportError.
Failure storageFailure(NativeStorageFailure::Case value) {
  switch (value) {
    case NativeStorageFailure::Case::busy: return Failure::serviceBusy;
    case NativeStorageFailure::Case::maintenance: return Failure::serviceMaintenance;
    case NativeStorageFailure::Case::authentication: return Failure::serviceAuthentication;
    default: return Failure::serviceOther;
  }
}

// What `error` is for the user; nothing for a cancelled sheet.
std::optional<Failure> classify(const std::exception_ptr& error) {
  // Rethrowing a null pointer is undefined, so this test must come first. A missing error still
  // gets the general text rather than silence.
  if (!error) return Failure::other;
  try {
    // An exception_ptr does not reveal its type; throwing it again lets the handlers below sort
    // it, and the first one that matches wins.
    std::rethrow_exception(error);
  } catch (const NativePasskeyCancelled&) {
    return std::nullopt;
  } catch (const NativePasskeySheetTimedOut&) {
    return Failure::timedOut;
  } catch (const NativePasskeySheetFailed& failure) {
    return sheetFailure(failure.code);
  } catch (const NativePasskeyNoPRF&) {
    return Failure::noPRF;
  } catch (const NativePasskeyUnlockFailed&) {
    return Failure::unlockFailed;
  } catch (const NativePasskeyWrongAccount&) {
    return Failure::wrongAccount;
  } catch (const NativePasskeyRefused& refused) {
    return refusal(refused.reason());
  } catch (const NativeStorageFailure& failure) {
    return storageFailure(failure.value());
  } catch (const TransportError&) {
    // Covers every transport code, a network time-out included; timedOut is kept for the passkey
    // sheet.
    return Failure::noConnection;
  } catch (...) {
    // Also catches thrown values that are not std::exception, such as an int, so nothing escapes
    // from the rethrow.
    return Failure::other;
  }
}

}  // namespace

NativePasskeyCard NativePasskeyActivity::card() const {
  constexpr std::string_view kUseYourKey = "Touch your security key, or confirm in your passkey app.";
  switch (kind) {
    case Kind::waiting:
      if (app) return {NativePasskeyCard::Style::progress, "Confirm in " + *app, std::string(kUseYourKey)};
      return {NativePasskeyCard::Style::progress, "Waiting for your passkey app", std::string(kUseYourKey)};
    case Kind::unlocking:
      return {NativePasskeyCard::Style::progress, "Verifying your passkey", "This takes a second."};
    case Kind::testing:
      return {NativePasskeyCard::Style::progress, "Verifying your passkey", "Making sure it can recover your account."};
    case Kind::saving:
      return {NativePasskeyCard::Style::progress, "Saving the name", ""};
  }
  // Reached only if kind holds a value outside its four names; the card is then a progress card
  // with empty texts.
  return {};
}

namespace NativePasskey {

bool isCancelled(const std::exception_ptr& error) {
  // No error is not a cancellation, and a null pointer must not be rethrown.
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const NativePasskeyCancelled&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::optional<std::string> failureText(const std::exception_ptr& error) {
  const std::optional<Failure> failure = classify(error);
  if (!failure) return std::nullopt;
  return std::string(kFailureTexts[static_cast<std::size_t>(*failure)].text);
}

std::optional<NativePasskeyCard> failureHeadline(const std::exception_ptr& error) {
  const std::optional<Failure> failure = classify(error);
  if (!failure) return std::nullopt;
  const FailureText& row = kFailureTexts[static_cast<std::size_t>(*failure)];
  return NativePasskeyCard{NativePasskeyCard::Style::failure, std::string(row.headline), std::string(row.text)};
}

}  // namespace NativePasskey
}  // namespace riduve

/*
 * Checks the wording for passkey errors and activities through the public functions alone, since
 * the classification and the text table are private to their source file. Each error is wrapped in
 * an exception_ptr, as a caller would hold it, and both the text and the whole card are compared
 * with literals written out here. Further tests cover the cancelled sheet, which gives no text and
 * no card, and the progress card of each activity. A change of wording therefore has to be made in
 * the table and here.
 */
#include "app/passkeys/passkey_failures.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http/transport_error.h"
#include "shared/foundation/native_failure.h"

namespace riduve {
namespace {

namespace Passkey = NativePasskey;

// Error is deduced from the argument, so the pointer holds exactly the type written in the row and
// the matching handler is chosen by it. It also accepts types that are not exceptions, such as
// int.
template <typename Error>
std::exception_ptr errorOf(Error error) {
  return std::make_exception_ptr(std::move(error));
}

// Walks one table through failureText and failureHeadline. Because the texts are spelled out
// instead of read from the table under test, a row that slips out of step with the Failure names
// shows up as a mismatch.
TEST(PasskeyFailureTest, EveryErrorHasItsHeadlineAndText) {
  struct Row {
    // Printed when a check fails, to tell which row it was; it plays no part in the comparison.
    std::string name;
    std::exception_ptr error;
    std::string headline;
    std::string text;
  };
  // Expected both for storage cases without a row of their own and for errors that no specific
  // handler takes.
  const std::string didNotWork = "That didn’t work";
  const std::string tryAgain = "Riduve couldn’t finish this. Try again.";
  // Shared by the sheet failures except 1003, which has its own headline.
  const std::string sheet = "The passkey window didn’t finish";
  // The fallback text for sheet codes outside 1002 to 1005.
  const std::string sheetOther =
      "The system couldn’t open the passkey sheet. Try again. Your account stays unlocked until you close this.";
  // The rows include the edges of each choice. Codes 1001 and 1006 lie on either side of the four
  // known ones and take the fallback. "Limit" and the empty reason show that refusal reasons match
  // exactly, with the rest read as unknown. The two TransportError rows show that a refused
  // connection and a network time-out read alike, while the storage failure named transport gets
  // the general text. The last row throws an int, which only a catch-all handler can take.
  const std::vector<Row> rows{
      {"timed out", errorOf(NativePasskeySheetTimedOut{}), "The request ran out of time",
       "The passkey request ran out of time. Try again and confirm when your passkey app asks."},
      {"1002", errorOf(NativePasskeySheetFailed(1002)), sheet,
       "Your passkey app gave an invalid answer. Try again, or choose another passkey app or security key."},
      {"1003", errorOf(NativePasskeySheetFailed(1003)), "No passkey app answered",
       "No passkey app answered. Use a security key."},
      {"1004", errorOf(NativePasskeySheetFailed(1004)), sheet,
       "The system couldn’t complete the passkey request. Try again."},
      {"1005", errorOf(NativePasskeySheetFailed(1005)), sheet,
       "The system couldn’t show the passkey sheet here. Click to bring Riduve to the front, then try again."},
      {"1000", errorOf(NativePasskeySheetFailed(1000)), sheet, sheetOther},
      // The sheets map cancellation to cancelled or timed out, so 1001 only
      // ever arrives as any other code.
      {"1001", errorOf(NativePasskeySheetFailed(1001)), sheet, sheetOther},
      {"1006", errorOf(NativePasskeySheetFailed(1006)), sheet, sheetOther},
      {"no PRF", errorOf(NativePasskeyNoPRF{}), "This passkey can’t unlock",
       "This passkey app can’t be used for recovery yet. Try another passkey app or a security key."},
      {"unlock failed", errorOf(NativePasskeyUnlockFailed{}), "Passkey not added",
       "This passkey didn’t pass the test unlock, so it wasn’t added. Try another passkey app or a security key."},
      {"wrong account", errorOf(NativePasskeyWrongAccount{}), "Passkey for another account",
       "This passkey belongs to a different Riduve account. Choose the one for this account."},
      {"limit", errorOf(NativePasskeyRefused("limit")), "Too many passkeys",
       "An account can hold 8 passkeys. Remove one to add another."},
      {"exists", errorOf(NativePasskeyRefused("exists")), "Passkey not added",
       "This passkey is already on your account with other details. Remove it and add it again."},
      {"unknown", errorOf(NativePasskeyRefused("unknown")), "Passkey not found",
       "This passkey is no longer on your account. Refresh the list by opening Settings again."},
      {"empty reason", errorOf(NativePasskeyRefused("")), "Passkey not found",
       "This passkey is no longer on your account. Refresh the list by opening Settings again."},
      {"Limit", errorOf(NativePasskeyRefused("Limit")), "Passkey not found",
       "This passkey is no longer on your account. Refresh the list by opening Settings again."},
      {"busy", errorOf(NativeStorageFailure(NativeStorageFailure::Case::busy)), "Riduve is busy",
       "Riduve is busy. Try again in a moment."},
      {"maintenance", errorOf(NativeStorageFailure(NativeStorageFailure::Case::maintenance)), "Riduve is paused",
       "Riduve is paused for maintenance. Try again later."},
      {"authentication", errorOf(NativeStorageFailure(NativeStorageFailure::Case::authentication)),
       "Couldn’t unlock with this passkey",
       "Riduve couldn’t unlock with this passkey. It may have been removed. Try another one, or use your recovery "
       "phrase."},
      {"capacity", errorOf(NativeStorageFailure(NativeStorageFailure::Case::capacity)), didNotWork, tryAgain},
      {"storage transport", errorOf(NativeStorageFailure(NativeStorageFailure::Case::transport)), didNotWork,
       tryAgain},
      {"transport", errorOf(TransportError(TransportError::Code::cannotConnectToHost)), "No connection",
       "Riduve couldn’t reach its service. Check your connection and try again."},
      {"time-out", errorOf(TransportError(TransportError::Code::timedOut)), "No connection",
       "Riduve couldn’t reach its service. Check your connection and try again."},
      {"validation", errorOf(NativeFailure::validation("NativePasskey", 90)), didNotWork, tryAgain},
      {"unavailable", errorOf(NativeFailure::unavailable()), didNotWork, tryAgain},
      {"providerDisabled", errorOf(NativeFailure::providerDisabled()), didNotWork, tryAgain},
      {"runtime_error", errorOf(std::runtime_error("x")), didNotWork, tryAgain},
      {"not an exception", errorOf(42), didNotWork, tryAgain},
  };
  for (const Row& row : rows) {
    // The optional equals a plain string only when it holds one, so a missing text fails here too.
    EXPECT_EQ(Passkey::failureText(row.error), row.text) << row.name;
    // The same pointer is rethrown a second time, which an exception_ptr allows. The extra
    // parentheses keep the commas inside the braces from being read as separate macro arguments.
    EXPECT_EQ(Passkey::failureHeadline(row.error),
              (NativePasskeyCard{NativePasskeyCard::Style::failure, row.headline, row.text}))
        << row.name;
  }
}

// Both functions must stay silent together: a card without a text, or a text without a card, would
// break what the screens rely on.
TEST(PasskeyFailureTest, ACancelledSheetShowsNothing) {
  EXPECT_EQ(Passkey::failureText(errorOf(NativePasskeyCancelled{})), std::nullopt);
  EXPECT_EQ(Passkey::failureHeadline(errorOf(NativePasskeyCancelled{})), std::nullopt);
}

// Compares whole cards, so style, headline and detail are all checked. Waiting appears twice
// because its headline depends on whether the provider is known.
TEST(PasskeyFailureTest, EachActivityHasItsProgressCard) {
  using Style = NativePasskeyCard::Style;
  // The detail stays the same with or without a provider name; only the headline changes.
  const std::string useYourKey = "Touch your security key, or confirm in your passkey app.";
  EXPECT_EQ(NativePasskeyActivity::waiting().card(),
            (NativePasskeyCard{Style::progress, "Waiting for your passkey app", useYourKey}));
  EXPECT_EQ(NativePasskeyActivity::waiting("1Password").card(),
            (NativePasskeyCard{Style::progress, "Confirm in 1Password", useYourKey}));
  EXPECT_EQ(NativePasskeyActivity::unlocking().card(),
            (NativePasskeyCard{Style::progress, "Verifying your passkey", "This takes a second."}));
  EXPECT_EQ(NativePasskeyActivity::testing().card(),
            (NativePasskeyCard{Style::progress, "Verifying your passkey", "Making sure it can recover your account."}));
  // Saving has no detail, and the empty string is the expected value.
  EXPECT_EQ(NativePasskeyActivity::saving().card(), (NativePasskeyCard{Style::progress, "Saving the name", ""}));
  // Both sides are waiting, so only the provider sets them apart: a name never equals an empty
  // optional. Equality that looked at kind alone would fail here.
  EXPECT_NE(NativePasskeyActivity::waiting("1Password"), NativePasskeyActivity::waiting());
}

}  // namespace
}  // namespace riduve

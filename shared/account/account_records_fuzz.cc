// The JSON record readers (the sign-out record and its receipts, the
// deletion record, the stored recovery attempt, the stored session and
// challenge among them), the file URL reader and the phrase reader refuse
// malformed input with their own failures; a record that reads writes back
// to an equal record. Records that hold keys read the same through the
// reader that keeps their keys out of the JSON library.
#include <cstdint>
#include <cstdlib>

#include "platform/crypto/error.h"
#include "shared/account/account_client.h"
#include "shared/account/account_deletion.h"
#include "shared/account/recovery_publication.h"
#include "shared/account/recovery_words.h"
#include "shared/account/stored_recovery_attempt.h"
#include "shared/account/setup_draft.h"
#include "shared/account/sign_out.h"
#include "shared/foundation/account_records.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/native_mnemonic.h"
#include "shared/foundation/signed_request.h"

namespace {

template <typename Record>
void roundTrip(const nlohmann::json& json) {
  auto record = Record::fromJson(json);
  auto again = Record::fromJson(riduve::readJson(record.toJson().dump()));
  if (!(again == record)) std::abort();
}

// The device access read with its keys moved out of the text is the one
// the plain reader gives, and it writes back to the same text.
void secretsKeptApart(std::string_view text) {
  riduve::crypto::SecretText kept(text);
  riduve::JsonSecrets secrets;
  riduve::NativeDeviceAccess::expectSecrets(secrets, {});
  std::optional<riduve::NativeDeviceAccess> apart;
  try {
    const riduve::WipedJson json = riduve::readJson(kept, secrets);
    apart = riduve::NativeDeviceAccess::fromJson(*json, secrets, {});
  } catch (const riduve::NativeFailure&) {
  } catch (const riduve::JsonReadError&) {
  }
  std::optional<riduve::NativeDeviceAccess> plain;
  try {
    plain = riduve::NativeDeviceAccess::fromJson(riduve::readJson(text));
  } catch (const riduve::NativeFailure&) {
  } catch (const riduve::JsonReadError&) {
  }
  if (apart.has_value() != plain.has_value() || (apart && !(*apart == *plain))) std::abort();
  if (!apart) return;
  riduve::JsonSecrets lent;
  const nlohmann::ordered_json json = apart->toJson(lent, {});
  const riduve::crypto::SecretText written = riduve::platformJson(json, riduve::JsonKeyOrder::sorted, lent);
  if (std::string_view(written) != riduve::platformJson(apart->toJson(), riduve::JsonKeyOrder::sorted)) std::abort();
}

// A reference page rewritten for a recovery: the input is the entry to
// replace (68 bytes), then the page of an account of 32 zero bytes.
void rewrittenPage(riduve::crypto::ByteView input) {
  if (input.size() < 68) return;
  const riduve::crypto::Bytes account(32, 0);
  const riduve::crypto::Bytes newRoot(68, 0x7E);
  const riduve::crypto::ByteView page = input.subspan(68);
  const riduve::crypto::Bytes rewritten =
      riduve::NativeRecoveryPublication::rewriteReferencePage(page, account, input.first(68), newRoot);
  if (rewritten.size() != page.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 14) {
      case 0: {
        static const auto words =
            riduve::NativeMnemonic::wordList(riduve::NativeMnemonic::bundledWordListResource());
        (void)riduve::recoveryEntropy(text, words);
        (void)riduve::recoveryWordSuggestions(text, 6, words);
        (void)riduve::completeRecoveryWord(text, words);
        return 0;
      }
      case 1: roundTrip<riduve::NativeCheckpoint>(riduve::readJson(text)); return 0;
      case 2: roundTrip<riduve::NativePreparedMutation>(riduve::readJson(text)); return 0;
      case 3: roundTrip<riduve::NativeDeviceAccess>(riduve::readJson(text)); return 0;
      case 4: roundTrip<riduve::NativeSetupDraft>(riduve::readJson(text)); return 0;
      case 5: roundTrip<riduve::NativeSignOutRecord>(riduve::readJson(text)); return 0;
      case 6: roundTrip<riduve::NativeRemovalReceipt>(riduve::readJson(text)); return 0;
      case 7: (void)riduve::pathOfFileURL(text); return 0;
      case 8: roundTrip<riduve::NativeDeletionRecord>(riduve::readJson(text)); return 0;
      case 9: {
        riduve::crypto::SecretText stored(text);
        const auto attempt = riduve::NativeStoredRecoveryAttempt::decode(stored);
        riduve::crypto::SecretText again = attempt.sortedJson();
        if (riduve::NativeStoredRecoveryAttempt::decode(again).sortedJson() != attempt.sortedJson()) {
          std::abort();
        }
        return 0;
      }
      case 10: (void)riduve::NativeSignedRequest::Session::parse(riduve::crypto::bytes_of(text)); return 0;
      case 11: (void)riduve::NativeAccountClient::readChallengePair(riduve::crypto::bytes_of(text)); return 0;
      case 12: secretsKeptApart(text); return 0;
      case 13: rewrittenPage(riduve::crypto::bytes_of(text)); return 0;
    }
  } catch (const riduve::NativeFailure&) {
  } catch (const riduve::NativeStorageFailure&) {
  } catch (const riduve::crypto::CryptoError&) {
  } catch (const std::invalid_argument&) {
  } catch (const riduve::JsonReadError&) {
  }
  return 0;
}

// The JSON record readers (the sign-out record and its receipts among them),
// the file URL reader and the phrase reader refuse malformed input with their
// own failures; a record that reads writes back to an equal record.
#include <cstdint>
#include <cstdlib>

#include "shared/account/recovery_words.h"
#include "shared/account/setup_draft.h"
#include "shared/account/sign_out.h"
#include "shared/foundation/account_records.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/native_mnemonic.h"

namespace {

template <typename Record>
void roundTrip(const nlohmann::json& json) {
  auto record = Record::fromJson(json);
  auto again = Record::fromJson(riduve::readJson(record.toJson().dump()));
  if (!(again == record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 8) {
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
    }
  } catch (const riduve::NativeFailure&) {
  } catch (const riduve::JsonReadError&) {
  }
  return 0;
}

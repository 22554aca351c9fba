// Passkey answers come from the service: the list reader either returns one
// entry per row, each with a 92-byte sealed name, or refuses with its own
// failures. A name it opens is always a valid name.
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "shared/account/passkey_names.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/storage/account_operations.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nlohmann::json json;
  try {
    json = riduve::readJson(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const riduve::JsonReadError&) {
    return 0;
  }
  if (!json.is_array()) return 0;
  std::vector<std::string> answer;
  for (const auto& element : json) {
    if (!element.is_string()) return 0;
    answer.push_back(element.get<std::string>());
  }
  // The account of the seeds: 32 zero bytes, epoch 0, an epoch key of 0x5e.
  riduve::NativeDeviceAccess access;
  access.identity.account = riduve::crypto::Bytes(32, 0);
  access.epochKey = riduve::crypto::SecretBytes(riduve::crypto::Bytes(32, 0x5e));
  try {
    const auto entries = riduve::NativeAccountOperations::readPasskeyList(answer, access);
    if (entries.size() != answer.size() / 4 - 1) std::abort();
    for (const auto& entry : entries) {
      if (entry.sealedName.size() != riduve::NativePasskey::kSealedNameSize) std::abort();
      if (entry.name && !riduve::NativePasskey::isValidName(*entry.name)) std::abort();
    }
  } catch (const riduve::NativeFailure&) {
  } catch (const riduve::NativePasskeyRefused&) {
  }
  return 0;
}

// Opening an arbitrary object against a reference built from the object
// itself, so the digest and header checks pass and the length checks and
// authentication are reached. Every refusal is one of the reader's own.
#include <cstdint>

#include "platform/crypto/error.h"
#include "shared/foundation/metadata_envelope.h"
#include "shared/foundation/native_failure.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  riduve::crypto::ByteView object(data, size);
  static const riduve::crypto::Bytes key(32, 0x42);
  riduve::crypto::Bytes id(32, 0), record(32, 0);
  std::uint8_t kind = size > 8 ? data[8] : 1;
  std::uint64_t number = 0;
  if (size >= 81) {
    record.assign(data + 9, data + 41);
    for (std::size_t i = 41; i < 49; ++i) number = number << 8 | data[i];
    id.assign(data + 49, data + 81);
  }
  try {
    (void)riduve::NativeCrypto::openMetadata(object, riduve::NativeCrypto::referenceEntry(id, object), kind,
                                             record, number, key);
  } catch (const riduve::NativeFailure&) {
  } catch (const riduve::crypto::CryptoError&) {
  }
  return 0;
}

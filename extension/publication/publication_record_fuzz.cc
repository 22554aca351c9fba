// The publication record check over a fuzzed reservation package: the
// input replaces the package of a record that otherwise passes, and the
// publication statement is made to digest it, so the package, statement,
// objects-list and object-file checks behind it are reached. Refusals are
// expected; anything else (a crash, a sanitizer report, a failure of
// another kind) is a fault.
#include <cstdint>

#include "extension/publication/publication_record.h"
#include "extension/publication/testing/publication_fixture.h"
#include "platform/crypto/error.h"
#include "shared/foundation/native_failure.h"
#include "shared/storage/collection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace riduve;
  static testing::PublicationRecord* record = new testing::PublicationRecord();
  const crypto::Bytes original = record->mutation.preparePayload;
  record->mutation.preparePayload.assign(data, data + size);
  record->republish();
  try {
    NativeCatalog::verifyPublicationRecord(record->mutation, record->access);
  } catch (const NativeFailure&) {
  } catch (const crypto::CryptoError&) {
  }
  record->mutation.preparePayload = original;
  return 0;
}

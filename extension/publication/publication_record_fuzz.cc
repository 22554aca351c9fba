// The publication record check over a fuzzed reservation package: the
// input replaces the package of a record that otherwise passes, and the
// publication statement is made to digest it, so the package, statement,
// objects-list and object-file checks behind it are reached. Refusals are
// expected; anything else (a crash, a sanitizer report, a failure of
// another kind) is a fault.
//
// Random bytes rarely get past the package's framing, so an input that
// starts with 'E' is a list of edits to the record's own valid package
// instead: each edit (4 bytes) names a position (two bytes, scaled to the
// package), then either flips bits there (an odd third byte: the fourth is
// the mask), cuts the package there, or inserts the fourth byte there.
#include <algorithm>
#include <cstdint>

#include "extension/publication/publication_record.h"
#include "extension/publication/testing/publication_fixture.h"
#include "platform/crypto/error.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/storage/collection.h"

namespace {

riduve::crypto::Bytes edited(riduve::crypto::Bytes package, const std::uint8_t* edits, std::size_t size) {
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    if (package.empty()) break;
    const std::size_t at = (std::size_t{edits[i]} << 8 | edits[i + 1]) * package.size() / 65536;
    const auto position = package.begin() + static_cast<std::ptrdiff_t>(at);
    if (edits[i + 2] % 2 == 1) {
      *position ^= edits[i + 3];
    } else if (edits[i + 2] % 4 == 0) {
      package.erase(position, package.end());
    } else {
      package.insert(position, edits[i + 3]);
    }
  }
  return package;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace riduve;
  static testing::PublicationRecord* record = new testing::PublicationRecord();
  const crypto::Bytes original = record->mutation.preparePayload;
  if (size > 0 && data[0] == 'E') {
    record->mutation.preparePayload = edited(original, data + 1, size - 1);
  } else {
    record->mutation.preparePayload.assign(data, data + size);
  }
  record->republish();
  try {
    NativeCatalog::verifyPublicationRecord(record->mutation, record->access);
  } catch (const NativeFailure&) {
  } catch (const crypto::CryptoError&) {
  } catch (const JsonReadError&) {
    // A statement that is not JSON: parsing's own refusal passes through.
  }
  record->mutation.preparePayload = original;
  return 0;
}

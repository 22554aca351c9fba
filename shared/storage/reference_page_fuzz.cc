// Rebuilding a reduced collection from an object reference page. The
// payload entries are taken from the page's own plan ids, so the
// re-encoding check is reached; a page that is accepted must be exactly
// the page its collection encodes to.
#include <cstdint>

#include "shared/foundation/native_failure.h"
#include "shared/storage/collection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace riduve;
  NativeCheckpoint checkpoint;
  checkpoint.projection = crypto::Bytes(data, data + size);
  BytesMap entries;
  // With an unreadable catalog frame the account id is empty, so the plan
  // count sits right after the magic.
  if (size >= 12) {
    std::uint64_t count = 0;
    for (std::size_t i = 8; i < 12; ++i) count = count << 8 | data[i];
    for (std::uint64_t i = 0; i < count && 12 + 32 * (i + 1) <= size; ++i) {
      entries[crypto::Bytes(data + 12 + 32 * i, data + 12 + 32 * (i + 1))] = crypto::Bytes{1};
    }
  }
  checkpoint.payloadEntries = std::move(entries);
  try {
    const NativeCollection collection = NativeCollection::fromCheckpoint(checkpoint);
    if (collection.projection() != *checkpoint.projection) __builtin_trap();
  } catch (const NativeFailure&) {
  }
  return 0;
}

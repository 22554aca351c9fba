// Page files and page JSON from an untrusted disk: the opener and the JSON
// reader refuse malformed input with their own failures, and a page that
// reads encodes back to JSON that reads as the same page.
#include <cstdint>
#include <cstdlib>

#include "shared/foundation/native_failure.h"
#include "shared/storage/collection_store.h"

namespace {

using riduve::NativeCollectionStore;

const riduve::crypto::Bytes& fixedKey() {
  static const riduve::crypto::Bytes key(32, 0x42);
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  riduve::crypto::ByteView input(data + 1, size - 1);
  static const riduve::crypto::Bytes context = {'c', 't', 'x'};
  try {
    NativeCollectionStore::Page page;
    if (data[0] % 2 == 0) {
      page = NativeCollectionStore::Page::decode(input);
    } else {
      page = NativeCollectionStore::openPage(input, fixedKey(), context);
    }
    auto text = page.encode();
    if (!(NativeCollectionStore::Page::decode(riduve::crypto::bytes_of(text)) == page)) std::abort();
    auto sealed = NativeCollectionStore::sealPage(page, fixedKey(), context);
    if (!(NativeCollectionStore::openPage(sealed, fixedKey(), context) == page)) std::abort();
  } catch (const riduve::NativeFailure&) {
  }
  return 0;
}

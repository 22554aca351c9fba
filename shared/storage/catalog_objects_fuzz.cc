// The decoders of the catalog's plaintexts: root directory records, pages,
// folder and file records, manifests and reference records. The first byte
// picks the decoder and its arguments; every refusal must be one of the
// decoders' own.
#include <cstdint>

#include "shared/foundation/native_byte_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/posix_error.h"
#include "shared/storage/catalog_objects.h"
#include "shared/storage/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace riduve;
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const crypto::ByteView input(data + 1, size - 1);
  static const crypto::Bytes rootID(32, 0x52);
  try {
    switch (selector % 5) {
      case 0:
        (void)NativeCatalogObjects::decodeRootRecord(input, rootID);
        break;
      case 1: {
        // Reference type 2 or 3 (sometimes another), expected level 0..3,
        // root or not.
        const auto type = static_cast<std::uint8_t>((selector >> 3) % 8);
        const auto level = static_cast<std::uint8_t>((selector >> 6) & 3);
        const auto page = NativeCatalogObjects::decodePage(input, type, level, (selector & 0x4) != 0);
        if (page.entries.empty() || page.entries.size() > NativeCatalogObjects::maxPageEntries) __builtin_trap();
        break;
      }
      case 2: {
        const auto type = static_cast<std::uint8_t>(4 + ((selector >> 3) & 1));
        const crypto::Bytes key = input.size() >= 33 ? crypto::Bytes(input.begin() + 1, input.begin() + 33)
                                                     : crypto::Bytes(32, 1);
        (void)NativeCatalogObjects::decodeRecord(input, type, key);
        break;
      }
      case 3:
        (void)NativeManifest::decode(input);
        break;
      case 4: {
        NativeByteReader reader(input);
        const bool typed = (selector & 0x8) != 0;
        const auto reference = NativeObjectReference::fromReader(reader, typed, crypto::Bytes(32, 7));
        crypto::Bytes again = typed ? reference.typedRecord() : reference.untypedRecord();
        if (again.size() > input.size() || !std::equal(again.begin(), again.end(), input.begin())) __builtin_trap();
        break;
      }
    }
  } catch (const NativeFailure&) {
  } catch (const PosixError&) {
  }
  return 0;
}

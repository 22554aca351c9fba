// Catalogs from an untrusted service: the reader walks the root directory
// record, the pages and the records and manifests they name, and either
// returns a collection or refuses with its own failures (never another
// exception, a crash or a hang).
//
// The input edits one object of a small, well-formed catalog before it is
// sealed, so the edit reaches the reader's parsers past the envelope:
//   byte 0: the object type (1 root record, 2 inner page, 3 leaf page,
//           4 folder record, 5 file record, 6 manifest);
//   byte 1: which object of that type (in the order they are written), and
//           with its top bit a catalog of 130 entries (two leaves under an
//           inner page) instead of five;
//   bytes 2-3: an offset into the plaintext (big-endian, taken modulo its
//           length plus one);
//   byte 4: the edit: 0 overwrite, 1 insert, 2 cut the plaintext at the
//           offset and append, 3 replace the whole plaintext;
//   the rest: the bytes of the edit.
// The catalog is then sealed and signed as the publisher does, and read.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/crypto/error.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/storage/catalog_reader.h"
#include "shared/storage/testing/catalog_writer.h"

namespace {

using riduve::crypto::Bytes;
namespace testing = riduve::testing;

struct EditPlan {
  std::uint8_t type = 0;
  std::uint8_t occurrence = 0;
  std::size_t offset = 0;
  std::uint8_t mode = 0;
  Bytes bytes;
};

void applyEdit(const EditPlan& plan, Bytes& plaintext) {
  const std::size_t at = plan.offset % (plaintext.size() + 1);
  switch (plan.mode % 4) {
    case 0:
      for (std::size_t i = 0; i < plan.bytes.size(); ++i) {
        if (at + i < plaintext.size()) {
          plaintext[at + i] = plan.bytes[i];
        } else {
          plaintext.push_back(plan.bytes[i]);
        }
      }
      break;
    case 1:
      plaintext.insert(plaintext.begin() + static_cast<std::ptrdiff_t>(at), plan.bytes.begin(), plan.bytes.end());
      break;
    case 2:
      plaintext.resize(at);
      plaintext.insert(plaintext.end(), plan.bytes.begin(), plan.bytes.end());
      break;
    default:
      plaintext = plan.bytes;
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  EditPlan plan;
  plan.type = data[0];
  plan.occurrence = data[1] & 0x7F;
  const bool large = (data[1] & 0x80) != 0;
  plan.offset = static_cast<std::size_t>(data[2]) << 8 | data[3];
  plan.mode = data[4];
  plan.bytes.assign(data + 5, data + size);

  // One account for every input: making its keys takes a while.
  static testing::CatalogWriter& writer = *new testing::CatalogWriter(0x21);
  writer.clear();

  std::vector<testing::FolderSpec> folders;
  std::vector<testing::FileSpec> files;
  const Bytes root(writer.rootDirectoryID().begin(), writer.rootDirectoryID().end());
  folders.push_back({testing::idOf(0xF0, 1), root, "docs"});
  folders.push_back({testing::idOf(0xF0, 2), testing::idOf(0xF0, 1), "inner"});
  files.push_back({testing::idOf(0xA0, 1), root, "a.txt", 3});
  files.push_back({testing::idOf(0xA0, 2), testing::idOf(0xF0, 1), "b.bin", 70000});
  files.push_back({testing::idOf(0xA0, 3), testing::idOf(0xF0, 2), "empty", 0});
  if (large) {
    for (std::uint32_t n = 10; n < 135; ++n) {
      folders.push_back({testing::idOf(0xF1, n), root, "f" + std::to_string(n)});
    }
  }

  unsigned seen = 0;
  try {
    writer.writeTree(folders, files, [&](std::uint8_t type, Bytes& plaintext) {
      if (type == plan.type && seen++ == plan.occurrence) applyEdit(plan, plaintext);
    });
  } catch (const riduve::NativeFailure&) {
    return 0;  // a plaintext the envelope cannot hold (empty, too long)
  }
  try {
    const riduve::NativeCollection collection = writer.read();
    if (collection.entries.size() > riduve::NativeCatalogReader::maxEntries) std::abort();
  } catch (const riduve::NativeFailure&) {
  } catch (const riduve::crypto::CryptoError&) {
  } catch (const riduve::JsonReadError&) {
  }
  return 0;
}

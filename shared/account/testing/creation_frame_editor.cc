/*
 * Splits a creation package into its items, lets a test alter them and packs them again. All edits
 * work in place on items_, and bootstrap() reads the items as they are at that moment, so take it
 * after the last edit. The statements resign handles keep their signature in the next item, while
 * the catalog is a single signed frame; hence the two ways of signing again.
 */
#include "shared/account/testing/creation_frame_editor.h"

#include "platform/crypto/ed25519.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/native_byte_reader.h"
#include "shared/foundation/package.h"
#include "shared/foundation/signed_frame.h"

namespace riduve::testing {
namespace {

crypto::Bytes bytesOf(const std::string& text) { return crypto::Bytes(text.begin(), text.end()); }

}  // namespace

CreationFrameEditor::CreationFrameEditor(const NativeBootstrap& bootstrap)
    : items_(NativeProfile::unpack(bootstrap.publicFrame, kCreationFrameKind, kCreationFrameItems,
                                   NativeProfile::packageMaxBytes)) {}

// Signs the new bytes, so the item is replaced before the signature is made. Other items stay as
// they were, including any value in them that was derived from the old statement.
void CreationFrameEditor::resign(std::size_t index, const Tamper& tamper, crypto::ByteView key) {
  auto elements = statementElements(items_.at(index));
  tamper(elements);
  items_[index] = bytesOf(NativeProfile::canonicalArray(elements));
  const crypto::Signature64 signature = crypto::ed25519_sign(key, items_[index]);
  items_.at(index + 1).assign(signature.begin(), signature.end());
}

void CreationFrameEditor::resignCatalog(const Tamper& tamper, crypto::ByteView key) {
  auto elements = statementElements(signedBodyView(items_.at(9)));
  tamper(elements);
  items_[9] = signFrame(NativeProfile::canonicalArray(elements), key);
}

std::vector<crypto::Bytes> CreationFrameEditor::grants() const {
  NativeByteReader reader(items_.at(8));
  const std::uint64_t count = reader.readInteger(2);
  std::vector<crypto::Bytes> out;
  // The inner read takes the length and the outer one that many bytes. Two grants of 5 and 3 bytes
  // fill 2 + 4 + 5 + 4 + 3 = 18 bytes.
  for (std::uint64_t i = 0; i < count; ++i) out.push_back(reader.read(static_cast<std::int64_t>(reader.readInteger(4))));
  return out;
}

void CreationFrameEditor::setGrants(const std::vector<crypto::Bytes>& grants) {
  NativeByteWriter writer;
  writer.appendInteger(grants.size(), 2);
  for (const auto& grant : grants) {
    writer.appendInteger(grant.size(), 4);
    writer.append(grant);
  }
  items_.at(8) = writer.take();
}

NativeBootstrap CreationFrameEditor::bootstrap() const {
  NativeBootstrap result;
  result.publicFrame = NativeProfile::pack(kCreationFrameKind, items_);
  // An authority frame is the statement followed directly by its signature, so the order of the
  // two items matters.
  result.checkpoint.authorityFrame = items_.at(2);
  result.checkpoint.authorityFrame.insert(result.checkpoint.authorityFrame.end(), items_.at(3).begin(),
                                          items_.at(3).end());
  result.checkpoint.catalogFrame = items_.at(9);
  return result;
}

}  // namespace riduve::testing

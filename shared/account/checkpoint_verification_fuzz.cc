// Fuzzes the verification of a checkpoint with histories. Input: the
// account's recovery signing and wrapping public keys (32 bytes each), then
// records of a 1-byte history tag (even: authority, odd: catalog), a 4-byte
// big-endian length and a frame. The checkpoint's frames are the last of
// each history. Every refusal must be one of the verification's own
// failures; anything else is a fault.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "shared/account/checkpoint_verification.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/native_byte_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/native_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace riduve;
  NativeAccountIdentity identity;
  NativeCheckpoint checkpoint;
  checkpoint.authorityHistory.emplace();
  checkpoint.catalogHistory.emplace();
  try {
    NativeByteReader reader(crypto::ByteView(data, size));
    identity.recoverySigningPublic = reader.read(32);
    identity.recoveryWrappingPublic = reader.read(32);
    while (reader.remaining() > 0 && checkpoint.authorityHistory->size() + checkpoint.catalogHistory->size() < 8193) {
      const bool catalog = reader.readInteger(1) % 2 == 1;
      crypto::Bytes frame = reader.read(static_cast<std::int64_t>(reader.readInteger(4)));
      (catalog ? *checkpoint.catalogHistory : *checkpoint.authorityHistory).push_back(std::move(frame));
    }
  } catch (const NativeFailure&) {
    return 0;  // not a well-framed input
  }
  identity.account = NativeKeys::accountIDFromPublic(identity.recoverySigningPublic);
  if (!checkpoint.authorityHistory->empty()) checkpoint.authorityFrame = checkpoint.authorityHistory->back();
  if (!checkpoint.catalogHistory->empty()) checkpoint.catalogFrame = checkpoint.catalogHistory->back();
  try {
    NativeCheckpointVerification::verify(checkpoint, identity);
  } catch (const NativeFailure&) {
  } catch (const riduve::JsonReadError&) {
  }
  return 0;
}

// Fuzzes the authority chain replay. Input: the account's recovery signing
// and wrapping public keys (32 bytes each), then frames, each a 4-byte
// big-endian length and its bytes. Every refusal must be one of the
// verification's own failures; anything else (a crash, another exception)
// is a fault.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "shared/account/native_authority.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/native_byte_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/native_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace riduve;
  NativeAccountIdentity identity;
  std::vector<crypto::Bytes> frames;
  try {
    NativeByteReader reader(crypto::ByteView(data, size));
    identity.recoverySigningPublic = reader.read(32);
    identity.recoveryWrappingPublic = reader.read(32);
    while (reader.remaining() > 0 && frames.size() < 4097) {
      frames.push_back(reader.read(static_cast<std::int64_t>(reader.readInteger(4))));
    }
  } catch (const NativeFailure&) {
    return 0;  // not a well-framed input
  }
  identity.account = NativeKeys::accountIDFromPublic(identity.recoverySigningPublic);
  try {
    const auto chain = NativeAuthority::replay(frames, identity);
    for (const auto& authority : chain) {
      NativeAuthority::epoch(authority.record);
      NativeAuthority::sequence(authority.record);
    }
  } catch (const NativeFailure&) {
  } catch (const riduve::JsonReadError&) {
  }
  return 0;
}

// The grant keys a device reads once its grant envelope has opened: any
// plaintext is refused with the opener's own failures (or the statement
// reader's and the hex decoder's), never another exception, a crash or a
// hang.
//
// The plaintext is sealed to the first device of a fixed account, under
// that device's true grant context, so every input reaches the keys' reader
// past the envelope. Byte 0 chooses the plaintext:
//   even: the rest of the input as it is;
//   odd: the device's true keys statement edited: bytes 1-2 an offset
//        (big-endian, modulo its length plus one), byte 3 the edit (0
//        overwrite, 1 insert, 2 cut at the offset and append), the rest the
//        bytes of the edit.
// The envelope stands alone, so keys that are accepted end in the refusal
// of an incomplete set.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/crypto/error.h"
#include "platform/crypto/x25519.h"
#include "shared/account/grant_envelopes.h"
#include "shared/account/native_authority.h"
#include "shared/foundation/account_bootstrap.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/grant_statements.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/native_keys.h"

namespace {

using namespace riduve;
using A = AuthorityStatement;

struct Scene {
  NativeKeys::Material material{crypto::Bytes(16, 0x21)};
  NativeAuthority authority{NativeCrypto::bootstrap(material, 4'000'000'000).checkpoint.authorityFrame};
  const std::vector<std::string>& record = authority.record;
  std::string deviceHex = authority.roster.at(0)[0];
  crypto::Bytes wrappingPublic = NativeProfile::data(authority.roster.at(0)[2], 32);
  std::string context = NativeGrants::contextStatement(record[A::account], NativeAuthority::sequence(record),
                                                       NativeAuthority::epoch(record), "device", deviceHex,
                                                       record[A::operationID]);
  crypto::Bytes secret = crypto::Bytes(32, 7);
  std::string keys = NativeGrants::keysStatement(record[A::account], NativeAuthority::epoch(record),
                                                 material.epochKey().view(), secret);
};

const Scene& scene() {
  static const Scene* instance = new Scene();
  return *instance;
}

std::string edited(std::string text, const std::uint8_t* data, std::size_t size) {
  if (size < 4) return text;
  const std::size_t at = ((std::size_t{data[1]} << 8) | data[2]) % (text.size() + 1);
  const std::string bytes(reinterpret_cast<const char*>(data + 4), size - 4);
  switch (data[3] % 3) {
    case 0:
      text.replace(at, bytes.size(), bytes);
      break;
    case 1:
      text.insert(at, bytes);
      break;
    default:
      text.resize(at);
      text += bytes;
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Scene& s = scene();
  const std::string plaintext = (data[0] & 1) != 0 ? edited(s.keys, data, size)
                                                   : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string envelope = NativeGrants::sealEnvelope(s.wrappingPublic, s.context, plaintext, s.secret);
  try {
    openGrantEnvelope({crypto::Bytes(envelope.begin(), envelope.end())}, s.authority, "device", s.deviceHex,
                      s.material.deviceWrapping().view());
  } catch (const NativeFailure&) {
  } catch (const JsonReadError&) {
  }
  return 0;
}

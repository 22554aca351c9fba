// The account's authority chain: hash-linked, signed authority frames that
// say who may act for the account (the roster), the key epoch, and the
// operation that produced each link.
//
// NativeAuthority(frame) checks one frame on its own: its format and its
// roster, never its signature or its place in a chain. Only replay() trusts
// a frame: it walks the chain from the genesis, checks every link, signer,
// operation rule and signature, and returns nothing partial.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/crypto/secret.h"
#include "platform/crypto/sha256.h"
#include "shared/account/account_identity.h"

namespace riduve {

struct NativeAuthority {
  // [device identifier hex, signing public key hex, wrapping public key hex]
  using Row = std::array<std::string, 3>;

  // Parses one frame (65 to 65,536 bytes). Throws NativeFailure:
  // - validation for the frame size, a state or signer kind outside its two
  //   values, a roster over 16,384 decoded bytes, a roster not in compact
  //   form, rows that are not three elements in strictly ascending order, or
  //   a row identifier that is not the device identifier of its keys;
  // - invalidInput for a sequence or epoch that is not canonical decimal, or
  //   a roster that is not an array of at most 16 arrays of strings;
  // and passes the statement reader's, the hex decoder's and the JSON
  // parser's failures through.
  explicit NativeAuthority(crypto::ByteView frame);

  // Verifies `frames` (oldest first) as one chain from the genesis for
  // `identity` and returns one authority per frame, in order; the last is
  // the current authority. Throws on the first frame that fails (validation
  // for broken rules and signatures, invalidInput for a device signer
  // missing from the previous roster or an unknown operation).
  static std::vector<NativeAuthority> replay(const std::vector<crypto::Bytes>& frames,
                                             const NativeAccountIdentity& identity);

  // Element 6 (the key epoch) and element 4 (the sequence) of a record that
  // passed the constructor.
  static std::uint64_t epoch(const std::vector<std::string>& record);
  static std::uint64_t sequence(const std::vector<std::string>& record);

  crypto::Bytes frame;               // exactly as received
  crypto::Digest bodyDigest{};       // SHA-256 of the frame's signed body
  std::vector<std::string> record;   // the statement's 16 elements
  std::vector<Row> roster;           // in ascending order of identifier

 private:
  // Rosters already parsed during one replay, by account and roster text.
  struct RosterCache;
  NativeAuthority(crypto::ByteView frame, RosterCache* cache);
};

// True for a JSON array of arrays of strings: the shape of a roster.
bool isArrayOfStringArrays(const nlohmann::json& value);

}  // namespace riduve

/*
 * Checks that an identity text is accepted in exactly one spelling, and that core errors carry the
 * right message and code. The identity tests start from a published key text, derive respellings
 * of it and expect InvalidInput for each. A second Bech32 encoder written here gives altered texts
 * a correct checksum, so that a refusal must come from the key bits or the length. The CoreError
 * tests are tables: one pairs errors with messages, the other runs each I/O failure through three
 * conversions.
 */
#include "core/identity.h"

#include <gtest/gtest.h>

#include "core/core_testing.h"
#include "platform/crypto/x25519.h"

namespace riduve {
namespace {

using Code = CoreError::Code;

// From the public age test suite.
constexpr const char* kKnown = "AGE-SECRET-KEY-1EGTZVFFV20835NWYV6270LXYVK2VKNX2MMDKWYKLMGR48UAWX40Q2P2LM0";

// The published text ties the parser to an outside encoder; the round trip through a fresh key
// then ties identity_text() and parse_identity() to each other.
TEST(ValidateIdentity, AcceptsTheCanonicalText) {
  EXPECT_NO_THROW(validate_identity(kKnown));
  const crypto::X25519KeyPair pair = crypto::x25519_generate();
  std::string text = core::identity_text(pair.private_key);
  EXPECT_TRUE(text.starts_with("AGE-SECRET-KEY-1"));
  // 74 is 16 characters of prefix and separator, 52 of data for 256 key bits at 5 bits each, and 6
  // of checksum.
  EXPECT_EQ(text.size(), 74u);
  // The text is passed by value, so the wipe inside the call hits a copy and `text` can still be
  // parsed below.
  EXPECT_NO_THROW(validate_identity(text));
  const crypto::SecretBytes back = core::parse_identity(text);
  EXPECT_TRUE(crypto::constant_time_equal(back, pair.private_key));
}

TEST(ValidateIdentity, RefusesEveryRespelling) {
  std::string lower = kKnown;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  std::string mixed = kKnown;
  // Index 20 holds a letter past the 16-character prefix. A digit there would pass through
  // tolower() unchanged and leave the text valid.
  mixed[20] = static_cast<char>(std::tolower(mixed[20]));
  std::string bad_checksum = kKnown;
  // The choice of two letters makes sure the last character really changes, even for a text that
  // already ends in 'Q'.
  bad_checksum.back() = bad_checksum.back() == 'Q' ? 'P' : 'Q';
  const std::string cases[] = {
      "",
      lower,                                    // the decoder would accept it
      mixed,
      std::string(kKnown) + "\n",
      std::string(kKnown) + " ",
      " " + std::string(kKnown),
      bad_checksum,
      std::string(kKnown).substr(0, 73),
      "AGE-PLUGIN-KEY-1EGTZVFFV20835NWYV6270LXYVK2VKNX2MMDKWYKLMGR48UAWX40Q2P2LM0",
      "AGE-SECRET-KEY-1BGTZVFFV20835NWYV6270LXYVK2VKNX2MMDKWYKLMGR48UAWX40Q2P2LM0",  // 'B' is not in the alphabet
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_CORE_ERROR(validate_identity(text), Code::InvalidInput);
  }
}

// An independent Bech32 checksum, so the test can build texts whose checksum
// is right while something else is wrong.
std::string with_checksum(std::string body) {
  // A character's index is its 5-bit value: 'q' is 0, 'p' is 1, 'l' is 31.
  const std::string charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  std::vector<std::uint8_t> values;
  const std::string hrp = "age-secret-key-";
  // Bech32 mixes the prefix into the checksum as the high three bits of each character, a zero,
  // then the low five bits: 'a' (0x61) gives 3 and later 1. The lower-case form is used even
  // though the text is upper case.
  for (char c : hrp) values.push_back(static_cast<std::uint8_t>(c) >> 5);
  values.push_back(0);
  for (char c : hrp) values.push_back(c & 31);
  // The body must use only the alphabet: find() returns npos for anything else, which is no 5-bit
  // value.
  for (char c : body) values.push_back(static_cast<std::uint8_t>(charset.find(static_cast<char>(std::tolower(c)))));
  // Six zero values hold the place of the checksum while it is computed.
  values.insert(values.end(), 6, 0);
  std::uint32_t chk = 1;
  for (std::uint8_t v : values) {
    // The state has 30 bits. The top five leave it on each step and select which generator
    // constants are folded back in.
    const std::uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    const std::uint32_t gen[] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    for (int i = 0; i < 5; ++i)
      if ((top >> i) & 1) chk ^= gen[i];
  }
  chk ^= 1;
  std::string text = "AGE-SECRET-KEY-1" + body;
  // Takes the 30 bits as six groups of five, highest first: shift 25 for i = 0, down to shift 0
  // for i = 5.
  for (int i = 0; i < 6; ++i) text.push_back(static_cast<char>(std::toupper(charset[(chk >> (5 * (5 - i))) & 31])));
  return text;
}

TEST(ValidateIdentity, RefusesTextsWithAValidChecksumButNoCanonicalKey) {
  const std::string known = kKnown;
  const std::string data = known.substr(16, 52);
  // Proves the helper against the known text first. With a wrong helper the cases below would be
  // refused for their checksum and show nothing.
  ASSERT_EQ(with_checksum(data), known);
  // The last data character carries four pad bits; setting one keeps the key
  // a lenient decoder would read but is another spelling of it.
  std::string padded = data;
  // The index of the last character gets its lowest bit set: here 'Q' (0) becomes 'P' (1). The
  // key's own bit is the highest of the five and stays as it was.
  padded.back() = static_cast<char>(std::toupper("qpzry9x8gf2tvdw0s3jn54khce6mua7l"[
      std::string("QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L").find(padded.back()) | 1]));
  // At 5 bits a character, 51 characters give 255 bits, one short of a key, and 53 give 265, a
  // whole byte too many.
  const std::string cases[] = {
      with_checksum(padded),
      with_checksum(data.substr(0, 51)),  // 31.9 bytes
      with_checksum(data + "Q"),          // 33 bytes
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_CORE_ERROR(validate_identity(text), Code::InvalidInput);
  }
}

TEST(CoreError, DisplaysItsFixedText) {
  // Both storage rows expect the same message, so the kind of a storage failure cannot be read
  // from what().
  const std::pair<CoreError, const char*> cases[] = {
      {CoreError(Code::InvalidInput), "invalid input"},
      {CoreError(Code::NotFound), "not found"},
      {CoreError(Code::AlreadyExists), "already exists"},
      {CoreError(Code::DirectoryInUse), "directory in use"},
      {CoreError(Code::SessionClosed), "session closed"},
      {CoreError(Code::SizeMismatch), "size mismatch"},
      {CoreError(Code::DigestMismatch), "digest mismatch"},
      {CoreError(Code::SourceChanged), "source changed"},
      {CoreError(Code::DecryptionFailed), "decryption failed"},
      {CoreError::storage_failed(StorageKind::noSpace), "storage failed"},
      {CoreError::storage_failed(StorageKind::other), "storage failed"},
  };
  for (const auto& [error, text] : cases) EXPECT_STREQ(error.what(), text);
}

TEST(CoreError, ConversionsOfIoFailures) {
  const CoreError no_space = CoreError::storage_failed(StorageKind::noSpace);
  const CoreError denied = CoreError::storage_failed(StorageKind::permissionDenied);
  const CoreError other = CoreError::storage_failed(StorageKind::other);
  const CoreError invalid(Code::InvalidInput);
  const struct {
    IoError error;
    // Expected results of from_io_error, from_open_error and from_decrypt_error, in that order.
    // Opening tells only a missing file apart; decryption keeps a carried error and turns the rest
    // into DecryptionFailed.
    CoreError io, open, decrypt;
  } cases[] = {
      {IoError::from_errno(EDQUOT), no_space, invalid, CoreError(Code::DecryptionFailed)},
      {IoError::from_errno(EFBIG), no_space, invalid, CoreError(Code::DecryptionFailed)},
      {IoError::from_errno(ENOSPC), no_space, invalid, CoreError(Code::DecryptionFailed)},
      {IoError::from_errno(ENOENT), other, CoreError(Code::NotFound), CoreError(Code::DecryptionFailed)},
      {IoError::from_errno(EACCES), denied, invalid, CoreError(Code::DecryptionFailed)},
      {IoError::from_errno(EPERM), denied, invalid, CoreError(Code::DecryptionFailed)},
      {IoError::from_errno(EROFS), CoreError::storage_failed(StorageKind::readOnly), invalid,
       CoreError(Code::DecryptionFailed)},
      {IoError::from_errno(EEXIST), CoreError(Code::AlreadyExists), invalid, CoreError(Code::DecryptionFailed)},
      {IoError::from_errno(ELOOP), other, invalid, CoreError(Code::DecryptionFailed)},
      {IoError::from_errno(EIO), other, invalid, CoreError(Code::DecryptionFailed)},
      {IoError::without_errno(), other, invalid, CoreError(Code::DecryptionFailed)},
      {IoError::carrying(invalid), invalid, invalid, invalid},
      {IoError::carrying(CoreError(Code::DigestMismatch)), CoreError(Code::DigestMismatch), invalid,
       CoreError(Code::DigestMismatch)},
      // Opening by name never unwraps: a carried NotFound stays "invalid".
      {IoError::carrying(CoreError(Code::NotFound)), CoreError(Code::NotFound), invalid,
       CoreError(Code::NotFound)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.error_number());
    EXPECT_EQ(from_io_error(c.error), c.io);
    EXPECT_EQ(from_open_error(c.error), c.open);
    EXPECT_EQ(from_decrypt_error(c.error), c.decrypt);
  }
}

}  // namespace
}  // namespace riduve

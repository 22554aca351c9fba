/*
 * Checks request building against fixed golden values, then the expiry arithmetic, the session
 * window and the reading of answers. Small builders produce well-formed session records and answer
 * envelopes, and each refusal test changes one aspect of such input and names the failure it must
 * cause. The exact (unit, line) pairs matter, because they show which check refused the input and
 * so pin the order of the checks as well as their presence.
 */
#include "shared/foundation/signed_request.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/crypto/sha256.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/package.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using NativeSignedRequest::Request;
using NativeSignedRequest::Session;
using riduve::testing::expectFailure;
using riduve::testing::expectValidation;
using Kind = NativeFailure::Kind;

const std::string kAccount(64, 'a');
const std::string kCredentialID(64, 'd');
// 64 hex digits, so that it decodes to the 32 bytes requireUsable demands of the session value.
const std::string kSessionValue(64, '5');

// Copies the text, since bytes_of gives only a view and the callers need a buffer of their own.
crypto::Bytes bytes(std::string_view text) {
  const auto view = crypto::bytes_of(text);
  return crypto::Bytes(view.begin(), view.end());
}

// The 64 appended bytes stand where the signature goes. authorityDigest leaves them out of the
// hash, so their content does not affect the expected digest.
crypto::Bytes authorityFrame() {
  crypto::Bytes frame = bytes(R"(["riduve-account-v1","https://riduve.invalid","authority"])");
  frame.resize(frame.size() + 64, 0);
  return frame;
}

// Yields the ten elements Session::parse expects: the label, origin and "session" that the writer
// supplies, then these seven fields as elements 3 to 9. The times are strings so that tests can
// pass malformed ones.
std::string sessionText(const std::string& authority, const std::string& notBefore, const std::string& expiry,
                        const std::string& value = kSessionValue) {
  return NativeProfile::statement("riduve-account-v1", "session",
                                  {kAccount, authority, "device", kCredentialID, value, notBefore, expiry});
}

// Computed independently (Python's json and cryptography) for the private
// key 01 02 .. 20, the request identifier 00 01 .. 0f and now = 1700000100.
constexpr std::string_view kGoldenStatement =
    R"(["riduve-transfer-v1","https://riduve.invalid","request",)"
    R"("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
    R"("50cb35e30ba24a8cc294b62dcb2bc02d0735be68a14a1daf4b432dc8723ab764",)"
    R"("5555555555555555555555555555555555555555555555555555555555555555","device",)"
    R"("dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",)"
    R"("000102030405060708090a0b0c0d0e0f","put",)"
    R"("6d9876f6d571676eb86f735ba9476da91ec5d0c52a69f6434c93f5c9e680210e",)"
    R"("6d9876f6d571676eb86f735ba9476da91ec5d0c52a69f6434c93f5c9e680210e","1700000155"])";
constexpr std::string_view kGoldenSignature =
    "8075258c3c79e1351abcb963f72fd8c6fda0cc4e7515790fc78440626afe6392"
    "1adbcbf5058c5d9b7adc433fb43c75a4063a6dce6aca81051b45ec9f616c8c06";
// A digest stands in for the whole envelope, so a change to any header, length or item byte shows
// up as a mismatch.
constexpr std::string_view kGoldenEnvelopeDigest = "61b74e2a468be48d584c46862fb3131375e856e806c7fad671dfe1fde796a259";

TEST(SignedRequestTest, GoldenEnvelopeForFixedKeySessionClockAndRequestID) {
  const std::string authority = NativeSignedRequest::authorityDigest(authorityFrame());
  EXPECT_EQ(authority, "50cb35e30ba24a8cc294b62dcb2bc02d0735be68a14a1daf4b432dc8723ab764");
  const Session session = Session::parse(bytes(sessionText(authority, "1700000000", "1700000900")));
  crypto::Bytes key(32), requestID(16);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i + 1);
  for (int i = 0; i < 16; ++i) requestID[i] = static_cast<std::uint8_t>(i);
  const crypto::Bytes body = bytes("hello body");

  // 1700000100 + 55 is 1700000155, earlier than the session's 1700000900, so the lifetime decides
  // the last element of the golden statement.
  const auto request = Request::forSession("riduve-transfer-v1", kAccount, authority, session, requestID, "put",
                                           NativeSignedRequest::bodyDigest(body), 1700000100, 55);
  const auto signedRequest = NativeSignedRequest::sign(request, key);
  EXPECT_EQ(signedRequest.statement, kGoldenStatement);
  EXPECT_EQ(NativeProfile::hex(signedRequest.signature), kGoldenSignature);
  const crypto::Bytes envelope = NativeSignedRequest::envelope(NativeSignedRequest::transferKind, signedRequest, body);
  // 11 bytes of header, three 4-byte lengths, 522 of statement, 64 of signature and 10 of body
  // make 619.
  EXPECT_EQ(envelope.size(), 619u);
  EXPECT_EQ(NativeProfile::hex(crypto::sha256(envelope)), kGoldenEnvelopeDigest);

  // The envelope is the package framing under its own magic.
  crypto::Bytes asPackage = envelope;
  std::copy(NativeProfile::packageMagic.begin(), NativeProfile::packageMagic.end(), asPackage.begin());
  // The 6 is transferKind's value and the 3 the item count; with the magic swapped, the package
  // reader must find the body as the last item.
  const auto items = NativeProfile::unpack(asPackage, 6, 3, NativeProfile::packageMaxBytes);
  EXPECT_EQ(items[2], body);
}

TEST(SignedRequestTest, ExpiryIsTheEarlierOfSessionExpiryAndLifetime) {
  EXPECT_EQ(NativeSignedRequest::expiry(1000 + 20, 1000, 55), 1020u);
  EXPECT_EQ(NativeSignedRequest::expiry(1000 + 3600, 1000, 55), 1055u);
  // The plain sum would wrap to 44 here; the capped limit leaves the session expiry as the result.
  EXPECT_EQ(NativeSignedRequest::expiry(~0ull, ~0ull - 10, 55), ~0ull);
}

TEST(SignedRequestTest, SessionTimesMustBeCanonicalDecimals) {
  const std::string authority(64, 'b');
  // In turn: a leading zero, a plus sign, 2^64 (one more than 64 bits hold) and an empty string.
  // The first pair spoils not-before, the others spoil expiry.
  for (const auto& times : std::vector<std::pair<std::string, std::string>>{
           {"01", "900"}, {"0", "+900"}, {"0", "18446744073709551616"}, {"0", ""}}) {
    expectFailure([&] { Session::parse(bytes(sessionText(authority, times.first, times.second))); },
                  Kind::invalidInput);
  }
  // A record with too few elements is refused by the statement reader itself, before either time
  // is looked at.
  expectValidation([&] { Session::parse(bytes("[\"riduve-account-v1\"]")); }, "NativeProfile", 112);
}

TEST(SignedRequestTest, StorageSessionWindow) {
  const std::string authority(64, 'b');
  const auto usable = [&](const std::string& text, std::uint64_t now) {
    Session::parse(bytes(text)).requireUsable(kAccount, authority, "device", kCredentialID, now);
  };
  usable(sessionText(authority, "1000", "1900"), 1000);  // at not-before, 900 s window
  // A span of 901 seconds is one too long, although now lies inside the window.
  expectValidation([&] { usable(sessionText(authority, "1000", "1901"), 1000); }, "NativeStorageClient", 218);
  // Expiry is exclusive: at now = 1900 the session has already ended. The next case is one second
  // before not-before.
  expectValidation([&] { usable(sessionText(authority, "1000", "1900"), 1900); }, "NativeStorageClient", 218);
  expectValidation([&] { usable(sessionText(authority, "1000", "1900"), 999); }, "NativeStorageClient", 218);
  expectValidation([&] { usable(sessionText(std::string(64, 'c'), "1000", "1900"), 1000); }, "NativeStorageClient",
                   218);
  // 62 digits are only 31 bytes. The account, authority, credential and window checks all pass
  // first, so the failure comes from the hex reader and not as 218.
  expectValidation([&] { usable(sessionText(authority, "1000", "1900", std::string(62, '5')), 1000); },
                   "NativeProfile", 102);
}

// The defaults give a well-formed answer. Another kind or count leaves the framing intact and
// breaks only that header field; the statement is repeated to fill the count.
crypto::Bytes answerBytes(const std::string& statement, std::uint8_t kind = 0x80, std::size_t count = 1) {
  std::vector<crypto::Bytes> items(count, bytes(statement));
  return NativeProfile::frame("OMBXHT01", kind, items);
}

TEST(SignedRequestTest, DecodesAnswers) {
  const std::string ok = NativeProfile::statement("riduve-state-v1", "result", {"unseen", "x"});
  EXPECT_EQ(NativeSignedRequest::decodeResponse(answerBytes(ok)).size(), 5u);
  // A failure word in a 5-element statement is an ordinary answerBytes.
  const std::string five = NativeProfile::statement("riduve-state-v1", "result", {"busy", "x"});
  EXPECT_EQ(NativeSignedRequest::decodeResponse(answerBytes(five))[3], "busy");
  const std::string other = NativeProfile::statement("riduve-state-v1", "result", {"whatever"});
  EXPECT_EQ(NativeSignedRequest::decodeResponse(answerBytes(other))[3], "whatever");

  // One field after "result" makes four elements with the reason at index 3, the shape
  // decodeResponse examines for refusal words.
  const auto word = [](const char* reason) {
    return answerBytes(NativeProfile::statement("riduve-state-v1", "result", {reason}));
  };
  EXPECT_THROW(NativeSignedRequest::decodeResponse(word("closed")), NativeUploadClosed);
  EXPECT_THROW(NativeSignedRequest::decodeResponse(word("attempts-exhausted")), NativeUploadClosed);
  for (const auto& [reason, expected] : std::vector<std::pair<const char*, NativeStorageFailure::Case>>{
           {"contents-capacity", NativeStorageFailure::Case::capacity},
           {"busy", NativeStorageFailure::Case::busy},
           {"maintenance", NativeStorageFailure::Case::maintenance}}) {
    // EXPECT_THROW would check only the type; catching the exception lets the test compare its
    // case too.
    try {
      NativeSignedRequest::decodeResponse(word(reason));
      ADD_FAILURE() << reason;
    } catch (const NativeStorageFailure& failure) {
      EXPECT_EQ(failure.value(), expected);
    }
  }
}

TEST(SignedRequestTest, RefusesMalformedAnswers) {
  const std::string ok = NativeProfile::statement("riduve-state-v1", "result", {"unseen"});
  const auto decode = [](const crypto::Bytes& b) { NativeSignedRequest::decodeResponse(b); };
  expectValidation([&] { decode(answerBytes(ok, 0x05)); }, "NativeStorageClient", 240);
  expectValidation([&] { decode(answerBytes(ok, 0x80, 2)); }, "NativeStorageClient", 240);
  crypto::Bytes magic = answerBytes(ok);
  // Changes the last magic character, so a comparison that stopped short of all eight bytes would
  // be noticed.
  magic[7] = '2';
  expectValidation([&] { decode(magic); }, "NativeStorageClient", 240);
  crypto::Bytes trailing = answerBytes(ok);
  trailing.push_back(0);
  expectValidation([&] { decode(trailing); }, "NativeStorageClient", 44);
  crypto::Bytes truncated = answerBytes(ok);
  // The length field still promises the full statement, so the reader runs out one byte early.
  truncated.pop_back();
  expectValidation([&] { decode(truncated); }, "NativeStorageClient", 39);

  // 16,384 bytes are read; one more is refused before the bytes are looked at.
  std::string big = NativeProfile::statement("riduve-state-v1", "result", {"x"});
  // Inserting before the closing quote and bracket lengthens the last element, so the text stays
  // canonical while reaching the exact limit.
  big.insert(big.size() - 2, std::string(16384 - big.size(), 'y'));
  ASSERT_EQ(big.size(), 16384u);
  EXPECT_EQ(NativeSignedRequest::decodeResponse(answerBytes(big)).size(), 4u);
  big.insert(big.size() - 2, "y");
  expectValidation([&] { decode(answerBytes(big)); }, "NativeStorageClient", 241);

  // Both inputs are valid JSON of the wrong shape: a number among the strings, then an object
  // instead of an array.
  expectFailure([&] { decode(answerBytes(R"(["a","b",1,"c"])")); }, Kind::invalidInput);
  expectFailure([&] { decode(answerBytes(R"({"a":"b"})")); }, Kind::invalidInput);
  // The first array is never closed; the second holds a number far beyond the range of a double.
  for (const char* unreadable : {"[\"a\"", "[\"a\",170e2771586]"}) {
    EXPECT_THROW(decode(answerBytes(unreadable)), JsonReadError) << unreadable;
  }
  // The space after the comma, and the escaped slashes in the next case, parse to the expected
  // strings; only the comparison with the rewritten bytes refuses them.
  expectValidation([&] { decode(answerBytes(R"(["riduve-state-v1", "https://riduve.invalid","result","x"])")); },
                   "NativeStorageClient", 244);
  expectValidation([&] { decode(answerBytes(R"(["riduve-state-v1","https:\/\/riduve.invalid","result","x"])")); },
                   "NativeStorageClient", 244);
  // Canonical, but one element short of the minimum of four. The last case has four and fails on
  // its origin alone.
  expectValidation([&] { decode(answerBytes(R"(["riduve-state-v1","https://riduve.invalid","result"])")); },
                   "NativeStorageClient", 244);
  expectValidation([&] { decode(answerBytes(R"(["riduve-state-v1","http://127.0.0.1:8793","result","x"])")); },
                   "NativeStorageClient", 244);
}

}  // namespace
}  // namespace riduve

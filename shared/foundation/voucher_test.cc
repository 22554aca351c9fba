/*
 * Covers voucher code normalisation, the expiry inside a creation frame and the reading of
 * voucher-check replies. The frames are built with the same statement and package writers the
 * program has, so hashes and expiries are real rather than canned. Reply tests share a fixture
 * that fixes the account, frame and clock and spells replies out by hand, which keeps the expected
 * wire text independent of the code that writes it. Refusals are told apart by validation number
 * or failure kind.
 */
#include "shared/foundation/voucher.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/crypto/sha256.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/package.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using riduve::testing::expectFailure;
using riduve::testing::expectValidation;
using Kind = NativeFailure::Kind;
using namespace std::chrono_literals;

TEST(VoucherCodeTest, NormalisesTypedForms) {
  struct Case {
    const char* typed;
    const char* code;
  };
  // The second case turns "oOiIlL" into "001111"; the third drops each kind of blank and the
  // dashes. In the last, adding 44 to the literal skips its first 44 characters and leaves only
  // the final zeros.
  for (const Case& c : {Case{" abcd-efgh-jkmn-pqrs-tvwx ", "ABCDEFGHJKMNPQRSTVWX"},
                        Case{"oOiIlL0123456789ABCD", "001111" "0123456789ABCD"},
                        Case{"\tYZ01\n23\v45\f67\r89-AB-CD-EF-GH", "YZ0123456789ABCDEFGH"},
                        Case{"0000000000000000000000000000000000000000000000000000000000000000" + 44,
                             "00000000000000000000"}}) {
    EXPECT_EQ(NativeEndpoint::normalizedVoucherCode(c.typed), c.code) << c.typed;
  }
}

TEST(VoucherCodeTest, RefusesWithTheCheckThatFired) {
  struct Case {
    std::string typed;
    unsigned line;
  };
  // With the 20-character code added below this makes 65 bytes, one over the cap. Dropping the
  // dashes would leave a valid code, so the 86 proves that length is checked before anything is
  // dropped.
  std::string sixtyFiveHyphens(45, '-');
  // The 90 cases are a letter outside the alphabet, 19 characters, 21 characters, an underscore
  // that is not dropped, and empty input. A two-byte UTF-8 letter gives 86 at either end, although
  // the code's length is wrong as well.
  for (const Case& c : {Case{"ABCDEFGHJKMNPQRSTVWU", 90}, Case{"ABCDEFGHJKMNPQRSTVW", 90},
                        Case{"ABCDEFGHJKMNPQRSTVWXY", 90}, Case{"ABCD_EFGHJKMNPQRSTVWX", 90}, Case{"", 90},
                        Case{sixtyFiveHyphens + "ABCDEFGHJKMNPQRSTVWX", 86},
                        Case{"ABCDEFGHJKMNPQRSTVW\xc3\xa9", 86}, Case{"\xc3\xa9" "ABCDEFGHJKMNPQRSTVWX", 86}}) {
    expectValidation([&] { NativeEndpoint::normalizedVoucherCode(c.typed); }, "NativeEndpoint", c.line);
  }
}

// What a refused code holds that codes never have, read as the
// normalisation reads it; bytes that are no printable character are only
// counted, never handed back for showing.
TEST(VoucherCodeTest, NamesTheCharactersNoCodeHas) {
  struct Case {
    std::string typed;
    std::string printable;
    bool others;
  };
  // In "A_B!C_D?uU" the second underscore and the second U add nothing, leaving "_!?U" in typing
  // order. The escape character sets only the flag, while the "[" after it is printable and is
  // listed.
  for (const Case& c : {Case{"ABCDE-FGHJK-MNPQR-STVWU", "U", false}, Case{"abcde fghjk mnpqr stvwu", "U", false},
                        Case{"il0o-IL0O-1234-5678-9XYZ", "", false}, Case{"A_B!C_D?uU", "_!?U", false},
                        Case{"ABCDEFGHJKMNPQRSTVW\xc3\xa9", "", true}, Case{"AB\x1b[2JCD", "[", true},
                        Case{"AB\x7f" "CD", "", true}}) {
    const NativeEndpoint::CharactersOutsideCodes outside = NativeEndpoint::charactersOutsideCodes(c.typed);
    EXPECT_EQ(outside.printable, c.printable) << c.typed;
    EXPECT_EQ(outside.others, c.others) << c.typed;
  }
}

crypto::Bytes textBytes(const std::string& text) { return crypto::Bytes(text.begin(), text.end()); }

// A creation frame whose enrolment request expires at `expiry` (element 6).
crypto::Bytes creationFrame(const std::string& expiry) {
  std::vector<crypto::Bytes> items(12, textBytes("x"));
  // The expiry is the last of the four fields given here, and parsing hands it back as element 6.
  items[4] = textBytes(NativeProfile::statement("riduve-account-v1", "enroll-request", {"c", "d", "w", expiry}));
  return NativeProfile::pack(1, items);
}

TEST(EnrollRequestExpiryTest, ReadsElementSixOfItemFour) {
  EXPECT_EQ(NativeEndpoint::enrollRequestExpiry(creationFrame("1800000300")), 1800000300u);
  // A leading zero is not canonical, and the next value is 2 to the power 64, one more than fits.
  expectFailure([] { NativeEndpoint::enrollRequestExpiry(creationFrame("01")); }, Kind::invalidInput);
  expectFailure([] { NativeEndpoint::enrollRequestExpiry(creationFrame("18446744073709551616")); }, Kind::invalidInput);
  // A package of kind 2 is refused while unpacking, and that failure comes through under its own
  // "NativeProfile" name.
  expectValidation([] { NativeEndpoint::enrollRequestExpiry(NativeProfile::pack(2, std::vector<crypto::Bytes>(12))); },
                   "NativeProfile", 91);
}

// Holds one setup in progress. The creation hash is computed from the frame, so replies made by
// bound and expired match it unless a test swaps a field.
class VoucherReplyTest : public ::testing::Test {
 protected:
  VoucherReplyTest() : frame_(creationFrame("1800000300")), account_(32, 0xab) {
    crypto::Digest d = crypto::sha256(frame_);
    creation_.assign(d.begin(), d.end());
    // 100 seconds after the frame's expiry, so an unclaimed-expired reply is acceptable by
    // default.
    clock_.setWall(WallTime(std::chrono::seconds(1800000400)));
  }

  std::string a() const { return NativeProfile::hex(account_); }
  std::string c() const { return NativeProfile::hex(creation_); }
  // Serves claimed and redeemed, whose replies differ only in the kind. Key order and the lack of
  // spaces must stay exactly so, or replies would fail with 78.
  std::string bound(const std::string& kind, const std::string& acceptedAt) const {
    return "{\"Version\":\"riduve-voucher-check-v1\",\"Status\":{\"kind\":\"" + kind + "\",\"binding\":{\"account\":\"" +
           a() + "\",\"creation\":\"" + c() + "\",\"acceptedAt\":\"" + acceptedAt + "\"}}}";
  }
  std::string expired(const std::string& expiry) const {
    return "{\"Version\":\"riduve-voucher-check-v1\",\"Status\":{\"kind\":\"unclaimed-expired\",\"account\":\"" + a() +
           "\",\"creation\":\"" + c() + "\",\"expiry\":\"" + expiry + "\"}}";
  }
  NativeCreationResolution read(const std::string& reply) const {
    return NativeCreationResolution::fromVoucherCheck(crypto::bytes_of(reply), frame_, account_, clock_);
  }

  crypto::Bytes frame_;
  crypto::Bytes account_;
  crypto::Bytes creation_;
  ManualClock clock_;
};

TEST_F(VoucherReplyTest, ReadsEachKind) {
  EXPECT_EQ(read(R"({"Version":"riduve-voucher-check-v1","Status":{"kind":"unavailable"}})"),
            NativeCreationResolution::unavailable());
  // Accepted in the same second as the expiry, the latest moment allowed; the redeemed case below
  // uses 0, as there is no lower limit.
  EXPECT_EQ(read(bound("claimed", "1800000300")),
            NativeCreationResolution::claimed({account_, creation_, 1800000300}));
  EXPECT_EQ(read(bound("redeemed", "0")), NativeCreationResolution::redeemed({account_, creation_, 0}));
  EXPECT_EQ(read(expired("1800000300")), NativeCreationResolution::unclaimedExpired(account_, creation_, 1800000300));
}

TEST_F(VoucherReplyTest, RefusesRepliesThatDoNotBelongOrDoNotMatchExactly) {
  struct Case {
    std::string reply;
    unsigned line;
  };
  // 64 hex digits, as long as a real account or creation value, so only the mismatch can cause the
  // refusal.
  std::string other(64, '0');
  std::string head = "{\"Version\":\"riduve-voucher-check-v1\",\"Status\":";
  // The rows run through the checks in turn: accepted after expiry, wrong account, wrong creation,
  // an extra binding key, a wrong expiry, an extra key on "unavailable". Those giving 78 parse to
  // a correct value and differ only in spacing, key order or an escaped dash.
  for (const Case& k : std::vector<Case>{
           {bound("claimed", "1800000301"), 64},
           {head + "{\"kind\":\"claimed\",\"binding\":{\"account\":\"" + other + "\",\"creation\":\"" + c() +
                "\",\"acceptedAt\":\"1\"}}}", 62},
           {head + "{\"kind\":\"claimed\",\"binding\":{\"account\":\"" + a() + "\",\"creation\":\"" + other +
                "\",\"acceptedAt\":\"1\"}}}", 62},
           {head + "{\"kind\":\"claimed\",\"binding\":{\"account\":\"" + a() + "\",\"creation\":\"" + c() +
                "\",\"acceptedAt\":\"1\",\"extra\":\"\"}}}", 62},
           {head + "{\"kind\":\"unclaimed-expired\",\"account\":\"" + other + "\",\"creation\":\"" + c() +
                "\",\"expiry\":\"1800000300\"}}", 69},
           {expired("1800000299"), 71},  // not the frame's expiry
           {head + "{\"kind\":\"unavailable\",\"account\":\"\"}}", 75},
           {R"({"Version":"riduve-voucher-check-v1","Status":{"kind": "unavailable"}})", 78},
           {R"({"Status":{"kind":"unavailable"},"Version":"riduve-voucher-check-v1"})", 78},
           {R"({"Version":"riduve-voucher-check-v1","Status":{"kind":"unavailable"}} )", 78},
           {R"({"Version":"riduve\u002dvoucher-check-v1","Status":{"kind":"unavailable"}})", 78},
           {head + "{\"binding\":{\"account\":\"" + a() + "\",\"creation\":\"" + c() +
                "\",\"acceptedAt\":\"1\"},\"kind\":\"claimed\"}}", 78},
       }) {
    expectValidation([&] { read(k.reply); }, "NativeEndpoint", k.line);
  }
}

TEST_F(VoucherReplyTest, AnExpiryMustLieBeforeTheCurrentSecond) {
  // Wall time is cut to whole seconds, so 999 ms into the expiry second still counts as that
  // second and is refused.
  clock_.setWall(WallTime(std::chrono::seconds(1800000300)) + 999ms);
  expectValidation([&] { read(expired("1800000300")); }, "NativeEndpoint", 71);
  clock_.setWall(WallTime(std::chrono::seconds(1800000301)));
  EXPECT_EQ(read(expired("1800000300")).kind, NativeCreationResolution::Case::unclaimedExpired);
}

TEST_F(VoucherReplyTest, ShapeFailuresAreInvalidInput) {
  std::string head = "{\"Version\":\"riduve-voucher-check-v1\",\"Status\":";
  // These fail before or apart from the matching checks: wrong version, extra or missing parts,
  // wrong JSON types, an unknown kind. "01" and "+1" are not canonical decimals, and a bare 1 is a
  // number where text is required.
  for (const std::string& reply : std::vector<std::string>{
           R"({"Version":"riduve-voucher-check-v2","Status":{"kind":"unavailable"}})",
           R"({"Version":"riduve-voucher-check-v1","Status":{"kind":"unavailable"},"X":1})",
           R"({"Version":"riduve-voucher-check-v1","Status":{"kind":1}})",
           R"({"Version":"riduve-voucher-check-v1","Status":[]})",
           R"(["Version"])",
           head + "{\"kind\":\"other\"}}",
           head + "{\"kind\":\"claimed\",\"binding\":\"x\"}}",
           head + "{\"kind\":\"claimed\"}}",
           bound("claimed", "01"),
           head + "{\"kind\":\"claimed\",\"binding\":{\"account\":\"" + a() + "\",\"creation\":\"" + c() +
               "\",\"acceptedAt\":1}}}",
           expired("+1"),
       }) {
    expectFailure([&] { read(reply); }, Kind::invalidInput);
  }
  // The reply itself is well formed, so the missing creation frame alone causes the refusal.
  expectFailure([&] { NativeCreationResolution::fromVoucherCheck(
                          crypto::bytes_of(bound("claimed", "1")), std::nullopt, account_, clock_); },
                Kind::invalidInput);
  // The first text is cut short. The second follows JSON grammar, but its number is too large for
  // a double, and the reader must report that as a JsonReadError as well.
  for (const char* reply : {"{\"Version\":", "{\"Version\":170e2771586}"}) {
    EXPECT_THROW(read(reply), JsonReadError) << reply;
  }
}

}  // namespace
}  // namespace riduve

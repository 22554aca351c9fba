// The authority chain: parsing one frame, and replaying a chain from the
// genesis through every operation, with each rule's refusal.
#include "shared/account/native_authority.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "shared/account/testing/chain_builder.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/signed_frame.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using riduve::testing::ChainBuilder;
using riduve::testing::expectFailure;
using riduve::testing::expectValidation;
using riduve::testing::flipByte;
using riduve::testing::otherHex;
using riduve::testing::Tamper;
using riduve::testing::TestDevice;
using Kind = NativeFailure::Kind;
using A = AuthorityStatement;

// Unit and check numbers are written out as literals in this test, so a changed number in the
// implementation shows up as a failure here.
constexpr const char* kAuthorityUnit = "NativeAccountVerification";

class AuthorityTest : public ::testing::Test {
 protected:
  std::vector<NativeAuthority> replay() const {
    return NativeAuthority::replay(chain.authorityFrames(), chain.identity());
  }
  // A roster JSON of the given devices' rows, hex-encoded for element 9.
  static std::string rosterHex(const std::vector<NativeAuthority::Row>& rows) {
    // Rows are written in the order given. Cases sort them first, or leave them out of order on
    // purpose.
    return NativeProfile::hex(crypto::bytes_of(rowsJson(rows)));
  }

  // Must stay above the devices, whose initialisers call it; members are initialised in the order
  // they are declared.
  ChainBuilder chain{1, ChainBuilder::Options{.sealGrants = false}};
  TestDevice a = chain.device(1);
  TestDevice b = chain.device(2);
  TestDevice c = chain.device(3);
};

TEST_F(AuthorityTest, GenesisAloneYieldsTheCreatingDevice) {
  chain.create(a);
  const auto authorities = replay();
  ASSERT_EQ(authorities.size(), 1u);
  ASSERT_EQ(authorities[0].roster.size(), 1u);
  EXPECT_EQ(authorities[0].roster[0], a.row());
  EXPECT_EQ(authorities[0].record[A::operation], "create");
  // The frame is kept byte for byte, signature included.
  EXPECT_EQ(authorities[0].frame, chain.authorityFrames()[0]);
  EXPECT_EQ(NativeAuthority::sequence(authorities[0].record), 0u);
  EXPECT_EQ(NativeAuthority::epoch(authorities[0].record), 0u);
}

// Every operation once, in a chain that visits every state change.
TEST_F(AuthorityTest, ReplaysEveryOperation) {
  // Roster by step: a; a and b; a, b and c; b and c after the first revocation; the same after the
  // rotation; c alone; then a and c after the recovery.
  chain.create(a);
  chain.enroll(a, b);
  chain.enroll(b, c);
  chain.revoke(c, a);
  // b signs, because a has just left the roster and could no longer be found as a signer.
  chain.rotate(b);
  chain.revoke(b, b);
  // The state is rotating at this point, and a was a member before. Both are allowed: recovery
  // asks only that its subject is absent from the roster just before it.
  chain.recover(a);
  std::vector<TestDevice> more;
  // Starts from two members and adds 14, with seeds 10 to 23. They stay clear of 1 to 3 and 99, so
  // no device is enrolled while already a member.
  for (std::uint8_t seed = 10; chain.roster().size() < A::maxRosterRows; ++seed) {
    more.push_back(chain.device(seed));
    chain.enroll(a, more.back());
  }
  const TestDevice newcomer = chain.device(99);
  // Needs the full roster of 16 built above; the newcomer takes the place of the first device that
  // the loop enrolled.
  chain.recoverReplace(newcomer, more.front());

  const auto authorities = replay();
  ASSERT_EQ(authorities.size(), chain.authorityFrames().size());
  std::vector<std::string> operations;
  for (const auto& authority : authorities) operations.push_back(authority.record[A::operation]);
  EXPECT_EQ(operations[3], "revoke");
  EXPECT_EQ(authorities[3].record[A::state], "rotating");
  // Rotation, recovery and recover-replace each raise the epoch by one, giving 1, 2 and 3 in this
  // test; enrolments and revocations leave it alone.
  EXPECT_EQ(NativeAuthority::epoch(authorities[4].record), 1u);
  EXPECT_EQ(authorities[5].roster.size(), 1u);  // b revoked itself; only c is left
  EXPECT_EQ(NativeAuthority::epoch(authorities[6].record), 2u);
  EXPECT_EQ(operations.back(), "recover-replace");
  EXPECT_EQ(authorities.back().roster.size(), A::maxRosterRows);
  EXPECT_EQ(NativeAuthority::epoch(authorities.back().record), 3u);
  // Sequences count from 0 at the genesis: 7 frames, 14 enrolments and the replacement make 22, so
  // the last is 21.
  EXPECT_EQ(NativeAuthority::sequence(authorities.back().record), authorities.size() - 1);
}

TEST_F(AuthorityTest, ListLimitsFailBeforeAnyFrameIsParsed) {
  // Ten bytes is below the smallest frame, so had any of these been parsed, the failure would be
  // 20 and not 120.
  const crypto::Bytes garbage(10, 'x');
  expectValidation([&] { NativeAuthority::replay({}, chain.identity()); }, kAuthorityUnit, 120);
  expectValidation([&] { NativeAuthority::replay(std::vector<crypto::Bytes>(4097, garbage), chain.identity()); },
                   kAuthorityUnit, 120);
  // 1024 frames of 65,536 bytes make exactly 67,108,864 bytes, the limit itself, and 1025 frames
  // are far below the count limit, so only the size can be at fault.
  std::vector<crypto::Bytes> heavy(1024, crypto::Bytes(65536, 'x'));
  heavy.push_back(crypto::Bytes(1, 'x'));  // 64 MiB + 1 byte in all
  expectValidation([&] { NativeAuthority::replay(heavy, chain.identity()); }, kAuthorityUnit, 120);
  heavy.pop_back();
  // Exactly 64 MiB is within the limit: parsing starts (and fails on the garbage).
  EXPECT_THROW(NativeAuthority::replay(heavy, chain.identity()), JsonReadError);
}

TEST_F(AuthorityTest, FrameSizeBounds) {
  // One byte too few and one too many; both stop before the statement reader sees the brackets.
  expectValidation([] { NativeAuthority(crypto::Bytes(64, '[')); }, kAuthorityUnit, 20);
  expectValidation([] { NativeAuthority(crypto::Bytes(65537, '[')); }, kAuthorityUnit, 20);
  // 65 bytes: a one-byte statement reaches the statement reader.
  EXPECT_THROW(NativeAuthority(crypto::Bytes(65, '[')), JsonReadError);
  // Shows where the lower bound comes from: the last 64 bytes are the signature, so 64 bytes leave
  // no statement and 65 leave one byte.
  EXPECT_TRUE(signedBody(crypto::Bytes(64, 1)).empty());
  EXPECT_EQ(signedBody(crypto::Bytes(65, 1)).size(), 1u);
}

// One element of an otherwise valid genesis changed; the frame is signed
// over the change, so only the parser or the genesis rules can refuse it.
TEST_F(AuthorityTest, ParsingRefusesMalformedElements) {
  // Sorted and made of genuine rows, so that the limit of 16 is the only rule they break.
  std::vector<NativeAuthority::Row> seventeen;
  for (std::uint8_t seed = 1; seed <= 17; ++seed) seventeen.push_back(chain.device(seed).row());
  std::sort(seventeen.begin(), seventeen.end());
  std::vector<NativeAuthority::Row> descending{b.row(), a.row()};
  // Sorting through reverse iterators gives descending order whichever of the two identifiers is
  // the larger.
  std::sort(descending.rbegin(), descending.rend());
  // The first comma stands between the identifier and the first key. The result still parses to
  // the same rows, but is one byte longer than the compact form.
  const std::string spaced = rowsJson({a.row()}).replace(rowsJson({a.row()}).find(','), 1, ", ");
  NativeAuthority::Row foreignRow = a.row();
  // The keys of a under the identifier of b: well formed in itself, so only recomputing the
  // identifier can expose it.
  foreignRow[0] = b.idHex;

  struct Case {
    const char* name;
    Tamper tamper;
    Kind kind;
    const char* unit;
    unsigned line;
  };
  // Some cases break several rules, and the expected number pins which check comes first. The row
  // of two elements also has a one-byte key, yet fails on its length. The blank-filled roster is
  // 16,386 bytes long and fails on its size before its spelling is looked at.
  const Case cases[] = {
      {"sequence with leading zeros", [](auto& e) { e[A::sequence] = "00"; }, Kind::invalidInput, "", 0},
      {"sequence with a sign", [](auto& e) { e[A::sequence] = "+0"; }, Kind::invalidInput, "", 0},
      {"epoch not decimal", [](auto& e) { e[A::epoch] = "zero"; }, Kind::invalidInput, "", 0},
      {"unknown state", [](auto& e) { e[A::state] = "paused"; }, Kind::validation, kAuthorityUnit, 25},
      {"unknown signer kind", [](auto& e) { e[A::signerKind] = "service"; }, Kind::validation, kAuthorityUnit, 25},
      {"upper-case account hex", [](auto& e) { e[A::account][0] = 'A'; }, Kind::validation, "NativeProfile", 103},
      {"short operation identifier", [](auto& e) { e[A::operationID].resize(30); }, Kind::validation,
       "NativeProfile", 102},
      {"roster of 17 rows", [&](auto& e) { e[A::roster] = rosterHex(seventeen); }, Kind::invalidInput, "", 0},
      {"roster rows descending", [&](auto& e) { e[A::roster] = rosterHex(descending); }, Kind::validation, kAuthorityUnit, 34},
      {"roster with a blank after a comma",
       [&](auto& e) { e[A::roster] = NativeProfile::hex(crypto::bytes_of(spaced)); }, Kind::validation, kAuthorityUnit, 31},
      {"roster row of two elements",
       [&](auto& e) { e[A::roster] = NativeProfile::hex(crypto::bytes_of("[[\"" + a.idHex + "\",\"00\"]]")); },
       Kind::validation, kAuthorityUnit, 34},
      {"roster of numbers", [](auto& e) { e[A::roster] = NativeProfile::hex(crypto::bytes_of("[[1]]")); },
       Kind::invalidInput, "", 0},
      {"roster row naming another device", [&](auto& e) { e[A::roster] = rosterHex({foreignRow}); },
       Kind::validation, kAuthorityUnit, 37},
      {"roster over 16,384 bytes",
       [](auto& e) { e[A::roster] = NativeProfile::hex(crypto::bytes_of("[" + std::string(16384, ' ') + "]")); },
       Kind::validation, kAuthorityUnit, 28},
      {"seventeen elements", [](auto& e) { e.push_back("x"); }, Kind::validation, "NativeProfile", 112},
      {"fifteen elements", [](auto& e) { e.pop_back(); }, Kind::validation, "NativeProfile", 112},
      {"roster not JSON", [](auto& e) { e[A::roster] = NativeProfile::hex(crypto::bytes_of("[[")); },
       Kind::uncertain, "", 0},  // the JSON reader's own error, checked below
      {"roster holding a number too large to hold",
       [](auto& e) { e[A::roster] = NativeProfile::hex(crypto::bytes_of("[[170e2771586]]")); }, Kind::uncertain, "",
       0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Builders made with the same first argument share an account, so the identifier of the
    // fixture's device a is valid in this chain too.
    ChainBuilder broken(1, ChainBuilder::Options{.sealGrants = false});
    broken.create(a, test.tamper);
    const crypto::Bytes& frame = broken.authorityFrames()[0];
    if (test.kind == Kind::uncertain) {
      EXPECT_THROW(NativeAuthority{frame}, JsonReadError);
      EXPECT_THROW(NativeAuthority::replay(broken.authorityFrames(), broken.identity()), JsonReadError);
    } else {
      expectFailure([&] { NativeAuthority{frame}; }, test.kind, test.unit, test.line);
      // Replay must pass on the same failure as the constructor, although it parses on other
      // threads and rethrows later.
      expectFailure([&] { NativeAuthority::replay(broken.authorityFrames(), broken.identity()); }, test.kind,
                    test.unit, test.line);
    }
  }
}

TEST_F(AuthorityTest, GenesisRules) {
  // Each change leaves the frame well formed, so it gets past the parser and meets the genesis
  // rules.
  const std::vector<std::pair<const char*, Tamper>> cases = {
      {"signer kind device", [&](auto& e) { e[A::signerKind] = "device"; e[A::signer] = a.idHex; }},
      {"sequence 1", [](auto& e) { e[A::sequence] = "1"; }},
      {"epoch 1", [](auto& e) { e[A::epoch] = "1"; }},
      {"previous not zeros", [](auto& e) { e[A::previous][63] = '1'; }},
      {"state rotating", [](auto& e) { e[A::state] = "rotating"; }},
      {"operation enroll", [](auto& e) { e[A::operation] = "enroll"; }},
      {"two rows", [&](auto& e) {
         std::vector<NativeAuthority::Row> rows{a.row(), b.row()};
         // Unsorted rows would already be refused by the parser with 34, and the rule of a single
         // member would go untested.
         std::sort(rows.begin(), rows.end());
         e[A::roster] = rosterHex(rows);
       }},
      {"empty roster", [&](auto& e) { e[A::roster] = rosterHex({}); }},
      {"subject not the member", [&](auto& e) { e[A::subject] = b.idHex; }},
      {"signer not the account", [&](auto& e) { e[A::signer] = a.idHex; }},
  };
  for (const auto& [name, tamper] : cases) {
    SCOPED_TRACE(name);
    ChainBuilder broken(1, ChainBuilder::Options{.sealGrants = false});
    broken.create(a, tamper);
    // Proves that the refusal below comes from the frame's place in the chain and not from its
    // format.
    EXPECT_NO_THROW(NativeAuthority{broken.authorityFrames()[0]});
    expectValidation([&] { NativeAuthority::replay(broken.authorityFrames(), broken.identity()); }, kAuthorityUnit, 128);
  }
}

// A short valid chain, then one more frame built by `extend`; the replay
// must refuse exactly that frame.
struct ChainCase {
  const char* name;
  // May append several frames, but only the last may break a rule, because the loop also replays
  // the chain without it and expects success.
  std::function<void(ChainBuilder&, const TestDevice& a, const TestDevice& b, const TestDevice& c)> extend;
  Kind kind;
  unsigned line;
};

TEST_F(AuthorityTest, EveryChainRuleRefusesItsFrame) {
  const auto fill = [](ChainBuilder& chain, std::uint8_t from) {
    // Device 1 is the genesis member and signs each enrolment. Starting at 20, the seeds 20 to 34
    // bring the roster from 1 to 16.
    for (std::uint8_t seed = from; chain.roster().size() < A::maxRosterRows; ++seed) {
      chain.enroll(chain.device(1), chain.device(seed));
    }
  };
  const ChainCase cases[] = {
      {"enrolled device signs its own enrolment", [](auto& ch, auto&, auto& b, auto&) { ch.enroll(b, b); },
       Kind::invalidInput, 0},
      {"revoked device signs a later frame",
       [](auto& ch, auto& a, auto& b, auto& c) {
         ch.enroll(a, b);
         ch.revoke(a, b);
         // A rotation is due at this point, so the signer alone is wrong: the roster left by the
         // revocation no longer holds b.
         ch.rotate(b);
         (void)c;
       },
       Kind::invalidInput, 0},
      {"create after the genesis",
       [](auto& ch, auto& a, auto&, auto&) { ch.enroll(a, ch.device(9), [](auto& e) { e[A::operation] = "create"; }); },
       Kind::invalidInput, 0},
      {"unknown operation",
       [](auto& ch, auto& a, auto& b, auto&) { ch.enroll(a, b, [](auto& e) { e[A::operation] = "merge"; }); },
       Kind::invalidInput, 0},
      {"foreign account",
       [](auto& ch, auto&, auto&, auto&) {
         // A sound genesis of another account, signed with that account's own recovery key. As
         // second frame it would also break the sequence, but the account is compared first, hence
         // 124 and not 133.
         ChainBuilder other(2, ChainBuilder::Options{.sealGrants = false});
         other.create(other.device(1));
         ch.appendAuthority(other.authorityElements(0), other.recoverySigning());
       },
       Kind::validation, 124},
      {"sequence skips one",
       [](auto& ch, auto& a, auto& b, auto&) { ch.enroll(a, b, [](auto& e) { e[A::sequence] = "2"; }); },
       Kind::validation, 133},
      {"previous link to another frame",
       [](auto& ch, auto& a, auto& b, auto&) { ch.enroll(a, b, [](auto& e) { e[A::previous] = otherHex(e[A::previous]); }); },
       Kind::validation, 133},
      {"recovery signer on an enrolment",
       [](auto& ch, auto& a, auto& b, auto&) {
         ch.enroll(a, b, [&](auto& e) {
           e[A::signerKind] = "recovery";
           // The signer names the right account, so the refusal is due to the operation alone.
           e[A::signer] = ch.accountHex();
         });
       },
       Kind::validation, 137},
      {"enrol while rotating",
       [](auto& ch, auto& a, auto& b, auto& c) {
         ch.enroll(a, b);
         ch.revoke(a, b);
         // The signer is a member and c is new; what is missing is the rotation that would make
         // the state active again.
         ch.enroll(a, c);
       },
       Kind::validation, 141},
      {"enrol that changes the epoch",
       [](auto& ch, auto& a, auto& b, auto&) { ch.enroll(a, b, [](auto& e) { e[A::epoch] = "1"; }); },
       Kind::validation, 141},
      {"enrol that moves the catalog anchor",
       [](auto& ch, auto& a, auto& b, auto&) { ch.enroll(a, b, [](auto& e) { e[A::catalogAnchor] = otherHex(e[A::catalogAnchor]); }); },
       Kind::validation, 141},
      {"rotate with a non-zero subject",
       [](auto& ch, auto& a, auto& b, auto&) {
         ch.enroll(a, b);
         ch.revoke(a, b);
         // State, epoch and signer are right for a rotation, which leaves the subject as the one
         // broken rule.
         ch.rotate(a, [&](auto& e) { e[A::subject] = b.idHex; });
       },
       Kind::validation, 151},
      {"rotate right after an enrolment",
       [](auto& ch, auto& a, auto& b, auto&) {
         ch.enroll(a, b);
         // An enrolment leaves the state active, and a rotation is accepted only from rotating.
         ch.rotate(a);
       },
       Kind::validation, 151},
      {"recover without a new epoch",
       [](auto& ch, auto&, auto& b, auto&) { ch.recover(b, [](auto& e) { e[A::epoch] = "0"; }); },
       Kind::validation, 143},
      {"recover of a member",
       [](auto& ch, auto& a, auto& b, auto&) {
         ch.enroll(a, b);
         std::vector<NativeAuthority::Row> members{a.row(), b.row()};
         std::sort(members.begin(), members.end());
         // The roster is set to the two members in order so that it parses; the refusal then comes
         // from b being a member already.
         ch.recover(b, [&](auto& e) { e[A::roster] = AuthorityTest::rosterHex(members); });
       },
       Kind::validation, 143},
      {"recover that drops a member on a full roster",
       [&](auto& ch, auto&, auto&, auto&) {
         fill(ch, 20);
         const auto dropped = ch.roster().front();
         ch.recover(ch.device(99), [&](auto& e) {
           auto rows = ch.roster();
           // With the newcomer the roster would have 17 rows and not parse. Removing an old one
           // brings it to 16, which parses, but recovery requires one more row than before.
           std::erase(rows, dropped);
           e[A::roster] = AuthorityTest::rosterHex(rows);
         });
       },
       Kind::validation, 145},
      {"recover-replace on 15 devices",
       [&](auto& ch, auto&, auto&, auto&) {
         fill(ch, 20);
         // Brings the full roster down to 15, so the replacement fails on the size of the roster
         // before it, although its subject is new.
         ch.revoke(ch.device(1), ch.device(20));
         ch.recoverReplace(ch.device(99), ch.device(21));
       },
       Kind::validation, 146},
      {"revoke that keeps the grants but moves the catalog anchor",
       [](auto& ch, auto& a, auto& b, auto&) {
         ch.enroll(a, b);
         // A revocation must carry over both the catalog anchor and the grants digest; here only
         // the first differs.
         ch.revoke(a, b, [](auto& e) { e[A::catalogAnchor] = otherHex(e[A::catalogAnchor]); });
       },
       Kind::validation, 149},
      {"revoke of a device that is not a member",
       [](auto& ch, auto& a, auto&, auto& c) { ch.revoke(a, c, [&](auto& e) { e[A::roster] = AuthorityTest::rosterHex(ch.roster()); }); },
       Kind::validation, 149},
  };
  for (const ChainCase& test : cases) {
    SCOPED_TRACE(test.name);
    // A fresh builder for each case, with the fixture's account, so that a, b and c can be used in
    // it.
    ChainBuilder broken(1, ChainBuilder::Options{.sealGrants = false});
    broken.create(a);
    test.extend(broken, a, b, c);
    expectFailure([&] { NativeAuthority::replay(broken.authorityFrames(), broken.identity()); }, test.kind,
                  test.kind == Kind::validation ? kAuthorityUnit : "", test.line);
    // The frames before the refused one still replay.
    std::vector<crypto::Bytes> before = broken.authorityFrames();
    // Where a case appended a single frame, what is left is the genesis alone.
    before.pop_back();
    EXPECT_NO_THROW(NativeAuthority::replay(before, broken.identity()));
  }
}

TEST_F(AuthorityTest, SignaturesAreCheckedOnlyByTheReplay) {
  chain.create(a);
  chain.enroll(a, b);
  std::vector<crypto::Bytes> frames = chain.authorityFrames();
  // The change falls in the signature at the end of the frame, so statement, links and body digest
  // stay as they were and the constructor has nothing to object to.
  frames[1] = flipByte(frames[1], -1);
  EXPECT_NO_THROW(NativeAuthority{frames[1]});
  expectValidation([&] { NativeAuthority::replay(frames, chain.identity()); }, kAuthorityUnit, 155);

  // A changed statement byte that keeps the frame well formed (one hex digit
  // of the grants digest) fails only the signature.
  frames = chain.authorityFrames();
  // Without the 64 signature bytes, so that the search below looks at statement text only.
  const std::string statement(frames[1].begin(), frames[1].end() - 64);
  const std::size_t digit = statement.find(chain.authorityElements(1)[A::grantsDigest]);
  // Another hex digit keeps the element decodable, and the enrolment rules do not compare the
  // grants digest with the previous frame. No rule before the signature can notice the change.
  frames[1][digit] = static_cast<std::uint8_t>(otherHex(statement.substr(digit, 1))[0]);
  EXPECT_NO_THROW(NativeAuthority{frames[1]});
  expectValidation([&] { NativeAuthority::replay(frames, chain.identity()); }, kAuthorityUnit, 155);

  // The genesis must be signed by the recovery key, not by its device.
  ChainBuilder wrongKey(1, ChainBuilder::Options{.sealGrants = false});
  // The same statement for the same account, so all genesis rules hold and only the verifying key
  // differs.
  wrongKey.appendAuthority(chain.authorityElements(0), a.signing);
  expectValidation([&] { NativeAuthority::replay(wrongKey.authorityFrames(), chain.identity()); }, kAuthorityUnit, 155);
}

// Signatures are checked together after the walk; the refusal must still be
// that of the first frame that fails, whichever check fails it.
TEST_F(AuthorityTest, TheFirstFailingFrameDecides) {
  chain.create(a);
  // The genesis and 33 rounds of three frames make exactly 100, with indexes 0 to 99. A round ends
  // active with a alone, so b can be enrolled again in the next.
  while (chain.authorityFrames().size() < 100) {
    chain.enroll(a, b);
    chain.revoke(a, b);
    chain.rotate(a);
  }
  const auto replayWith = [&](std::size_t badSignature, std::size_t badLabel) {
    std::vector<crypto::Bytes> frames = chain.authorityFrames();
    frames[badSignature] = flipByte(frames[badSignature], -1);
    // A change this near the start upsets the statement itself, so the frame fails to parse. An
    // index past the end, such as 1000, leaves this fault out.
    if (badLabel < frames.size()) frames[badLabel] = flipByte(frames[badLabel], 2);
    NativeAuthority::replay(frames, chain.identity());
  };
  EXPECT_NO_THROW(NativeAuthority::replay(chain.authorityFrames(), chain.identity()));
  // Frame 50 has failed in parsing before the walk begins, yet the bad signature of frame 10 must
  // win; the next line swaps the order and expects the parse failure.
  expectValidation([&] { replayWith(10, 50); }, kAuthorityUnit, 155);
  expectValidation([&] { replayWith(90, 50); }, "NativeProfile", 112);
  // With no parse fault, a bad signature has to be found near the end of the chain, and below at
  // the genesis as well.
  expectValidation([&] { replayWith(97, 1000); }, kAuthorityUnit, 155);
  expectValidation([&] { replayWith(0, 1000); }, kAuthorityUnit, 155);
}

}  // namespace
}  // namespace riduve

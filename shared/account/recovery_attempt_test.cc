// The recovery attempt: built offline onto an account's head, checked by
// re-deriving every statement and package, and refused when any part of the
// change is altered.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/crypto/ed25519.h"
#include "platform/crypto/sha256.h"
#include "shared/account/checkpoint_verification.h"
#include "shared/account/grant_envelopes.h"
#include "shared/account/recovery_change.h"
#include "shared/account/recovery_publication.h"
#include "shared/account/testing/local_installation.h"
#include "shared/account/testing/recovery_scene.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/native_byte_reader.h"
#include "shared/foundation/package.h"
#include "shared/foundation/signed_frame.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using crypto::Bytes;
using Kind = NativeFailure::Kind;
using Attempt = NativeRecoveryAttempt;
using namespace NativeRecoveryChange;
using riduve::testing::expectFailure;
using riduve::testing::expectValidation;
using riduve::testing::RecoveryScene;
using riduve::testing::statementElements;

// The single size cap given to every unpack call below, so all three nesting levels are read under
// the same limit.
constexpr std::size_t kMax = NativeProfile::packageMaxBytes;

Bytes bytesOfText(std::string_view text) {
  const crypto::ByteView view = crypto::bytes_of(text);
  return Bytes(view.begin(), view.end());
}

// The nested packages of an attempt, to edit and pack again.
struct Nested {
  // Items of the three packages from the outside in. The slots prepare[kPreparePublication] and
  // publication[kPublicationChange] still hold the packed bytes of the inner package as first
  // read. repack() overwrites both, so an edit to an inner package belongs in its own vector and
  // an edit to those two slots is lost.
  std::vector<Bytes> prepare, publication, change;
};

// Works from the outside in, because each inner package is one item of the package unpacked just
// before it. A payload that does not unpack at some level makes the reader throw, so callers need
// an attempt whose nesting is still intact.
Nested unpacked(const Attempt& attempt) {
  Nested n;
  n.prepare = NativeProfile::unpack(attempt.preparePayload, kPrepareKind, kPrepareItems, kMax);
  n.publication = NativeProfile::unpack(n.prepare[kPreparePublication], kPublicationKind, kPublicationItems, kMax);
  n.change = NativeProfile::unpack(n.publication[kPublicationChange], kChangeKind, kChangeItems, kMax);
  return n;
}

// Packs from the inside out, since each outer package contains the finished bytes of the inner
// one. Only preparePayload changes: the publish statement still names the SHA-256 of the old
// payload. A tampered attempt would therefore fail at kPublish in any case, and a test that
// expects an earlier location shows that the earlier check fired first.
void repack(Attempt& attempt, const Nested& n) {
  std::vector<Bytes> publication = n.publication;
  publication[kPublicationChange] = NativeProfile::pack(kChangeKind, n.change);
  std::vector<Bytes> prepare = n.prepare;
  prepare[kPreparePublication] = NativeProfile::pack(kPublicationKind, publication);
  attempt.preparePayload = NativeProfile::pack(kPrepareKind, prepare);
}

// A statement's bytes with element `index` replaced.
Bytes withElement(const Bytes& statement, std::size_t index, const std::string& value) {
  // Decodes to elements and encodes canonically again, so the result is still a well-formed
  // statement and only its meaning differs. An index past the end throws from at(). A signature
  // over the old bytes no longer matches; callers that need to get past the signature check must
  // sign again.
  std::vector<std::string> elements = statementElements(statement);
  elements.at(index) = value;
  return bytesOfText(NativeProfile::canonicalArray(elements));
}

// Detached Ed25519 signature over the statement bytes. Tests use it to re-sign an altered
// statement, so that the refusal comes from the content and not from a stale signature.
Bytes signature(const Bytes& statement, const crypto::SecretBytes& key) {
  const crypto::Signature64 s = crypto::ed25519_sign(key.view(), statement);
  return Bytes(s.begin(), s.end());
}

// An envelope list of `count` items of `length` bytes each.
Bytes envelopeList(std::uint64_t count, std::uint64_t length) {
  // Writes a 2-byte count, then a 4-byte length before each item. envelopeList(18, 1) is 2 + 18 *
  // 5 = 92 bytes. The filler is not a grant statement, so the count and length limits have to be
  // applied before any envelope is parsed for these lists to fail at their own locations.
  NativeByteWriter out;
  out.appendInteger(count, 2);
  for (std::uint64_t i = 0; i < count; ++i) {
    out.appendInteger(length, 4);
    out.append(Bytes(length, 'x'));
  }
  return out.take();
}

// Reads the same layout that envelopeList() writes: the count sizes the vector, then each length
// is read just before its bytes. Bytes left over after the last envelope are not noticed here;
// refusing them is left to validate().
std::vector<Bytes> envelopesOf(const Attempt& attempt) {
  const Bytes list = unpacked(attempt).change[kChangeEnvelopes];
  NativeByteReader reader(list);
  std::vector<Bytes> out(reader.readInteger(2));
  for (Bytes& envelope : out) envelope = reader.read(static_cast<std::int64_t>(reader.readInteger(4)));
  return out;
}

class RecoveryAttemptTest : public ::testing::Test {
 protected:
  // Made on first use and kept until the process ends, so the tests of this fixture share one
  // scene. It is handed out as const; a test that has to change the scene makes its own.
  static const RecoveryScene& scene() {
    static const RecoveryScene* s = new RecoveryScene();
    return *s;
  }
  // One attempt built from the shared scene and reused as the reference. Tests that alter it start
  // from copy(), because the copy constructor is deleted and a change here would reach the other
  // tests.
  static const Attempt& built() {
    static const Attempt* a = new Attempt(scene().attempt());
    return *a;
  }
};

TEST_F(RecoveryAttemptTest, BuiltAttemptStandsOnTheHeadAndOpensForEveryRecipient) {
  const Attempt& attempt = built();
  attempt.validate();
  const NativeAccountIdentity& identity = scene().chain.identity();
  const NativeAuthority candidate(attempt.candidate.authorityFrame);
  const std::vector<std::string>& record = candidate.record;
  EXPECT_EQ(record[AuthorityStatement::operation], "recover");
  EXPECT_EQ(record[AuthorityStatement::sequence], "2");
  EXPECT_EQ(record[AuthorityStatement::subject], scene().newDevice.idHex);

  // The whole chain replays, and the candidate's catalog follows the head's.
  const std::vector<NativeAuthority> replayed = NativeAuthority::replay(*attempt.candidate.authorityHistory, identity);
  // Replaying the history has to end at exactly the candidate frame, which ties the stored frame
  // to the last link of the chain.
  EXPECT_EQ(replayed.back().frame, attempt.candidate.authorityFrame);
  const std::vector<std::string> catalog = NativeCheckpointVerification::verify(attempt.candidate, identity);
  EXPECT_EQ(catalog[CatalogStatement::number], "1");
  // The two links are digests of different things: the previous catalog is named by the SHA-256 of
  // its whole frame, the authority by the digest of its signed body. The authority named is the
  // head's, not the candidate's.
  EXPECT_EQ(catalog[CatalogStatement::previous], NativeProfile::hex(crypto::sha256(scene().view.checkpoint.catalogFrame)));
  EXPECT_EQ(catalog[CatalogStatement::authority],
            NativeProfile::hex(signedBodyDigest(scene().view.checkpoint.authorityFrame)));
  // Each history grows by exactly one frame, the candidate's own.
  EXPECT_EQ(attempt.candidate.authorityHistory->size(), scene().view.checkpoint.authorityHistory->size() + 1);
  EXPECT_EQ(attempt.candidate.catalogHistory->size(), scene().view.checkpoint.catalogHistory->size() + 1);
  // Recovery publishes no payload: there is no new entry, and the existing entries are carried
  // over unchanged.
  EXPECT_FALSE(attempt.candidate.payloadEntry);
  EXPECT_EQ(attempt.candidate.payloadEntries, scene().view.checkpoint.payloadEntries);

  // The roster gained the new device, sorted; the recovery key is granted last.
  std::vector<NativeAuthority::Row> roster = scene().authority().roster;
  // The expected roster is computed independently by appending the row and sorting, so the
  // comparison covers order as well as membership.
  roster.push_back(scene().newDevice.row());
  std::sort(roster.begin(), roster.end());
  EXPECT_EQ(candidate.roster, roster);
  const std::vector<Bytes> envelopes = envelopesOf(attempt);
  // One envelope for each roster row plus one for the recovery key. This is an ASSERT because the
  // loop below indexes by position.
  ASSERT_EQ(envelopes.size(), roster.size() + 1);
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    // The context is a statement nested inside the envelope as hex, so it takes two decodings: the
    // envelope's elements first, then the decoded context's elements.
    const std::vector<std::string> context = statementElements(
        NativeProfile::data(statementElements(envelopes[i])[GrantEnvelopeStatement::context]));
    // Envelope order follows roster order. With two rows, envelopes 0 and 1 name those devices and
    // envelope 2 names the account, which stands for the recovery key.
    EXPECT_EQ(context[GrantContextStatement::recipient], i < roster.size() ? roster[i][0] : scene().chain.accountHex());
  }

  // Every recipient opens the new epoch key: the new device, a device that
  // stays, and the recovery key.
  const crypto::SecretBytes& epochKey = attempt.access.epochKey;
  const testing::TestDevice first = scene().chain.device(1);
  // Opens the envelope addressed to this recipient with its wrapping key and compares the result
  // with the attempt's epoch key. It yields only true or false, so a failed expectation prints no
  // key bytes.
  auto opens = [&](std::string_view kind, const std::string& id, const crypto::SecretBytes& wrapping) {
    return crypto::constant_time_equal(openGrantEnvelope(envelopes, candidate, kind, id, wrapping.view()).view(),
                                       epochKey.view());
  };
  EXPECT_TRUE(opens("device", scene().newDevice.idHex, scene().newDevice.wrapping));
  EXPECT_TRUE(opens("device", first.idHex, first.wrapping));
  EXPECT_TRUE(opens("recovery", scene().chain.accountHex(), scene().keys.wrapping));
  // The root opened under the new epoch key equals the root the scene held before, so the change
  // re-seals the root without altering its content.
  EXPECT_TRUE(crypto::constant_time_equal(
      openRootRecord(attempt.root.bytes, catalog, identity.account, epochKey.view()).view(), scene().view.root.view()));

  EXPECT_EQ(attempt.enrollmentExpiry(), RecoveryScene::kNow + 300);
  EXPECT_EQ(attempt.installationID, scene().installationID);
  EXPECT_EQ(attempt.currentSize, 4096u);
}

TEST_F(RecoveryAttemptTest, TheClientBuildsForItsInstallationAtItsClockTime) {
  ManualClock clock;
  // The 42 seconds set this clock apart from the scene's fixed time. An expiry of kNow + 342 can
  // then only come from the installation's clock plus the 300 second lifetime.
  clock.setWall(WallTime(std::chrono::seconds(RecoveryScene::kNow + 42)));
  testing::LocalInstallation installation("http://127.0.0.1:9", NativeServiceEnvironment::localProof,
                                          {.clock = &clock});
  const RecoveryScene& s = scene();
  // The 7 is the current total file size, and nullopt means that no device is being replaced.
  const Attempt attempt =
      installation.client().makeRecoveryAttempt(s.access(), s.view, s.authority(), s.keys, 7, std::nullopt);
  EXPECT_EQ(attempt.installationID, installation.client().installationID());
  EXPECT_EQ(attempt.enrollmentExpiry(), RecoveryScene::kNow + 42 + 300);
  EXPECT_EQ(attempt.currentSize, 7u);
}

TEST_F(RecoveryAttemptTest, ThePublicationCarriesThePackagesOfTheChange) {
  const Attempt& attempt = built();
  const Nested n = unpacked(attempt);
  // A big-endian u32 count of zero, with no objects after it.
  EXPECT_EQ(n.publication[kPublicationObjects], (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(n.publication[kPublicationCommitment], (Bytes{0}));
  EXPECT_EQ(n.publication[kPublicationPage], *attempt.candidate.projection);
  const std::vector<std::string> publish = statementElements(attempt.publicationPayload);
  ASSERT_EQ(publish.size(), 7u);
  EXPECT_EQ(publish[2], "publish");
  // The publish statement commits to the prepare payload by its SHA-256, so changing a single byte
  // of the payload separates the two.
  EXPECT_EQ(publish[6], NativeProfile::hex(crypto::sha256(attempt.preparePayload)));
  // Hex of the two characters "[]", an empty canonical array: the plan lists no payloads.
  EXPECT_EQ(statementElements(n.prepare[kPreparePlan])[5], "5b5d");

  // The sealed grant keys carry the epoch key and the acceptance value the
  // enroll-accept statement reveals; every envelope commits to that value.
  const std::string secret = statementElements(n.change[kChangeAccept])[EnrollAcceptStatement::secret];
  // The digest covers the 32 raw bytes of the value, not its 64 hex characters, hence the decoding
  // before hashing.
  const std::string committed = NativeProfile::hex(crypto::sha256(NativeProfile::data(secret, 32)));
  for (const Bytes& envelope : envelopesOf(attempt)) {
    EXPECT_EQ(statementElements(envelope)[GrantEnvelopeStatement::secretDigest], committed);
  }
}

TEST_F(RecoveryAttemptTest, JsonFormRoundTripsAndStillValidates) {
  // Goes through text because toJson() returns an ordered_json while fromJson() takes a plain
  // json. It also exercises the written form itself.
  const nlohmann::json json = nlohmann::json::parse(built().toJson().dump());
  const Attempt decoded = Attempt::fromJson(json);
  decoded.validate();
  EXPECT_EQ(decoded.toJson(), built().toJson());

  nlohmann::json extra = json;
  extra["later"] = 1;
  EXPECT_EQ(Attempt::fromJson(extra).preparePayload, built().preparePayload);
  for (const char* key : {"currentSize", "root", "operationID", "installationID"}) {
    nlohmann::json missing = json;
    missing.erase(key);
    expectFailure([&] { Attempt::fromJson(missing); }, Kind::invalidInput);
  }
  nlohmann::json negative = json;
  // currentSize is an unsigned 64-bit field, so a converted -1 would become 18446744073709551615.
  // The reader has to refuse it instead.
  negative["currentSize"] = -1;
  expectFailure([&] { Attempt::fromJson(negative); }, Kind::invalidInput);
}

TEST_F(RecoveryAttemptTest, ReplacingADeviceDropsItsRow) {
  RecoveryScene full(16, 0);
  const testing::TestDevice leaving = full.chain.device(5);
  const Attempt attempt = full.attempt(NativeProfile::data(leaving.idHex, 32));
  const NativeAuthority candidate(attempt.candidate.authorityFrame);
  EXPECT_EQ(candidate.record[AuthorityStatement::operation], "recover-replace");
  EXPECT_EQ(candidate.roster.size(), 16u);
  // One row leaves and one arrives, so the roster stays at 16. Counting the rows shows that the
  // right one left and that the new one was added once.
  EXPECT_EQ(std::count(candidate.roster.begin(), candidate.roster.end(), leaving.row()), 0);
  EXPECT_EQ(std::count(candidate.roster.begin(), candidate.roster.end(), full.newDevice.row()), 1);
  EXPECT_TRUE(std::is_sorted(candidate.roster.begin(), candidate.roster.end()));
  // 16 devices plus the recovery key make 17, exactly kMaxEnvelopes, so a full account can still
  // recover by replacing a device.
  EXPECT_EQ(envelopesOf(attempt).size(), 17u);
}

// --- The reference page ------------------------------------------------------------

TEST_F(RecoveryAttemptTest, PageRewriteReplacesTheRootEntryAndSortsEntries) {
  const RecoveryScene& s = scene();
  const Bytes& account = s.chain.identity().account;
  Bytes fresh(68, 0x80);
  // The entries go in as high, root, low, so the expected order can only come from sorting after
  // the replacement. The identifier list has to come out untouched.
  const Bytes unsorted = s.page({Bytes(32, 0x40)}, {s.highEntry, s.currentRoot(), s.lowEntry});
  const Bytes page = NativeRecoveryPublication::rewriteReferencePage(unsorted, account, s.currentRoot(), fresh);
  EXPECT_EQ(page, s.page({Bytes(32, 0x40)}, {s.lowEntry, fresh, s.highEntry}));
}

TEST_F(RecoveryAttemptTest, PageFaultsAreRefusedAtTheirLines) {
  const RecoveryScene& s = scene();
  const Bytes& account = s.chain.identity().account;
  const Bytes root = s.currentRoot();
  const Bytes other(68, 0x11);
  // Overwrites one big-endian 32-bit word in an otherwise valid page that has no identifiers and
  // one entry. The cases use offset 40 for the identifier count, 44 for the reserved word and 48
  // for the entry count.
  auto withWord = [&](std::size_t offset, std::uint32_t value) {
    Bytes page = s.page({}, {root});
    const Bytes word = NativeProfile::bigEndian(value, 4);
    std::copy(word.begin(), word.end(), page.begin() + static_cast<std::ptrdiff_t>(offset));
    return page;
  };
  Bytes badMagic = s.page({}, {root});
  badMagic[0] = 'X';
  Bytes foreign = s.page({}, {root});
  // Byte 8 is the first byte after the magic and belongs to the account, so this page is well
  // formed but names a different account.
  foreign[8] ^= 1;
  struct Case {
    const char* name;
    Bytes page;
    unsigned line;
  };
  // In "root twice" another entry stands between the two copies, so comparing neighbours alone
  // would not find the duplicate. "no entries" has to fail on the count before the search for the
  // root could report it missing.
  const Case cases[] = {
      {"magic", badMagic, NativeRecoveryPublication::kPageHeader},
      {"account", foreign, NativeRecoveryPublication::kPageHeader},
      {"10001 identifiers", withWord(40, 10001), NativeRecoveryPublication::kPageIdentifiers},
      {"reserved word 1", withWord(44, 1), NativeRecoveryPublication::kPageReserved},
      {"no entries", s.page({}, {}), NativeRecoveryPublication::kPageEntries},
      {"20001 entries", withWord(48, 20001), NativeRecoveryPublication::kPageEntries},
      {"root twice", s.page({}, {root, other, root}), NativeRecoveryPublication::kPageRootTwice},
      {"root missing", s.page({}, {other}), NativeRecoveryPublication::kPageRootMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectValidation([&] { NativeRecoveryPublication::rewriteReferencePage(c.page, account, root, other); },
                     "NativeAccountClient", c.line);
  }
  Bytes trailing = s.page({}, {root});
  // The two length faults: one byte too many, then a count of 2 with only one entry present. Only
  // the failure type is checked, not a location.
  trailing.push_back(0);
  EXPECT_THROW(NativeRecoveryPublication::rewriteReferencePage(trailing, account, root, other), NativeFailure);
  const Bytes shortPage = withWord(48, 2);
  EXPECT_THROW(NativeRecoveryPublication::rewriteReferencePage(shortPage, account, root, other), NativeFailure);

  // Through the builder: nothing is returned.
  RecoveryScene broken(1, 0);
  // Uses a scene of its own, since the shared one must stay intact. The page lacks the current
  // root entry, and the builder has to pass that failure on with the same location.
  broken.view.projection = broken.page({}, {other});
  expectValidation([&] { broken.attempt(); }, "NativeAccountClient", NativeRecoveryPublication::kPageRootMissing);
}

// --- Tampering ---------------------------------------------------------------------

TEST_F(RecoveryAttemptTest, TamperedAttemptsAreRefusedAtTheirChecks) {
  // The new device's signing key. Cases that alter an enrolment statement sign it again with this
  // key, so that its content is what gets refused.
  const crypto::SecretBytes& deviceKey = scene().newDevice.signing;
  struct Case {
    const char* name;
    std::function<void(Attempt&)> tamper;
    Kind kind;
    unsigned line;  // 0: any location
  };
  // Turns an edit of the nested packages into an edit of the attempt: unpack, change, pack again.
  // The edit is captured by value because the returned function outlives this call.
  auto nested = [](std::function<void(Nested&)> edit) {
    return [edit](Attempt& a) {
      Nested n = unpacked(a);
      edit(n);
      repack(a, n);
    };
  };
  // The cases run in the order of the checks in validate(). Many of them also break something that
  // is checked later, so the expected location proves which check refuses first.
  const Case cases[] = {
      {"access epoch equal to the head's", [](Attempt& a) { a.access.epoch -= 1; }, Kind::validation, Attempt::kChange},
      {"operation id of 15 bytes", [](Attempt& a) { a.operationID.pop_back(); }, Kind::validation, Attempt::kChange},
      {"plan names a payload",
       nested([](Nested& n) { n.prepare[kPreparePlan] = withElement(n.prepare[kPreparePlan], 5, "5b315d"); }),
       Kind::validation, Attempt::kPublication},
      {"prepare for another operation",
       nested([](Nested& n) { n.prepare[kPrepareStatement] = withElement(n.prepare[kPrepareStatement], 4, std::string(32, '0')); }),
       Kind::validation, Attempt::kPublication},
      {"begin on another catalog",
       nested([](Nested& n) {
         // 64 zeros have the length of a SHA-256 in hex, so the value keeps a digest's form and
         // simply names a different catalog.
         n.publication[kPublicationBegin] = withElement(n.publication[kPublicationBegin], 8, std::string(64, '0'));
       }),
       Kind::validation, Attempt::kPublication},
      {"objects list not empty", nested([](Nested& n) { n.publication[kPublicationObjects] = {0, 0, 0, 1}; }),
       Kind::validation, Attempt::kPublication},
      {"commitment byte 1", nested([](Nested& n) { n.publication[kPublicationCommitment] = {1}; }), Kind::validation,
       Attempt::kPublication},
      {"another root object", [](Attempt& a) { a.root.bytes = testing::flipByte(a.root.bytes, -1); }, Kind::validation,
       Attempt::kPublication},
      {"authority signature item altered",
       nested([](Nested& n) { n.change[kChangeAuthoritySignature] = testing::flipByte(n.change[kChangeAuthoritySignature], 0); }),
       Kind::validation, Attempt::kAuthorityItems},
      {"18 envelopes", nested([](Nested& n) { n.change[kChangeEnvelopes] = envelopeList(18, 1); }), Kind::validation,
       Attempt::kEnvelopeCount},
      {"an envelope above 64 KiB", nested([](Nested& n) { n.change[kChangeEnvelopes] = envelopeList(1, 65537); }),
       Kind::validation, Attempt::kEnvelopeLength},
      {"envelope list with a trailing byte",
       nested([](Nested& n) { n.change[kChangeEnvelopes].push_back(0); }), Kind::validation, 0},
      {"another epoch key", [](Attempt& a) { a.access.epochKey = crypto::SecretBytes(Bytes(32, 9)); }, Kind::validation,
       Attempt::kGrantedKey},
      {"enroll request signature altered",
       nested([](Nested& n) { n.change[kChangeRequestSignature] = testing::flipByte(n.change[kChangeRequestSignature], 3); }),
       Kind::validation, Attempt::kEnrolment},
      {"enroll accept for another authority",
       nested([&](Nested& n) {
         // Still correctly signed after the next line, but naming an authority other than the
         // candidate.
         n.change[kChangeAccept] = withElement(n.change[kChangeAccept], 4, std::string(64, '0'));
         n.change[kChangeAcceptSignature] = signature(n.change[kChangeAccept], deviceKey);
       }),
       Kind::validation, Attempt::kEnrolment},
      {"expiry with a leading zero",
       nested([&](Nested& n) {
         // The number is the same, only its spelling is not canonical. With a fresh signature, the
         // spelling is the only fault left in the request.
         n.change[kChangeRequest] = withElement(n.change[kChangeRequest], 6, "0" + std::to_string(RecoveryScene::kNow + 300));
         n.change[kChangeRequestSignature] = signature(n.change[kChangeRequest], deviceKey);
       }),
       Kind::validation, Attempt::kEnrolment},
      {"acceptance value not committed",
       nested([&](Nested& n) {
         // The replacement decodes to 32 bytes of 0xaa and is correctly signed, so the enrolment
         // checks pass. The failure comes afterwards, when its digest does not match the one in
         // the envelope.
         n.change[kChangeAccept] = withElement(n.change[kChangeAccept], 5, std::string(64, 'a'));
         n.change[kChangeAcceptSignature] = signature(n.change[kChangeAccept], deviceKey);
       }),
       Kind::validation, Attempt::kAcceptance},
      {"root identifier not the catalog's", [](Attempt& a) { a.root.id[0] ^= 1; }, Kind::validation, Attempt::kCatalog},
      {"publish statement for another payload",
       [](Attempt& a) { a.publicationPayload = withElement(a.publicationPayload, 6, std::string(64, '0')); },
       Kind::validation, Attempt::kPublish},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so one alteration cannot carry over into the next.
    Attempt attempt = built().copy();
    c.tamper(attempt);
    if (c.line == 0) {
      expectFailure([&] { attempt.validate(); }, c.kind);
    } else {
      expectValidation([&] { attempt.validate(); }, "NativeAccountClient", c.line);
    }
  }
}

TEST_F(RecoveryAttemptTest, AnyAlteredByteOfThePreparePayloadIsRefused) {
  const std::size_t size = built().preparePayload.size();
  // Samples offsets 0, 97, 194 and so on, not every byte, as each round runs the complete
  // validation.
  for (std::size_t at = 0; at < size; at += 97) {
    SCOPED_TRACE(at);
    Attempt attempt = built().copy();
    // Flipping the lowest bit is the smallest possible change. Which check refuses it depends on
    // where the byte lies, so any exception is accepted.
    attempt.preparePayload[at] ^= 0x01;
    EXPECT_ANY_THROW(attempt.validate());
  }
}

TEST_F(RecoveryAttemptTest, EnrollmentExpiryMustBeCanonical) {
  Attempt attempt = built().copy();
  Nested n = unpacked(attempt);
  // "0300" would read as 300 if leading zeros were accepted. The request's signature is left
  // stale, since the expected failure concerns the expiry text alone: invalidInput here, where
  // validate() reports the same fault as kEnrolment.
  n.change[kChangeRequest] = withElement(n.change[kChangeRequest], 6, "0300");
  repack(attempt, n);
  expectFailure([&] { attempt.enrollmentExpiry(); }, Kind::invalidInput);
}

}  // namespace
}  // namespace riduve

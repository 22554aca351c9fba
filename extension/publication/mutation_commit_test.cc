// End-to-end: revisions built here, committed and read through the storage
// client and the remote adapter against the development service (on a free
// port, so these tests run in parallel).
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "extension/publication/catalog_revision.h"
#include "extension/publication/http_remote.h"
#include "extension/publication/testing/revision_scene.h"
#include "platform/fs/testing/refused_call.h"
#include "platform/http/transport_error.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/core_services.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/test_support.h"
#include "shared/storage/testing/storage_service.h"

namespace riduve {
namespace {

using riduve::testing::expectFailure;
using riduve::testing::expectValidation;
using riduve::testing::RevisionScratch;
using riduve::testing::StorageService;
using Change = NativeCatalogRevision::Change;
using Kind = NativeFailure::Kind;
using json = nlohmann::json;
using namespace std::chrono_literals;

// expectValidation takes this unit together with a line constant of NativeStorageClient, so a test
// names the exact check that must refuse and not just the kind of failure.
const std::string kClientUnit{NativeStorageClient::kUnit};
// These objects pick the requests a fault applies to. kResult and kState agree in path and label,
// so the purpose is what keeps a fault meant for result queries away from usage queries.
const json kPublish = {{"path", "v3/control"}, {"label", "riduve-publication-v1"}, {"purpose", "publish"}};
const json kResult = {{"path", "v3/control"}, {"label", "riduve-state-v1"}, {"purpose", "result"}};
const json kState = {{"path", "v3/control"}, {"label", "riduve-state-v1"}, {"purpose", "state"}};

// Keeps the order and number of the log entries. One without a purpose becomes an empty string
// instead of being skipped, so front(), back() and the last three elements still reflect the real
// sequence of requests.
std::vector<std::string> purposes(const std::vector<json>& log) {
  std::vector<std::string> out;
  for (const auto& entry : log) out.push_back(entry.value("purpose", ""));
  return out;
}

std::size_t countOf(const std::vector<std::string>& list, const std::string& word) {
  return static_cast<std::size_t>(std::count(list.begin(), list.end(), word));
}

// For comparing collections whose metadata may be listed in different orders. The parameter is
// taken by value, so the caller's collection keeps its own order.
NativeCollection sortedMetadata(NativeCollection collection) {
  std::stable_sort(collection.metadata.begin(), collection.metadata.end(),
                   [](const auto& a, const auto& b) { return BytesOrder{}(a.id, b.id); });
  return collection;
}

class MutationCommitTest : public ::testing::Test {
 protected:
  MutationCommitTest() : client_(service_.deviceClient()), access_(service_.account().access()) {
    service_.control("/dev/grant",
                     {{"account", service_.accountHex()}, {"allowance", 10'000'000'000}, {"end", 4'000'000'000}});
    // The genesis collection is the base of the first prepare(). The log is emptied after this
    // fetch, so a test sees just the requests it causes itself.
    current_ = client_->fetchCollection(service_.genesis());
    service_.takeStorageLog();
  }

  // Builds on current_ without changing it. Two calls in a row therefore give rival mutations of
  // the same base; commit the first before preparing the second to stack them.
  NativePreparedMutation prepare(const Change& change) {
    return NativeCatalogRevision::prepare(change, current_, access_, scratch_.fresh("operation"));
  }

  // A new file of `size` bytes in the root folder.
  NativePreparedMutation newFile(const std::string& name, std::size_t size) {
    crypto::Bytes content(size);
    // Byte i is i * 31 plus the length of the name, cut to eight bits. For the name "a", byte 0 is
    // 1, byte 1 is 32 and byte 9 is 280 - 256 = 24. The content is repeatable, and two names of
    // equal length give the same bytes for the same size.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>(i * 31 + name.size());
    return prepare(Change::content(access_.rootDirectoryID, name, std::nullopt, scratch_.payload(content)));
  }

  // Moves current_ on to the committed collection, so the next prepare() builds on it. Tests that
  // call client_->commitMutation() directly leave current_ where it was.
  NativeCollection commit(const NativePreparedMutation& mutation) {
    auto collection = client_->commitMutation(mutation);
    EXPECT_TRUE(collection);
    current_ = *collection;
    return *collection;
  }

  // Declared first because client_ and access_ are initialised from it, and members are built in
  // declaration order. Destruction runs the other way, so the client goes before the service it
  // talks to.
  StorageService service_;
  std::unique_ptr<NativeStorageClient> client_;
  NativeDeviceAccess access_;
  RevisionScratch scratch_;
  NativeCollection current_;
};

TEST_F(MutationCommitTest, ACommittedMutationIsTheHeadAndASecondInstallationReadsIt) {
  const auto mutation = newFile("report.pdf", 2 * 1024 * 1024 + 17);
  std::vector<double> reported;
  const auto collection = client_->commitMutation(mutation, [&](double fraction) { reported.push_back(fraction); });
  ASSERT_TRUE(collection);
  // The commit has to return the very collection that prepare() had already worked out locally.
  EXPECT_EQ(*collection, NativeCollection::fromJson(mutation.expectedCollection));
  EXPECT_TRUE(service_.client().isHead(access_, mutation.candidate));

  // One report per immutable file, in fractions that do not fall and that end at 1.0.
  ASSERT_EQ(reported.size(), mutation.immutableFiles.size());
  EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
  EXPECT_DOUBLE_EQ(reported.back(), 1.0);

  const auto log = purposes(service_.takeStorageLog());
  // A commit opens with a result query, which tells whether the service took the mutation before.
  // After that come one reservation, one put per immutable file and, last of all, the publication.
  EXPECT_EQ(log.front(), "result");
  EXPECT_EQ(countOf(log, "prepare"), 1u);
  EXPECT_EQ(countOf(log, "put"), mutation.immutableFiles.size());
  EXPECT_EQ(log.back(), "publish");

  // Another installation of the account loads exactly that catalog.
  const auto other = service_.deviceClient();
  // The fetched side is sorted and the committed side is compared as it stands, so this also
  // relies on the commit returning its metadata in identifier order.
  EXPECT_EQ(sortedMetadata(other->fetchCollection(mutation.candidate)), *collection);
}

TEST_F(MutationCommitTest, CommittingAgainOnlyAsksForTheResult) {
  const auto mutation = prepare(Change::reset());
  commit(mutation);
  // Drops the requests of the first commit. The second one must be settled by its opening result
  // query alone, with no reservation, put or publication.
  service_.takeStorageLog();
  EXPECT_EQ(client_->commitMutation(mutation), NativeCollection::fromJson(mutation.expectedCollection));
  EXPECT_EQ(purposes(service_.takeStorageLog()), std::vector<std::string>{"result"});
}

TEST_F(MutationCommitTest, NotVerifiedPublicationsUploadEverythingAgainWithTheNextAttempt) {
  const auto mutation = newFile("a", 1000);
  // The service refuses a put under another attempt's transfer key, so a
  // commit that goes through put attempts 1 and 2 in turn.
  service_.fault(kPublish, 2, {{"outcome", "not-verified"}});
  std::vector<double> reported;
  EXPECT_TRUE(client_->commitMutation(mutation, [&](double fraction) { reported.push_back(fraction); }));
  const auto log = purposes(service_.takeStorageLog());
  // Two refused publications make three rounds. With n immutable files that is 3 * n puts and 3
  // publications, so no upload is carried over from one attempt to the next.
  EXPECT_EQ(countOf(log, "put"), 3 * mutation.immutableFiles.size());
  EXPECT_EQ(countOf(log, "publish"), 3u);
  EXPECT_EQ(reported.size(), mutation.immutableFiles.size());  // attempt 0 only
}

TEST_F(MutationCommitTest, AClosedUploadIsCancelledAndRetired) {
  const json kPut = {{"path", "v3/transfer"}, {"label", "riduve-transfer-v1"}, {"purpose", "put"}};
  const std::vector<std::pair<json, json>> closings{
      {kPublish, {{"outcome", "not-verified"}}},  // the third not-verified
      {kPut, {{"word", "closed"}}},
  };
  for (const auto& [match, action] : closings) {
    SCOPED_TRACE(action.dump());
    const auto mutation = newFile("a", 1000);
    // The previous test rides out two refused publications; a count of 3 refuses the third as
    // well, which closes the upload. In the other case the put itself answers that the transfer is
    // closed.
    service_.fault(match, 3, action);
    EXPECT_FALSE(client_->commitMutation(mutation));
    const auto log = purposes(service_.takeStorageLog());
    ASSERT_GE(log.size(), 3u);
    // The tail of the log is what matters here. The first query finds no commit, the reservation
    // is cancelled, and a second query asks once more before the commit reports that nothing was
    // published.
    EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
              (std::vector<std::string>{"result", "cancel", "result"}));
    // The head has not moved and current_ was not touched, so the next round can prepare its
    // mutation on the same base.
    EXPECT_TRUE(service_.client().isHead(access_, mutation.predecessor));
    // A round may end before its fault has been used three times. What is left over would
    // otherwise strike the requests of the next round.
    service_.control("/dev/faults/clear", json::object());
  }
}

TEST_F(MutationCommitTest, ALostPublicationAnswerIsSettledByTheResultQuery) {
  const auto mutation = prepare(Change::reset());
  // The transport sends a request again once when its connection drops.
  service_.fault(kPublish, 2, {{"applyThen", "drop"}});
  // The count of 2 covers both the request and its repeat, so no answer to the publication arrives
  // although the service applied it. The commit must still return the collection, which it learns
  // from the result query.
  EXPECT_EQ(client_->commitMutation(mutation), NativeCollection::fromJson(mutation.expectedCollection));
  const auto log = purposes(service_.takeStorageLog());
  EXPECT_EQ(log.back(), "result");
}

TEST_F(MutationCommitTest, AWrongCommittedTotalIsUncertainUntilAResultQueryConfirmsIt) {
  const auto mutation = newFile("a", 1000);
  // Element 5 of the answer is the committed total. The publication is applied as usual and just
  // its answer is spoiled.
  service_.fault(kPublish, 1, {{"applyThen", "replace"}, {"element", 5}, {"value", "1001"}});
  // The settling query sees the same spoiled total.
  service_.control("/dev/fault", {{"match", kResult},
                                  {"count", 1},
                                  {"skip", 1},
                                  {"action", {{"applyThen", "replace"}, {"element", 5}, {"value", "1001"}}}});
  // With skip at 1, the opening result query passes untouched and the settling one is spoiled.
  // Neither answer about the commit can be verified, so the outcome is uncertain; reporting it as
  // refused would be wrong, since the service did take it.
  expectFailure([&] { client_->commitMutation(mutation); }, Kind::uncertain);
  // An answer that has the right label but is cut down to one element fails under the same check.
  expectValidation([&] { client_->verifyCommitted({"riduve-state-v1"}, mutation); }, kClientUnit,
                   NativeStorageClient::kMutationCommitted);
  // Both faults had a count of 1 and are spent by now. This query gets the true answer and shows
  // that the mutation was committed in spite of the failure above.
  EXPECT_EQ(client_->committedCollection(mutation), NativeCollection::fromJson(mutation.expectedCollection));
}

TEST_F(MutationCommitTest, OnlyTheExactCommittedAnswerVerifies) {
  const auto mutation = newFile("a", 1000);
  commit(mutation);
  // The raw elements of a genuine answer, from which the edits below start. It has to verify
  // untouched first, or the refusals that follow would prove nothing.
  const auto answer = client_->publicationResult(mutation.publicationPayload, mutation.predecessor);
  ASSERT_TRUE(answer);
  EXPECT_NO_THROW(client_->verifyCommitted(*answer, mutation));
  using Edit = std::function<void(std::vector<std::string>&)>;
  // Each edit breaks one thing: the number of elements, the label, or the value at a fixed
  // position (5 the total, 6 the account, 9 the catalog digest). The sign case leaves the numeric
  // value as it was, so it is refused for its spelling.
  const std::vector<std::pair<std::string, Edit>> edits{
      {"an element more", [](auto& a) { a.push_back("x"); }},
      {"an element fewer", [](auto& a) { a.pop_back(); }},
      {"another label", [](auto& a) { a[0] = "riduve-result-v1"; }},
      {"another total", [](auto& a) { a[5] = "1001"; }},
      {"a total with a sign", [](auto& a) { a[5] = "+" + a[5]; }},
      {"another account", [](auto& a) { a[6] = std::string(64, 'f'); }},
      {"another catalog digest", [](auto& a) { a[9] = std::string(64, '0'); }},
  };
  for (const auto& [what, edit] : edits) {
    SCOPED_TRACE(what);
    // A fresh copy per round, so the edits do not add up.
    auto spoiled = *answer;
    edit(spoiled);
    expectValidation([&] { client_->verifyCommitted(spoiled, mutation); }, kClientUnit,
                     NativeStorageClient::kMutationCommitted);
  }
}

TEST_F(MutationCommitTest, ResultQueriesRideOutTwoNotAdmittedAnswersButNotThree) {
  const auto mutation = prepare(Change::reset());
  commit(mutation);
  // Two refusals leave room for a third query, which succeeds. The next fault refuses that third
  // one too, and the client then gives up with an uncertain outcome, even though the mutation is
  // committed.
  service_.fault(kResult, 2, {{"outcome", "not-admitted"}});
  EXPECT_TRUE(client_->committedCollection(mutation));
  service_.fault(kResult, 3, {{"outcome", "not-admitted"}});
  expectFailure([&] { client_->committedCollection(mutation); }, Kind::uncertain);
}

TEST_F(MutationCommitTest, SizeChangeChecksTheAllowanceAndTheBaseVersion) {
  commit(newFile("a", 10));
  const NativeConfirmedVersion version = current_.files().at(0).version;
  const std::uint64_t allowance = NativeCrypto::payloadLimits().fileAllowance;
  // The pair is the new size followed by the size it replaces, which is 0 without a base version.
  // A file of exactly the allowance still passes; one byte more is refused below.
  EXPECT_EQ(client_->sizeChange(allowance, std::nullopt, NativeCollection{}), std::make_pair(allowance, std::uint64_t{0}));
  // Replacing the 10-byte file with 5 bytes gives (5, 10).
  EXPECT_EQ(client_->sizeChange(5, version, current_), std::make_pair(std::uint64_t{5}, std::uint64_t{10}));
  // Caught by hand because the check is on the case that NativeStorageFailure carries, whereas
  // expectFailure compares a Kind.
  try {
    client_->sizeChange(allowance + 1, std::nullopt, current_);
    ADD_FAILURE();
  } catch (const NativeStorageFailure& failure) {
    EXPECT_EQ(failure.value(), NativeStorageFailure::Case::capacity);
  }
  NativeConfirmedVersion changed = version;
  // One flipped bit makes this a version that current_ does not hold. The edit then rests on an
  // outdated base, which is a conflict and not a matter of size.
  changed.catalogDigest[0] ^= 1;
  expectFailure([&] { client_->sizeChange(5, changed, current_); }, Kind::conflict);
}

TEST_F(MutationCommitTest, UsageIsAskedAgainAfterOneAndTwoSecondsThenUncertain) {
  const auto usage = client_->storageState(service_.genesis());
  EXPECT_EQ(usage.current, 0u);
  service_.clock().clearSleeps();
  service_.fault(kState, 2, {{"outcome", "not-admitted"}});
  EXPECT_EQ(client_->storageState(service_.genesis()), usage);
  // Two refusals cost one wait each, and the third request is answered.
  EXPECT_EQ(service_.clock().sleeps(), (std::vector<Duration>{1s, 2s}));
  service_.clock().clearSleeps();
  service_.fault(kState, 3, {{"outcome", "not-admitted"}});
  expectFailure([&] { client_->storageState(service_.genesis()); }, Kind::uncertain);
  // The waits are the same as before: the third refusal ends the attempt at once, without a
  // further wait.
  EXPECT_EQ(service_.clock().sleeps(), (std::vector<Duration>{1s, 2s}));
}

TEST_F(MutationCommitTest, UsageAnswersOfAnotherShapeAreRefused) {
  struct Case {
    int element;
    std::string value;
    Kind kind;
  };
  // Numbers read with an optional sign; only zero may carry "-".
  service_.fault(kState, 1, {{"applyThen", "replace"}, {"element", 4}, {"value", "+5"}});
  // Element 4 is read as the current usage, so the replaced text shows up directly in the result.
  EXPECT_EQ(client_->storageState(service_.genesis()).current, 5u);
  service_.fault(kState, 1, {{"applyThen", "replace"}, {"element", 4}, {"value", "-0"}});
  EXPECT_EQ(client_->storageState(service_.genesis()).current, 0u);
  service_.fault(kState, 1, {{"applyThen", "replace"}, {"element", 7}, {"value", "anything at all"}});
  // Unusable text in element 7 leaves graceUntil empty and does not fail the whole answer, unlike
  // the elements tried below.
  EXPECT_FALSE(client_->storageState(service_.genesis()).graceUntil);

  // Wrong text in elements 2 and 3 is a validation failure, while a negative or fractional number
  // in 4 and 6 is invalid input.
  const std::vector<Case> cases{
      {2, "used", Kind::validation},
      {3, std::string(64, 'a'), Kind::validation},
      {4, "-1", Kind::invalidInput},
      {6, "1.5", Kind::invalidInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    service_.fault(kState, 1, {{"applyThen", "replace"}, {"element", c.element}, {"value", c.value}});
    expectFailure([&] { client_->storageState(service_.genesis()); }, c.kind);
  }
}

TEST_F(MutationCommitTest, PartRangesAreReadOnlyWithinThePartTheCollectionNames) {
  const auto mutation = newFile("big", 2 * 1024 * 1024);
  const auto collection = commit(mutation);
  const auto plan = collection.files().at(0);
  const auto manifest = client_->manifest(plan.version, collection);
  EXPECT_EQ(manifest->size, 2u * 1024 * 1024);
  // The name of an immutable file spells its 32-byte identifier and the file holds the bytes as
  // uploaded. The copy on disk thus supplies both the id to ask for and the content to expect.
  const auto partPath = testing::pathOfURL(mutation.immutableFiles.at(0));
  const crypto::Bytes part = NativeProfile::readFile(partPath, 8 * 1024 * 1024);
  const crypto::Bytes partID = NativeProfile::data(partPath.filename().string(), 32);
  const auto length = static_cast<std::int64_t>(part.size());
  const auto& checkpoint = collection.checkpoint;

  // 0x100000 is 1 MiB, the largest count that is accepted; 0x100001 is refused below. The second
  // read ends exactly at the last byte of the part.
  const auto bytes = client_->readExtents(partID, length, 5, 0x100000, checkpoint);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), part.begin() + 5));
  EXPECT_EQ(client_->readExtents(partID, length, length - 3, 3, checkpoint),
            crypto::Bytes(part.end() - 3, part.end()));

  service_.takeStorageLog();
  struct Case {
    std::string what;
    crypto::Bytes id;
    std::int64_t length, offset, count;
    unsigned line;
  };
  // The first six cases fail on their arguments alone; "past the end" asks for bytes 1 to length,
  // one more than the part has. The last two ask for an acceptable range and are refused against
  // the plans, for a length that is one short and for an id no plan lists.
  const std::vector<Case> cases{
      {"offset at the end", partID, length, length, 1, NativeStorageClient::kRangeArguments},
      {"more than 1 MiB", partID, length, 0, 0x100001, NativeStorageClient::kRangeArguments},
      {"no bytes", partID, length, 0, 0, NativeStorageClient::kRangeArguments},
      {"past the end", partID, length, 1, length, NativeStorageClient::kRangeArguments},
      {"negative offset", partID, length, -1, 1, NativeStorageClient::kRangeArguments},
      {"a short id", crypto::Bytes(31, 1), length, 0, 1, NativeStorageClient::kRangeArguments},
      {"another length", partID, length - 1, 0, 1, NativeStorageClient::kPlanPartLength},
      {"a part no plan names", crypto::Bytes(32, 7), length, 0, 1, NativeStorageClient::kPlanPartCount},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectValidation([&] { client_->readExtents(c.id, c.length, c.offset, c.count, checkpoint); }, kClientUnit, c.line);
  }
  // The log was emptied just before the cases, so this shows that a refused range sends no read to
  // the service.
  EXPECT_EQ(countOf(purposes(service_.takeStorageLog()), "read"), 0u);
}

TEST_F(MutationCommitTest, AManifestIsReadOnlyForTheAdmittedCollectionAndThatVersion) {
  const auto collection = commit(newFile("a", 100));
  const auto version = collection.files().at(0).version;
  EXPECT_EQ(client_->manifest(version, collection)->fileID, version.fileID);

  // The order of the metadata does not count when the collection is compared with the admitted
  // one.
  NativeCollection reordered = collection;
  std::reverse(reordered.metadata.begin(), reordered.metadata.end());
  EXPECT_NO_THROW(client_->manifest(version, reordered));

  // Without its entries the collection is no longer the admitted one, and a version with another
  // size is not the one the collection holds. Both are conflicts, not validation failures.
  NativeCollection other = collection;
  other.entries.clear();
  expectFailure([&] { client_->manifest(version, other); }, Kind::conflict);
  NativeConfirmedVersion changed = version;
  changed.size += 1;
  expectFailure([&] { client_->manifest(changed, collection); }, Kind::conflict);
}

TEST_F(MutationCommitTest, TheManifestCacheHoldsEightAndIsEmptiedByANinth) {
  // Nine commits, each built on the one before, leave files of 10 to 18 bytes.
  for (int i = 0; i < 9; ++i) commit(newFile("file " + std::to_string(i), 10 + i));
  const auto files = current_.files();
  ASSERT_EQ(files.size(), 9u);
  // A manifest served from the cache is the very object kept there.
  const auto first = client_->manifest(files[0].version, current_);
  // Files 1 to 7 join file 0 and make eight, so file 0 is still served from the cache. File 8 is
  // the ninth and empties it, after which file 0 comes back as a new object for the same version.
  for (std::size_t i = 1; i < 8; ++i) client_->manifest(files[i].version, current_);
  EXPECT_EQ(client_->manifest(files[0].version, current_), first);
  client_->manifest(files[8].version, current_);
  const auto again = client_->manifest(files[0].version, current_);
  EXPECT_NE(again, first);
  EXPECT_EQ(again->versionID, first->versionID);

  // A kept manifest under another reference (a new secret) is read again.
  NativeObjectReference other = files[0].manifestReference;
  other.secret[0] ^= 1;
  client_->rememberManifest(other, first);
  EXPECT_NE(client_->manifest(files[0].version, current_), first);
}

TEST_F(MutationCommitTest, AReservationAnswerForAnotherOperationIsRefused) {
  const auto mutation = prepare(Change::reset());
  const json prepareMatch = {{"path", "v3/control"}, {"label", "riduve-reservation-v1"}, {"purpose", "prepare"}};
  service_.fault(prepareMatch, 1, {{"applyThen", "replace"}, {"element", 4}, {"value", std::string(32, '0')}});
  expectValidation([&] { client_->commitMutation(mutation); }, kClientUnit, NativeStorageClient::kMutationPrepared);
  // The reservation is checked before the publication is sent, so an answer about another
  // operation cannot move the head.
  EXPECT_EQ(countOf(purposes(service_.takeStorageLog()), "publish"), 0u);
}

// Runs `action` where no file can be opened: EMFILE, as a process at its
// limit meets it. Only the thread that runs it is refused: the fixture's
// other threads keep opening what they need meanwhile.
void withoutFreeDescriptors(const std::function<void()>& action) {
  // On Linux, glibc's open() reaches the kernel through openat, which is why refusing this one
  // call is enough to imitate a full descriptor table.
  riduve::testing::withCallRefused(SYS_openat, EMFILE, action);
}

// Only the record's own check settles an attempt: one whose part was
// damaged on disk, or that cannot be read for any reason but a passing one
// (the disk's EIO on every read, the part gone), is adopted when the
// service took it already and cancelled when it did not. A record this
// computer cannot read just now (no descriptor free, EAGAIN) is no
// refusal: nothing is asked or cancelled, and the same attempt goes
// through once the system recovers.
TEST_F(MutationCommitTest, OnlyTheRecordChecksRefusalSettlesAMutation) {
  enum class Damage { none, changed, removed, readsFail };
  struct Case {
    // Also the name of the file made for the case. The names must differ, because cases that end
    // in a commit leave their files in the root folder.
    const char* what;
    bool takenBefore;
    Damage damage;
    int failing;  // the errno the failing reads or the commit give
    // The purposes expected in the log. An empty list marks a case in which the attempt is kept:
    // the commit throws the errno and sends nothing.
    std::vector<std::string> asked;
    bool committed;
  };
  // Asked and not found, cancelled, asked again. A mutation the service already took needs just
  // the first query.
  const std::vector<std::string> settled = {"result", "cancel", "result"};
  const Case cases[] = {
      {"a damaged part", false, Damage::changed, 0, settled, false},
      {"a damaged part of a commit the service took", true, Damage::changed, 0, {"result"}, true},
      {"a part the disk cannot read", false, Damage::readsFail, EIO, settled, false},
      {"a part gone", false, Damage::removed, 0, settled, false},
      {"a part busy just now", false, Damage::readsFail, EAGAIN, {}, false},
      {"no descriptor free", false, Damage::none, EMFILE, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto mutation = newFile(c.what, 20'000);
    // Committed before the damage is done, so the service holds the mutation while the local
    // record is broken.
    if (c.takenBefore) commit(mutation);
    std::vector<std::filesystem::path> files;
    for (const auto& url : mutation.immutableFiles) files.push_back(riduve::testing::pathOfURL(url));
    if (c.damage == Damage::changed) riduve::testing::damageLargest(files);
    if (c.damage == Damage::removed) std::filesystem::remove(files.front());
    if (c.damage == Damage::readsFail) {
      NativeProfile::setReadFileHookForTesting(riduve::testing::readsFailingWith(
          c.failing, [&](const std::filesystem::path& path) { return path.filename() == files.front().filename(); }));
    }
    // Drops the requests of that earlier commit, so the comparison below covers the second one
    // alone.
    service_.takeStorageLog();
    const bool keptAsIs = c.asked.empty();
    if (c.failing == EMFILE) {
      withoutFreeDescriptors(
          [&] { EXPECT_EQ(riduve::testing::errnoOf([&] { client_->commitMutation(mutation); }), EMFILE); });
    } else if (keptAsIs) {
      EXPECT_EQ(riduve::testing::errnoOf([&] { client_->commitMutation(mutation); }), c.failing);
    } else if (c.committed) {
      EXPECT_EQ(client_->commitMutation(mutation), NativeCollection::fromJson(mutation.expectedCollection));
    } else {
      EXPECT_FALSE(client_->commitMutation(mutation));
    }
    // The hook refers to this round's `files`, so it must be gone before they are. It would also
    // make the repeated commit below fail on the same part.
    NativeProfile::setReadFileHookForTesting(nullptr);
    EXPECT_EQ(purposes(service_.takeStorageLog()), c.asked);
    EXPECT_EQ(service_.client().isHead(access_, mutation.candidate), c.committed);
    // The same mutation, not a new one, now goes through, which shows that the failure left it
    // usable. It also moves current_ on for the next case.
    if (keptAsIs) commit(mutation);
  }
}

TEST_F(MutationCommitTest, TheRemoteAdapterRunsEachOperationAgainstTheService) {
  NativeFSHTTPRemote::Installation installation;
  installation.currentAccess = [this] { return access_.copy(); };
  // Refreshes the access first and then fetches the collection for the checkpoint that came with
  // it, so the three parts of the snapshot belong together. The checkpoint passed in is not used.
  installation.reconnect = [this](const NativeDeviceAccess& access, const NativeCheckpoint&) {
    auto [fresh, checkpoint] = service_.client().refreshAccess(access);
    auto collection = client_->fetchCollection(checkpoint);
    return NativeAccountSnapshot(checkpoint, std::move(fresh), std::move(collection));
  };
  NativeFSHTTPRemote remote(*client_, std::move(installation));

  const auto genesis = service_.genesis();
  EXPECT_EQ(remote.storageState(genesis).current, 0u);
  EXPECT_EQ(remote.storageTimeline(genesis).stage, NativeStorageTimeline::Stage::none);
  EXPECT_EQ(sortedMetadata(remote.collection(genesis)), sortedMetadata(current_));
  EXPECT_TRUE(remote.isCurrent(genesis));

  const auto mutation = newFile("a", 100);
  // A mutation the service has not heard of is an ordinary answer here, not a failure.
  EXPECT_EQ(remote.committedCollection(mutation).kind, NativeFSHTTPRemote::Resolution::Kind::unseen);
  std::vector<double> reported;
  const auto published = remote.commit(mutation, [&](double fraction) { reported.push_back(fraction); });
  ASSERT_EQ(published.kind, NativeFSHTTPRemote::Publication::Kind::committed);
  EXPECT_FALSE(reported.empty());
  const auto resolution = remote.committedCollection(mutation);
  EXPECT_EQ(resolution.kind, NativeFSHTTPRemote::Resolution::Kind::committed);
  EXPECT_EQ(resolution.collection, published.collection);
  EXPECT_FALSE(remote.isCurrent(genesis));
  EXPECT_TRUE(remote.isCurrent(mutation.candidate));
  // Asked with the outdated genesis checkpoint, the snapshot still arrives at the new head,
  // because reconnect takes its checkpoint from the service.
  const auto snapshot = remote.snapshot(genesis);
  EXPECT_EQ(snapshot.checkpoint.catalogFrame, mutation.candidate.catalogFrame);
  EXPECT_EQ(snapshot.collection.entries, published.collection->entries);
  EXPECT_EQ(snapshot.collection.payloadPlans, published.collection->payloadPlans);

  // A reservation that is never published is cancelled.
  current_ = *published.collection;
  // remote.commit does not go through the fixture's commit(), so current_ was moved on by hand.
  // Otherwise this mutation would be built on the genesis collection.
  const auto next = prepare(Change::reset());
  // Sends the reservation by itself, without the puts and the publication that commitMutation
  // adds, so there is something to cancel.
  client_->exchange("riduve-reservation-v1", "prepare", next.preparePayload, next.predecessor);
  EXPECT_NO_THROW(remote.cancelReservation(next));
  EXPECT_EQ(remote.committedCollection(next).kind, NativeFSHTTPRemote::Resolution::Kind::unseen);
}

}  // namespace
}  // namespace riduve

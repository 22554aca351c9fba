// The publication record check against a metadata-only record assembled
// here from the formats (the revision builder is its only other writer),
// and one-element tampers of it, each refused at its own check.
#include "extension/publication/publication_record.h"

#include <gtest/gtest.h>

#include <fstream>

#include "extension/publication/testing/publication_fixture.h"
#include "platform/crypto/sha256.h"
#include "shared/account/creation_frame.h"
#include "shared/foundation/account_bootstrap.h"
#include "shared/foundation/account_statements.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/native_byte_reader.h"
#include "shared/foundation/package.h"
#include "shared/foundation/signed_frame.h"
#include "shared/foundation/test_support.h"
#include "shared/storage/collection.h"

namespace riduve {
namespace {

using C = CatalogStatement;
using riduve::testing::expectValidation;
using riduve::testing::PublicationRecord;
using riduve::testing::editBegin;
using riduve::testing::resign;

// Baseline for the tampers below: the fixture's untouched record has to pass, otherwise a refusal
// would prove nothing.
TEST(PublicationRecordTest, AMetadataOnlyRecordPasses) {
  PublicationRecord record;
  EXPECT_NO_THROW(NativeCatalog::verifyPublicationRecord(record.mutation, record.access));
}

TEST(PublicationRecordTest, AContentRecordPasses) {
  PublicationRecord record(true);
  EXPECT_NO_THROW(NativeCatalog::verifyPublicationRecord(record.mutation, record.access));
}

// Covers two refusals of the file loop: bytes that differ from the announced length or digest, and
// an id seen twice.
TEST(PublicationRecordTest, AContentRecordWithAChangedPartIsRefused) {
  using namespace NativeCatalog;
  {
    PublicationRecord record(true);
    std::ofstream(record.mutation.immutableFiles[1].substr(7), std::ios::binary | std::ios::app) << 'x';
    expectValidation([&] { verifyPublicationRecord(record.mutation, record.access); }, std::string(kUnit), kLineFile);
  }
  {
    PublicationRecord record(true);
    // Swapping shows that files are matched by name and not by position.
    std::swap(record.mutation.immutableFiles[0], record.mutation.immutableFiles[1]);
    EXPECT_NO_THROW(verifyPublicationRecord(record.mutation, record.access));
    // Two copies of one file keep the count right, so the count check passes and the second insert
    // into seen is what fails.
    record.mutation.immutableFiles[1] = record.mutation.immutableFiles[0];
    riduve::testing::expectFailure([&] { verifyPublicationRecord(record.mutation, record.access); },
                                   NativeFailure::Kind::invalidInput);
  }
}

// Each case damages one element and expects the constant of the check that owns it. The table
// thereby pins the order of the checks too, since a case caught earlier would report another
// constant.
TEST(PublicationRecordTest, OneChangedElementIsRefusedAtItsCheck) {
  using namespace NativeCatalog;
  const std::string u(kUnit);
  struct Case {
    const char* name;
    std::function<void(PublicationRecord&)> edit;
    unsigned line;
  };
  const std::vector<Case> cases = {
      {"operation id of 15 bytes", [](PublicationRecord& r) { r.mutation.operationID.pop_back(); }, kLineChain},
      {"expected collection on the predecessor",
       [](PublicationRecord& r) {
         r.collection.checkpoint = r.mutation.predecessor;
         r.mutation.expectedCollection = r.collection.toJson();
       },
       kLineChain},
      {"projection of another collection", [](PublicationRecord& r) { r.mutation.candidate.projection->back() ^= 1; },
       kLineChain},
      {"sequence skipped", [](PublicationRecord& r) { resign(r, C::number, "2"); }, kLineSequence},
      {"projection digest", [](PublicationRecord& r) { resign(r, C::projectionDigest, std::string(64, '0')); }, kLineSequence},
      {"reservation statement",
       [](PublicationRecord& r) {
         auto items = NativeProfile::unpack(r.mutation.preparePayload, 6, 3, NativeProfile::packageMaxBytes);
         // Repacking keeps kind 6 and three items, so unpacking succeeds and only the byte
         // comparison of the statement fails. No new publication statement is needed, because that
         // check comes later.
         items[0].back() = ' ';
         r.mutation.preparePayload = NativeProfile::pack(6, items);
       },
       kLineReservation},
      {"last item of the begin package",
       [](PublicationRecord& r) { editBegin(r, 6, [](crypto::Bytes& item) { item = {0}; }); }, kLineBegin},
      {"publication statement", [](PublicationRecord& r) { r.mutation.publicationPayload.pop_back(); }, kLinePublication},
      {"commitment", [](PublicationRecord& r) { editBegin(r, 5, [](crypto::Bytes& item) { item = {0x01}; }); },
       kLineCommitment},
      {"root reference", [](PublicationRecord& r) {
         auto entry = r.candidateElements[C::rootReference];
         // The replaced digit is still valid hex, so decoding passes and the comparison with the
         // root reference is what fails.
         entry[0] = entry[0] == '0' ? '1' : '0';
         resign(r, C::rootReference, entry);
       },
       kLineRoot},
      {"objects list of 20,001", [](PublicationRecord& r) { editBegin(r, 4, [](crypto::Bytes& list) {
         // The first four bytes are the big-endian count: 0x4e21 is 20001, one above the limit,
         // and it is refused before a record is read.
         list[0] = 0; list[1] = 0; list[2] = 0x4e; list[3] = 0x21; }); },
       kLineObjectCount},
      {"objects list repeating its first record", [](PublicationRecord& r) { editBegin(r, 4, [](crypto::Bytes& list) {
         list[3] += 1;
         list.insert(list.begin() + 4, list.begin() + 4, list.begin() + 72); }); },
       kLineObject},
      {"one object file too many", [](PublicationRecord& r) { r.mutation.immutableFiles.push_back(r.mutation.immutableFiles[0]); },
       kLineFileCount},
      {"object file changed",
       [](PublicationRecord& r) {
         const std::string path = r.mutation.immutableFiles[0].substr(7);
         std::ofstream(path, std::ios::binary | std::ios::app) << 'x';
       },
       kLineFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, as edits change the record and may append to its files.
    PublicationRecord record;
    c.edit(record);
    // The constants rise in the order of the checks. Tampers checked after the publication
    // statement need it to digest the edited package again, or kLinePublication would be reported
    // instead. The comparison is strict because republishing would undo the case that damages that
    // statement itself.
    if (c.line > kLinePublication) record.republish();
    expectValidation([&] { verifyPublicationRecord(record.mutation, record.access); }, u, c.line);
  }
}

}  // namespace
}  // namespace riduve

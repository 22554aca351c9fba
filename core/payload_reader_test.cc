/*
 * Exercises ranged decryption end to end: real payloads are created on disk, their parts loaded
 * into memory, and the planned extents cut from those copies and handed to the reader. The tests
 * compare results with the known plaintext, or alter the descriptor or the fetched parts and
 * expect a particular error code. Many expectations are worked out from the layout: a 184-byte
 * prefix, then chunks of up to 65536 plaintext bytes that each grow by 16 bytes.
 */
#include "core/payload_reader.h"

#include <gtest/gtest.h>

#include <random>

#include "core/core_testing.h"
#include "core/payload_layout.h"

namespace riduve {
namespace {

using Code = CoreError::Code;
using testing::create_payload;
using testing::fetch;
using testing::load_parts;
using testing::pattern;
using testing::TempDir;

TEST(OpenExtents, NamesThePrefixAndTheLastChunk) {
  // An empty payload still has one chunk, which is 16 bytes of overhead, so 184 + 16 = 200 is its
  // only valid cipher size and 199 below is impossible.
  EXPECT_EQ(open_extents(0, 200), (std::vector<PartExtent>{{0, 0, 200}}));
  EXPECT_EQ(open_extents(65'536, 184 + 65'552), (std::vector<PartExtent>{{0, 0, 184 + 65'552}}));
  // One byte over a full chunk: the second chunk holds 1 + 16 = 17 bytes, and the full first chunk
  // is left out of the extents.
  EXPECT_EQ(open_extents(65'537, 184 + 65'569),
            (std::vector<PartExtent>{{0, 0, 184}, {0, 184 + 65'552, 17}}));
  // 128 chunks whose last one straddles the first 8 MiB boundary.
  const std::uint64_t size = 127 * 65'536 + 65'000;
  // The last chunk starts at 184 + 127 * 65552 = 8325288 and is 65016 bytes long: 63320 bytes fall
  // in part 0 and 1696 in part 1.
  const std::uint64_t cipher = 184 + 127 * 65'552 + 65'016;
  EXPECT_EQ(open_extents(size, cipher), (std::vector<PartExtent>{
                                            {0, 0, 184}, {0, 184 + 127 * 65'552, 8'388'608 - (184 + 127 * 65'552)},
                                            {1, 0, cipher - 8'388'608}}));
  EXPECT_CORE_ERROR(open_extents(1'000'000'001, 1'000'244'345), Code::InvalidInput);
  EXPECT_CORE_ERROR(open_extents(0, 199), Code::SizeMismatch);
}

// Holds one payload in plaintext and as in-memory parts. make(), or setting the same three fields
// by hand, has to come before open(), read() and expected().
class PayloadReaderTest : public ::testing::Test {
 protected:
  // A payload of three parts; reads cross both part boundaries.
  void make(std::size_t size) {
    plain_ = pattern(size, 7);
    payload_ = create_payload(dir_.str(), plain_);
    files_ = load_parts(payload_.parts);
  }
  std::shared_ptr<PayloadReader> open() {
    return PayloadReader::open(payload_.descriptor,
                               fetch(files_, open_extents(plain_.size(), payload_.descriptor.cipherSize)));
  }
  crypto::Bytes read(PayloadReader& reader, std::uint64_t offset, std::uint64_t length) {
    return reader.read(offset, length, fetch(files_, reader.plan(offset, length)));
  }
  crypto::Bytes expected(std::uint64_t offset, std::uint64_t length) const {
    return crypto::Bytes(plain_.begin() + static_cast<std::ptrdiff_t>(offset),
                         plain_.begin() + static_cast<std::ptrdiff_t>(offset + length));
  }

  TempDir dir_;
  crypto::Bytes plain_;
  CreatedPayload payload_;
  std::vector<crypto::Bytes> files_;
};

TEST_F(PayloadReaderTest, ReadsAnyRange) {
  make(20'000'000);
  auto reader = open();
  std::mt19937_64 random(1);
  // The fixed ranges aim at edges: a chunk boundary at 65536, the longest allowed length, the last
  // byte, an empty range at the end, and a longest range ending exactly at the end. Those at
  // 8388000 and 16777000 need chunks 127 and 255, whose ciphertext straddles a part boundary.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges = {
      {0, 1}, {0, 786'432}, {65'535, 2}, {8'388'000, 4096}, {16'777'000, 786'432}, {19'999'999, 1}, {20'000'000, 0},
      {19'213'568, 786'432}};
  for (int i = 0; i < 30; ++i) {
    // The modulus gives lengths from 0 to 786432 inclusive, and the + 1 below lets a range end
    // exactly at the payload's end.
    const std::uint64_t length = random() % 786'433;
    ranges.emplace_back(random() % (20'000'000 - length + 1), length);
  }
  for (const auto& [offset, length] : ranges) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(read(*reader, offset, length), expected(offset, length));
  }
}

TEST_F(PayloadReaderTest, ReadsSmallPayloads) {
  for (std::size_t size : {0, 1, 65'536, 65'537}) {
    SCOPED_TRACE(size);
    TempDir dir;
    plain_ = pattern(size);
    payload_ = create_payload(dir.str(), plain_);
    files_ = load_parts(payload_.parts);
    auto reader = open();
    EXPECT_EQ(read(*reader, 0, size), plain_);
    // For size 0 the subtraction would wrap, and for size 1 this would repeat the read above.
    if (size > 1) {
      EXPECT_EQ(read(*reader, size - 1, 1), expected(size - 1, 1));
    }
  }
}

// 200000 bytes are three full chunks and one of 3392, so the plan for the final byte ends at the
// cipher size instead of a full chunk's end.
TEST_F(PayloadReaderTest, PlansWholeChunks) {
  make(200'000);
  auto reader = open();
  const std::uint64_t prefix = payload_.prefix.size();
  const std::uint64_t cipher = payload_.descriptor.cipherSize;
  EXPECT_EQ(reader->plan(0, 1), (std::vector<PartExtent>{{0, prefix, 65'552}}));
  EXPECT_EQ(reader->plan(65'535, 2), (std::vector<PartExtent>{{0, prefix, 2 * 65'552}}));
  EXPECT_EQ(reader->plan(199'999, 1), (std::vector<PartExtent>{{0, prefix + 3 * 65'552, cipher - prefix - 3 * 65'552}}));
  EXPECT_TRUE(reader->plan(200'000, 0).empty());
  EXPECT_TRUE(reader->plan(0, 0).empty());
  EXPECT_CORE_ERROR(reader->plan(0, 786'433), Code::InvalidInput);
  EXPECT_CORE_ERROR(reader->plan(200'000, 1), Code::InvalidInput);
  // An empty range may sit at the end, as above, but not beyond it.
  EXPECT_CORE_ERROR(reader->plan(200'001, 0), Code::InvalidInput);
  EXPECT_CORE_ERROR(reader->plan(100'000, 100'001), Code::InvalidInput);
}

TEST_F(PayloadReaderTest, PlanSplitsAtPartBoundaries) {
  make(20'000'000);
  auto reader = open();
  // The range touches chunks 126 to 129, which is ciphertext 8259736 to 8521944, so the cut at
  // 8388608 falls inside it.
  const auto extents = reader->plan(8'300'000, 200'000);
  ASSERT_EQ(extents.size(), 2u);
  EXPECT_EQ(extents[0].part, 0u);
  EXPECT_EQ(extents[0].offset + extents[0].length, 8'388'608u);
  EXPECT_EQ(extents[1].part, 1u);
  EXPECT_EQ(extents[1].offset, 0u);
}

TEST_F(PayloadReaderTest, OpenDemandsExactlyTheOpenExtents) {
  make(20'000'000);
  const auto extents = open_extents(plain_.size(), payload_.descriptor.cipherSize);
  ASSERT_EQ(extents.size(), 2u);
  // Fetches afresh for each case, so one case's change cannot leak into the next.
  auto with = [&](std::function<void(std::vector<CipherPart>&)> change) {
    std::vector<CipherPart> parts = fetch(files_, extents);
    change(parts);
    return parts;
  };
  // The byte right after the prefix: order and coverage still hold, so only the total gives it
  // away.
  const CipherPart extra_byte{0, extents[0].length, crypto::Bytes{files_[0][extents[0].length]}};
  const struct {
    const char* name;
    std::vector<CipherPart> parts;
  } cases[] = {
      {"one byte more", with([&](auto& p) { p.insert(p.begin() + 1, extra_byte); })},
      {"one byte missing", with([](auto& p) { p[1].bytes.pop_back(); })},
      {"prefix missing a byte", with([](auto& p) {
         // The offset moves with the erased byte, so the part is still well placed and only
         // coverage from 0 fails.
         p[0].bytes.erase(p[0].bytes.begin());
         p[0].offset = 1;
       })},
      {"an empty part", with([](auto& p) { p.push_back(CipherPart{2, 0, {}}); })},
      {"out of order", with([](auto& p) { std::swap(p[0], p[1]); })},
      {"overlapping", with([&](auto& p) { p.insert(p.begin() + 1, CipherPart{0, 100, crypto::Bytes(100)}); })},
      {"past the part's end", with([](auto& p) { p[1].offset += 1; })},
      {"a part that does not exist", with([](auto& p) { p[1].part = 3; })},
      {"more than 1 MiB", with([&](auto& p) {
         // The total is checked before the position, so this passes the limit before its place
         // after part 2 matters.
         p.push_back(CipherPart{1, 0, crypto::Bytes(files_[1].begin(), files_[1].begin() + 1'048'576)});
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_CORE_ERROR(PayloadReader::open(payload_.descriptor, c.parts), Code::InvalidInput);
  }
  EXPECT_NO_THROW(open());
}

// Each case breaks one field of a fresh descriptor copy. The expected codes follow the order of
// checks in open(): digest lengths and size, then the layout, the parts and identity text, the
// prefix digest, and at last the key. Another payload's identity is well formed, so it fails only
// when the header is opened.
TEST_F(PayloadReaderTest, OpenChecksTheDescriptor) {
  make(100'000);
  const auto extents = fetch(files_, open_extents(plain_.size(), payload_.descriptor.cipherSize));
  TempDir other_dir;
  const std::string other_identity = create_payload(other_dir.str(), pattern(1)).descriptor.identity;
  std::string lower = payload_.descriptor.identity;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  const struct {
    const char* name;
    std::function<void(PayloadDescriptor&)> change;
    Code expected;
  } cases[] = {
      {"short plain digest", [](auto& d) { d.plainDigest.pop_back(); }, Code::InvalidInput},
      {"short prefix digest", [](auto& d) { d.prefixDigest.pop_back(); }, Code::InvalidInput},
      {"size above the allowance", [](auto& d) { d.size = 1'000'000'001; }, Code::InvalidInput},
      {"lower-case identity", [&](auto& d) { d.identity = lower; }, Code::InvalidInput},
      {"identity with a line feed", [](auto& d) { d.identity += "\n"; }, Code::InvalidInput},
      {"cipher size too short", [](auto& d) { d.cipherSize = 100; }, Code::SizeMismatch},
      {"wrong prefix digest", [](auto& d) { d.prefixDigest[0] ^= 1; }, Code::DigestMismatch},
      {"another identity", [&](auto& d) { d.identity = other_identity; }, Code::DecryptionFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PayloadDescriptor descriptor = payload_.descriptor;
    c.change(descriptor);
    std::vector<CipherPart> parts;
    for (const CipherPart& p : extents) parts.push_back(p);
    EXPECT_CORE_ERROR(PayloadReader::open(descriptor, parts), c.expected);
  }
}

TEST_F(PayloadReaderTest, OpenAuthenticatesTheLastChunk) {
  make(100'000);
  auto parts = fetch(files_, open_extents(plain_.size(), payload_.descriptor.cipherSize));
  // The final byte belongs to the last chunk, so the prefix digest still matches and
  // authentication has to catch the change.
  parts.back().bytes.back() ^= 1;
  EXPECT_CORE_ERROR(PayloadReader::open(payload_.descriptor, parts), Code::DecryptionFailed);
}

// Dropping the last chunk leaves a consistent-looking shorter payload whose
// new last chunk was not sealed as final.
TEST_F(PayloadReaderTest, OpenRefusesAStreamCutAtAChunkBoundary) {
  make(200'000);
  crypto::Bytes file = files_[0];
  // The last chunk is 200000 - 3 * 65536 = 3392 bytes plus 16. Size and cipher size are lowered to
  // match, so the layout checks pass.
  file.erase(file.end() - (3'392 + 16), file.end());
  PayloadDescriptor descriptor = payload_.descriptor;
  descriptor.size = 3 * 65'536;
  descriptor.cipherSize = file.size();
  files_ = {file};
  EXPECT_CORE_ERROR(PayloadReader::open(descriptor, fetch(files_, open_extents(descriptor.size, file.size()))),
                    Code::DecryptionFailed);
}

// A plaintext size that does not match the last chunk, with a prefix length
// that still fits, is a size mismatch.
TEST_F(PayloadReaderTest, OpenRefusesAnotherPlaintextSize) {
  make(100'000);
  PayloadDescriptor descriptor = payload_.descriptor;
  descriptor.size -= 1;
  descriptor.cipherSize -= 1;  // keeps the prefix at 184 bytes
  auto parts = fetch(files_, open_extents(plain_.size(), payload_.descriptor.cipherSize));
  // Sizes and parts agree again, but the last chunk has lost a byte and fails authentication
  // before the plaintext sizes are compared.
  parts.back().bytes.pop_back();
  EXPECT_CORE_ERROR(PayloadReader::open(descriptor, parts), Code::DecryptionFailed);
  // A prefix digest for a prefix one byte longer makes the header fill less
  // than the prefix.
  descriptor = payload_.descriptor;
  // Lowering only the plaintext size makes the computed prefix 185 bytes. The parts and digest
  // below are made to fit that, so the failure comes from the parsed header ending at 184.
  descriptor.size -= 1;
  parts = fetch(files_, {{0, 0, 185}, {0, 185 + 65'552, payload_.descriptor.cipherSize - 185 - 65'552}});
  descriptor.prefixDigest = testing::sha(crypto::ByteView(files_[0]).first(185));
  EXPECT_CORE_ERROR(PayloadReader::open(descriptor, parts), Code::SizeMismatch);
}

TEST_F(PayloadReaderTest, ReadDemandsExactlyThePlannedCiphertext) {
  make(1'000'000);
  auto reader = open();
  const auto plan = reader->plan(70'000, 10);
  auto with_extra_chunk = fetch(files_, plan);
  // Chunk 3 after chunk 1 is in order and does not overlap, so only the total refuses it.
  with_extra_chunk.push_back(fetch(files_, reader->plan(200'000, 1)).front());
  auto short_one = fetch(files_, plan);
  short_one.back().bytes.pop_back();
  EXPECT_CORE_ERROR(reader->read(70'000, 10, with_extra_chunk), Code::InvalidInput);
  EXPECT_CORE_ERROR(reader->read(70'000, 10, short_one), Code::InvalidInput);
  EXPECT_CORE_ERROR(reader->read(70'000, 10, {}), Code::InvalidInput);
  EXPECT_CORE_ERROR(reader->read(0, 0, fetch(files_, plan)), Code::InvalidInput);
  EXPECT_CORE_ERROR(reader->read(999'999, 2, fetch(files_, plan)), Code::InvalidInput);
  // None of these closed the reader.
  EXPECT_EQ(read(*reader, 70'000, 10), expected(70'000, 10));
  EXPECT_TRUE(reader->read(0, 0, {}).empty());
}

TEST_F(PayloadReaderTest, AFailedChunkClosesTheReader) {
  make(1'000'000);
  auto reader = open();
  auto parts = fetch(files_, reader->plan(300'000, 100));
  parts[0].bytes[10] ^= 1;
  EXPECT_CORE_ERROR(reader->read(300'000, 100, parts), Code::DecryptionFailed);
  // Undamaged ciphertext does not help: the stream is gone after the failure. The empty read below
  // fails for the same reason, while plan() needs only the constant fields.
  EXPECT_CORE_ERROR(read(*reader, 300'000, 100), Code::DecryptionFailed);
  EXPECT_CORE_ERROR(reader->read(0, 0, {}), Code::DecryptionFailed);
  EXPECT_EQ(reader->plan(0, 1).size(), 1u);
}

// A chunk from another position authenticates nowhere else: chunk nonces
// bind each chunk to its index.
TEST_F(PayloadReaderTest, ChunksCannotBeMovedAround) {
  make(1'000'000);
  auto reader = open();
  const auto plan = reader->plan(0, 1);
  std::vector<CipherPart> moved = fetch(files_, reader->plan(65'536, 1));
  // Gives chunk 1's bytes the place of chunk 0. Both are 65552 bytes long, so the parts match the
  // plan and only decryption can refuse them.
  moved[0].offset = plan[0].offset;
  EXPECT_CORE_ERROR(reader->read(0, 1, moved), Code::DecryptionFailed);
}

// Four threads share one stream and source, so a read that ran between another's seek and
// decryption would return wrong bytes. Offsets stay below 2900000, so every 5000-byte range fits
// in the payload.
TEST_F(PayloadReaderTest, ConcurrentReadsOfOneReader) {
  make(3'000'000);
  auto reader = open();
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t offset = static_cast<std::uint64_t>(t) * 1000; offset < 2'900'000; offset += 97'531) {
        if (read(*reader, offset, 5000) != expected(offset, 5000)) ++wrong;
      }
    });
  }
  // All threads must finish before the count is read and before the locals they capture by
  // reference go away.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace riduve

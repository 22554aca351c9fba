// The age implementation against the public age test suite: every vector an
// X25519 identity can decrypt must give exactly the expected outcome, and a
// payload failure must have released exactly the expected plaintext.
// Vectors for passphrases, post-quantum identities and ASCII armor are
// counted and skipped: payloads never use them.
#include <zlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#include "core/age_header.h"
#include "core/age_stream.h"
#include "core/age_x25519.h"
#include "core/core_testing.h"
#include "core/identity.h"
#include "platform/crypto/x25519.h"
#include "platform/fs/testing/build_tree.h"

namespace riduve::core::age {
namespace {

using riduve::testing::hex;

// One test vector: its text fields and the age file that follows them. A multimap is needed
// because a vector may list several identities; value() returns one entry, or an empty string when
// the key is absent.
struct Vector {
  std::multimap<std::string, std::string> fields;
  crypto::Bytes file;
  std::string value(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
  }
};

// Unpacks a complete zlib stream. Input that is cut short cannot hang the loop: zlib reports a
// buffer error once it can make no progress, and this throws after releasing the zlib state.
crypto::Bytes inflate(crypto::ByteView compressed) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw std::runtime_error("inflateInit");
  crypto::Bytes out;
  std::uint8_t buffer[65536];
  z.next_in = const_cast<std::uint8_t*>(compressed.data());
  z.avail_in = static_cast<uInt>(compressed.size());
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    status = ::inflate(&z, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) {
      inflateEnd(&z);
      throw std::runtime_error("inflate failed");
    }
    // Only the part of the buffer that this call filled is kept; avail_out counts what is left
    // unused.
    out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
  }
  inflateEnd(&z);
  return out;
}

// Reads "key: value" lines up to the first empty line and takes the rest as the file's bytes,
// newlines included. For "expect: success" the separator is at 6, so the value starts at 8.
Vector load(const std::filesystem::path& path) {
  const crypto::Bytes raw = riduve::testing::read_file(path);
  Vector v;
  std::size_t at = 0;
  for (;;) {
    const auto end = std::find(raw.begin() + static_cast<std::ptrdiff_t>(at), raw.end(), '\n');
    const std::string line(raw.begin() + static_cast<std::ptrdiff_t>(at), end);
    at = static_cast<std::size_t>(end - raw.begin()) + 1;
    if (line.empty()) break;
    const auto colon = line.find(": ");
    v.fields.emplace(line.substr(0, colon), line.substr(colon + 2));
  }
  v.file.assign(raw.begin() + static_cast<std::ptrdiff_t>(at), raw.end());
  // Only the age file is compressed, not the fields before it, so this has to wait until the
  // fields are parsed.
  if (v.value("compressed") == "zlib") v.file = inflate(v.file);
  return v;
}

// What a decryption attempt came to, in the vectors' own wording. The second member holds the
// SHA-256 digest of the released plaintext, not the plaintext itself.
struct Outcome {
  std::string expect;
  crypto::Bytes released;
};

// Decrypts as an application would: header, then each identity in turn, then
// the stream until it ends or fails.
Outcome decrypt(const Vector& v) {
  Outcome outcome;
  MemorySource source(v.file);
  crypto::Sha256 released;
  try {
    const Header header = read_header(source);
    std::optional<crypto::SecretBytes> key;
    for (auto [it, end] = v.fields.equal_range("identity"); it != end && !key; ++it) {
      const crypto::SecretBytes identity = parse_identity(it->second);
      try {
        key = open_prefix(header, identity);
      } catch (const AgeError& error) {
        // Only a failed match moves on to the next identity. A header or MAC failure goes to the
        // outer handler and becomes the outcome.
        if (error.kind() != AgeError::Kind::no_match) throw;
      }
    }
    if (!key) throw AgeError(AgeError::Kind::no_match);
    StreamOpener stream(*key, source);
    // The block is larger than a 65,536-byte chunk, so each read decrypts straight into it rather
    // than through the opener's own buffer.
    crypto::Bytes block(100000);
    // Hashing after each read means that when a later chunk fails, the digest covers exactly the
    // plaintext released before it.
    for (std::size_t n; (n = stream.read(block)) > 0;) released.update(crypto::ByteView(block).first(n));
    outcome.expect = "success";
  } catch (const AgeError& error) {
    switch (error.kind()) {
      case AgeError::Kind::header: outcome.expect = "header failure"; break;
      case AgeError::Kind::no_match: outcome.expect = "no match"; break;
      case AgeError::Kind::mac: outcome.expect = "HMAC failure"; break;
      case AgeError::Kind::payload: outcome.expect = "payload failure"; break;
    }
  }
  const crypto::Digest digest = released.finish();
  outcome.released.assign(digest.begin(), digest.end());
  return outcome;
}

TEST(AgeTestSuite, EveryX25519VectorGivesItsExpectedOutcome) {
  const auto dir = riduve::testing::sourceDirectory() / "testdata/age/testdata";
  ASSERT_TRUE(std::filesystem::exists(dir)) << "no age vectors at " << dir;
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) paths.push_back(entry.path());
  // Directory iteration has no defined order; sorting keeps the sequence of failures the same from
  // run to run.
  std::sort(paths.begin(), paths.end());

  std::map<std::string, int> checked, skipped;
  for (const auto& path : paths) {
    SCOPED_TRACE(path.filename().string());
    const Vector v = load(path);
    const std::string expect = v.value("expect");
    std::string skip;
    if (v.fields.count("passphrase")) skip = "passphrase";
    else if (v.value("armored") == "yes") skip = "armored";
    else if (v.value("identity").starts_with("AGE-SECRET-KEY-PQ-")) skip = "post-quantum";
    // A field this test does not know may change what the vector expects, so the vector is skipped
    // and counted under its own reason, which replaces one chosen above.
    for (const auto& [key, value] : v.fields) {
      if (key != "expect" && key != "payload" && key != "identity" && key != "passphrase" &&
          key != "armored" && key != "compressed" && key != "file key" && key != "comment") {
        skip = "unknown key";
      }
    }
    if (!skip.empty()) {
      ++skipped[skip];
      continue;
    }
    const Outcome outcome = decrypt(v);
    EXPECT_EQ(outcome.expect, expect);
    // The other outcomes arise before the stream is opened, so there is no plaintext to compare.
    if (expect == "success" || expect == "payload failure") {
      EXPECT_EQ(hex(outcome.released), v.value("payload"));
    }
    ++checked[expect];
  }
  int total = 0;
  std::ostringstream summary;
  for (const auto& [expect, n] : checked) {
    summary << expect << " " << n << ", ";
    total += n;
  }
  summary << "skipped:";
  for (const auto& [why, n] : skipped) summary << " " << why << " " << n;
  std::printf("age vectors: %d checked (%s)\n", total, summary.str().c_str());
  // Without this, a directory with no usable vectors would pass without checking anything.
  EXPECT_GT(total, 0);
}

// Sealing and opening agree on the chunk framing for every boundary case of
// a sequential read: empty, exactly one chunk, one byte more, several.
TEST(AgeStream, SealedStreamsOpenSequentially) {
  const crypto::SecretBytes key = crypto::random_secret(32);
  // A size of exactly one chunk makes the opener try the full chunk as non-final first and then as
  // final. One byte more leaves a final chunk of a single byte.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kChunkSize, kChunkSize + 1, 3 * kChunkSize}) {
    SCOPED_TRACE(size);
    const crypto::Bytes plain = riduve::testing::pattern(size);
    StreamSealer sealer(key);
    crypto::Bytes sealed;
    // An empty payload rounds to 0 chunks but still needs one empty final chunk, hence the minimum
    // of 1.
    const std::size_t chunks = std::max<std::size_t>(1, (size + kChunkSize - 1) / kChunkSize);
    for (std::size_t i = 0; i < chunks; ++i) {
      const std::size_t begin = i * kChunkSize, length = std::min(kChunkSize, size - begin);
      const std::size_t at = sealed.size();
      // Resizing can move the storage, so the output pointer is taken only afterwards. The extra
      // 16 bytes hold the chunk's tag.
      sealed.resize(at + length + 16);
      sealer.seal(i, i + 1 == chunks, crypto::ByteView(plain).subspan(begin, length), sealed.data() + at);
    }
    MemorySource source(sealed);
    StreamOpener opener(key, source);
    // The 10 spare bytes make read_full ask for more after the last plaintext byte, so the opener
    // must reach the end of the stream and report any trailing data.
    crypto::Bytes out(size + 10);
    EXPECT_EQ(read_full(opener, out), size);
    out.resize(size);
    EXPECT_EQ(out, plain);
  }
}

TEST(AgeHeader, WrittenPrefixParsesAndOpensWithItsIdentity) {
  const crypto::X25519KeyPair identity = crypto::x25519_generate();
  const SealedPrefix sealed = seal_prefix(identity.public_key);
  // The size is fixed: 22 bytes of version line, 54 of stanza line, 44 of wrapped key, 48 of MAC
  // line and 16 of nonce, which makes 184. Unpadded base64 turns each 32-byte value into 43
  // characters.
  EXPECT_EQ(sealed.prefix.size(), 184u);
  MemorySource source(sealed.prefix);
  const Header header = read_header(source);
  EXPECT_EQ(header.length, sealed.prefix.size());
  EXPECT_EQ(open_prefix(header, identity.private_key).view().size(), 32u);
  EXPECT_TRUE(std::equal(sealed.stream_key.view().begin(), sealed.stream_key.view().end(),
                         open_prefix(header, identity.private_key).view().begin()));
  // A wrong identity must fail as no_match, not as a MAC failure: the wrapped file key does not
  // open, so there is no key to check the MAC with.
  const crypto::X25519KeyPair other = crypto::x25519_generate();
  try {
    open_prefix(header, other.private_key);
    // If nothing is thrown, the handler below does not run, so the test has to record the failure
    // here.
    ADD_FAILURE() << "another identity opened the header";
  } catch (const AgeError& error) {
    EXPECT_EQ(error.kind(), AgeError::Kind::no_match);
  }
}

}  // namespace
}  // namespace riduve::core::age

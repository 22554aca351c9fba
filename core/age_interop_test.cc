// Payloads are plain age v1 files: the reference command-line tool decrypts
// what the core creates, and the core reads what the tool encrypted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/core_testing.h"
#include "core/decrypt_payload.h"
#include "core/payload_layout.h"
#include "core/payload_reader.h"

namespace riduve {
namespace {

using testing::pattern;
using testing::read_file;
using testing::sha;
using testing::TempDir;

constexpr const char* kAge = "/usr/bin/age";
constexpr const char* kAgeKeygen = "/usr/bin/age-keygen";

// Both tools must be present, since the second test also needs the key generator; otherwise the
// tests skip.
bool have_age() { return std::filesystem::exists(kAge) && std::filesystem::exists(kAgeKeygen); }

// Returns the raw status from std::system, so callers compare it with 0. The redirection is
// appended last, so a command ending in >/dev/null drops its error output as well.
int run(const std::string& command) { return std::system((command + " 2>&1").c_str()); }

std::string read_text(const std::filesystem::path& path) {
  const crypto::Bytes bytes = read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

TEST(AgeInterop, ToolDecryptsOurConcatenatedParts) {
  if (!have_age()) GTEST_SKIP() << "no age tool at " << kAge;
  // Size 0 is a single empty chunk, 100,000 bytes make two chunks (65,536 + 34,464), and
  // 20,000,000 bytes make 306.
  for (std::size_t size : {std::size_t{0}, std::size_t{100'000}, std::size_t{20'000'000}}) {
    SCOPED_TRACE(size);
    TempDir parts, work;
    const crypto::Bytes plain = pattern(size, 11);
    const CreatedPayload payload = testing::create_payload(parts.str(), plain);
    crypto::Bytes file;
    // The parts are consecutive slices of one age file, so they must be joined in order before the
    // tool can read them.
    for (const PayloadPart& part : payload.parts) {
      const crypto::Bytes bytes = read_file(part.path);
      file.insert(file.end(), bytes.begin(), bytes.end());
    }
    testing::write_file(work / "payload.age", file);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool opens it.
    std::ofstream(work / "identity.txt") << payload.descriptor.identity << "\n";
    ASSERT_EQ(run(std::string(kAge) + " -d -i " + (work / "identity.txt").string() + " -o " +
                  (work / "plain").string() + " " + (work / "payload.age").string()),
              0);
    EXPECT_EQ(read_file(work / "plain"), plain);
  }
}

TEST(AgeInterop, CoreReadsAFileTheToolEncrypted) {
  if (!have_age()) GTEST_SKIP() << "no age tool at " << kAge;
  TempDir work, parts;
  ASSERT_EQ(run(std::string(kAgeKeygen) + " -o " + (work / "key.txt").string() + " >/dev/null"), 0);
  ASSERT_EQ(run(std::string(kAgeKeygen) + " -y -o " + (work / "recipient.txt").string() + " " +
                (work / "key.txt").string()),
            0);
  std::string identity;
  std::istringstream key(read_text(work / "key.txt"));
  for (std::string line; std::getline(key, line);) {
    if (line.starts_with("AGE-SECRET-KEY-1")) identity = line;
  }
  ASSERT_FALSE(identity.empty());

  const crypto::Bytes plain = pattern(20'000'000, 12);
  testing::write_file(work / "plain", plain);
  ASSERT_EQ(run(std::string(kAge) + " -R " + (work / "recipient.txt").string() + " -o " +
                (work / "enc.age").string() + " " + (work / "plain").string()),
            0);
  const crypto::Bytes file = read_file(work / "enc.age");

  // Cut into 8 MiB parts, as the service stores them.
  PayloadDescriptor descriptor;
  descriptor.identity = identity;
  descriptor.size = plain.size();
  descriptor.plainDigest = sha(plain);
  descriptor.cipherSize = file.size();
  const PayloadLayout layout = payload_layout(plain.size(), file.size());
  descriptor.prefixDigest = sha(crypto::ByteView(file).first(layout.prefixLength));
  std::vector<PayloadPart> payload_parts;
  std::vector<crypto::Bytes> files;
  // The comma expression adds the current part's length before i moves on; the other way round,
  // the last step would index past the end of partLengths.
  for (std::size_t i = 0, at = 0; i < layout.partLengths.size(); at += layout.partLengths[i], ++i) {
    files.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at),
                       file.begin() + static_cast<std::ptrdiff_t>(at + layout.partLengths[i]));
    const std::string path = parts.str() + "/part-" + std::to_string(i);
    testing::write_file(path, files.back());
    payload_parts.push_back(PayloadPart{path, layout.partLengths[i], sha(files.back())});
  }
  // The 306 chunks add 306 * 16 = 4,896 tag bytes to the 20,000,000, so the file outgrows two 8
  // MiB parts (16,777,216 bytes) and ends in a third.
  ASSERT_EQ(payload_parts.size(), 3u);

  decrypt_payload(descriptor, payload_parts, work.str() + "/decrypted");
  EXPECT_EQ(read_file(work / "decrypted"), plain);

  auto reader = PayloadReader::open(descriptor, testing::fetch(files, open_extents(plain.size(), file.size())));
  // The ranges cover the start, both part borders and the last bytes. The second begins in chunk
  // 127, whose sealed bytes start 127 * 65,552 = 8,325,104 bytes after the prefix and run across
  // the border at 8,388,608, so pieces of two parts must be joined before that chunk
  // authenticates.
  for (const auto& [offset, length] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {0, 4096}, {8'388'000, 786'432}, {16'700'000, 200'000}, {19'999'000, 1000}}) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(reader->read(offset, length, testing::fetch(files, reader->plan(offset, length))),
              crypto::Bytes(plain.begin() + static_cast<std::ptrdiff_t>(offset),
                            plain.begin() + static_cast<std::ptrdiff_t>(offset + length)));
  }
}

}  // namespace
}  // namespace riduve

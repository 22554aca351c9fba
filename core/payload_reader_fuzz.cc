// PayloadReader::open and read with arbitrary descriptors and extents over a
// real two-part payload: every outcome must be a CoreError or the right
// plaintext, never a crash, an overread or wrong bytes.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "core/core_error.h"
#include "core/create_session.h"
#include "core/payload_layout.h"
#include "core/payload_reader.h"
#include "platform/crypto/sha256.h"

namespace riduve {
namespace {

struct Fixture {
  CreatedPayload payload;
  crypto::Bytes plain;
  std::vector<crypto::Bytes> parts;
};

// A payload whose last chunk straddles the first part boundary, made once.
const Fixture& fixture() {
  static const Fixture* made = [] {
    auto* f = new Fixture;
    f->plain.resize(8'388'072);
    for (std::size_t i = 0; i < f->plain.size(); ++i) f->plain[i] = static_cast<std::uint8_t>(i * 31 + (i >> 11));
    char dir[] = "/tmp/riduve-reader-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    auto session = CreateSession::begin(f->plain.size(), dir);
    session->append(f->plain);
    const crypto::Digest digest = crypto::sha256(f->plain);
    f->payload = session->finish(crypto::Bytes(digest.begin(), digest.end()));
    for (const PayloadPart& part : f->payload.parts) {
      std::ifstream in(part.path, std::ios::binary);
      f->parts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::filesystem::remove_all(dir);
    return f;
  }();
  return *made;
}

// Extents as the input describes them: mostly the real ciphertext at the
// named place (sometimes with one byte flipped), sometimes raw input bytes.
std::vector<CipherPart> extents_from(FuzzedDataProvider& input, const std::vector<PartExtent>& planned) {
  const Fixture& f = fixture();
  std::vector<CipherPart> parts;
  if (input.ConsumeBool()) {
    for (const PartExtent& e : planned) {
      // A descriptor that claims more ciphertext than there is plans
      // extents past the parts' ends: the storage answers what exists.
      crypto::Bytes bytes;
      if (e.part < f.parts.size() && e.offset < f.parts[e.part].size()) {
        const crypto::Bytes& file = f.parts[e.part];
        const std::uint64_t end = std::min<std::uint64_t>(e.offset + e.length, file.size());
        bytes.assign(file.begin() + static_cast<std::ptrdiff_t>(e.offset),
                     file.begin() + static_cast<std::ptrdiff_t>(end));
      }
      parts.push_back(CipherPart{e.part, e.offset, std::move(bytes)});
    }
    if (!parts.empty() && input.ConsumeBool()) {
      CipherPart& victim = parts[input.ConsumeIntegralInRange<std::size_t>(0, parts.size() - 1)];
      if (!victim.bytes.empty()) {
        victim.bytes[input.ConsumeIntegralInRange<std::size_t>(0, victim.bytes.size() - 1)] ^=
            input.ConsumeIntegralInRange<std::uint8_t>(1, 255);
      }
    }
    return parts;
  }
  const std::size_t count = input.ConsumeIntegralInRange<std::size_t>(0, 4);
  for (std::size_t i = 0; i < count; ++i) {
    CipherPart part;
    part.part = input.ConsumeIntegralInRange<std::uint32_t>(0, 2);
    part.offset = input.ConsumeIntegralInRange<std::uint64_t>(0, 8'400'000);
    const std::size_t length = input.ConsumeIntegralInRange<std::size_t>(0, 70'000);
    if (input.ConsumeBool() && part.part < f.parts.size() && part.offset < f.parts[part.part].size()) {
      const crypto::Bytes& file = f.parts[part.part];
      const std::size_t n = std::min<std::size_t>(length, file.size() - part.offset);
      part.bytes.assign(file.begin() + static_cast<std::ptrdiff_t>(part.offset),
                        file.begin() + static_cast<std::ptrdiff_t>(part.offset + n));
    } else {
      part.bytes = input.ConsumeBytes<std::uint8_t>(length);
    }
    parts.push_back(std::move(part));
  }
  return parts;
}

constexpr int kReadsPerInput = 4;
constexpr std::uint64_t kLongestRead = 3 * 65'536 + 17;

// An offset within a chunk of the end of the first part, of the plaintext,
// or of the start: where plans and reads change course.
std::uint64_t nearBoundary(FuzzedDataProvider& input, std::uint64_t plainSize) {
  const std::uint64_t anchors[] = {0, kPartSize, plainSize};
  const std::uint64_t anchor = anchors[input.ConsumeIntegralInRange<std::size_t>(0, 2)];
  const std::int64_t delta = input.ConsumeIntegralInRange<std::int64_t>(-70'000, 70'000);
  return delta < 0 && static_cast<std::uint64_t>(-delta) > anchor ? 0 : anchor + static_cast<std::uint64_t>(delta);
}

}  // namespace
}  // namespace riduve

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace riduve;
  const Fixture& f = fixture();
  FuzzedDataProvider input(data, size);
  PayloadDescriptor descriptor = f.payload.descriptor;
  switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: break;
    case 1: descriptor.size = input.ConsumeIntegral<std::uint64_t>(); break;
    case 2: descriptor.cipherSize = input.ConsumeIntegralInRange<std::uint64_t>(0, 20'000'000); break;
    case 3: descriptor.identity = input.ConsumeRandomLengthString(80); break;
  }
  std::vector<PartExtent> opening;
  try {
    opening = open_extents(descriptor.size, descriptor.cipherSize);
  } catch (const CoreError&) {
  }
  std::shared_ptr<PayloadReader> reader;
  try {
    reader = PayloadReader::open(descriptor, extents_from(input, opening));
  } catch (const CoreError&) {
    return 0;
  }
  // A few short reads an input: each costs what it decrypts and copies, and
  // three chunks already cross every boundary a longer read would.
  for (int reads = 0; reads < kReadsPerInput && input.remaining_bytes() > 0; ++reads) {
    const std::uint64_t offset = input.ConsumeBool()
                                     ? input.ConsumeIntegralInRange<std::uint64_t>(0, f.plain.size() + 10)
                                     : nearBoundary(input, f.plain.size());
    const std::uint64_t length = input.ConsumeIntegralInRange<std::uint64_t>(0, kLongestRead);
    std::vector<PartExtent> plan;
    try {
      plan = reader->plan(offset, length);
    } catch (const CoreError&) {
    }
    try {
      const crypto::Bytes plain = reader->read(offset, length, extents_from(input, plan));
      // Whatever a read returns is the plaintext of that range.
      if (plain.size() != length || offset + length > f.plain.size() ||
          !std::equal(plain.begin(), plain.end(), f.plain.begin() + static_cast<std::ptrdiff_t>(offset))) {
        __builtin_trap();
      }
    } catch (const CoreError&) {
    }
  }
  return 0;
}

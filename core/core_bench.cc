// Ranged-read latency with the ciphertext already in memory: what one 4 KiB
// read of a file costs the core once its extents are fetched. Each
// iteration plans a random range, hands over copies of the planned
// ciphertext (as a caller's cache would) and decrypts it.
//
// Creation of many small payloads: 1,000 files of 4 KiB, each into its own
// output directory, as a folder of small files would be uploaded.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "core/create_session.h"
#include "core/payload_reader.h"
#include "platform/crypto/random.h"
#include "platform/crypto/sha256.h"

namespace riduve {
namespace {

struct Payload {
  std::uint64_t size;
  PayloadDescriptor descriptor;
  std::vector<crypto::Bytes> parts;
};

// Builds the 64 MiB payload on the first call and keeps it for the life of the process. The
// benchmarks call it before their timing loops, so the setup is not measured.
const Payload& payload() {
  static const Payload* made = [] {
    auto* p = new Payload;
    p->size = 64 << 20;
    // A writable array, since mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/riduve-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    auto session = CreateSession::begin(p->size, dir);
    crypto::Sha256 hasher;
    for (std::uint64_t at = 0; at < p->size; at += 1 << 20) {
      crypto::Bytes block = crypto::random_bytes(1 << 20);
      // Hash the block before append(), which takes it by move and leaves nothing dependable to
      // hash.
      hasher.update(block);
      session->append(std::move(block));
    }
    const crypto::Digest digest = hasher.finish();
    const CreatedPayload created = session->finish(crypto::Bytes(digest.begin(), digest.end()));
    p->descriptor = created.descriptor;
    // The files are loaded in the order of created.parts, because fetch() uses an extent's part
    // number as the index into this vector. Loading must finish before the directory is removed
    // below.
    for (const PayloadPart& part : created.parts) {
      std::ifstream in(part.path, std::ios::binary);
      p->parts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::filesystem::remove_all(dir);
    return p;
  }();
  return *made;
}

// Offsets count from the start of the part file, not of the whole ciphertext.
std::vector<CipherPart> fetch(const std::vector<PartExtent>& extents) {
  std::vector<CipherPart> fetched;
  for (const PartExtent& e : extents) {
    const crypto::Bytes& file = payload().parts[e.part];
    fetched.push_back(CipherPart{e.part, e.offset,
                                 crypto::Bytes(file.begin() + static_cast<std::ptrdiff_t>(e.offset),
                                               file.begin() + static_cast<std::ptrdiff_t>(e.offset + e.length))});
  }
  return fetched;
}

void BM_RangedRead(benchmark::State& state) {
  const std::uint64_t length = static_cast<std::uint64_t>(state.range(0));
  const Payload& p = payload();
  auto reader = PayloadReader::open(p.descriptor, fetch(open_extents(p.size, p.descriptor.cipherSize)));
  // The fixed seed gives every run the same sequence of offsets, so results can be compared.
  std::mt19937_64 random(42);
  for (auto _ : state) {
    // `length` must be below the payload size, or the modulus is zero or wraps. For 4,096 bytes
    // the largest offset is 67,104,767, so the range ends within the 67,108,864 bytes.
    const std::uint64_t offset = random() % (p.size - length);
    // Planning and copying the ciphertext are timed together with the decryption.
    crypto::Bytes plain = reader->read(offset, length, fetch(reader->plan(offset, length)));
    benchmark::DoNotOptimize(plain.data());
  }
  // Counts plaintext bytes asked for; the ciphertext fetched for them is not what the rate shows.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
}
BENCHMARK(BM_RangedRead)->Arg(4096)->Arg(65'536)->Arg(786'432)->Unit(benchmark::kMicrosecond);

// Times opening alone, including the copy of the extents it needs; no range is read.
void BM_OpenReader(benchmark::State& state) {
  const Payload& p = payload();
  for (auto _ : state) {
    auto reader = PayloadReader::open(p.descriptor, fetch(open_extents(p.size, p.descriptor.cipherSize)));
    benchmark::DoNotOptimize(reader.get());
  }
}
BENCHMARK(BM_OpenReader)->Unit(benchmark::kMicrosecond);

void BM_CreateSmallPayloads(benchmark::State& state) {
  constexpr int kFiles = 1000;
  const crypto::Bytes plain = crypto::random_bytes(4096);
  // Computed once outside the loop, so the benchmark's own hashing of the input is not timed.
  const crypto::Digest digest = crypto::sha256(plain);
  for (auto _ : state) {
    state.PauseTiming();
    // Declared inside the loop because mkdtemp needs a fresh template on each pass.
    char root[] = "/tmp/riduve-bench-small-XXXXXX";
    if (mkdtemp(root) == nullptr) abort();
    std::vector<std::string> directories;
    for (int i = 0; i < kFiles; ++i) {
      directories.push_back(std::string(root) + "/" + std::to_string(i));
      std::filesystem::create_directory(directories.back());
    }
    state.ResumeTiming();
    for (const std::string& directory : directories) {
      // The session is destroyed at the end of each pass, so its teardown is timed too.
      auto session = CreateSession::begin(plain.size(), directory);
      session->append(plain);
      benchmark::DoNotOptimize(session->finish(crypto::Bytes(digest.begin(), digest.end())));
    }
    state.PauseTiming();
    std::filesystem::remove_all(root);
    state.ResumeTiming();
  }
  // Reports files, not batches: 5 iterations of 1,000 give 5,000 items.
  state.SetItemsProcessed(state.iterations() * kFiles);
}
// The fixed count keeps the library from choosing its own number of passes, each of which creates
// and removes 1,000 directories.
BENCHMARK(BM_CreateSmallPayloads)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace riduve

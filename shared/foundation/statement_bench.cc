// Costs of the two hot readers: a 4,096-byte statement and a 64 KiB
// metadata envelope.
#include <benchmark/benchmark.h>

#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/metadata_envelope.h"

namespace riduve {
namespace {

void BM_ParseStatement4096(benchmark::State& state) {
  // Eight 64-digit hex fields and one filler field bring it to 4,096 bytes.
  std::vector<std::string> fields(8, std::string(64, 'a'));
  auto base = NativeProfile::statement("riduve-account-v1", "authority", fields);
  // The 3 is the comma and two quotes the extra field adds: base is 594 bytes, so the filler is
  // 3,499 characters.
  fields.push_back(std::string(4096 - base.size() - 3, 'f'));
  auto statement = NativeProfile::statement("riduve-account-v1", "authority", fields);
  if (statement.size() != 4096) state.SkipWithError("statement is not 4096 bytes");
  for (auto _ : state) {
    // Twelve elements: three written by statement, eight hex fields and the filler.
    auto elements = NativeProfile::parseStatement(statement, "riduve-account-v1", "authority", 12, 4096);
    // Keeps the optimizer from discarding the otherwise unused result, and with it the work being
    // timed.
    benchmark::DoNotOptimize(elements);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_ParseStatement4096);

void BM_OpenMetadataEnvelope64KiB(benchmark::State& state) {
  const crypto::Bytes record(32, 1), key(32, 2);
  // Sealing and building the reference happen once, outside the loop, so only opening is timed.
  auto sealed = NativeCrypto::sealMetadata(crypto::Bytes(NativeCrypto::metadataMaxPlaintext, 3), record, 0, key, 2,
                                           std::nullopt);
  auto reference = NativeCrypto::referenceEntry(sealed.objectID, sealed.envelope);
  // The throughput below assumes 65,536 bytes per iteration, so another envelope size is reported
  // as an error instead of giving a wrong rate.
  if (sealed.envelope.size() != 65536) state.SkipWithError("envelope is not 64 KiB");
  for (auto _ : state) {
    auto plaintext = NativeCrypto::openMetadata(sealed.envelope, reference, 2, record, 0, key);
    benchmark::DoNotOptimize(plaintext);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 65536);
}
BENCHMARK(BM_OpenMetadataEnvelope64KiB);

}  // namespace
}  // namespace riduve

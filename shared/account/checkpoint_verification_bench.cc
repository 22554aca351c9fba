// Verifying the largest checkpoint an account can have: 4,096 authority
// frames (rosters of 15 and 16 devices) and 8,192 catalog frames. The
// application verifies a checkpoint before many of its requests, so this
// is the figure that bounds their latency.
#include <benchmark/benchmark.h>

#include <functional>

#include "shared/account/checkpoint_verification.h"
#include "shared/account/native_authority.h"
#include "shared/account/signature_batch.h"
#include "shared/account/testing/chain_builder.h"

namespace riduve {
namespace {

using riduve::testing::ChainBuilder;

struct LargestChain {
  LargestChain() : chain(1, ChainBuilder::Options{.sealGrants = false}) {
    const auto first = chain.device(1);
    chain.create(first);
    for (std::uint8_t seed = 2; seed <= 16; ++seed) chain.enroll(first, chain.device(seed));
    const auto cycled = chain.device(2);
    while (chain.authorityFrames().size() + 3 <= 4096) {
      chain.revoke(first, cycled);
      chain.rotate(first);
      chain.enroll(first, cycled);
      for (int i = 0; i < 5 && chain.catalogFrames().size() < 8192; ++i) chain.publish(first);
    }
    while (chain.catalogFrames().size() < 8192) chain.publish(first);
    checkpoint = chain.checkpoint();
  }
  ChainBuilder chain;
  NativeCheckpoint checkpoint;
};

const LargestChain& largest() {
  static const LargestChain instance;
  return instance;
}

// Cold: no signature verified before, as at the first check after start.
// Warm: the same history checked again, every signature already verified
// in this process.
enum Cache { cold, warm };

// Runs `verify` timed once per iteration: cold with the process's verified
// signatures emptied before each (untimed), warm after one untimed run.
void measure(benchmark::State& state, Cache cache, const std::function<void()>& verify) {
  VerifiedSignatures::shared().clear();
  if (cache == warm) verify();
  for (auto _ : state) {
    if (cache == cold) {
      state.PauseTiming();
      VerifiedSignatures::shared().clear();
      state.ResumeTiming();
    }
    verify();
  }
}

void BM_VerifyLargestCheckpoint(benchmark::State& state, Cache cache) {
  const LargestChain& fixture = largest();
  const auto verify = [&] {
    benchmark::DoNotOptimize(NativeCheckpointVerification::verify(fixture.checkpoint, fixture.chain.identity()));
  };
  measure(state, cache, verify);
  state.counters["authorityFrames"] = static_cast<double>(fixture.chain.authorityFrames().size());
  state.counters["catalogFrames"] = static_cast<double>(fixture.chain.catalogFrames().size());
}
BENCHMARK_CAPTURE(BM_VerifyLargestCheckpoint, cold, cold)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_CAPTURE(BM_VerifyLargestCheckpoint, warm, warm)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The two halves, to see where the time goes.
void BM_ReplayLargestAuthorityHistory(benchmark::State& state, Cache cache) {
  const LargestChain& fixture = largest();
  const auto replay = [&] {
    benchmark::DoNotOptimize(NativeAuthority::replay(fixture.chain.authorityFrames(), fixture.chain.identity()));
  };
  measure(state, cache, replay);
}
BENCHMARK_CAPTURE(BM_ReplayLargestAuthorityHistory, cold, cold)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_CAPTURE(BM_ReplayLargestAuthorityHistory, warm, warm)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_VerifyLargestCatalogHistory(benchmark::State& state, Cache cache) {
  const LargestChain& fixture = largest();
  const auto authorities = NativeAuthority::replay(fixture.chain.authorityFrames(), fixture.chain.identity());
  const auto verify = [&] {
    benchmark::DoNotOptimize(NativeCheckpointVerification::verifyCatalogHistory(
        fixture.chain.catalogFrames(), authorities, fixture.chain.identity()));
  };
  measure(state, cache, verify);
}
BENCHMARK_CAPTURE(BM_VerifyLargestCatalogHistory, cold, cold)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_CAPTURE(BM_VerifyLargestCatalogHistory, warm, warm)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
}  // namespace riduve

// Verifying the largest checkpoint an account can have: 4,096 authority
// frames (rosters of 15 and 16 devices) and 8,192 catalog frames. The
// application verifies a checkpoint before many of its requests, so this
// is the figure that bounds their latency.
#include <benchmark/benchmark.h>

#include "shared/account/checkpoint_verification.h"
#include "shared/account/native_authority.h"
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

void BM_VerifyLargestCheckpoint(benchmark::State& state) {
  const LargestChain& fixture = largest();
  for (auto _ : state) {
    benchmark::DoNotOptimize(NativeCheckpointVerification::verify(fixture.checkpoint, fixture.chain.identity()));
  }
  state.counters["authorityFrames"] = static_cast<double>(fixture.chain.authorityFrames().size());
  state.counters["catalogFrames"] = static_cast<double>(fixture.chain.catalogFrames().size());
}
BENCHMARK(BM_VerifyLargestCheckpoint)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two halves, to see where the time goes.
void BM_ReplayLargestAuthorityHistory(benchmark::State& state) {
  const LargestChain& fixture = largest();
  for (auto _ : state) {
    benchmark::DoNotOptimize(NativeAuthority::replay(fixture.chain.authorityFrames(), fixture.chain.identity()));
  }
}
BENCHMARK(BM_ReplayLargestAuthorityHistory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VerifyLargestCatalogHistory(benchmark::State& state) {
  const LargestChain& fixture = largest();
  const auto authorities = NativeAuthority::replay(fixture.chain.authorityFrames(), fixture.chain.identity());
  for (auto _ : state) {
    benchmark::DoNotOptimize(NativeCheckpointVerification::verifyCatalogHistory(
        fixture.chain.catalogFrames(), authorities, fixture.chain.identity()));
  }
}
BENCHMARK(BM_VerifyLargestCatalogHistory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace riduve

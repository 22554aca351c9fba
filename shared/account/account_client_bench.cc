// A warm view read: the session is already held, the account has a
// 16-device roster, the development service runs on this machine (port 0,
// localProof). Reports the requests one read makes and its time, once with
// the process-wide account budget (one request per 0.6 s, what a real read
// waits for) and once with the pacing lifted (the client's and service's own
// cost).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "devservice/devservice_fixture.h"
#include "shared/account/account_client.h"
#include "shared/account/testing/local_installation.h"
#include "shared/foundation/byte_coding.h"

namespace riduve {
namespace {

struct Warm {
  Warm(NativeAccountClient::Options options)
      : service(DevServiceFixture::Options{.port = 0, .test_controls = true, .local_proof = true}),
        installation(service.base_url(), NativeServiceEnvironment::localProof, options),
        account(testing::createAccount(installation.client())),
        chain(testing::enrollDevices(service, account, 15)),
        history(installation.client().discover(account.identity)),
        device(chain->device(15)) {
    // Hold the session before timing starts.
    installation.client().view(history, account.identity, "device", device.idHex, device.signing, device.wrapping);
    service.control("/dev/log/clear", "{}");
  }
  std::size_t requests() {
    const auto log = nlohmann::json::parse(service.control("/dev/log", "{}")).at("log");
    service.control("/dev/log/clear", "{}");
    return log.size();
  }

  DevServiceFixture service;
  testing::LocalInstallation installation;
  testing::CreatedAccount account;
  std::unique_ptr<testing::ChainBuilder> chain;
  std::vector<crypto::Bytes> history;
  testing::TestDevice device;
};

void run(benchmark::State& state, NativeAccountClient::Options options) {
  Warm warm(options);
  std::size_t requests = 0;
  for (auto _ : state) {
    auto view = warm.installation.client().view(warm.history, warm.account.identity, "device", warm.device.idHex,
                                                warm.device.signing, warm.device.wrapping);
    benchmark::DoNotOptimize(view);
    state.PauseTiming();
    requests += warm.requests();
    state.ResumeTiming();
  }
  state.counters["requests_per_view"] =
      benchmark::Counter(static_cast<double>(requests) / static_cast<double>(state.iterations()));
}

void BM_WarmViewPaced(benchmark::State& state) { run(state, {}); }
BENCHMARK(BM_WarmViewPaced)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WarmViewUnpaced(benchmark::State& state) {
  static NativeTransferBudget unpaced(1000000, 0, std::chrono::seconds(1));
  run(state, {.accountBudget = &unpaced});
}
BENCHMARK(BM_WarmViewUnpaced)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace riduve

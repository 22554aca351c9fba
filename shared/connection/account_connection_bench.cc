// A whole account creation and a whole recovery against a local
// development service: the time of each and the requests it sends. The
// account budget is not pacing these clients, so the time is the client's
// and the service's work; at the production pacing (one account request per
// 0.6 s) the account requests alone would take `accountRequests` x 0.6 s.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "shared/account/testing/connected_account.h"

namespace riduve {
namespace {

using testing::ConnectedAccount;

void countRequests(benchmark::State& state, const std::vector<nlohmann::json>& log) {
  const auto account = std::count_if(log.begin(), log.end(), [](const nlohmann::json& entry) {
    return entry.value("path", "") == "native/account";
  });
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["requests"] = static_cast<double>(log.size()) / iterations;
  state.counters["accountRequests"] = static_cast<double>(account) / iterations;
}

void BM_CreateAccount(benchmark::State& state) {
  ConnectedAccount account(ConnectedAccount::withoutAccount());
  std::vector<nlohmann::json> log;
  for (auto _ : state) {
    state.PauseTiming();
    auto installation = account.newInstallation();
    account.takeLog();
    state.ResumeTiming();
    account.createOn(*installation);
    state.PauseTiming();
    const auto requests = account.takeLog();
    log.insert(log.end(), requests.begin(), requests.end());
    installation.reset();
    state.ResumeTiming();
  }
  countRequests(state, log);
}
BENCHMARK(BM_CreateAccount)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_RecoverAccount(benchmark::State& state) {
  std::vector<nlohmann::json> log;
  for (auto _ : state) {
    // A fresh account each time, so that every recovery meets the same
    // roster of one device.
    state.PauseTiming();
    auto account = std::make_unique<ConnectedAccount>();
    account->takeLog();
    state.ResumeTiming();
    auto joined = account->joinByRecovery();
    state.PauseTiming();
    const auto requests = account->takeLog();
    log.insert(log.end(), requests.begin(), requests.end());
    joined.reset();
    account.reset();
    state.ResumeTiming();
  }
  countRequests(state, log);
}
BENCHMARK(BM_RecoverAccount)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace riduve

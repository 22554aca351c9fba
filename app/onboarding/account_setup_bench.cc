// The setup model's flows through a development service of its own (local
// proof transport, free port), driven on a plain loop: a new account from
// the welcome screen to ready, a recovery on a second installation, and one
// refresh of the stored records (file keychain). Requests per flow are
// reported as counters.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/onboarding/account_setup.h"
#include "app/onboarding/setup_model_harness.h"

namespace riduve {
namespace {

using riduve::testing::ConnectedAccount;
using riduve::testing::SetupModelHarness;

void BM_CreationToReady(benchmark::State& state) {
  ConnectedAccount account(ConnectedAccount::withoutAccount());
  std::size_t requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto installation = account.newInstallation();
    account.takeLog();
    state.ResumeTiming();
    {
      SetupModelHarness harness(*installation);
      harness.run([](AccountSetup& setup) { setup.createAccount(); });
      const std::vector<std::string> phrase = harness.fields().words;
      harness.run([](AccountSetup& setup) { setup.beginBackupCheck(); });
      std::vector<std::string> answers;
      for (int position : harness.fields().backupIndices) answers.push_back(phrase.at(std::size_t(position)));
      harness.run([&](AccountSetup& setup) { setup.verifyBackup(answers); });
      if (harness.fields().state != NativeSetupState::ready) state.SkipWithError("not ready");
    }
    state.PauseTiming();
    requests += account.takeLog().size();
    installation.reset();
    state.ResumeTiming();
  }
  state.counters["requests"] = benchmark::Counter(double(requests), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CreationToReady)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RecoveryToReady(benchmark::State& state) {
  ConnectedAccount account;
  std::size_t requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto installation = account.newInstallation();
    account.takeLog();
    state.ResumeTiming();
    {
      SetupModelHarness harness(*installation);
      harness.run([](AccountSetup& setup) { setup.beginRecovery(); });
      harness.run([&](AccountSetup& setup) { setup.recover(account.phrase()); });
      if (harness.fields().state != NativeSetupState::ready) state.SkipWithError("not ready");
    }
    state.PauseTiming();
    requests += account.takeLog().size();
    installation.reset();
    state.ResumeTiming();
  }
  state.counters["requests"] = benchmark::Counter(double(requests), benchmark::Counter::kAvgIterations);
}
// The account's roster holds 16 devices: at most 15 recoveries add one.
BENCHMARK(BM_RecoveryToReady)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RefreshOfAConnectedAccount(benchmark::State& state) {
  ConnectedAccount account;
  SetupModelHarness harness(account.first());
  harness.run([](AccountSetup& setup) { setup.retryConnection(); });
  if (harness.fields().state != NativeSetupState::ready) state.SkipWithError("not ready");
  for (auto _ : state) {
    harness.setup().refresh();
    harness.settle();
  }
}
BENCHMARK(BM_RefreshOfAConnectedAccount)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace riduve

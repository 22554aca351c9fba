// The setup model's flows through a development service of its own (local
// proof transport, free port), driven on a plain loop: a new account from
// the welcome screen to ready, a recovery on a second installation, and one
// refresh of the stored records, with the file keychain and with the
// session's Secret Service (run the program under
// platform/keychain/with-private-keyring; skipped without one). Requests
// per flow are reported as counters, and "longest_stall_ms": the longest
// time a job posted to the main actor every millisecond waited to run while
// the flow ran there.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/onboarding/account_setup.h"
#include "app/onboarding/setup_model_harness.h"
#include "platform/keychain/secret_service_keychain.h"
#include "shared/account/keychain_credentials.h"

namespace riduve {
namespace {

using riduve::testing::ConnectedAccount;
using riduve::testing::SetupModelHarness;
using Steady = std::chrono::steady_clock;

// Posts a job to the main actor every millisecond and keeps the longest
// wait from posting to running: how long the main actor was busy at once.
class StallProbe {
 public:
  explicit StallProbe(PlainLoop& loop)
      : worst_(std::make_shared<Worst>()), thread_([&loop, worst = worst_](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const Steady::time_point posted = Steady::now();
            loop.enqueue([worst, posted] {
              const std::lock_guard lock(worst->mutex);
              worst->longest = std::max(worst->longest, Steady::now() - posted);
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  double longestMilliseconds() const {
    const std::lock_guard lock(worst_->mutex);
    return std::chrono::duration<double, std::milli>(worst_->longest).count();
  }

 private:
  struct Worst {
    mutable std::mutex mutex;
    Steady::duration longest{0};
  };
  std::shared_ptr<Worst> worst_;
  std::jthread thread_;
};

void BM_CreationToReady(benchmark::State& state) {
  ConnectedAccount account(ConnectedAccount::withoutAccount());
  std::size_t requests = 0;
  double stall = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto installation = account.newInstallation();
    account.takeLog();
    state.ResumeTiming();
    {
      SetupModelHarness harness(*installation);
      auto probe = std::make_unique<StallProbe>(harness.loop());
      harness.run([](AccountSetup& setup) { setup.createAccount(); });
      const std::vector<std::string> phrase = harness.fields().words;
      harness.run([](AccountSetup& setup) { setup.beginBackupCheck(); });
      std::vector<std::string> answers;
      for (int position : harness.fields().backupIndices) answers.push_back(phrase.at(std::size_t(position)));
      harness.run([&](AccountSetup& setup) { setup.verifyBackup(answers); });
      if (harness.fields().state != NativeSetupState::ready) state.SkipWithError("not ready");
      stall = std::max(stall, probe->longestMilliseconds());
      probe.reset();
    }
    state.PauseTiming();
    requests += account.takeLog().size();
    installation.reset();
    state.ResumeTiming();
  }
  state.counters["requests"] = benchmark::Counter(double(requests), benchmark::Counter::kAvgIterations);
  state.counters["longest_stall_ms"] = stall;
}
BENCHMARK(BM_CreationToReady)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RecoveryToReady(benchmark::State& state) {
  ConnectedAccount account;
  std::size_t requests = 0;
  double stall = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto installation = account.newInstallation();
    account.takeLog();
    state.ResumeTiming();
    {
      SetupModelHarness harness(*installation);
      auto probe = std::make_unique<StallProbe>(harness.loop());
      harness.run([](AccountSetup& setup) { setup.beginRecovery(); });
      harness.run([&](AccountSetup& setup) { setup.recover(account.phrase()); });
      if (harness.fields().state != NativeSetupState::ready) state.SkipWithError("not ready");
      stall = std::max(stall, probe->longestMilliseconds());
      probe.reset();
    }
    state.PauseTiming();
    requests += account.takeLog().size();
    installation.reset();
    state.ResumeTiming();
  }
  state.counters["requests"] = benchmark::Counter(double(requests), benchmark::Counter::kAvgIterations);
  state.counters["longest_stall_ms"] = stall;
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

// The same refresh with the device item in the session's Secret Service.
void BM_RefreshOverTheSecretService(benchmark::State& state) {
  std::string reason;
  std::shared_ptr<Keychain> keychain = SecretServiceKeychain::connect(reason);
  if (!keychain) return state.SkipWithError(("no Secret Service: " + reason).c_str());
  ConnectedAccount account;
  auto& first = account.first();
  auto backend = std::make_shared<NativeKeychainCredentials>(first.installationID(), account.bundle(), keychain);
  {
    const std::optional<crypto::SecretBytes> device = first.store().backend().read(NativeKeychainCredentials::kDevice);
    backend->write(NativeKeychainCredentials::kDevice, device->view());
  }
  const NativeCredentialStore store(first.installationID(), backend);
  {
    SetupModelHarness harness(store, first.client(), Clock::system());
    harness.run([](AccountSetup& setup) { setup.retryConnection(); });
    if (harness.fields().state != NativeSetupState::ready) state.SkipWithError("not ready");
    for (auto _ : state) {
      harness.setup().refresh();
      harness.settle();
    }
  }
  backend->deleteItem(NativeKeychainCredentials::kDevice);
}
BENCHMARK(BM_RefreshOverTheSecretService)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace riduve

// What a new user's setup with a passkey costs, from the welcome screen's
// "Continue" to the ready state, against a development service of its own
// (local proof transport, free port) with the software authenticator: the
// draft, the registration, the confirming assertion that locks the entropy,
// the account's creation, the passkey's addition and its read-back. Each
// iteration is a new installation creating a new account; requests are
// counted per phase, and the label names the requests of the last run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/onboarding/setup_model_harness.h"
#include "app/passkeys/passkey_sheets.h"
#include "app/passkeys/software_authenticator.h"
#include "shared/account/testing/local_installation.h"

namespace riduve {
namespace {

using riduve::testing::ConnectedAccount;
using riduve::testing::SetupModelHarness;
using Wall = std::chrono::steady_clock;

double millisecondsSince(Wall::time_point start) {
  return std::chrono::duration<double, std::milli>(Wall::now() - start).count();
}

void BM_SetupWithPasskeyThroughReady(benchmark::State& state) {
  ConnectedAccount account(ConnectedAccount::withoutAccount());
  riduve::testing::ScratchDirectory directory;
  double toPasskeyStep = 0, registering = 0, confirming = 0;
  std::size_t requestsBefore = 0, requestsRegister = 0, requestsConfirm = 0;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<riduve::testing::ConnectedInstallation> installation = account.newInstallation();
    auto* software = new SoftwareAuthenticator(directory.path() / ("authenticator-" + std::to_string(run++)), {});
    RiduvePasskeySheets sheets(std::unique_ptr<PasskeyProvider>(software), nullptr, Clock::system());
    std::string names;
    {
      SetupModelHarness harness(*installation, Clock::system(), {}, &sheets);
      account.takeLog();
      state.ResumeTiming();

      Wall::time_point phase = Wall::now();
      harness.run([](AccountSetup& setup) { setup.createAccount(); });
      toPasskeyStep += millisecondsSince(phase);
      state.PauseTiming();
      if (harness.fields().state != NativeSetupState::passkeyRequired) {
        return state.SkipWithError(("no passkey step: " + harness.fields().message.value_or("")).c_str());
      }
      std::vector<nlohmann::json> log = account.takeLog();
      requestsBefore += log.size();
      for (const std::string& name : ConnectedAccount::requestNames(log)) names += name + " ";
      names += "| ";
      state.ResumeTiming();

      phase = Wall::now();
      harness.run([](AccountSetup& setup) { setup.createPasskey(); });
      registering += millisecondsSince(phase);
      state.PauseTiming();
      if (!harness.fields().passkeyCreated) return state.SkipWithError("no passkey registered");
      log = account.takeLog();
      requestsRegister += log.size();
      for (const std::string& name : ConnectedAccount::requestNames(log)) names += name + " ";
      names += "| ";
      harness.run([](AccountSetup& setup) { setup.setPasskeyName("Laptop"); });
      state.ResumeTiming();

      phase = Wall::now();
      harness.run([](AccountSetup& setup) { setup.confirmPasskey(); });
      confirming += millisecondsSince(phase);
      state.PauseTiming();
      if (harness.fields().state != NativeSetupState::ready) {
        return state.SkipWithError(("not ready: " + harness.fields().message.value_or("")).c_str());
      }
      log = account.takeLog();
      requestsConfirm += log.size();
      for (const std::string& name : ConnectedAccount::requestNames(log)) names += name + " ";
    }
    state.SetLabel(names);
    state.ResumeTiming();
  }
  using Counter = benchmark::Counter;
  state.counters["requests"] =
      Counter(double(requestsBefore + requestsRegister + requestsConfirm), Counter::kAvgIterations);
  state.counters["requests_to_passkey_step"] = Counter(double(requestsBefore), Counter::kAvgIterations);
  state.counters["requests_register"] = Counter(double(requestsRegister), Counter::kAvgIterations);
  state.counters["requests_confirm_to_ready"] = Counter(double(requestsConfirm), Counter::kAvgIterations);
  state.counters["ms_to_passkey_step"] = Counter(toPasskeyStep, Counter::kAvgIterations);
  state.counters["ms_register"] = Counter(registering, Counter::kAvgIterations);
  state.counters["ms_confirm_to_ready"] = Counter(confirming, Counter::kAvgIterations);
}
BENCHMARK(BM_SetupWithPasskeyThroughReady)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace riduve

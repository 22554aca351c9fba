// What one passkey ceremony costs on this machine with the software
// authenticator: a registration (key generation, the credential file
// written durably) and an assertion (the file read, a signature, the PRF),
// each through the sheets, for both algorithms. A security key's own time
// (the touch) is not in these figures.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "app/passkeys/passkey_sheets.h"
#include "app/passkeys/software_authenticator.h"
#include "app/passkeys/user_handle.h"
#include "platform/crypto/random.h"

namespace riduve {
namespace {

struct Scratch {
  std::filesystem::path path;
  Scratch() {
    char pattern[] = "/tmp/riduve-passkey-bench-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~Scratch() { std::filesystem::remove_all(path); }
};

RiduvePasskeySheets sheetsIn(const Scratch& scratch, bool es256) {
  return RiduvePasskeySheets(
      std::make_unique<SoftwareAuthenticator>(scratch.path / "passkeys", SoftwareAuthenticatorSwitches{.es256 = es256}),
      nullptr);
}

NativePasskeyRegistration registration() {
  return {crypto::random_bytes(32), NativePasskey::newUserHandle(crypto::random_bytes(32)), "Riduve account 0a1b2c3d"};
}

void BM_Register(benchmark::State& state) {
  const Scratch scratch;
  auto sheets = sheetsIn(scratch, state.range(0) != 0);
  // One user: each registration replaces the last, so the file keeps its size.
  const auto request = registration();
  for (auto _ : state) benchmark::DoNotOptimize(sheets.registerPasskey(request));
}
BENCHMARK(BM_Register)->Arg(0)->Arg(1)->ArgName("es256")->Unit(benchmark::kMicrosecond);

void BM_Assert(benchmark::State& state) {
  const Scratch scratch;
  auto sheets = sheetsIn(scratch, state.range(0) != 0);
  sheets.registerPasskey(registration());
  const NativePasskeyAssertion request{crypto::random_bytes(32), crypto::random_bytes(32), {}, false};
  for (auto _ : state) benchmark::DoNotOptimize(sheets.assertPasskey(request));
}
BENCHMARK(BM_Assert)->Arg(0)->Arg(1)->ArgName("es256")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace riduve

// Start-up cost of the replacement lock: opening it with a stored
// "complete" marker of the running build, which reads the marker, checks
// the running executable against the install record and builds the
// installed bundle record (three executables of 8 MiB digested), and finds
// nothing to rewrite. Also the record alone, for comparison.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/bundle/bundle.h"
#include "platform/crypto/sha256.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/json_writer.h"
#include "shared/foundation/replacement_access.h"

namespace riduve {
namespace {

// 8 << 20 is 8,388,608 bytes, so the three programs make the record digest about 25 million bytes
// each time it is built.
constexpr std::size_t kExecutableSize = 8 << 20;

// A throwaway installed bundle beside a container directory, both under one temporary base. The
// constructor's order matters: the programs, the install record, the main bundle and the link to
// the running executable must all be in place before currentRecord() is asked for, because the
// marker is made from its answer.
struct Installation {
  std::filesystem::path base;
  std::filesystem::path root;

  Installation() {
    char pattern[] = "/tmp/riduve-ra-bench-XXXXXX";
    // mkdtemp writes the final name into the buffer it is given, hence the local array instead of
    // a pointer to a literal.
    base = ::mkdtemp(pattern);
    root = base / "container";
    const auto bundle = base / "bundle";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(bundle);
    nlohmann::json components = nlohmann::json::array();
    const std::pair<const char*, const char*> programs[] = {
        {"riduve", "app.riduve.Riduve"}, {"riduve-fs", "app.riduve.Riduve.fs"}, {"riduve-sidebar", "app.riduve.Riduve.finder"}};
    for (const auto& [program, id] : programs) {
      const std::string bytes(kExecutableSize, program[7] == '\0' ? 'a' : program[7]);
      std::ofstream(bundle / program, std::ios::binary) << bytes;
      components.push_back({{"id", id},
                            {"build", "5"},
                            {"executable", program},
                            {"sha256", NativeProfile::hex(crypto::sha256(crypto::bytes_of(bytes)))}});
    }
    std::ofstream(bundle / "riduve-install.json") << nlohmann::json{{"version", 1}, {"components", components}}.dump();
    Bundle::setMain(std::make_shared<Bundle>(nlohmann::json{{"CFBundleIdentifier", "app.riduve.Riduve"},
                                                            {"CFBundleVersion", "5"},
                                                            {"RiduveGroup", "group.app.riduve.Riduve"},
                                                            {"RiduveServiceEnvironment", "production"}},
                                             bundle));
    std::filesystem::create_symlink(bundle / "riduve", base / "self");
    NativeReplacementAccess::setRunningExecutableLink(base / "self");
    // Taking the marker from the record itself makes build and digests agree with what runs, and a
    // target equal to the running build 5 leaves the settlement nothing to change.
    nlohmann::json marker = NativeReplacementAccess::currentRecord();
    marker["phase"] = "complete";
    marker["targetBuild"] = "5";
    const auto file = root / "riduve-update-armed.json";
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the mode is narrowed to 0600; a marker with mode 0644 is refused.
    std::ofstream(file) << platformJson(marker, JsonKeyOrder::sorted);
    ::chmod(file.c_str(), 0600);
  }
  ~Installation() { std::filesystem::remove_all(base); }
};

// The static local builds the installation on the first call, and later callers share it, so the
// 24 MiB are written once per run.
Installation& installation() {
  static Installation* instance = new Installation;
  return *instance;
}

void BM_OpenAndSettleCompleteMarker(benchmark::State& state) {
  // Called ahead of the loop so that building the installation stays out of the timing.
  const auto& root = installation().root;
  for (auto _ : state) {
    NativeReplacementAccess access(root, true);
    benchmark::DoNotOptimize(access.exclusive());
  }
}
BENCHMARK(BM_OpenAndSettleCompleteMarker)->Unit(benchmark::kMillisecond);

void BM_OpenWithoutMarker(benchmark::State& state) {
  char pattern[] = "/tmp/riduve-ra-empty-XXXXXX";
  // This root never gets a marker, and the function does not call installation(), so it measures
  // opening without the bundle set up above when it is run alone.
  const std::filesystem::path root = ::mkdtemp(pattern);
  for (auto _ : state) {
    NativeReplacementAccess access(root, true);
    benchmark::DoNotOptimize(access.exclusive());
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_OpenWithoutMarker)->Unit(benchmark::kMicrosecond);

void BM_InstalledBundleRecord(benchmark::State& state) {
  // Called for its side effects: it sets the main bundle and the running executable link, which
  // currentRecord() depends on.
  installation();
  for (auto _ : state) benchmark::DoNotOptimize(NativeReplacementAccess::currentRecord());
}
BENCHMARK(BM_InstalledBundleRecord)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace riduve

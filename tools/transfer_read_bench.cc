// transfer-read-bench: how fast the storage service serves the ciphertext of
// one stored file in ranged transfer reads, with nothing of the volume in
// the way: the installation's own credentials and endpoint, the signed
// transfer reads the range reader sends, one at a time, without the
// client's request pacing (a budget of its own that never waits) and
// without decryption. A benchmark tool (tools/bench-upload runs it).
//
//   transfer-read-bench RESOURCE STATE_DIR NAME SIZE...
//
// RESOURCE is the installation's "fskit-resource.json", STATE_DIR an
// existing scratch directory for the client's request ids, NAME the name of
// a file in the installation's stored collection. For each SIZE, the file's
// parts are read from start to end in ranges of SIZE bytes (the last range
// of a part shorter), and one line is printed:
//   SIZE-byte ranges: BYTES bytes in S s, M MiB/s, N requests (p50 A ms, max B ms)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "extension/volume/riduve_file_system.h"
#include "shared/account/account_client.h"
#include "shared/foundation/transfer_budget.h"
#include "shared/fs/fs_context.h"
#include "shared/storage/storage_client.h"

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

int run(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: transfer-read-bench RESOURCE STATE_DIR NAME SIZE...\n");
    return 2;
  }
  riduve::DaemonRunHooks hooks;
  const riduve::NativeRun run{&hooks};
  const riduve::NativeFSContext context = riduve::NativeFSContext::open(std::filesystem::path(argv[1]), run, hooks);
  const riduve::NativeCollection& collection = context.collection;
  const std::vector<riduve::NativeRemoteFile> files = collection.files();
  const auto file = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.name == argv[3]; });
  if (file == files.end()) {
    std::fprintf(stderr, "transfer-read-bench: no file named %s in the stored collection\n", argv[3]);
    return 1;
  }
  // A budget that admits every request at once: the service's pace is
  // measured, not the client's.
  riduve::NativeTransferBudget unpaced(1'000'000'000, 0, std::chrono::seconds(1));
  riduve::NativeStorageClient client(context.account->endpoint(), *context.account, context.access.copy(), argv[2],
                                     &unpaced);
  const auto manifest = client.manifest(file->version, collection);
  const riduve::NativePayloadPlan plan =
      manifest->verifyPayloadPlan(collection.payloadPlans.at(manifest->payloadID));

  for (int at = 4; at < argc; ++at) {
    const std::int64_t size = std::stoll(argv[at]);
    if (size < 1 || size > riduve::NativeStorageClient::sliceSize) {
      std::fprintf(stderr, "transfer-read-bench: a range is 1 to %lld bytes\n",
                   static_cast<long long>(riduve::NativeStorageClient::sliceSize));
      return 2;
    }
    std::vector<double> latencies;
    std::uint64_t bytes = 0;
    const Clock::time_point started = Clock::now();
    for (const auto& part : plan.parts) {
      const auto length = static_cast<std::int64_t>(part.length);
      for (std::int64_t offset = 0; offset < length; offset += size) {
        const Clock::time_point sent = Clock::now();
        bytes += client.read(part.objectID, offset, std::min(size, length - offset), collection.checkpoint).size();
        latencies.push_back(milliseconds(Clock::now() - sent));
      }
    }
    const double seconds = milliseconds(Clock::now() - started) / 1000;
    std::sort(latencies.begin(), latencies.end());
    std::printf("%lld-byte ranges: %llu bytes in %.3f s, %.1f MiB/s, %zu requests (p50 %.1f ms, max %.1f ms)\n",
                static_cast<long long>(size), static_cast<unsigned long long>(bytes), seconds,
                static_cast<double>(bytes) / (1 << 20) / seconds, latencies.size(), latencies[latencies.size() / 2],
                latencies.back());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "transfer-read-bench: %s\n", failure.what());
    return 1;
  }
}

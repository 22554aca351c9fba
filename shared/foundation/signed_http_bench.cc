// Cost of one request through the signed HTTP transport on loopback (16 KiB
// answer), against the same request made with bare libcurl (one reused
// handle, body discarded) and with the curl command-line tool. Compare the
// per-iteration times: the transport's own overhead is the difference to
// the bare libcurl figure.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "platform/http/testing/loopback_stub.h"
#include "shared/foundation/signed_http.h"

extern char** environ;

namespace riduve {
namespace {

using riduve::testing::LoopbackStub;
using riduve::testing::StubAnswer;

constexpr std::size_t kAnswerSize = 16 * 1024;
constexpr const char* kType = "application/octet-stream";

// Made on first use and never deleted, so all three benchmarks talk to the same server and no
// destructor runs for it at exit.
LoopbackStub& stub() {
  static LoopbackStub* instance = [] {
    auto* s = new LoopbackStub();
    s->answerAlways(StubAnswer::ok(std::string(kAnswerSize, 'x'), kType));
    return s;
  }();
  return *instance;
}

HttpRequest request() {
  HttpRequest r;
  r.url = stub().url("v3/transfer");
  r.headers = {{"Content-Type", kType}, {"Accept-Encoding", "identity"}};
  // The byte 0x5a is 'Z' in ASCII, so CurlCommand's string of 64 'Z' is the same body.
  r.body.assign(64, 0x5a);
  return r;
}

void SignedHttpSend(benchmark::State& state) {
  // The gate may be null here because only account traffic runs it, and this benchmark sends
  // storage traffic.
  NativeSignedHTTP http(*Url::parse(stub().origin()), "/tmp", nullptr);
  HttpRequest r = request();
  for (auto _ : state) {
    // The limit equals the answer's size, which send() accepts; a larger kAnswerSize raises both
    // together.
    auto body = http.send(r, "v3/transfer", NativeSignedHTTP::Traffic::storage, kType, kAnswerSize, std::nullopt, true);
    if (!body || body->size() != kAnswerSize) state.SkipWithError("bad answer");
    benchmark::DoNotOptimize(body);
  }
}
// Measured in wall time: the CPU time of the calling thread would leave out the wait for the
// answer.
BENCHMARK(SignedHttpSend)->UseRealTime();

// libcurl takes any return value other than the number of bytes offered as a failed write and ends
// the transfer.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

void BareLibcurl(benchmark::State& state) {
  CURL* easy = curl_easy_init();
  HttpRequest r = request();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
  headers = curl_slist_append(headers, "Accept-Encoding: identity");
  curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps this pointer and does not copy the bytes, so r must live until the last perform.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(r.body.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  for (auto _ : state) {
    if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("curl failed");
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}
BENCHMARK(BareLibcurl)->UseRealTime();

void CurlCommand(benchmark::State& state) {
  std::string url = request().url;
  std::vector<std::string> args = {"curl", "-s", "-o", "/dev/null", "-H", "Content-Type: application/octet-stream",
                                   "--data-binary", std::string(64, 'Z'), url};
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not change from here on; the null
  // pointer added below ends the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("no curl");
      break;
    }
    int status = 0;
    // Waiting here makes an iteration cover the whole run of the child, and it reaps the child
    // before the next one starts.
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(CurlCommand)->UseRealTime()->Iterations(200);

}  // namespace
}  // namespace riduve

/*
 * Checks HttpSession by running transfers against a scripted loopback server. A test typically
 * queues answers on the stub, calls perform with a Collector as the receiver, then compares what
 * the Collector was told, what the stub recorded and which exception came out. The stub hands out
 * answers in order of arrival and falls back to a 500 once its queue is empty, so an answer has to
 * be queued before the request that needs it. Where a stop or an invalidation must hit a running
 * transfer, a second thread first waits for a sign of progress.
 */
#include "platform/http/http_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/testing/loopback_stub.h"
#include "platform/http/transport_error.h"
#include "platform/runtime/task.h"

namespace riduve {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackStub;
using testing::StubAnswer;

// Collects what arrives; optionally refuses the head.
struct Collector : HttpReceiver {
  std::optional<HttpHead> seen;
  std::string text;
  int excessCalls = 0;
  std::optional<int> unframedStatus;
  bool refuseHead = false;
  void head(const HttpHead& h) override {
    // Recorded before the throw, so even a refused head shows up in `seen`.
    seen = h;
    if (refuseHead) throw std::runtime_error("refused");
  }
  void body(std::span<const std::uint8_t> bytes) override {
    // `text` is not covered by bodyMutex: the waiting thread looks only at gotBody, and the tests
    // read the text after perform has ended.
    text.append(bytes.begin(), bytes.end());
    {
      std::lock_guard lock(bodyMutex);
      gotBody = true;
    }
    bodyArrived.notify_all();
  }
  // From another thread: false when no body byte has come after far longer
  // than any passing run needs.
  bool waitForBody() {
    std::unique_lock lock(bodyMutex);
    // The predicate is checked before sleeping, so a body that came before this call returns true
    // at once, and a spurious wake-up goes back to waiting.
    return bodyArrived.wait_for(lock, std::chrono::seconds(120), [&] { return gotBody; });
  }
  void excess() override { ++excessCalls; }
  void unframedLength(int status) override { unframedStatus = status; }

 private:
  std::mutex bodyMutex;
  std::condition_variable bodyArrived;
  bool gotBody = false;  // guarded by bodyMutex
};

// Sets the proxy variables of the environment for one test (every other one
// of them unset) and restores them after.
class ProxyEnvironment {
 public:
  // Everything in kNames is saved and unset before any value is set; the other order would wipe
  // the test's own values. Only names in kNames are restored, so a variable outside that list
  // would outlive the test.
  explicit ProxyEnvironment(std::vector<std::pair<std::string, std::string>> values) {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      // Copied into a string because unsetenv may invalidate the pointer from getenv. nullopt
      // keeps "was not set" apart from "was set to nothing", so the destructor can restore either
      // state.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
    for (const auto& [name, value] : values) setenv(name.c_str(), value.c_str(), 1);
  }
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1); else unsetenv(name.c_str());
    }
  }
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  static constexpr const char* kNames[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                           "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

HttpRequest post(const LoopbackStub& stub, std::string path, std::string body = "{}") {
  HttpRequest request;
  request.url = stub.url(path);
  request.headers = {{"Content-Type", "application/json"}, {"X-Riduve-Test", "1"}};
  request.body.assign(body.begin(), body.end());
  return request;
}

TEST(HttpSessionTest, SendsOnlyTheNamedHeadersAndTheBody) {
  LoopbackStub stub;
  stub.enqueue(StubAnswer::ok("{}"));
  HttpSession session({});
  Collector out;
  HttpRequest request;
  request.url = stub.url("native/account");
  request.headers = {{"X-Riduve-Test", "1"}};
  request.body = {'a', 'b'};
  session.perform(request, out, {});
  auto received = stub.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].target, "/native/account");
  EXPECT_EQ(received[0].body, "ab");
  std::vector<std::string> names;
  for (const auto& [name, value] : received[0].headers) names.push_back(name);
  // Compares the whole list in order, so a header the session added by itself, such as User-Agent
  // or Accept, would fail here.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "X-Riduve-Test", "Content-Length"}));
}

TEST(HttpSessionTest, LargeBodiesGoWithoutExpectOrChunking) {
  LoopbackStub stub;
  stub.enqueue(StubAnswer::ok("{}"));
  HttpSession session({});
  Collector out;
  // 2 << 20 is 2,097,152 bytes. The stub frames a request body by Content-Length alone, so a
  // chunked upload would be recorded with an empty body and fail the size check too.
  HttpRequest request = post(stub, "v3/transfer", std::string(2 << 20, 'p'));
  session.perform(request, out, {});
  auto received = stub.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].body.size(), std::size_t(2 << 20));
  EXPECT_EQ(received[0].header("Content-Length"), std::to_string(2 << 20));
  EXPECT_EQ(received[0].header("Expect"), std::nullopt);
  EXPECT_EQ(received[0].header("Transfer-Encoding"), std::nullopt);
  EXPECT_EQ(received[0].header("Accept"), std::nullopt);
}

TEST(HttpSessionTest, DeliversHeadAndBodyAndReusesTheConnection) {
  LoopbackStub stub;
  // Two Vary fields that differ only in case must come out as one value joined in order, "a, b".
  // The answer keeps the connection open, which is what makes reuse by the second request
  // possible.
  stub.enqueue(StubAnswer::of(200, {{"Content-Length", "5"}, {"Vary", "a"}, {"vary", "b"}, {"X-Trail", "v "}}, "hello"));
  stub.enqueue(StubAnswer::ok("again"));
  HttpSession session({});
  Collector first, second;
  EXPECT_FALSE(session.perform(post(stub, "a"), first, {}).truncated);
  session.perform(post(stub, "b"), second, {});
  ASSERT_TRUE(first.seen);
  EXPECT_EQ(first.seen->status, 200);
  EXPECT_EQ(first.text, "hello");
  EXPECT_EQ(first.seen->headers.value("VARY"), "a, b");
  EXPECT_EQ(first.seen->headers.value("x-trail"), "v ");  // trailing blank kept for strict checks
  EXPECT_EQ(first.seen->headers.value("Missing"), std::nullopt);
  EXPECT_EQ(second.text, "again");
  // Counts accepted sockets, not requests: two requests over one socket give 1.
  EXPECT_EQ(stub.connections(), 1u);
}

TEST(HttpSessionTest, RedirectsAreReportedNotFollowed) {
  LoopbackStub stub;
  stub.enqueue(StubAnswer::of(302, {{"Location", "/elsewhere"}, {"Content-Length", "0"}}, ""));
  HttpSession session({});
  Collector out;
  session.perform(post(stub, "a"), out, {});
  EXPECT_EQ(out.seen->status, 302);
  // Following the Location would have produced a second request at the stub, answered with its
  // fallback 500.
  EXPECT_EQ(stub.requests().size(), 1u);
}

TEST(HttpSessionTest, InterimAnswersAreSkipped) {
  LoopbackStub stub;
  // Both heads arrive in one piece, so the session has to find the boundary itself and keep the
  // fields of the 100 out of the final head.
  stub.enqueue(StubAnswer::raw("HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n" +
                               StubAnswer::head(200, {{"Content-Length", "2"}}) + "ok"));
  HttpSession session({});
  Collector out;
  session.perform(post(stub, "a"), out, {});
  EXPECT_EQ(out.seen->status, 200);
  EXPECT_EQ(out.seen->headers.value("X-Interim"), std::nullopt);
  EXPECT_EQ(out.text, "ok");
}

TEST(HttpSessionTest, AReceiverFailureStopsTheTransferAndReachesTheCaller) {
  LoopbackStub stub;
  stub.enqueue(StubAnswer::ok(std::string(100000, 'x')));
  stub.enqueue(StubAnswer::ok("next"));
  HttpSession session({});
  Collector refused;
  refused.refuseHead = true;
  // TransportError does not derive from std::runtime_error, so this passes only if the receiver's
  // own exception comes through rather than a transport failure in its place.
  EXPECT_THROW(session.perform(post(stub, "a"), refused, {}), std::runtime_error);
  EXPECT_TRUE(refused.text.empty());
  Collector next;
  // The same session must still work, with none of the 100,000 abandoned bytes turning up in the
  // next answer.
  session.perform(post(stub, "b"), next, {});
  EXPECT_EQ(next.text, "next");
}

TEST(HttpSessionTest, EndingsOfTheConnection) {
  LoopbackStub stub;
  HttpSession session({});
  // Closed before the announced length: the receiver has what came.
  stub.enqueue(StubAnswer::of(200, {{"Content-Length", "10"}}, "short", StubAnswer::End::close));
  Collector shortBody;
  // Five of ten announced bytes and then an orderly close is a normal return with `truncated` set,
  // not an exception; judging the short body is left to the caller.
  EXPECT_TRUE(session.perform(post(stub, "a"), shortBody, {}).truncated);
  EXPECT_EQ(shortBody.text, "short");
  // Reset in mid-body: a transport failure.
  stub.enqueue(StubAnswer::of(200, {{"Content-Length", "10"}}, "short", StubAnswer::End::reset));
  Collector reset;
  try {
    session.perform(post(stub, "b"), reset, {});
    ADD_FAILURE() << "no failure";
  } catch (const TransportError& error) {
    EXPECT_EQ(error.code(), TransportError::Code::networkConnectionLost);
  }
  // Bytes past the announced length are reported, not delivered.
  stub.enqueue(StubAnswer::of(200, {{"Content-Length", "2"}}, "abc"));
  Collector excess;
  session.perform(post(stub, "c"), excess, {});
  // Three bytes come where two were announced: "ab" is delivered and the "c" shows up only as one
  // call to excess().
  EXPECT_EQ(excess.text, "ab");
  EXPECT_EQ(excess.excessCalls, 1);
}

TEST(HttpSessionTest, AnUnreadableLengthEndsTheTransferAfterTellingTheReceiver) {
  LoopbackStub stub;
  HttpSession session({});
  for (const char* length : {"-2", "", "two"}) {
    stub.enqueue(StubAnswer::of(404, {{"Content-Length", length}}, "{}"));
    // A fresh Collector per round, so a status left from an earlier length cannot satisfy the
    // check below.
    Collector out;
    try {
      session.perform(post(stub, "a"), out, {});
      ADD_FAILURE() << "no failure";
    } catch (const TransportError& error) {
      EXPECT_EQ(error.code(), TransportError::Code::badServerResponse);
    }
    // The status reaches the receiver through unframedLength() in place of head(), and only then
    // does perform throw.
    EXPECT_EQ(out.unframedStatus, 404) << length;
    EXPECT_FALSE(out.seen);
  }
}

TEST(HttpSessionTest, NothingListeningIsCannotConnect) {
  int port;
  {
    // Borrows a free port: the stub's destructor closes the listener at the end of this block,
    // which leaves a known port with nobody on it.
    LoopbackStub closed;
    port = closed.port();
  }
  HttpSession session({});
  Collector out;
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  try {
    session.perform(request, out, {});
    ADD_FAILURE() << "no failure";
  } catch (const TransportError& error) {
    EXPECT_EQ(error.code(), TransportError::Code::cannotConnectToHost);
  }
}

TEST(HttpSessionTest, OnlyHttpAndHttpsAreSpoken) {
  HttpSession session({});
  Collector out;
  HttpRequest request;
  request.url = "file:///etc/passwd";
  try {
    session.perform(request, out, {});
    ADD_FAILURE() << "no failure";
  } catch (const TransportError& error) {
    EXPECT_EQ(error.code(), TransportError::Code::unsupportedURL);
  }
  EXPECT_FALSE(out.seen);
}

TEST(HttpSessionTest, StoppingTheCallerEndsAWaitingTransferAtOnce) {
  LoopbackStub stub;
  stub.enqueue(StubAnswer::of(200, {{"Content-Length", "10"}}, "part", StubAnswer::End::hang));
  HttpSession session({});
  Collector out;
  auto stop = std::make_unique<std::stop_source>();
  std::thread stopper([&] {
    // Waiting for the body puts the stop in the middle of the transfer. The check does not return
    // on failure, so the stop is requested even then and perform is not left waiting for its hour.
    EXPECT_TRUE(out.waitForBody()) << "no part of the body arrived";
    stop->request_stop();
  });
  // The stub holds the answer open until it is destroyed and the session
  // would wait an hour for more: only the stop can end the transfer.
  HttpRequest request = post(stub, "a");
  request.timeout = 1h;
  // A stop by the caller surfaces as Cancelled, whereas shutting down the session gives a
  // TransportError with the code `cancelled`.
  EXPECT_THROW(session.perform(request, out, stop->get_token()), Cancelled);
  // The thread uses `out` and `stop` by reference, so it must finish before they go out of scope.
  stopper.join();
}

TEST(HttpSessionTest, InvalidationCancelsTransfersAndRefusesNewOnes) {
  LoopbackStub stub;
  stub.enqueue(StubAnswer::raw("", StubAnswer::End::hang));
  HttpSession session({});
  std::thread invalidator([&] {
    // Invalidating only after the request has arrived makes round 0 a transfer that is already
    // under way.
    EXPECT_TRUE(stub.waitForRequests(1)) << "no request reached the stub";
    session.invalidate();
  });
  Collector out;
  // Round 0 is ended by the invalidation; round 1 starts after it and must be refused with the
  // same code.
  for (int round = 0; round < 2; ++round) {
    try {
      session.perform(post(stub, "a"), out, {});
      ADD_FAILURE() << "no failure";
    } catch (const TransportError& error) {
      EXPECT_EQ(error.code(), TransportError::Code::cancelled);
    }
  }
  invalidator.join();
}

// Through a proxy, https goes in a tunnel the proxy opens with its own answer
// to CONNECT. That answer is the proxy's, not the service's head: here the
// tunnel closes before any secure connection, and the receiver sees no head.
TEST(HttpSessionTest, AProxysAnswerToConnectIsNotTheHead) {
  LoopbackStub proxy;
  proxy.enqueue(StubAnswer::raw("HTTP/1.1 200 Connection established\r\n\r\n", StubAnswer::End::close));
  ProxyEnvironment environment({{"https_proxy", proxy.origin()}});
  HttpSession session({});
  HttpRequest request;
  // The .invalid domain is reserved and never resolves, so the request recorded below can only
  // have come by way of the proxy.
  request.url = "https://riduve.invalid/a";
  request.method = "GET";
  Collector out;
  EXPECT_THROW(session.perform(request, out, {}), TransportError);
  EXPECT_FALSE(out.seen);
  ASSERT_EQ(proxy.requests().size(), 1u);
  // The request itself is a GET, so CONNECT shows that the proxy saw only the opening of the
  // tunnel.
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
}

// The loopback interface never goes through a proxy, and the hosts the user
// exempts stay exempt.
TEST(HttpSessionTest, TheUsersProxyExemptionsAreKeptBesideLoopback) {
  LoopbackStub proxy;
  LoopbackStub service;
  service.enqueue(StubAnswer::ok("{}"));
  HttpSession session({});
  for (const char* variable : {"no_proxy", "NO_PROXY"}) {
    SCOPED_TRACE(variable);
    // The proxy is a live stub: if the exemption were lost, the request would get its fallback 500
    // and perform would return instead of throwing.
    ProxyEnvironment environment({{"http_proxy", proxy.origin()}, {variable, "127.0.0.2"}});
    HttpRequest exempt;
    exempt.url = "http://127.0.0.2:" + std::to_string(service.port()) + "/a";
    exempt.method = "GET";
    Collector refused;
    // Nothing listens on 127.0.0.2: going there directly fails to connect.
    try {
      session.perform(exempt, refused, {});
      ADD_FAILURE() << "no failure";
    } catch (const TransportError& error) {
      EXPECT_EQ(error.code(), TransportError::Code::cannotConnectToHost);
    }
    EXPECT_TRUE(proxy.requests().empty());
  }
  ProxyEnvironment environment({{"http_proxy", proxy.origin()}, {"no_proxy", "riduve.invalid"}});
  Collector out;
  session.perform(post(service, "b"), out, {});
  EXPECT_EQ(out.seen->status, 200);
  EXPECT_TRUE(proxy.requests().empty());
  // Exactly one: the two exempt attempts never reached the service, so its queued answer was still
  // there for this request.
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST(HttpSessionTest, AnIdleAnswerTimesOut) {
  LoopbackStub stub;
  stub.enqueue(StubAnswer::raw("", StubAnswer::End::hang));
  HttpSession session({});
  HttpRequest request = post(stub, "a");
  // The stub accepts the request and then sends nothing, so this limit is what ends the transfer.
  request.timeout = 1s;
  Collector out;
  try {
    session.perform(request, out, {});
    ADD_FAILURE() << "no failure";
  } catch (const TransportError& error) {
    EXPECT_EQ(error.code(), TransportError::Code::timedOut);
  }
}

}  // namespace
}  // namespace riduve

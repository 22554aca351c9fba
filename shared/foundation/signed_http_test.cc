/*
 * Drives the transport against a loopback server whose answers are queued beforehand, and checks
 * what send() returns or throws for each. A fixture holds the server, a hand-driven clock and a
 * recording sign-out gate; a table of malformed answers runs through one parameterized test for
 * both traffic classes. Further tests cover the wait after a 429, deadlines, cancellation,
 * destruction during a send, the body observer and the sessions. Answers are queued before the
 * send that takes them, and tests that interrupt a wait use a blocking clock, so that no real time
 * has to pass.
 */
#include "shared/foundation/signed_http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/http/testing/loopback_stub.h"
#include "platform/http/transport_error.h"
#include "shared/foundation/storage_body_observation.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using namespace std::chrono_literals;
using riduve::testing::LoopbackStub;
using riduve::testing::StubAnswer;
using riduve::testing::StubHeaders;
using Traffic = NativeSignedHTTP::Traffic;
using Kind = NativeFailure::Kind;
using Event = NativeStorageBodyObservation::Event;

constexpr const char* kJson = "application/json";

// Replaces the value of a header, drops the header when value is empty, or appends it when the
// name is not there. Names are compared with their case, so giving "content-length" to a list
// holding "Content-Length" leaves both in, which is how the table builds an answer with two
// lengths.
StubHeaders with(StubHeaders headers, const std::string& name, std::optional<std::string> value) {
  StubHeaders out;
  bool replaced = false;
  for (auto& [key, old] : headers) {
    if (key == name) {
      replaced = true;
      if (value) out.emplace_back(key, *value);
    } else {
      out.emplace_back(key, old);
    }
  }
  if (!replaced && value) out.emplace_back(name, *value);
  return out;
}

class SignedHttpTest : public ::testing::Test {
 protected:
  // The gate records each directory it is given and then refuses if told to, so a refused call is
  // counted as well. It takes the mutex because concurrent sends call it from several threads.
  SignedHttpTest()
      : http_(*Url::parse(stub_.origin()), "/state/dir", [this](const std::filesystem::path& dir) {
          std::lock_guard lock(gateMutex_);
          gateCalls_.push_back(dir);
          if (gateRefuses_) throw NativeFailure::validation("NativeSignOut", 47);
        }, clock_) {}

  HttpRequest request() const {
    HttpRequest r;
    r.url = stub_.url("native/account");
    r.headers = {{"Content-Type", kJson}};
    r.body = {'{', '}'};
    return r;
  }
  // Sends the standard request with defaults that suit a good JSON answer. The refusal table
  // relies on the limit of 1000 (its length "1001" is one too many) and on the path
  // "native/account", which a thrown Status must carry.
  std::optional<crypto::Bytes> send(Traffic traffic, std::int64_t limit = 1000,
                                    std::optional<WallTime> deadline = std::nullopt, bool retry = true,
                                    const char* contentType = kJson) {
    return http_.send(request(), "native/account", traffic, contentType, limit, deadline, retry);
  }

  LoopbackStub stub_;
  ManualClock clock_;
  std::mutex gateMutex_;
  std::vector<std::filesystem::path> gateCalls_;
  bool gateRefuses_ = false;
  // Declared last on purpose: its construction uses stub_ and clock_, and its gate uses the mutex
  // and the fields above. It is therefore built after them and destroyed before them; moving it up
  // would break both.
  NativeSignedHTTP http_;
};

TEST_F(SignedHttpTest, ReturnsAWellFormedBody) {
  stub_.enqueue(StubAnswer::ok("{\"Value\":1}"));
  stub_.enqueue(StubAnswer::ok(""));
  // The body is exactly 11 bytes long.
  auto body = send(Traffic::account, 11);  // a length equal to the limit is within it
  ASSERT_TRUE(body);
  EXPECT_EQ(std::string(body->begin(), body->end()), "{\"Value\":1}");
  auto empty = send(Traffic::account);
  // An empty body is still a value; an empty optional is kept for a 429 that has been waited out.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(gateCalls_, (std::vector<std::filesystem::path>{"/state/dir", "/state/dir"}));
}

// Every refusal, for both traffic classes where they differ.
struct Refusal {
  std::string name;
  Traffic traffic;
  StubAnswer answer;
  Kind kind;
  unsigned line = 0;  // validation line; 0 for other kinds
  // When this is not 0 it decides the check, and kind and line are not looked at.
  int status = 0;     // Status code expected instead of a NativeFailure
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }
}  // namespace
// Google Test finds PrintTo by argument-dependent lookup, which for Event searches riduve but not
// the unnamed namespace inside it. That is why the unnamed namespace is closed before this
// function and opened again after it.
void PrintTo(const Event& e, std::ostream* os) {
  if (e.kind == Event::Kind::started) {
    *os << "started";
  } else {
    *os << "finished(" << e.consumedBytes << ", " << e.complete << ")";
  }
}
namespace {

StubAnswer answer(int status, StubHeaders headers, std::string body, StubAnswer::End end = StubAnswer::End::keepOpen) {
  return StubAnswer::of(status, headers, body, end);
}

// The length is given apart from the body, so a case can declare a length that its body does not
// have.
StubHeaders good(std::size_t length, const char* type = kJson) { return StubAnswer::goodHeaders(type, length); }

// Builds the table once per traffic class. Most cases start from a good answer for the body "{}"
// and spoil one thing, so the expected refusal can have only that cause. Cases that expect a
// Status pass 0 as line and Kind::validation merely to fill the field.
std::vector<Refusal> refusals() {
  std::vector<Refusal> r;
  for (Traffic t : {Traffic::account, Traffic::storage}) {
    bool account = t == Traffic::account;
    std::string prefix = account ? "account " : "storage ";
    auto add = [&](std::string name, StubAnswer a, Kind k, unsigned line = 0, int status = 0) {
      r.push_back({prefix + name, t, std::move(a), k, line, status});
    };
    // Signs, a leading zero, blanks, trailing letters and an empty value are not canonical
    // decimal. "1001" is canonical but above the limit of 1000, and the last value is 2^64, one
    // more than 64 bits can hold.
    for (const char* length : {"+2", "02", "2 ", " 2x", "-2", "", "1001", "18446744073709551616"}) {
      add(std::string("length '") + length + "'", answer(200, with(good(2), "Content-Length", length), "{}"),
          Kind::invalidInput);
    }
    // Without a length only the end of the connection marks the end of the body, so the server
    // closes it.
    add("no length", answer(200, with(good(2), "Content-Length", std::nullopt), "{}", StubAnswer::End::close),
        Kind::invalidInput);
    // Both fields say 2 and agree, yet the answer is refused: a repeated length is not accepted
    // even when it is right.
    add("two lengths", answer(200, with(good(2), "content-length", "2"), "{}"), Kind::invalidInput);
    add("redirect", answer(302, with(good(0), "Location", "/elsewhere"), ""), Kind::validation, 0, 302);
    add("server error", answer(500, good(0), ""), Kind::validation, 0, 500);
    // Without a length the account check fires before the status one.
    if (account) {
      add("404 without length", answer(404, {}, "", StubAnswer::End::close), Kind::invalidInput);
    } else {
      add("404 without length", answer(404, {}, "", StubAnswer::End::close), Kind::validation, 0, 404);
      // Storage traffic looks at the status before the length, so the "-1" is not what gets
      // reported.
      add("404 with negative length", answer(404, {{"Content-Length", "-1"}}, ""), Kind::validation, 0, 404);
      // Storage reports a bad length only after the header checks.
      add("bad length and type", answer(200, with(with(good(2), "Content-Length", "02"), "Content-Type", "text/plain"), "{}"),
          Kind::validation, 92);
    }
    // The type is compared as a whole and with its case: neither a parameter after it nor a
    // capital letter passes.
    add("charset", answer(200, with(good(2), "Content-Type", "application/json; charset=utf-8"), "{}"),
        Kind::validation, 92);
    add("type case", answer(200, with(good(2), "Content-Type", "Application/json"), "{}"), Kind::validation, 92);
    add("no type", answer(200, with(good(2), "Content-Type", std::nullopt), "{}"), Kind::validation, 92);
    add("no nosniff", answer(200, with(good(2), "X-Content-Type-Options", std::nullopt), "{}"), Kind::validation, 92);
    // Differs from the required value only by the missing space after the comma.
    add("cache control", answer(200, with(good(2), "Cache-Control", "no-store,no-transform"), "{}"), Kind::validation, 92);
    // Any Content-Encoding is refused, even "identity", which would leave the bytes as they are.
    add("encoding identity", answer(200, with(good(2), "Content-Encoding", "identity"), "{}"), Kind::validation, 92);
    add("encoding gzip", answer(200, with(good(2), "content-encoding", "gzip"), "{}"), Kind::validation, 92);
    add("one byte long", answer(200, good(2), "{}x"), Kind::validation, 100);
    // Three bytes are declared and two sent. The server has to close the connection, or the client
    // would go on waiting for the third byte.
    add("one byte short", answer(200, good(3), "{}", StubAnswer::End::close), Kind::validation, 103);
    // The chunk carries 4 bytes while Content-Length says 2: the declared length still bounds the
    // body when the transfer is chunked.
    add("chunked past length",
        StubAnswer::raw(StubAnswer::head(200, with(good(2), "Transfer-Encoding", "chunked")) + "4\r\nabcd\r\n0\r\n\r\n"),
        Kind::validation, 100);
  }
  return r;
}

class SignedHttpRefusalTest : public SignedHttpTest, public ::testing::WithParamInterface<Refusal> {};

// Picks the check from the case: an expected status first, then a validation failure with its
// line, otherwise only the failure's kind. The equality of Status covers path and code, so the
// path must be the name the caller passed and not the URL.
TEST_P(SignedHttpRefusalTest, RefusesAsTheAnswerArrives) {
  const Refusal& c = GetParam();
  stub_.enqueue(c.answer);
  if (c.status != 0) {
    try {
      send(c.traffic);
      ADD_FAILURE() << "accepted";
    } catch (const NativeSignedHTTP::Status& status) {
      EXPECT_EQ(status, NativeSignedHTTP::Status("native/account", c.status));
    }
  } else if (c.kind == Kind::validation) {
    riduve::testing::expectValidation([&] { send(c.traffic); }, "NativeSignedHTTP", c.line);
  } else {
    riduve::testing::expectFailure([&] { send(c.traffic); }, c.kind);
  }
  // The gate is run only for a complete, accepted account answer, so no refusal may reach it.
  EXPECT_TRUE(gateCalls_.empty());
  EXPECT_EQ(stub_.requests().size(), 1u);  // nothing is followed or retried
}

INSTANTIATE_TEST_SUITE_P(Answers, SignedHttpRefusalTest, ::testing::ValuesIn(refusals()));

TEST_F(SignedHttpTest, AResetInMidBodyIsATransportFailure) {
  stub_.enqueue(answer(200, good(10), "{\"a\"", StubAnswer::End::reset));
  try {
    send(Traffic::storage);
    ADD_FAILURE() << "accepted";
  } catch (const TransportError& error) {
    EXPECT_EQ(error.code(), TransportError::Code::networkConnectionLost);
  }
}

TEST_F(SignedHttpTest, ANonHttpUrlIsUnavailable) {
  HttpRequest r = request();
  r.url = "file:///etc/hostname";
  riduve::testing::expectFailure(
      [&] { http_.send(r, "x", Traffic::account, kJson, 1000, std::nullopt, true); }, Kind::unavailable);
}

// Values from 1 to 30 are waited as given. Anything else counts as 1 s and is not cut to the
// nearest bound: "30" waits 30 s, but "31" and "45" wait 1 s. These answers carry no
// Content-Length, so a 429 has to be handled before the length check that account traffic
// otherwise makes first.
TEST_F(SignedHttpTest, BusyAnswersWaitTheRetryAfterTime) {
  struct Case {
    std::optional<std::string> retryAfter;
    Duration waited;
  };
  for (const Case& c : {Case{"7", 7s}, Case{"45", 1s}, Case{"30", 30s}, Case{"31", 1s}, Case{"0", 1s},
                        Case{std::nullopt, 1s}, Case{"", 1s}, Case{"Wed, 21 Oct 2026 07:28:00 GMT", 1s},
                        Case{"+7", 1s}, Case{"7.0", 1s}, Case{"99999999999999999999999", 1s}}) {
    // A new clock for each case, so that its list of sleeps holds just the one wait of that case.
    ManualClock clock;
    NativeSignedHTTP http(*Url::parse(stub_.origin()), "/d", nullptr, clock);
    stub_.enqueue(answer(429, c.retryAfter ? StubHeaders{{"Retry-After", *c.retryAfter}} : StubHeaders{}, ""));
    EXPECT_EQ(http.send(request(), "p", Traffic::account, kJson, 100, std::nullopt, true), std::nullopt);
    EXPECT_EQ(clock.sleeps(), std::vector<Duration>{c.waited}) << c.retryAfter.value_or("(none)");
  }
}

TEST_F(SignedHttpTest, BusyAnswersWithinAndBeyondTheDeadline) {
  stub_.enqueue(answer(429, {{"Retry-After", "7"}}, ""));
  EXPECT_EQ(send(Traffic::account, 100, clock_.wallNow() + 8s), std::nullopt);
  EXPECT_EQ(clock_.sleeps(), std::vector<Duration>{Duration(7s)});
  // A wait of 7 s is refused with 5 s left and also with exactly 7 s left, since it may not even
  // reach the deadline; with 8 s left, above, it was carried out.
  for (Duration left : {Duration(5s), Duration(7s)}) {
    stub_.enqueue(answer(429, {{"Retry-After", "7"}}, ""));
    try {
      send(Traffic::account, 100, clock_.wallNow() + left);
      ADD_FAILURE() << "accepted";
    } catch (const TransportError& error) {
      EXPECT_EQ(error.code(), TransportError::Code::timedOut);
    }
  }
  stub_.enqueue(answer(429, {{"Retry-After", "7"}}, ""));
  try {
    send(Traffic::storage, 100, std::nullopt, false);
    ADD_FAILURE() << "accepted";
  } catch (const NativeStorageFailure& failure) {
    EXPECT_EQ(failure, NativeStorageFailure(NativeStorageFailure::Case::busy));
  }
  EXPECT_EQ(clock_.sleeps().size(), 1u);  // only the first one waited
}

// The blocking clock holds the send in its wait, and waitForSleepers makes sure the wait has begun
// before the task is cancelled. The flag needs no lock because it is read only after join().
TEST_F(SignedHttpTest, CancellationDuringTheBusyWaitIsPassedOn) {
  ManualClock clock(ManualClock::Mode::block);
  NativeSignedHTTP http(*Url::parse(stub_.origin()), "/d", nullptr, clock);
  stub_.enqueue(answer(429, {{"Retry-After", "20"}}, ""));
  bool cancelled = false;
  Task<> task = startTask([&] {
    try {
      http.send(request(), "p", Traffic::account, kJson, 100, std::nullopt, true);
    } catch (const Cancelled&) {
      cancelled = true;
    }
  });
  clock.waitForSleepers(1);
  task.cancel();
  task.join();
  EXPECT_TRUE(cancelled);
}

// A clock that tells when its wall time is first read: account traffic with
// a deadline reads it for each body piece it takes, so the first read shows
// that the body has begun to arrive.
class BodyWatchClock final : public Clock {
 public:
  Instant now() const override { return inner_.now(); }
  WallTime wallNow() const override {
    bodyBegun_ = true;
    bodyBegun_.notify_all();
    return inner_.wallNow();
  }
  bool waitUntil(Instant until, std::stop_token stop) override { return inner_.waitUntil(until, stop); }
  // Returns at once if the wall time has already been read, and otherwise sleeps until wallNow()
  // notifies.
  void waitForBody() const { bodyBegun_.wait(false); }

 protected:
  bool passesByItself() const override { return false; }

 private:
  ManualClock inner_;
  mutable std::atomic<bool> bodyBegun_{false};
};

TEST_F(SignedHttpTest, CancellationWhileReadingTheBodyIsPassedOn) {
  // Three of the ten declared bytes come and then nothing more, so the send cannot complete by
  // itself.
  stub_.enqueue(answer(200, good(10), "{\"a", StubAnswer::End::hang));
  BodyWatchClock clock;
  NativeSignedHTTP http(*Url::parse(stub_.origin()), "/d", nullptr, clock);
  bool cancelled = false;
  Task<> task = startTask([&] {
    try {
      http.send(request(), "p", Traffic::account, kJson, 100, clock.wallNow() + 1h, true);
    } catch (const Cancelled&) {
      cancelled = true;
    }
  });
  clock.waitForBody();
  task.cancel();
  task.join();
  EXPECT_TRUE(cancelled);
}

// An observer that fails while told of the end of a send cannot end the
// process: its failure is dropped and the send's own outcome stands.
TEST_F(SignedHttpTest, AnObserverFailingAtTheEndLeavesTheSendsOutcome) {
  TaskLocal<NativeStorageBodyObservation::Observer>::Scope observe(
      NativeStorageBodyObservation::observer(), [](const Event& e) {
        // The start event passes; only the finish event throws. It is tried after a good answer
        // and after a short one, where the validation failure must come through and not the
        // observer's.
        if (e.kind == Event::Kind::finished) throw std::runtime_error("observer");
      });
  stub_.enqueue(StubAnswer::ok("{}"));
  EXPECT_TRUE(send(Traffic::storage));
  stub_.enqueue(answer(200, good(3), "{}", StubAnswer::End::close));
  riduve::testing::expectValidation([&] { send(Traffic::storage); }, "NativeSignedHTTP", 103);
}

// Destroying the owner ends the sends in progress, a transfer and a wait
// after a 429 alike, and returns only once both have left send(): neither
// touches the destroyed instance afterwards (which the address sanitizer
// would report).
TEST_F(SignedHttpTest, DestroyingTheOwnerEndsItsSendsAndWaitsForThem) {
  ManualClock clock(ManualClock::Mode::block);
  auto http = std::make_unique<NativeSignedHTTP>(*Url::parse(stub_.origin()), "/d", nullptr, clock);
  stub_.enqueue(answer(429, {{"Retry-After", "20"}}, ""));
  // Not even a status line is sent, so the second send stays in its transfer until the owner ends
  // it.
  stub_.enqueue(StubAnswer::raw("", StubAnswer::End::hang));
  std::atomic<int> ended{0};
  auto sendAndRecord = [&] {
    try {
      http->send(request(), "p", Traffic::account, kJson, 100, std::nullopt, true);
    } catch (const TransportError& error) {
      if (error.code() == TransportError::Code::cancelled) ++ended;
    }
  };
  std::jthread waiting(sendAndRecord);
  // The first send must have taken the 429 before the second thread starts; otherwise the two
  // could take each other's answers from the queue.
  clock.waitForSleepers(1);
  std::jthread transferring(sendAndRecord);
  ASSERT_TRUE(stub_.waitForRequests(2)) << "the second send never reached the service";
  // Both threads are inside send() by now and have finished reading the pointer, so resetting it
  // does not race with them. The call returns once the destructor has seen both sends leave.
  http.reset();
  waiting.join();
  transferring.join();
  EXPECT_EQ(ended.load(), 2);
}

TEST_F(SignedHttpTest, AccountBodiesMustArriveBeforeTheDeadlineStorageOnesNeedNot) {
  WallTime passed = clock_.wallNow() - 1s;
  stub_.enqueue(StubAnswer::ok("{}"));
  riduve::testing::expectValidation([&] { send(Traffic::account, 100, passed); }, "NativeSignedHTTP", 100);
  stub_.enqueue(StubAnswer::ok("{}", "application/octet-stream"));
  EXPECT_TRUE(send(Traffic::storage, 100, passed, true, "application/octet-stream"));
  stub_.enqueue(StubAnswer::ok(""));  // no body byte to read: nothing to refuse
  EXPECT_TRUE(send(Traffic::account, 100, passed));
}

// The first send has a complete and well-formed answer, yet the gate's failure replaces it. The
// storage send succeeds while the gate still refuses, and the count stays at 1 because it never
// asks.
TEST_F(SignedHttpTest, TheSignOutGateGuardsAccountAnswersOnly) {
  gateRefuses_ = true;
  stub_.enqueue(StubAnswer::ok("{}"));
  riduve::testing::expectValidation([&] { send(Traffic::account); }, "NativeSignOut", 47);
  stub_.enqueue(StubAnswer::ok("{}"));
  EXPECT_TRUE(send(Traffic::storage));
  EXPECT_EQ(gateCalls_.size(), 1u);
}

// The finish event tells the bytes taken and whether the body was complete. For the long answer it
// says 2 and not 4, as bytes past the declared length are not counted; a refused head gives 0. The
// busy case also ends as incomplete, although send() returns normally after its wait.
TEST_F(SignedHttpTest, TheBodyObserverHearsOneStartAndOneFinishForStorageSends) {
  struct Case {
    const char* name;
    Traffic traffic;
    StubAnswer answer;
    std::vector<Event> events;
  };
  std::vector<Case> cases = {
      {"complete", Traffic::storage, StubAnswer::ok("{}"), {Event::started(), Event::finished(2, true)}},
      {"short", Traffic::storage, answer(200, good(4), "{}", StubAnswer::End::close),
       {Event::started(), Event::finished(2, false)}},
      {"long", Traffic::storage, answer(200, good(2), "{}xy"), {Event::started(), Event::finished(2, false)}},
      {"refused head", Traffic::storage, answer(200, with(good(2), "Content-Encoding", "br"), "{}"),
       {Event::started(), Event::finished(0, false)}},
      {"busy", Traffic::storage, answer(429, {}, ""), {Event::started(), Event::finished(0, false)}},
      {"account traffic", Traffic::account, StubAnswer::ok("{}"), {}},
  };
  for (Case& c : cases) {
    // A new list for each case, declared before the scope so that it outlives the observer writing
    // to it.
    std::vector<Event> events;
    TaskLocal<NativeStorageBodyObservation::Observer>::Scope observe(
        NativeStorageBodyObservation::observer(), [&](const Event& e) { events.push_back(e); });
    stub_.enqueue(c.answer);
    try {
      send(c.traffic);
    } catch (...) {
    }
    EXPECT_EQ(events, c.events) << c.name;
  }
}

// Compares the pointers themselves: repeated calls must give the same object, and the two classes
// must not share one, since their resource time-outs differ.
TEST_F(SignedHttpTest, OneSessionPerTrafficClass) {
  EXPECT_EQ(http_.session(Traffic::account), http_.session(Traffic::account));
  EXPECT_EQ(http_.session(Traffic::storage), http_.session(Traffic::storage));
  EXPECT_NE(http_.session(Traffic::account), http_.session(Traffic::storage));
  EXPECT_EQ(http_.session(Traffic::account)->options().resourceTimeout, 30s);
  EXPECT_EQ(http_.session(Traffic::storage)->options().resourceTimeout, 60s);
  EXPECT_EQ(http_.session(Traffic::storage)->options().requestTimeout, 30s);
}

TEST_F(SignedHttpTest, ConcurrentSendsShareTheSessionSafely) {
  stub_.answerAlways(StubAnswer::ok("{\"ok\":true}"));
  std::vector<std::jthread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        if (send(Traffic::account)) ++good;
      }
    });
  }
  // Destroying a jthread joins it, so every send has ended before the count is read: 8 threads
  // with 5 sends each make 40.
  threads.clear();
  EXPECT_EQ(good.load(), 40);
}

}  // namespace
}  // namespace riduve

// A scriptable HTTP server on the loopback interface, for tests and
// benchmarks of the HTTP transport. Header-only, so any test target can use
// it without linking anything.
//
// Each request that arrives takes the next queued answer (or the standing
// answer, when one is set; a 500 when neither is). An answer is raw bytes
// written in pieces, each after an optional delay, and then an ending: keep
// the connection for the next request, close it, reset it, or hang until
// the stub is destroyed. So a test can send any status, any headers, a body
// shorter or longer than announced, a reset in mid-body, or nothing at all.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace riduve::testing {

using StubHeaders = std::vector<std::pair<std::string, std::string>>;

struct StubAnswer {
  struct Piece {
    std::string bytes;
    std::chrono::milliseconds delay{0};  // waited before writing the piece
  };
  enum class End { keepOpen, close, reset, hang };

  std::vector<Piece> pieces;
  End end = End::keepOpen;

  // The status line and headers, exactly as given, and the blank line.
  static std::string head(int status, const StubHeaders& headers) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " Stub\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    return text + "\r\n";
  }
  // The headers a well-formed answer carries.
  static StubHeaders goodHeaders(const std::string& contentType, std::size_t length) {
    return {{"Content-Type", contentType},
            {"Content-Length", std::to_string(length)},
            {"X-Content-Type-Options", "nosniff"},
            {"Cache-Control", "no-store, no-transform"}};
  }
  static StubAnswer raw(std::string bytes, End end = End::keepOpen) {
    StubAnswer answer;
    answer.pieces.push_back({std::move(bytes), {}});
    answer.end = end;
    return answer;
  }
  static StubAnswer of(int status, const StubHeaders& headers, const std::string& body, End end = End::keepOpen) {
    return raw(head(status, headers) + body, end);
  }
  // A well-formed 200 answer.
  static StubAnswer ok(const std::string& body, const std::string& contentType = "application/json") {
    return of(200, goodHeaders(contentType, body.size()), body);
  }
};

class LoopbackStub {
 public:
  struct Request {
    std::string method;
    std::string target;
    StubHeaders headers;
    std::string body;
    // The value of the first header named `name` (exact case-insensitive match).
    std::optional<std::string> header(const std::string& name) const {
      for (const auto& [key, value] : headers) {
        if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
              return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
          return value;
        }
      }
      return std::nullopt;
    }
  };

  // `port` 0 picks a free port.
  explicit LoopbackStub(std::uint16_t port = 0) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("stub: socket");
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 64) != 0) {
      close(listener_);
      throw std::runtime_error("stub: bind");
    }
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~LoopbackStub() {
    stopping_ = true;
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& worker : workers) worker.join();
    close(listener_);
  }

  LoopbackStub(const LoopbackStub&) = delete;
  LoopbackStub& operator=(const LoopbackStub&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path = "") const { return origin() + "/" + path; }

  void enqueue(StubAnswer answer) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(answer));
  }
  // Answers every request that finds the queue empty.
  void answerAlways(StubAnswer answer) {
    std::lock_guard lock(mutex_);
    standing_ = std::move(answer);
  }

  // Builds the answer to every request that finds the queue empty (before
  // the standing answer), for answers that depend on the request. Called on
  // the stub's threads, one request at a time, under the stub's lock: it must
  // not call the stub.
  void respondWith(std::function<StubAnswer(const Request&)> responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Waits until at least `count` requests have arrived: false when they have
  // not after `patience` of real time (a bound for a broken run only).
  bool waitForRequests(std::size_t count, std::chrono::seconds patience = std::chrono::seconds(120)) const {
    std::unique_lock lock(mutex_);
    return requested_.wait_for(lock, patience, [&] { return requests_.size() >= count; });
  }
  std::size_t connections() const { return connections_.load(); }

 private:
  // Waits until `fd` is readable or the stub stops; false when stopping.
  bool waitReadable(int fd) {
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      int ready = poll(&p, 1, 20);
      if (ready > 0) return true;
    }
    return false;
  }

  // Sleeps in small steps so destruction is never held up for long.
  void pause(std::chrono::milliseconds delay) {
    auto until = std::chrono::steady_clock::now() + delay;
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void acceptLoop() {
    while (waitReadable(listener_)) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ++connections_;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  std::optional<Request> readRequest(int fd, std::string& buffer) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore(fd, buffer)) return std::nullopt;
    }
    Request request;
    std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    std::size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    std::size_t space = first.find(' ');
    request.method = first.substr(0, space);
    request.target = first.substr(space + 1, first.rfind(' ') - space - 1);
    std::size_t length = 0;
    while (lineEnd != std::string::npos) {
      std::size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.headers.emplace_back(line.substr(0, colon), value);
    }
    if (auto value = request.header("Content-Length")) length = std::stoul(*value);
    while (buffer.size() < length) {
      if (!readMore(fd, buffer)) return std::nullopt;
    }
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);
    return request;
  }

  bool readMore(int fd, std::string& buffer) {
    if (!waitReadable(fd)) return false;
    char chunk[16384];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  void serve(int fd) {
    std::string buffer;
    for (;;) {
      std::optional<Request> request = readRequest(fd, buffer);
      if (!request) break;
      StubAnswer answer;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(*request);
        requested_.notify_all();
        if (!queue_.empty()) {
          answer = std::move(queue_.front());
          queue_.pop_front();
        } else if (responder_) {
          answer = responder_(*request);
        } else if (standing_) {
          answer = *standing_;
        } else {
          answer = StubAnswer::raw("HTTP/1.1 500 No Answer\r\nContent-Length: 0\r\n\r\n", StubAnswer::End::close);
        }
      }
      for (const auto& piece : answer.pieces) {
        pause(piece.delay);
        std::size_t sent = 0;
        while (sent < piece.bytes.size()) {
          ssize_t n = send(fd, piece.bytes.data() + sent, piece.bytes.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
      }
      if (answer.end == StubAnswer::End::keepOpen) continue;
      if (answer.end == StubAnswer::End::reset) {
        linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      } else if (answer.end == StubAnswer::End::hang) {
        while (!stopping_) pause(std::chrono::milliseconds(20));
      }
      break;
    }
    close(fd);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  mutable std::condition_variable requested_;  // a request was recorded
  std::vector<std::thread> workers_;
  std::deque<StubAnswer> queue_;
  std::optional<StubAnswer> standing_;
  std::function<StubAnswer(const Request&)> responder_;
  std::vector<Request> requests_;
};

}  // namespace riduve::testing

#include "devservice/devservice_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace riduve {
namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path make_scratch() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/riduve-devservice-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  return std::filesystem::path(buffer.data());
}

std::string log_tail(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr std::size_t kTail = 2000;
  return text.size() > kTail ? text.substr(text.size() - kTail) : text;
}

bool accepts_connections(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Reads the service's first line ("... listening on http://127.0.0.1:PORT ...")
// from its stdout pipe, waiting until the deadline.
std::uint16_t read_port(int fd, Clock::time_point deadline) {
  std::string line;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw std::runtime_error("development service did not start");
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char chunk[256];
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw std::runtime_error("development service exited while starting");
    line.append(chunk, static_cast<std::size_t>(got));
  }
  auto at = line.find("http://127.0.0.1:");
  if (at == std::string::npos) throw std::runtime_error("unexpected first line: " + line);
  return static_cast<std::uint16_t>(std::stoi(line.substr(at + 17)));
}

// A fixed port is shared by every test run on the machine (other build
// trees, other checkouts, the tools' shell tests, scripts/run): each takes
// /tmp/riduve-<port>.lock while it uses the port. Within this process the
// lock is taken once and counted, so fixtures on the same port may nest.
// A process in a network namespace of its own (OWN_NETWORK set by whatever
// made it) shares the port with no one, and the file would only make it
// wait for tests in other namespaces.
bool own_network() {
  const char* value = std::getenv("OWN_NETWORK");
  return value != nullptr && *value != '\0';
}

struct PortLocks {
  std::mutex mutex;
  std::map<std::uint16_t, std::pair<int, int>> held;  // port -> (descriptor, users)
};

PortLocks& port_locks() {
  static PortLocks locks;
  return locks;
}

void lock_port(std::uint16_t port) {
  PortLocks& locks = port_locks();
  std::lock_guard guard(locks.mutex);
  auto found = locks.held.find(port);
  if (found != locks.held.end()) {
    ++found->second.second;
    return;
  }
  const std::string path = "/tmp/riduve-" + std::to_string(port) + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "flock " + path);
    }
  }
  locks.held.emplace(port, std::make_pair(fd, 1));
}

void unlock_port(std::uint16_t port) {
  PortLocks& locks = port_locks();
  std::lock_guard guard(locks.mutex);
  auto found = locks.held.find(port);
  if (found == locks.held.end() || --found->second.second > 0) return;
  ::close(found->second.first);
  locks.held.erase(found);
}

}  // namespace

DevServiceFixture::DevServiceFixture(Options options)
    : options_(options), scratch_(make_scratch()) {
  state_ = scratch_ / "state";
  try {
    if (options.port != 0 && !own_network()) {
      lock_port(options.port);
      port_locked_ = true;
    }
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
    throw;
  }
  try {
    launch(options.port);
  } catch (...) {
    if (port_locked_) unlock_port(options.port);
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
    throw;
  }
}

void DevServiceFixture::start() {
  if (pid_ > 0) throw std::logic_error("development service is running");
  launch(port_);
}

void DevServiceFixture::launch(std::uint16_t port_option) {
  const std::string program = RIDUVE_DEVSERVICE_PROGRAM;
  const std::string state = state_.string();
  const std::string port = std::to_string(port_option);
  const std::string log = log_path().string();
  std::vector<std::string> args = {"/usr/bin/python3", program, "--state", state, "--port", port};
  if (options_.test_controls) args.push_back("--test-controls");
  if (options_.local_proof) {
    args.push_back("--mode");
    args.push_back("localProof");
  }
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  // Appended to, so that a restarted service continues the same log.
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    throw std::system_error(errno, std::generic_category(), "open service log");
  }
  exit_status_ = -1;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int fork_errno = errno;
  ::close(pipe_fds[1]);
  ::close(log_fd);
  if (pid_ < 0) {
    ::close(pipe_fds[0]);
    throw std::system_error(fork_errno, std::generic_category(), "fork");
  }
  // The service tells its port as soon as it listens, and an exit ends the
  // wait at once (the pipe closes): the bound only keeps a service that
  // hangs while starting from hanging the test. Python's start alone took
  // over 15 s with the machine loaded by the tests beside it.
  const auto deadline = Clock::now() + std::chrono::minutes(2);
  try {
    port_ = read_port(pipe_fds[0], deadline);
    while (!accepts_connections(port_)) {
      if (Clock::now() > deadline) throw std::runtime_error("development service does not answer");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } catch (const std::runtime_error& failure) {
    ::close(pipe_fds[0]);
    stop();
    // Whatever stopped the service (a port in use, a Python error) is in its
    // log, which goes away with the scratch folder: carry its end along.
    throw std::runtime_error(std::string(failure.what()) + "; its log ends:\n" + log_tail(log));
  } catch (...) {
    ::close(pipe_fds[0]);
    stop();
    throw;
  }
  ::close(pipe_fds[0]);  // the service writes nothing more to stdout
}

DevServiceFixture::~DevServiceFixture() {
  stop();
  if (port_locked_) unlock_port(options_.port);
  std::error_code ignored;
  std::filesystem::remove_all(scratch_, ignored);
}

std::string DevServiceFixture::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string DevServiceFixture::control(const std::string& path, const std::string& json) const {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("development service unreachable");
  }
  const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                              "Content-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
                              "\r\n\r\n" + json;
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t wrote = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0) {
      ::close(fd);
      throw std::runtime_error("development service closed the connection");
    }
    sent += static_cast<std::size_t>(wrote);
  }
  std::string answer;
  char chunk[4096];
  for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<std::size_t>(got));
  ::close(fd);
  if (answer.rfind("HTTP/1.1 200 ", 0) != 0) throw std::runtime_error("control " + path + " refused: " + answer);
  const auto body = answer.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : answer.substr(body + 4);
}

int DevServiceFixture::stop() {
  if (pid_ <= 0) return exit_status_;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) break;
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exit_status_;
}

}  // namespace riduve

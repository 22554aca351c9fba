// Runs the development service for a test: a scratch state directory, a
// listener on 127.0.0.1, stopped (SIGTERM, then SIGKILL after 10 s) and its
// state removed when the fixture is destroyed.
//
// Tests in the `local` environment use port 8793 (the build runs each such
// test program in a network namespace of its own, or else one at a time);
// other tests pass port 0 and read the chosen port from base_url(). A
// fixture on a fixed port also holds /tmp/riduve-<port>.lock for its life,
// waiting for it first, so that test runs of other build trees and scripts
// on the machine take turns; not in a network namespace of its own
// (OWN_NETWORK set), where the port is this process's alone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace riduve {

class DevServiceFixture {
 public:
  struct Options {
    std::uint16_t port = 0;      // 0: the service picks a free port
    bool test_controls = true;   // serve the dev/ control paths
    bool local_proof = false;    // the localProof transport instead of local
  };

  // Starts the service and returns once it accepts connections.
  // Throws std::runtime_error when it exits or does not answer within 15 s.
  explicit DevServiceFixture(Options options);
  DevServiceFixture() : DevServiceFixture(Options{}) {}
  ~DevServiceFixture();

  DevServiceFixture(const DevServiceFixture&) = delete;
  DevServiceFixture& operator=(const DevServiceFixture&) = delete;

  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string base_url() const;
  std::uint16_t port() const { return port_; }
  // The service's state directory and its request log (one line a request).
  const std::filesystem::path& state_directory() const { return state_; }
  std::filesystem::path log_path() const { return scratch_ / "service.log"; }

  // POSTs `json` to the test-control path `path` (for example
  // "/dev/voucher") and returns the answer's body. Throws std::runtime_error
  // when the service cannot be reached or answers other than 200.
  std::string control(const std::string& path, const std::string& json) const;

  // Stops the service with SIGTERM and waits; returns its exit status.
  // Safe to call more than once; the destructor calls it.
  int stop();

  // Starts the service again after stop(), on the same state directory and
  // the same port, and returns once it accepts connections. Throws
  // std::logic_error while the service runs, std::runtime_error as the
  // constructor does.
  void start();

 private:
  void launch(std::uint16_t port);

  Options options_;
  std::filesystem::path scratch_;
  std::filesystem::path state_;
  bool port_locked_ = false;
  pid_t pid_ = -1;
  int exit_status_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace riduve

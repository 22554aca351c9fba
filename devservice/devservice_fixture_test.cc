#include "devservice/devservice_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace riduve {
namespace {

// One HTTP/1.1 exchange over a fresh connection; returns the whole answer.
std::string post(std::uint16_t port, const std::string& path, const std::string& body,
                 const std::string& extra_headers = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "";
  }
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                        extra_headers + "Content-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body;
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string answer;
  char chunk[4096];
  for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
    answer.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return answer;
}

const std::string kCheck = R"({"Version":"riduve-voucher-check-v1","Action":"check"})";
// The headers the client sends with a voucher check.
const std::string kVoucherHeaders =
    "Content-Type: application/json\r\nAccept-Encoding: identity\r\n"
    "X-Riduve-Voucher: ABCDEFGHJKMNPQRSTVWX\r\n";

TEST(DevServiceFixture, StartsAnswersAndStops) {
  std::uint16_t port = 0;
  {
    DevServiceFixture service;
    port = service.port();
    EXPECT_EQ(service.base_url(), "http://127.0.0.1:" + std::to_string(port));
    std::string answer = post(port, "/voucher", kCheck, kVoucherHeaders);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(answer.find(R"({"Version":"riduve-voucher-check-v1","Status":"unavailable"})"),
              std::string::npos);

    // Test controls are on by default: seed the voucher, then it checks available.
    std::string seeded = post(port, "/dev/voucher",
                              R"({"code":"ABCDEFGHJKMNPQRSTVWX","bytes":1000,"days":3})");
    EXPECT_EQ(seeded.rfind("HTTP/1.1 200 ", 0), 0u) << seeded;
    answer = post(port, "/voucher", kCheck, kVoucherHeaders);
    EXPECT_NE(answer.find(R"("Status":"available")"), std::string::npos) << answer;

    EXPECT_EQ(service.stop(), 0);
    std::ifstream log(service.log_path());
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("POST voucher 200"), std::string::npos) << text.str();
  }
  EXPECT_EQ(post(port, "/voucher", kCheck, kVoucherHeaders), "");
}

TEST(DevServiceFixture, RestartsOnTheSameStateAndPort) {
  DevServiceFixture service;
  const std::uint16_t port = service.port();
  EXPECT_THROW(service.start(), std::logic_error);
  std::string seeded = post(port, "/dev/voucher",
                            R"({"code":"ABCDEFGHJKMNPQRSTVWX","bytes":1000,"days":3})");
  EXPECT_EQ(seeded.rfind("HTTP/1.1 200 ", 0), 0u) << seeded;

  EXPECT_EQ(service.stop(), 0);
  EXPECT_EQ(post(port, "/voucher", kCheck, kVoucherHeaders), "");
  service.start();
  EXPECT_EQ(service.port(), port);
  // The voucher seeded before the restart is still there.
  std::string answer = post(port, "/voucher", kCheck, kVoucherHeaders);
  EXPECT_NE(answer.find(R"("Status":"available")"), std::string::npos) << answer;

  EXPECT_EQ(service.stop(), 0);
  std::ifstream log(service.log_path());
  std::stringstream text;
  text << log.rdbuf();
  const std::string lines = text.str();
  // One log across both runs: the seeding before the restart, the check after.
  ASSERT_NE(lines.find("POST voucher 200"), std::string::npos) << lines;
  EXPECT_LT(lines.find("POST dev/voucher 200"), lines.find("POST voucher 200")) << lines;
}

TEST(DevServiceFixture, ControlsAreOffWhenNotAsked) {
  DevServiceFixture service({.port = 0, .test_controls = false, .local_proof = true});
  std::string answer = post(service.port(), "/dev/reset", "{}");
  EXPECT_EQ(answer.rfind("HTTP/1.1 404 ", 0), 0u) << answer;
}

// A port no one listens on now, as the kernel picks one.
std::uint16_t unusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Whether another test run could take the port's lock file now.
bool portLockFree(std::uint16_t port) {
  const std::string path = "/tmp/riduve-" + std::to_string(port) + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << path;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// A fixed port is locked against the test runs of other build trees while
// it is shared, but not in a network namespace of the process's own, where
// the lock would only make tests in other namespaces wait for each other.
TEST(DevServiceFixture, LocksAFixedPortOnlyWhereItIsShared) {
  const char* saved = std::getenv("OWN_NETWORK");
  const std::optional<std::string> ownNetwork = saved ? std::optional<std::string>(saved) : std::nullopt;
  struct Case {
    const char* ownNetwork;
    bool locked;
  };
  for (const Case& c : {Case{nullptr, true}, Case{"", true}, Case{"1", false}}) {
    SCOPED_TRACE(c.ownNetwork ? std::string("OWN_NETWORK=") + c.ownNetwork : "OWN_NETWORK unset");
    if (c.ownNetwork) ::setenv("OWN_NETWORK", c.ownNetwork, 1); else ::unsetenv("OWN_NETWORK");
    const std::uint16_t port = unusedPort();
    {
      DevServiceFixture service({.port = port});
      EXPECT_EQ(service.port(), port);
      EXPECT_EQ(portLockFree(port), !c.locked);
    }
    EXPECT_TRUE(portLockFree(port));
    ::unlink(("/tmp/riduve-" + std::to_string(port) + ".lock").c_str());
  }
  if (ownNetwork) ::setenv("OWN_NETWORK", ownNetwork->c_str(), 1); else ::unsetenv("OWN_NETWORK");
}

}  // namespace
}  // namespace riduve

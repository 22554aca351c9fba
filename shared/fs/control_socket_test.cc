/*
 * Checks the control socket's helpers by their exact bytes, words and errno values. The write
 * tests run over real Unix socket pairs, one with its far end closed and one drained while a
 * second thread writes; the others call the helpers directly.
 */
#include "shared/fs/control_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using testing::errnoOf;

TEST(ControlSocket, CommandWordsRoundTripAndNothingElseIsACommand) {
  for (const auto command : {ControlCommand::status, ControlCommand::sync, ControlCommand::refresh,
                             ControlCommand::pauseQuit, ControlCommand::resumeQuit}) {
    EXPECT_EQ(controlCommand(controlCommandWord(command)), command);
  }
  EXPECT_EQ(controlCommandWord(ControlCommand::pauseQuit), "pause-quit");
  // Near misses: another letter case, a trailing carriage return, nothing at all, an underscore
  // for the hyphen, and half of a real word.
  for (const char* word : {"Status", "status\r", "", "pause_quit", "quit"}) {
    EXPECT_EQ(controlCommand(word), std::nullopt) << word;
  }
}

TEST(ControlSocket, PathsUpTo103BytesHaveAnAddress) {
  // One slash and 102 letters make 103 bytes, the limit; the letter added below makes 104.
  const std::string longest = "/" + std::string(102, 'a');
  const ControlSocketAddress address = controlSocketAddress(longest);
  EXPECT_EQ(address.address.sun_family, AF_UNIX);
  EXPECT_EQ(std::string(address.address.sun_path), longest);
  EXPECT_EQ(errnoOf([&] { controlSocketAddress(longest + "a"); }), ENAMETOOLONG);
  // The explicit length 4 keeps the zero byte and the b after it; without it the string would end
  // at "/a".
  EXPECT_EQ(errnoOf([&] { controlSocketAddress(std::string("/a\0b", 4)); }), EINVAL);
}

TEST(ControlSocket, RepliesAreTheErrorBigEndianThenThePayload) {
  EXPECT_EQ(controlReply(22), (crypto::Bytes{0, 0, 0, 22}));
  const crypto::Bytes payload = {'{', '}'};
  EXPECT_EQ(controlReply(0, payload), (crypto::Bytes{0, 0, 0, 0, '{', '}'}));
}

TEST(ControlSocket, WriteAllToAClosedPeerReturnsWithoutASignal) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  close(pair[1]);
  const crypto::Bytes bytes(1 << 16, 7);
  writeAll(bytes, pair[0]);  // SIGPIPE would end the test program here
  close(pair[0]);
}

TEST(ControlSocket, WriteAllDeliversEveryByte) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  crypto::Bytes bytes(100000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  // The write needs its own thread: when the socket buffer holds less than 100000 bytes, writeAll
  // blocks until the loop below reads. Closing the end afterwards is what makes that loop finish.
  std::thread writer([&] {
    writeAll(bytes, pair[0]);
    close(pair[0]);
  });
  crypto::Bytes received;
  std::uint8_t buffer[4096];
  ssize_t n;
  while ((n = read(pair[1], buffer, sizeof buffer)) > 0) received.insert(received.end(), buffer, buffer + n);
  writer.join();
  close(pair[1]);
  EXPECT_EQ(received, bytes);
}

TEST(ControlSocket, ChangeNoticeNameIsGroupThenInstallation) {
  // Parsed from lower case but printed in upper case: "ab" comes out as "AB" in the name.
  const Uuid installation = *Uuid::parse("00000000-0000-0000-0000-0000000000ab");
  EXPECT_EQ(changedNotificationName(Bundle({{"RiduveGroup", "group.example"}}, "/"), installation),
            "group.example.fskit.changed.00000000-0000-0000-0000-0000000000AB");
  EXPECT_EQ(errnoOf([&] { changedNotificationName(Bundle(nlohmann::json::object(), "/"), installation); }), EINVAL);
  EXPECT_EQ(errnoOf([&] { changedNotificationName(Bundle({{"RiduveGroup", 7}}, "/"), installation); }), EINVAL);
}

}  // namespace
}  // namespace riduve

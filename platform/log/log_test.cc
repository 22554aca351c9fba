/*
 * Drives the logger through its public calls and checks what reaches stderr and the fallback log
 * file. The logger's settings belong to the whole process, so each test calls configure before it
 * logs. The file tests name a socket path that does not exist, which makes configure choose the
 * file, and they end by configuring the default destination again so that later tests do not use a
 * removed directory.
 */
#include "platform/log/log.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace riduve {
namespace {

TEST(LoggerTest, CopiesToStderrWithSubsystemAndCategoryWhenAsked) {
  Logger::configure("riduve-log-test", true);
  Logger log("app.riduve.Riduve", "transport");
  testing::internal::CaptureStderr();
  log.error("Request refused: path=%s code=%d", "native/account", 302);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[app.riduve.Riduve:transport] Request refused: path=native/account code=302\n");
}

TEST(LoggerTest, AnOverlongMessageIsCutNotOverrun) {
  Logger::configure("riduve-log-test", true);
  Logger log("s", "c");
  testing::internal::CaptureStderr();
  log.info("%s", std::string(5000, 'x').c_str());
  std::string out = testing::internal::GetCapturedStderr();
  // The message buffer holds 2048 bytes with its terminator, so 2047 characters remain; with
  // "[s:c] " and the newline the line is 6 + 2047 + 1 = 2054 bytes.
  EXPECT_LT(out.size(), 2100u);
  EXPECT_EQ(out.rfind("[s:c] xxx", 0), 0u);
}

// Without a syslog socket lines would vanish; they go to a file in the
// state directory instead, which is kept bounded.
TEST(LoggerTest, WithoutSyslogLinesGoToABoundedPrivateFile) {
  char pattern[] = "/tmp/riduve-log-XXXXXX";
  const std::filesystem::path state = mkdtemp(pattern);
  Logger::configure("riduve-log-test", false, {state / "no-log-socket", state});
  const std::filesystem::path file = state / "riduve" / "riduve-log-test.log";
  EXPECT_EQ(Logger::file(), file);
  // Nothing logged yet: no folder made for it.
  EXPECT_FALSE(std::filesystem::exists(file.parent_path()));
  Logger log("s", "c");
  log.error("Recovery step %s uncertain", "publish");
  {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    // Matched from the level on, since the time and process id before it vary.
    EXPECT_NE(text.str().find("error [s:c] Recovery step publish uncertain\n"), std::string::npos) << text.str();
  }
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string line(1000, 'x');
  // 2098 messages of 1000 bytes, each longer in the file by its prefix. Fewer than 1000 lines fit
  // below the limit, so the file is moved aside twice and the second move must replace the first
  // ".1".
  for (std::uint64_t written = 0; written < 2 * Logger::kFileLimit; written += line.size()) {
    log.info("%s", line.c_str());
  }
  EXPECT_LE(std::filesystem::file_size(file), Logger::kFileLimit);
  std::filesystem::path older = file;
  older += ".1";
  EXPECT_LE(std::filesystem::file_size(older), Logger::kFileLimit);
  // A file is moved only when the next line would not fit, so the older one must be nearly full.
  EXPECT_GT(std::filesystem::file_size(older), Logger::kFileLimit / 2);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 2);

  Logger::configure("riduve-log-test", true);
  std::filesystem::remove_all(state);
}

// A line in the file names its program, as syslog does: the ident given,
// else the program's own name (the application gives none). The file is
// named after it too.
TEST(LoggerTest, FileLinesNameTheirProgram) {
  const struct {
    std::string ident;
    std::string named;
  } cases[] = {{"riduve-log-test", "riduve-log-test"}, {"", program_invocation_short_name}};
  for (const auto& c : cases) {
    // Made anew for each case: mkdtemp overwrites the X's, and refuses a pattern without them.
    char pattern[] = "/tmp/riduve-log-XXXXXX";
    const std::filesystem::path state = mkdtemp(pattern);
    Logger::configure(c.ident, false, {state / "no-log-socket", state});
    Logger("s", "c").notice("started");
    std::ifstream in(state / "riduve" / (c.named + ".log"));
    std::stringstream text;
    text << in.rdbuf();
    const std::string expected = " " + c.named + "[" + std::to_string(getpid()) + "] notice [s:c] started\n";
    EXPECT_NE(text.str().find(expected), std::string::npos) << "ident \"" << c.ident << "\": " << text.str();
    std::filesystem::remove_all(state);
  }
  Logger::configure("riduve-log-test", true);
}

}  // namespace
}  // namespace riduve

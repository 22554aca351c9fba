/*
 * Checks Url::parse and appendingPath against literal URLs. A table of accepted forms runs through
 * one parameterised test that compares the parts, while refused texts and joins have plain tests
 * of their own. Parts are expected exactly as written, so a missing path stays "" and does not
 * become "/".
 */
#include "platform/http/url.h"

#include <gtest/gtest.h>

namespace riduve {
namespace {

struct UrlCase {
  const char* text;
  const char* scheme;
  const char* host;
  std::optional<int> port;
  const char* path;
  bool user, password, query, fragment;
};

// Lets gtest show a failing case by its URL instead of by the raw bytes of the struct.
void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.text; }

class UrlPartsTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlPartsTest, SplitsWithoutNormalising) {
  const UrlCase& c = GetParam();
  auto url = Url::parse(c.text);
  // Fatal, because the lines below dereference the optional.
  ASSERT_TRUE(url) << c.text;
  EXPECT_EQ(url->absolute(), c.text);
  EXPECT_EQ(url->scheme(), c.scheme);
  EXPECT_EQ(url->host(), c.host);
  EXPECT_EQ(url->port(), c.port);
  EXPECT_EQ(url->path(), c.path);
  EXPECT_EQ(url->user().has_value(), c.user);
  EXPECT_EQ(url->password().has_value(), c.password);
  EXPECT_EQ(url->query().has_value(), c.query);
  EXPECT_EQ(url->fragment().has_value(), c.fragment);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, UrlPartsTest,
    ::testing::Values(UrlCase{"https://riduve.invalid", "https", "riduve.invalid", std::nullopt, "", false, false, false, false},
                    UrlCase{"http://127.0.0.1:8793/", "http", "127.0.0.1", 8793, "/", false, false, false, false},
                    UrlCase{"http://[::1]:8080/v1", "http", "[::1]", 8080, "/v1", false, false, false, false},
                    UrlCase{"http://u:p@127.0.0.1:1/?q#f", "http", "127.0.0.1", 1, "/", true, true, true, true},
                    UrlCase{"http://u@h", "http", "h", std::nullopt, "", true, false, false, false},
                    UrlCase{"http://h?", "http", "h", std::nullopt, "", false, false, true, false},
                    UrlCase{"file:///tmp/x", "file", "", std::nullopt, "/tmp/x", false, false, false, false}));

TEST(UrlTest, RefusesWhatIsNotAnAbsoluteUrl) {
  for (const char* text : {"", "native/account", ":x", "1http://h", "http://h:", "http://h:65536", "http://h:8a",
                           "http://h /", "http://h/\x7f", "http://[::1", "http://[::1]x", "http://h:123456"}) {
    EXPECT_FALSE(Url::parse(text)) << text;
  }
}

TEST(UrlTest, AppendsPathComponentsWithOneSlash) {
  EXPECT_EQ(Url::parse("https://riduve.invalid")->appendingPath("native/account")->absolute(),
            "https://riduve.invalid/native/account");
  EXPECT_EQ(Url::parse("http://127.0.0.1:8793/")->appendingPath("v3/control")->absolute(),
            "http://127.0.0.1:8793/v3/control");
  // A "/" that opens the appended text is not doubled, and "?q" is gone from the result.
  EXPECT_EQ(Url::parse("http://h/base?q")->appendingPath("/x")->absolute(), "http://h/base/x");
}

}  // namespace
}  // namespace riduve

// Any text either is refused or parses into parts that stay inside it, and
// appending a path to a parsed URL never breaks the parser.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/http/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = riduve::Url::parse(text);
  if (!url) return 0;
  if (url->absolute() != text || url->scheme().empty() || url->host().size() > text.size() ||
      url->path().size() > text.size()) {
    std::abort();
  }
  if (url->port() && (*url->port() < 0 || *url->port() > 65535)) std::abort();
  (void)url->appendingPath("native/account");
  return 0;
}

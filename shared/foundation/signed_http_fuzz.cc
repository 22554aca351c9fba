// An answer's head as the service (or anything posing as it) sends it: the
// lines are collected into heads as the transfer collects them, and a
// complete head's Retry-After and Content-Length are read as the signed
// client reads them. A delay is always between one and thirty seconds.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/http/http_session.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/signed_http.h"

namespace {

void checkDelay(const std::optional<std::string>& value) {
  const auto delay = riduve::NativeSignedHTTP::retryAfterDelay(value);
  if (delay < std::chrono::seconds(1) || delay > std::chrono::seconds(30)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkDelay(std::string(text));
  riduve::HttpHeadReader reader;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size() - 1);
    const auto line = reader.add(text.substr(start, end - start + 1));
    start = end + 1;
    if (line != riduve::HttpHeadReader::Line::complete) continue;
    const riduve::HttpHead& head = reader.head();
    if (head.status < 0 || head.status > 999) std::abort();
    checkDelay(head.headers.value("Retry-After"));
    if (auto length = head.headers.value("Content-Length")) (void)riduve::NativeProfile::canonicalUInt64(*length);
  }
  return 0;
}

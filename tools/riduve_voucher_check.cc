// riduve-voucher-check: asks a service whether a voucher code can still be
// used, through the native transport with all its answer checks. Used by
// scripts/run to show the local environment working end to end.
//
//   riduve-voucher-check ENDPOINT CODE
//
// Prints "available" or "unavailable" and exits 0; any failure is printed to
// standard error with exit status 1.
#include <filesystem>
#include <iostream>
#include <string>

#include "platform/crypto/secret.h"
#include "platform/http/url.h"
#include "shared/foundation/signed_http.h"
#include "shared/foundation/voucher.h"

namespace {

constexpr std::string_view kCheckBody = R"({"Version":"riduve-voucher-check-v1","Action":"check"})";
constexpr std::string_view kAvailable = R"({"Version":"riduve-voucher-check-v1","Status":"available"})";
constexpr std::string_view kUnavailable = R"({"Version":"riduve-voucher-check-v1","Status":"unavailable"})";
constexpr std::int64_t kReplyLimit = 4096;

int run(const std::string& endpointText, const std::string& typed) {
  using namespace riduve;
  const auto endpoint = Url::parse(endpointText);
  if (!endpoint) {
    std::cerr << "not an endpoint: " << endpointText << "\n";
    return 1;
  }
  const std::string code = NativeEndpoint::normalizedVoucherCode(typed);
  std::string url = endpointText;
  if (url.empty() || url.back() != '/') url += '/';
  url += "voucher";

  HttpRequest request;
  request.url = url;
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept-Encoding", "identity"},
                     {"X-Riduve-Voucher", code}};
  request.body.assign(kCheckBody.begin(), kCheckBody.end());

  // No account state here, so nothing can be signing out.
  NativeSignedHTTP transport(*endpoint, std::filesystem::temp_directory_path(), [](const std::filesystem::path&) {});
  const auto deadline = Clock::system().wallNow() + std::chrono::seconds(30);
  std::optional<crypto::Bytes> reply;
  for (int send = 0; send < 3 && !reply; ++send) {
    reply = transport.send(request, "voucher", NativeSignedHTTP::Traffic::account, "application/json", kReplyLimit,
                           deadline, send < 2);
  }
  const std::string text(reply->begin(), reply->end());
  if (text == kAvailable) {
    std::cout << "available\n";
  } else if (text == kUnavailable) {
    std::cout << "unavailable\n";
  } else {
    std::cerr << "unexpected answer: " << text << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: riduve-voucher-check ENDPOINT CODE\n";
    return 1;
  }
  try {
    return run(argv[1], argv[2]);
  } catch (const std::exception& failure) {
    std::cerr << "voucher check failed: " << failure.what() << "\n";
    return 1;
  }
}

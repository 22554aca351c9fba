// Any reply of the account service is either refused with the readers' own
// failures or accepted: the transport envelope, a view page, a storage
// answer envelope. Nothing else may escape, and nothing may crash.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http/transport_error.h"
#include "shared/account/account_client.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/signed_request.h"

namespace {

class NoSignOut final : public riduve::NativeAccountLocalState {
 public:
  void requireNoSignOutInProgress(const std::filesystem::path&) override {}
  void requireNotSignedOut(const riduve::NativeDeviceAccess&, const std::filesystem::path&) override {}
  bool hasSignOutRecord(const std::filesystem::path&) override { return false; }
  std::optional<riduve::NativeDeviceAccess> loadDevice() override { return std::nullopt; }
  std::optional<riduve::NativeDeviceAccess> loadRecoveryAttemptAccess() override { return std::nullopt; }
  std::optional<riduve::NativeDeviceAccess> loadConfirmedDraftAccess() override { return std::nullopt; }
};

// The client's private directory, removed when the process exits (after
// the client, which is made later and so destroyed first).
struct ScratchDirectory {
  std::filesystem::path path;
  ScratchDirectory() {
    char pattern[] = "/tmp/riduve-account-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    ::chmod(pattern, 0700);
    path = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

riduve::NativeAccountClient& client() {
  static const ScratchDirectory directory;
  static riduve::NativeAccountClient instance(*riduve::Url::parse("http://127.0.0.1:9"), riduve::Uuid::random(),
                                              directory.path, riduve::NativeServiceEnvironment::localProof,
                                              std::make_shared<NoSignOut>());
  return instance;
}

template <class F>
void refusedOrRead(F&& read) {
  try {
    read();
  } catch (const riduve::NativeFailure&) {
  } catch (const riduve::NativeStorageFailure&) {
  } catch (const riduve::NativeUploadClosed&) {
  } catch (const riduve::JsonReadError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const riduve::crypto::ByteView input(data, size);
  refusedOrRead([&] { client().checkReply(input); });
  refusedOrRead([&] { client().page(input, "discover", std::string(64, 'a'), 0); });
  refusedOrRead([&] { client().page(input, "catalog", std::string(64, 'a'), 8); });
  refusedOrRead([&] { riduve::NativeSignedRequest::decodeResponse(input); });
  return 0;
}

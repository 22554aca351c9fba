/*
 * Turns registration and assertion requests into libfido2 calls and copies the answers into
 * buffers the caller owns. Devices are listed as paths, a path is opened, and the resulting handle
 * serves requests until its destructor closes it. Each request fills a temporary libfido2 object,
 * passes it to the device in a blocking call and reads the reply before that object is freed.
 * Device failures travel back as libfido2 result codes, not as exceptions.
 */
#include "app/passkeys/security_key_device.h"

#include <fido.h>

#include <mutex>

#include "app/passkeys/cbor_reader.h"
#include "shared/foundation/native_failure.h"

namespace riduve {
namespace {

// Bounds the list that present() allocates: with 20 devices attached, at most 16 are reported.
constexpr std::size_t kMaxDevices = 16;

// libfido2's free functions take the address of a pointer so that they can null it. The deleter
// hands over the address of its own parameter, which gives unique_ptr the signature it needs.
template <class T, void (*Free)(T**)>
struct FidoFree {
  void operator()(T* value) const { Free(&value); }
};
using Cred = std::unique_ptr<fido_cred_t, FidoFree<fido_cred_t, fido_cred_free>>;
using Assert = std::unique_ptr<fido_assert_t, FidoFree<fido_assert_t, fido_assert_free>>;
using Dev = std::unique_ptr<fido_dev_t, FidoFree<fido_dev_t, fido_dev_free>>;

// The source pointers belong to the credential or assertion object and die with it, hence the
// copy. A null pointer, as for an absent user ID, becomes an empty buffer.
crypto::Bytes copy(const unsigned char* data, std::size_t size) {
  return data == nullptr ? crypto::Bytes{} : crypto::Bytes(data, data + size);
}

class Libfido2Device final : public SecurityKeyDevice {
 public:
  explicit Libfido2Device(Dev device) : device_(std::move(device)) {}
  // The destructor body runs before device_ is destroyed, so the handle is closed first and freed
  // second; the Dev deleter only frees.
  ~Libfido2Device() override { fido_dev_close(device_.get()); }

  bool needsPin() override { return fido_dev_has_pin(device_.get()) && !fido_dev_has_uv(device_.get()); }

  int makeCredential(const SecurityKeyMakeRequest& request, SecurityKeyMade& made) override {
    const Cred cred(fido_cred_new());
    if (!cred) return FIDO_ERR_INTERNAL;
    int result = FIDO_OK;
    // Keeps the first error. Later setters still run but cannot overwrite it, so one check covers
    // them all before the device is touched.
    const auto step = [&](int code) {
      if (result == FIDO_OK) result = code;
    };
    step(fido_cred_set_type(cred.get(), request.coseAlgorithm));
    step(fido_cred_set_clientdata_hash(cred.get(), request.clientDataHash.data(), request.clientDataHash.size()));
    step(fido_cred_set_rp(cred.get(), request.relyingParty.c_str(), request.relyingParty.c_str()));
    step(fido_cred_set_user(cred.get(), request.userID.data(), request.userID.size(), request.userName.c_str(),
                            request.userName.c_str(), nullptr));
    // A resident credential can be found later from the relying party alone, without its ID.
    step(fido_cred_set_rk(cred.get(), FIDO_OPT_TRUE));
    // With a PIN, libfido2 verifies the user through it; asking for the
    // uv option as well is refused by keys without built-in verification.
    if (!request.pin) step(fido_cred_set_uv(cred.get(), FIDO_OPT_TRUE));
    // The extension has to be enabled at creation for getAssertion to obtain a secret from this
    // credential.
    step(fido_cred_set_extensions(cred.get(), FIDO_EXT_HMAC_SECRET));
    step(fido_cred_set_fmt(cred.get(), "none"));
    if (result != FIDO_OK) return result;
    result = fido_dev_make_cred(device_.get(), cred.get(), request.pin);
    if (result != FIDO_OK) return result;
    // The raw form carries no CBOR wrapping, unlike the data getAssertion has to unwrap.
    made.authenticatorData = copy(fido_cred_authdata_raw_ptr(cred.get()), fido_cred_authdata_raw_len(cred.get()));
    made.id = copy(fido_cred_id_ptr(cred.get()), fido_cred_id_len(cred.get()));
    return FIDO_OK;
  }

  int getAssertion(const SecurityKeyGetRequest& request, SecurityKeyGot& got) override {
    const Assert assertion(fido_assert_new());
    if (!assertion) return FIDO_ERR_INTERNAL;
    int result = FIDO_OK;
    const auto step = [&](int code) {
      if (result == FIDO_OK) result = code;
    };
    step(fido_assert_set_clientdata_hash(assertion.get(), request.clientDataHash.data(),
                                         request.clientDataHash.size()));
    step(fido_assert_set_rp(assertion.get(), request.relyingParty.c_str()));
    // An empty list adds no filter, which leaves the choice to the resident credentials on the
    // key.
    for (const auto& id : request.allowedCredentials) step(fido_assert_allow_cred(assertion.get(), id.data(), id.size()));
    if (!request.pin) step(fido_assert_set_uv(assertion.get(), FIDO_OPT_TRUE));
    step(fido_assert_set_extensions(assertion.get(), FIDO_EXT_HMAC_SECRET));
    step(fido_assert_set_hmac_salt(assertion.get(), request.hmacSalt.data(), request.hmacSalt.size()));
    if (result != FIDO_OK) return result;
    result = fido_dev_get_assert(device_.get(), assertion.get(), request.pin);
    if (result != FIDO_OK) return result;
    if (fido_assert_count(assertion.get()) == 0) return FIDO_ERR_NO_CREDENTIALS;
    // Several resident credentials answer in the authenticator's order,
    // newest first; the newest is taken.
    got.id = copy(fido_assert_id_ptr(assertion.get(), 0), fido_assert_id_len(assertion.get(), 0));
    got.userID = copy(fido_assert_user_id_ptr(assertion.get(), 0), fido_assert_user_id_len(assertion.get(), 0));
    // libfido2 hands the authenticator data over as a CBOR byte string.
    try {
      // For example, 37 bytes of data arrive as 0x58 0x25 and then the data: major type 2,
      // argument 37. Another type or trailing bytes are rejected. By then got already holds the
      // IDs, so callers may use it only after FIDO_OK.
      NativePasskey::CBORReader reader(crypto::ByteView(fido_assert_authdata_ptr(assertion.get(), 0),
                                                        fido_assert_authdata_len(assertion.get(), 0)));
      const auto header = reader.header();
      if (header.major != 2) return FIDO_ERR_RX_INVALID_CBOR;
      const auto data = reader.bytes(header.argument);
      if (!reader.atEnd()) return FIDO_ERR_RX_INVALID_CBOR;
      got.authenticatorData.assign(data.begin(), data.end());
    } catch (const NativeFailure&) {
      return FIDO_ERR_RX_INVALID_CBOR;
    }
    got.signature = copy(fido_assert_sig_ptr(assertion.get(), 0), fido_assert_sig_len(assertion.get(), 0));
    // One salt yields one 32-byte output. A missing or shorter one leaves hmacSecret unset while
    // the assertion still succeeds.
    if (fido_assert_hmac_secret_len(assertion.get(), 0) >= 32)
      got.hmacSecret = crypto::SecretBytes(crypto::ByteView(fido_assert_hmac_secret_ptr(assertion.get(), 0), 32));
    return FIDO_OK;
  }

  void cancel() override { fido_dev_cancel(device_.get()); }

 private:
  Dev device_;
};

class Libfido2Devices final : public SecurityKeyDevices {
 public:
  Libfido2Devices() {
    static std::once_flag initialised;
    // The static flag makes the library initialise once per process, however many instances are
    // created.
    std::call_once(initialised, [] { fido_init(0); });
  }

  std::vector<std::string> present() override {
    fido_dev_info_t* list = fido_dev_info_new(kMaxDevices);
    if (list == nullptr) return {};
    std::size_t found = 0;
    std::vector<std::string> paths;
    // A failed listing gives an empty result, the same as no device, so a polling caller simply
    // tries again.
    if (fido_dev_info_manifest(list, kMaxDevices, &found) == FIDO_OK) {
      for (std::size_t i = 0; i < found; ++i) {
        if (const char* path = fido_dev_info_path(fido_dev_info_ptr(list, i))) paths.emplace_back(path);
      }
    }
    // The count must match the one given to fido_dev_info_new. The paths were copied into strings,
    // so they outlive the list.
    fido_dev_info_free(&list, kMaxDevices);
    return paths;
  }

  std::unique_ptr<SecurityKeyDevice> open(const std::string& path) override {
    Dev device(fido_dev_new());
    if (!device || fido_dev_open(device.get(), path.c_str()) != FIDO_OK) return nullptr;
    // A device that speaks only the older U2F protocol is refused. It needs an explicit close here
    // because no Libfido2Device has taken it over yet.
    if (!fido_dev_is_fido2(device.get())) {
      fido_dev_close(device.get());
      return nullptr;
    }
    return std::make_unique<Libfido2Device>(std::move(device));
  }
};

}  // namespace

std::unique_ptr<SecurityKeyDevices> libfido2Devices() { return std::make_unique<Libfido2Devices>(); }

}  // namespace riduve

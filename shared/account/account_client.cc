// Construction, the account transport and the voucher checks.
#include "shared/account/account_client.h"

#include <exception>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "platform/http/transport_error.h"
#include "platform/runtime/task.h"
#include "shared/foundation/base64.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/json_reader.h"
#include "shared/foundation/json_writer.h"
#include "shared/foundation/native_failure.h"
#include "platform/runtime/main_actor.h"

namespace riduve {
namespace {

// The validation failures of the account client pair this unit with one of the numbers below, so a
// caller can tell which check refused. The header names the same numbers to callers, so a change
// here has to be made there too.
constexpr std::string_view kUnit = "NativeAccountClient";
constexpr unsigned kUnsafeDirectory = 217;
constexpr unsigned kBadRefusal = 254;
constexpr unsigned kNotCanonicalReply = 269;
constexpr unsigned kBodyTooLong = 273;
constexpr unsigned kDeadlinePassed = 280;
constexpr unsigned kStatusRefused = 285;
constexpr unsigned kBadPasskeyReply = 293;
constexpr unsigned kVoucherInLocalProof = 298;
constexpr unsigned kBadVoucherReply = 304;
constexpr unsigned kStatusNotForThisClient = 308;

constexpr std::string_view kEndpointUnit = "NativeEndpoint";
constexpr unsigned kVoucherNotNormalised = 95;

constexpr std::string_view kAccountPath = "native/account";
constexpr std::size_t kRequestMaxBytes = 8388608;
// Leaves room for the largest permitted value in its envelope. 1,048,576 bytes become 349,526
// groups of four Base64 characters, 1,398,104 in all. The other 146 bytes hold the fixed JSON text
// and the version, which take 68 with the longer version word. Raising kValueMaxBytes means
// raising this as well.
constexpr std::int64_t kAccountReplyLimit = 1398250;
constexpr std::size_t kValueMaxBytes = 1048576;
constexpr std::int64_t kVoucherReplyLimit = 4096;
constexpr std::uint64_t kQueuedExpiryMargin = 2;
constexpr auto kShortDeadline = std::chrono::seconds(30);
constexpr std::size_t kPasskeyLockedBytes = 44;

constexpr std::string_view kVoucherCheckBody = R"({"Version":"riduve-voucher-check-v1","Action":"check"})";
constexpr std::string_view kVoucherAvailable = R"({"Version":"riduve-voucher-check-v1","Status":"available"})";
constexpr std::string_view kVoucherUnavailable = R"({"Version":"riduve-voucher-check-v1","Status":"unavailable"})";

// The code as the HTTP step sends it: only the normalised form may travel.
void requireNormalisedVoucher(const std::string& code) {
  // Compares the code with its own normalised form and refuses a difference instead of correcting
  // it, so the text that is sent is exactly the one the caller holds.
  if (NativeEndpoint::normalizedVoucherCode(code) != code) {
    throw NativeFailure::validation(kEndpointUnit, kVoucherNotNormalised);
  }
}

// Turns the error word of a reply into the failure callers handle. It does not return: a word
// outside the list ends in the validation failure at the bottom, which is why checkReply needs no
// branch after calling it.
[[noreturn]] void throwRefusal(const std::string& word) {
  if (word == "denied") throw NativeStorageFailure(NativeStorageFailure::Case::authentication);
  if (word == "busy") throw NativeStorageFailure(NativeStorageFailure::Case::busy);
  if (word == "maintenance") throw NativeStorageFailure(NativeStorageFailure::Case::maintenance);
  if (word == "stale-view" || word == "clock") {
    try {
      // Thrown and caught on the spot because std::throw_with_nested stores the exception being
      // handled at that moment. Without this step the word would be lost, and isStaleView could
      // not tell "stale-view" from "clock".
      throw NativeAccountRefusal(word);
    } catch (const NativeAccountRefusal&) {
      std::throw_with_nested(NativeFailure::unavailable());
    }
  }
  throw NativeFailure::validation(kUnit, kBadRefusal);
}

}  // namespace

// Pass the failure as it was caught, by reference. The nested exception lives in the derived type
// made by std::throw_with_nested, so a copy made as a plain NativeFailure drops it and the answer
// becomes false.
bool isStaleView(const NativeFailure& failure) {
  if (failure.kind() != NativeFailure::Kind::unavailable) return false;
  try {
    // Does nothing when no exception is nested, and control then reaches the final false. A nested
    // refusal with the word "clock" gives false as well.
    std::rethrow_if_nested(failure);
  } catch (const NativeAccountRefusal& refusal) {
    return refusal.word() == "stale-view";
  } catch (...) {
  }
  return false;
}

NativeStateLock& NativeStateLock::operator=(NativeStateLock&& other) noexcept {
  if (this != &other) {
    // Swaps ownership in one step. If this lock holds 5 and the other 7, the inner exchange takes
    // 7 and leaves -1 behind, the outer one stores 7 and yields 5, and the temporary lock releases
    // 5 at the end of the block.
    NativeStateLock old(std::exchange(descriptor_, std::exchange(other.descriptor_, -1)));
  }
  return *this;
}

NativeAccountClient::NativeAccountClient(Url endpoint, Uuid installationID, std::filesystem::path directory,
                                         NativeServiceEnvironment environment,
                                         std::shared_ptr<NativeAccountLocalState> localState, Options options)
    : endpoint_(std::move(endpoint)),
      installationID_(installationID),
      directory_(std::move(directory)),
      environment_(environment),
      localState_(std::move(localState)),
      clock_(options.clock ? *options.clock : Clock::system()),
      transferBudget_(options.transferBudget ? options.transferBudget : &NativeTransferBudget::transfer()),
      accountBudget_(options.accountBudget ? options.accountBudget : &NativeTransferBudget::account()) {
  environment_.validate(endpoint_);
  struct stat status {};
  // Uses lstat so that a symbolic link is judged as a link and fails the directory test, even if
  // it points to a good directory. The mask covers the group and other bits: mode 0700 passes,
  // while 0750 leaves 050 and is refused.
  if (::lstat(directory_.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::getuid() ||
      (status.st_mode & 077) != 0) {
    throw NativeFailure::validation(kUnit, kUnsafeDirectory);
  }
  // The callback holds its own shared pointer instead of `this`, so the local state it calls stays
  // alive as long as the callback does.
  std::shared_ptr<NativeAccountLocalState> gate = localState_;
  http_ = std::make_unique<NativeSignedHTTP>(
      endpoint_, directory_,
      [gate](const std::filesystem::path& directory) { gate->requireNoSignOutInProgress(directory); }, clock_);
}

std::uint64_t NativeAccountClient::nowSeconds() const {
  const auto since = clock_.wallNow().time_since_epoch();
  // Rounds towards the past, so 12.9 s gives 12. A clock set before 1970 gives a negative count,
  // which becomes 0 because a cast to unsigned would turn it into a huge time.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string_view NativeAccountClient::transportVersion() const {
  // The same word is written into each account request and demanded back by checkReply and
  // passkeyLockedMaterial, so a reply made for the other environment is refused.
  return environment_ == NativeServiceEnvironment::localProof ? "riduve-native-account-local-v1"
                                                               : "riduve-account-transport-v1";
}

void NativeAccountClient::admitAccountRequest(WallTime deadline) {
  // The deadline is wall-clock time but the budget takes a point on the clock's now(), so the time
  // left is carried over. A deadline already past counts as zero time left, not as a negative
  // wait.
  const Duration left = std::max(Duration::zero(), std::chrono::duration_cast<Duration>(deadline - clock_.wallNow()));
  accountBudget_->admit(endpoint_, false, clock_.now() + left);
  // These checks follow the admission because it may wait: meanwhile the task may have been
  // cancelled, a sign-out begun or the deadline reached. A deadline equal to the present counts as
  // passed.
  throwIfCancelled();
  localState_->requireNoSignOutInProgress(directory_);
  if (!(deadline > clock_.wallNow())) throw TransportError(TransportError::Code::timedOut);
}

void NativeAccountClient::checkQueuedExpiry(std::optional<std::uint64_t> expiry) const {
  if (!expiry) return;
  // With an expiry of 100, a present time of 97 passes (99 < 100) and 98 throws (100 is not below
  // 100). Adding the margin to the present, instead of taking it from the unsigned expiry, avoids
  // wrapping round for expiries below 2.
  if (!(nowSeconds() + kQueuedExpiryMargin < *expiry)) throw ExpiredQueuedSession();
}

crypto::Bytes NativeAccountClient::transport(std::string_view kind, crypto::ByteView body, crypto::ByteView payload,
                                             WallTime deadline, const std::optional<std::string>& voucherCode,
                                             std::optional<std::uint64_t> sessionExpiry) {
  // Wraps the ready body in a signer with an empty signature, so both kinds of request share one
  // path. Capturing by reference works because the signer runs before signedTransport returns.
  return signedTransport(kind, payload, deadline, voucherCode, sessionExpiry, [&] {
    return std::pair(crypto::Bytes(body.begin(), body.end()), crypto::Bytes());
  });
}

crypto::Bytes NativeAccountClient::signedTransport(std::string_view kind, crypto::ByteView payload,
                                                   WallTime deadline, const std::optional<std::string>& voucherCode,
                                                   std::optional<std::uint64_t> sessionExpiry, const Signer& sign) {
  admitAccountRequest(deadline);
  checkQueuedExpiry(sessionExpiry);
  // Signing waits until the budget has admitted the request, so a statement whose lifetime counts
  // from its signing loses none of it in that queue.
  const auto [body, signature] = sign();
  const std::string bodyText = base64Encode(body);
  const std::string signatureText = base64Encode(signature);
  const std::string payloadText = base64Encode(payload);
  const std::string_view version = transportVersion();
  std::string text;
  // The fixed JSON text below takes 62 characters, so 68 covers it and the string need not grow
  // while it is filled.
  text.reserve(68 + version.size() + kind.size() + bodyText.size() + signatureText.size() + payloadText.size());
  // The parts are joined without JSON escaping. That holds for Base64 text and the version words;
  // `kind` must likewise contain no quote, backslash or control character.
  text.append(R"({"Version":")").append(version);
  text.append(R"(","Kind":")").append(kind);
  text.append(R"(","Body":")").append(bodyText);
  text.append(R"(","Signature":")").append(signatureText);
  text.append(R"(","Payload":")").append(payloadText);
  text.append(R"("})");
  const crypto::Bytes reply =
      post(kAccountPath, crypto::bytes_of(text), kAccountReplyLimit, deadline, voucherCode, sessionExpiry);
  return checkReply(reply);
}

crypto::Bytes NativeAccountClient::post(std::string_view path, crypto::ByteView body, std::int64_t replyLimit,
                                        WallTime deadline, const std::optional<std::string>& voucherCode,
                                        std::optional<std::uint64_t> sessionExpiry) {
  mainActor::enterOffMainActor("account client");
  // The limit applies to the finished request text, so for account requests the growth by a third
  // from Base64 counts towards it.
  if (body.size() > kRequestMaxBytes) throw NativeFailure::validation(kUnit, kBodyTooLong);
  if (voucherCode) requireNormalisedVoucher(*voucherCode);
  const auto url = endpoint_.appendingPath(path);
  if (!url) throw NativeFailure::invalidInput();
  // Only a refused HTTP status is converted below. Cancellation, an expiring session and a passed
  // deadline leave the loop as they were thrown, and command() relies on this to recognise
  // ExpiredQueuedSession.
  try {
    for (int attempt = 0;; ++attempt) {
      // Checked again on every pass, since waiting out a 429 can use up the session, the deadline
      // or the task itself.
      checkQueuedExpiry(sessionExpiry);
      const WallTime now = clock_.wallNow();
      if (!(deadline > now)) throw NativeFailure::validation(kUnit, kDeadlinePassed);
      throwIfCancelled();
      localState_->requireNoSignOutInProgress(directory_);

      HttpRequest request;
      request.url = url->absolute();
      request.method = "POST";
      request.body.assign(body.begin(), body.end());
      // Taken from the same clock reading that passed the deadline check, so it cannot come out
      // negative.
      request.timeout = std::chrono::duration_cast<Duration>(deadline - now);
      // Asks for the reply without compression, because the callers compare its bytes with an
      // expected text.
      request.headers = {{"Content-Type", "application/json"}, {"Accept-Encoding", "identity"}};
      if (voucherCode) request.headers.emplace_back("X-Riduve-Voucher", *voucherCode);

      // The last argument is true for attempts 0 and 1 and false for attempt 2, the final send. An
      // empty result means the request may be sent again.
      auto reply = http_->send(request, path, NativeSignedHTTP::Traffic::account, "application/json", replyLimit,
                               deadline, attempt < 2);
      if (reply) return std::move(*reply);
      if (attempt == 2) throw NativeStorageFailure(NativeStorageFailure::Case::busy);
      // The first send was admitted by signedTransport, so only resends are admitted here. Code
      // that calls post directly with the account path must call admitAccountRequest first.
      // Voucher paths skip the budget.
      if (path == kAccountPath) admitAccountRequest(deadline);
    }
  } catch (const NativeSignedHTTP::Status&) {
    // The refusal stays this check's failure; the status it came from
    // rides along (std::rethrow_if_nested) for whoever explains it.
    std::throw_with_nested(NativeFailure::validation(kUnit, kStatusRefused));
  }
}

crypto::Bytes NativeAccountClient::checkReply(crypto::ByteView reply) const {
  const auto json = readJson(reply);
  // Three members, with each of the three names present, leave no room for an extra one.
  if (!json.is_object() || json.size() != 3 || !json.contains("Version") || !json.contains("Value") ||
      !json.contains("Error")) {
    throw NativeFailure::invalidInput();
  }
  const auto& version = json.at("Version");
  if (!version.is_string() || version.get_ref<const std::string&>() != transportVersion()) {
    throw NativeFailure::invalidInput();
  }
  const auto& error = json.at("Error");
  const auto& value = json.at("Value");
  if (error.is_string()) {
    if (!value.is_null()) throw NativeFailure::validation(kUnit, kBadRefusal);
    throwRefusal(error.get<std::string>());
  }
  if (!error.is_null() || !value.is_string()) throw NativeFailure::invalidInput();
  const std::string& text = value.get_ref<const std::string&>();
  auto decoded = base64Decode(text);
  // Encoding the bytes again catches text that decodes but is not canonical. "QQ==" and "QR==" can
  // both decode to the byte 0x41, but only the first comes back unchanged.
  if (!decoded || decoded->size() > kValueMaxBytes || base64Encode(*decoded) != text) {
    throw NativeFailure::invalidInput();
  }
  // Rebuilds the one accepted spelling of a success reply. Parsing alone would let through extra
  // spaces, another member order or escaped characters, and the comparison below refuses them all.
  // Refusal replies have already thrown and are not held to this form.
  std::string expected;
  expected.reserve(48 + transportVersion().size() + text.size());
  expected.append(R"({"Version":")").append(transportVersion());
  expected.append(R"(","Value":")").append(text).append(R"(","Error":null})");
  if (!std::equal(reply.begin(), reply.end(), expected.begin(), expected.end())) {
    throw NativeFailure::validation(kUnit, kNotCanonicalReply);
  }
  return std::move(*decoded);
}

crypto::Bytes NativeAccountClient::passkeyLockedMaterial(crypto::ByteView account, const NativePasskeyProof& proof) {
  const std::string body = NativePasskey::unlockStatement(account, proof);
  const WallTime deadline = clock_.wallNow() + kShortDeadline;
  const crypto::Bytes value = transport("passkey", crypto::bytes_of(body), {}, deadline, std::nullopt, std::nullopt);
  // The decoded Value is itself a JSON text, so it is parsed and checked separately from the
  // envelope that checkReply has handled.
  const auto json = readJson(value);
  if (!json.is_array() || json.size() != 5) throw NativeFailure::invalidInput();
  std::vector<std::string> elements;
  for (const auto& element : json) {
    if (!element.is_string()) throw NativeFailure::invalidInput();
    elements.push_back(element.get<std::string>());
  }
  // Writing the parsed array out again and comparing bytes refuses any other spelling of the same
  // content. The account and credential are then matched, so lock material for another passkey is
  // not accepted.
  const std::string again = canonicalJson(json);
  if (!std::equal(value.begin(), value.end(), again.begin(), again.end()) || elements[0] != transportVersion() ||
      elements[1] != "passkey-locked" || elements[2] != NativeProfile::hex(account) ||
      elements[3] != NativeProfile::hex(proof.signIn.credential)) {
    throw NativeFailure::validation(kUnit, kBadPasskeyReply);
  }
  return NativeProfile::data(elements[4], kPasskeyLockedBytes);
}

bool NativeAccountClient::checkVoucher(const std::string& code) {
  if (environment_ == NativeServiceEnvironment::localProof) throw NativeFailure::validation(kUnit, kVoucherInLocalProof);
  requireNormalisedVoucher(code);
  const WallTime deadline = clock_.wallNow() + kShortDeadline;
  // The code is not part of the body: post sends it in the X-Riduve-Voucher header. The session
  // expiry is empty because no session is involved.
  const crypto::Bytes reply =
      post("voucher", crypto::bytes_of(kVoucherCheckBody), kVoucherReplyLimit, deadline, code, std::nullopt);
  const std::string_view text(reinterpret_cast<const char*>(reply.data()), reply.size());
  // Compares the whole reply, so even an added space or a reordered member is a failure and not a
  // "no".
  if (text == kVoucherAvailable) return true;
  if (text == kVoucherUnavailable) return false;
  throw NativeFailure::validation(kUnit, kBadVoucherReply);
}

NativeCreationResolution NativeAccountClient::voucherStatus(const VoucherDraft& draft) {
  if (environment_ == NativeServiceEnvironment::localProof || draft.installationID != installationID_) {
    throw NativeFailure::validation(kUnit, kStatusNotForThisClient);
  }
  // Checked before the dereference on the next step; the creation frame is treated the same way.
  if (!draft.voucherCode) throw NativeFailure::invalidInput();
  requireNormalisedVoucher(*draft.voucherCode);
  if (!draft.creationFrame) throw NativeFailure::invalidInput();
  const std::string body = R"({"Version":"riduve-voucher-check-v1","Action":"status","Bootstrap":")" +
                           base64Encode(*draft.creationFrame) + R"("})";
  const WallTime deadline = clock_.wallNow() + kShortDeadline;
  // No voucher code is passed on, so this request carries no voucher header. The code was needed
  // only for the checks above, and the creation frame in the body tells the service which creation
  // is meant.
  const crypto::Bytes reply =
      post("voucher/status", crypto::bytes_of(body), kVoucherReplyLimit, deadline, std::nullopt, std::nullopt);
  return NativeCreationResolution::fromVoucherCheck(reply, draft.creationFrame, draft.account, clock_);
}

}  // namespace riduve

// Account creation: the creation frame taken to the service, the
// installation connected to the new account, and the creation's result
// confirmed through a signed command.
#include <chrono>
#include <exception>
#include <string>

#include "platform/crypto/sha256.h"
#include "platform/runtime/task_local.h"
#include "shared/account/creation_frame.h"
#include "shared/account/native_authority.h"
#include "shared/connection/account_connection.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/package.h"
#include "shared/foundation/signed_frame.h"
#include "shared/foundation/voucher.h"

namespace riduve {
namespace {

constexpr std::uint8_t kCreationKind = 1;
constexpr int kCreationItems = 12;
constexpr std::size_t kCreationMaxBytes = 0x400000;
// Positions in the unpacked creation frame. The authority statement and its signature are two
// items there, while a checkpoint holds them joined as one frame.
constexpr std::size_t kAuthorityItem = 2;
constexpr std::size_t kAuthoritySignatureItem = 3;
constexpr std::size_t kCatalogItem = 9;
constexpr auto kCreateDeadline = std::chrono::seconds(30);
constexpr std::string_view kOperationResultCommand = "operation-result";
constexpr std::uint64_t kOperationResultLifetime = 60;

std::string digestHex(crypto::ByteView bytes) { return NativeProfile::hex(crypto::sha256(bytes)); }

}  // namespace

NativeAccountSnapshot NativeAccountConnection::createAccount(const NativeSetupDraft& draft) {
  // These checks and verifyCreationFrame run before the create request, so a draft refused by them
  // leaves the service untouched.
  if (draft.installationID != client_.installationID() || !draft.backupConfirmed) {
    throw NativeFailure::validation(kUnit, kDraftNotReady);
  }
  if (client_.environment() == NativeServiceEnvironment::localProof) {
    if (draft.voucherCode) throw NativeFailure::validation(kUnit, kVoucherOnProof);
  } else {
    if (!draft.voucherCode) throw NativeFailure::invalidInput();
    // The code is sent exactly as the draft holds it. One that normalizing would change is refused
    // here, not quietly rewritten.
    if (NativeEndpoint::normalizedVoucherCode(*draft.voucherCode) != *draft.voucherCode) {
      throw NativeFailure::validation("NativeEndpoint", 95);
    }
  }
  if (!draft.creationFrame) throw NativeFailure::invalidInput();
  const crypto::Bytes& package = *draft.creationFrame;
  const std::vector<crypto::Bytes> items =
      NativeProfile::unpack(package, kCreationKind, kCreationItems, kCreationMaxBytes);

  // The checkpoint is cut out of the package itself, so what verifyCreationFrame checks against
  // the draft's keys is what the service receives.
  NativeBootstrap bootstrap;
  bootstrap.publicFrame = package;
  bootstrap.checkpoint.authorityFrame = items[kAuthorityItem];
  // The signature goes directly after the statement. The comparison with the discovered history
  // below needs this exact byte layout.
  bootstrap.checkpoint.authorityFrame.insert(bootstrap.checkpoint.authorityFrame.end(),
                                             items[kAuthoritySignatureItem].begin(),
                                             items[kAuthoritySignatureItem].end());
  bootstrap.checkpoint.catalogFrame = items[kCatalogItem];
  verifyCreationFrame(bootstrap, draft.keyMaterial());

  // The expected answer is worked out here and compared as a whole. It ties the reply to this
  // transport version, this account and the digest of this very package, so a reply about another
  // creation does not match.
  const std::string createdReply = NativeProfile::canonicalArray(
      {std::string(client_.transportVersion()), "created", NativeProfile::hex(draft.access.identity.account),
       digestHex(package)});
  const auto created = [&](crypto::ByteView reply) {
    return std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()) == createdReply;
  };

  // On the local proof service a lost or garbled answer is settled by
  // looking: the account either starts with this creation's frame or is not
  // ours. Elsewhere the service answers a repeated create with its recorded
  // reply, so the caller simply creates again.
  std::exception_ptr createFailure;
  // Stays false in two cases: the request threw, which leaves createFailure set, or an answer came
  // that is not the expected text, which leaves it null.
  bool confirmed = false;
  try {
    const crypto::Bytes reply = client_.transport("create", package, {}, client_.clock().wallNow() + kCreateDeadline,
                                                  draft.voucherCode, std::nullopt);
    confirmed = created(reply);
  } catch (const Cancelled&) {
    // A cancelled caller gets out at once. Falling into the next handler would start a discovery
    // on its behalf.
    throw;
  } catch (...) {
    createFailure = std::current_exception();
  }
  if (!confirmed) {
    if (client_.environment() != NativeServiceEnvironment::localProof) {
      if (createFailure) std::rethrow_exception(createFailure);
      throw NativeFailure::validation(kUnit, kCreatedReply);
    }
    // The oldest frame is compared, not the newest, so the creation is still recognised after the
    // account has moved on. An empty history means that no account was made.
    const std::vector<crypto::Bytes> history = client_.discover(draft.access.identity);
    if (history.empty() || history.front() != bootstrap.checkpoint.authorityFrame) {
      throw NativeFailure::validation(kUnit, kNotOurCreation);
    }
  }

  // From here on the state comes from the snapshot, since reconnecting may yield a later one than
  // the creation's.
  NativeAccountSnapshot snapshot = reconnect(draft.access, bootstrap.checkpoint);
  const crypto::Bytes session = client_.deviceSession(snapshot.access, snapshot.checkpoint);
  const std::string body = NativeProfile::canonicalArray(
      {"creation", digestHex(signedBodyView(snapshot.checkpoint.authorityFrame)),
       digestHex(snapshot.checkpoint.catalogFrame), "0", digestHex(package)});
  const NativeAuthority authority(snapshot.checkpoint.authorityFrame);
  const crypto::Bytes result = client_.command(kOperationResultCommand, crypto::bytes_of(body), snapshot.access.identity,
                                               authority, session, snapshot.access.deviceSigning,
                                               kOperationResultLifetime);
  // The signed command must give the same text as the create reply. The reconnection has already
  // run by now, and a failure here does not undo it.
  if (!created(result)) throw NativeFailure::validation(kUnit, kOperationResult);
  return snapshot;
}

}  // namespace riduve

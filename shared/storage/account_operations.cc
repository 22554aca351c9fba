/*
 * Sends an account's voucher, resize and passkey requests as canonical statements and parses the
 * answers. Requests go through send(), which obtains a storage client, puts the account's id
 * before the fields and passes the held checkpoint along. Entitlement answers are read by the
 * offer and result types, passkey answers by readPasskeyList, which turns a refusal into an
 * exception. Names of passkeys are sealed and opened here with the epoch key of the held access,
 * so the service is sent only the sealed form.
 */
#include "shared/storage/account_operations.h"

#include <chrono>
#include <exception>
#include <utility>

#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/native_failure.h"

namespace riduve {
namespace {

// A passkey answer has to carry this origin as its second element, whatever endpoint the client
// talks to.
const std::string kOrigin{NativeProfile::productionOrigin};

}  // namespace

NativeAccountOperations::NativeAccountOperations(NativeDeviceAccess access, NativeCheckpoint checkpoint,
                                                 StorageSource storage)
    : access(std::move(access)), checkpoint(std::move(checkpoint)), storage(std::move(storage)) {}

// The access is duplicated through its own copy(), while the checkpoint and the storage source are
// copied plainly.
NativeAccountOperations::NativeAccountOperations(const NativeAccountOperations& other)
    : access(other.access.copy()), checkpoint(other.checkpoint), storage(other.storage) {}

NativeAccountOperations& NativeAccountOperations::operator=(const NativeAccountOperations& other) {
  // The copy is finished before anything here changes, so a throw while copying leaves this object
  // as it was. The temporary must reach a move assignment; without one this line would call itself
  // endlessly.
  if (this != &other) *this = NativeAccountOperations(other);
  return *this;
}

std::unique_ptr<NativeStorageClient> NativeAccountOperations::makeStorageClient(NativeAccountClient& client,
                                                                                const NativeDeviceAccess& access) {
  auto directory = client.entitlementDirectory();
  // The storage client is given a copy of the access, so the caller's own object stays with the
  // caller.
  return std::make_unique<NativeStorageClient>(client.endpoint(), client, access.copy(), std::move(directory));
}

std::string NativeAccountOperations::binding() const { return NativeProfile::hex(access.identity.account); }

std::vector<std::string> NativeAccountOperations::send(std::string_view label, std::string_view action,
                                                       const std::vector<std::string>& fields) const {
  // The storage source is called for each request, so addPasskey can call it up to three times.
  const auto client = storage();
  // The account id comes first, then the caller's fields in order: a resize preview of 1000 sends
  // the id and "1000".
  std::vector<std::string> elements{NativeProfile::hex(client->keys().identity.account)};
  elements.insert(elements.end(), fields.begin(), fields.end());
  const std::string body = NativeProfile::statement(label, action, elements);
  return client->control(label, action, crypto::bytes_of(body), checkpoint);
}

// ---- Entitlements ----

std::vector<std::string> NativeAccountOperations::entitlement(std::string_view action,
                                                              const std::vector<std::string>& fields) const {
  return send(kEntitlementLabel, action, fields);
}

std::optional<NativeVoucherOffer> NativeAccountOperations::previewVoucher(std::string_view code) const {
  return NativeVoucherOffer::fromStatement(entitlement("preview", {std::string(code)}), binding());
}

std::optional<NativeVoucherRedemption> NativeAccountOperations::redeemVoucher(std::string_view code) const {
  return NativeVoucherRedemption::fromStatement(entitlement("redeem", {std::string(code)}), binding());
}

NativeResizeOffer NativeAccountOperations::previewResize(std::uint64_t allowance) const {
  return NativeResizeOffer::fromStatement(entitlement("resize-preview", {NativeProfile::decimal(allowance)}),
                                          binding());
}

NativeResizeResult NativeAccountOperations::resize(std::uint64_t allowance, WallTime endsAt) const {
  // Whole seconds, the fraction cut off: a time 2.9 s past a second is sent
  // as that second.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(endsAt.time_since_epoch()).count();
  // The cast to seconds cuts toward zero, so half a second before the epoch becomes 0 and passes
  // the first test; the raw count catches it. A negative number must not reach the unsigned cast
  // below, where it would turn into a huge time.
  if (seconds < 0 || endsAt.time_since_epoch().count() < 0) throw NativeFailure::invalidInput();
  const auto answer = entitlement(
      "resize", {NativeProfile::decimal(allowance), NativeProfile::decimal(static_cast<std::uint64_t>(seconds))});
  return NativeResizeResult::fromStatement(answer, binding());
}

// ---- Passkey records ----

namespace {

// The listed name, when it was sealed in the access's epoch and opens.
std::optional<std::string> openListedName(const NativePasskeyEntry& entry, const NativeDeviceAccess& access) {
  // A name sealed in another epoch stays closed until it is sealed again.
  if (entry.epoch != access.epoch || access.epochKey.size() != 32) return std::nullopt;
  // One name that does not open must not cost the caller the whole list, so the entry is kept
  // without a name.
  try {
    return NativePasskey::openName(entry.sealedName, access.identity.account, entry.credential, entry.epoch,
                                   access.epochKey.view());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// A list answer has four head elements (label, origin, kind, account) and then four for each
// passkey. Anything else is rejected, apart from a refusal, which has five elements with the
// reason last.
std::vector<NativePasskeyEntry> NativeAccountOperations::readPasskeyList(const std::vector<std::string>& answer,
                                                                         const NativeDeviceAccess& access) {
  const std::string account = NativeProfile::hex(access.identity.account);
  const auto headIs = [&](std::string_view kind) {
    return answer[0] == kPasskeyLabel && answer[1] == kOrigin && answer[2] == kind && answer[3] == account;
  };
  // The size is tested before headIs, which reads the first four elements without a check of its
  // own. Five is not a multiple of four, so a refusal cannot be mistaken for a list.
  if (answer.size() == 5 && headIs("refused")) throw NativePasskeyRefused(answer[4]);
  if (answer.size() < 4 || answer.size() % 4 != 0 || !headIs("passkeys")) {
    throw NativeFailure::validation(kUnit, kPasskeyList);
  }

  std::vector<NativePasskeyEntry> entries;
  // The test above leaves at least four elements, so the subtraction cannot wrap: 4 elements give
  // 0 entries and 12 give 2.
  entries.reserve(answer.size() / 4 - 1);
  // A row holds the credential, the creation time, the epoch and the sealed name, in that order.
  for (std::size_t row = 4; row < answer.size(); row += 4) {
    const auto created = entitlement::number(answer[row + 1]);
    const auto epoch = entitlement::number(answer[row + 2]);
    if (!created || !epoch) throw NativeFailure::invalidInput();
    NativePasskeyEntry entry;
    entry.credential = NativeProfile::data(answer[row]);
    entry.created = static_cast<double>(*created);
    entry.epoch = *epoch;
    entry.sealedName = NativeProfile::data(answer[row + 3], NativePasskey::kSealedNameSize);
    // Runs after the fields above are set, because it reads the credential, the epoch and the
    // sealed name from the entry.
    entry.name = openListedName(entry, access);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Add, remove and rename are answered with the list as well, so one parser serves them all and a
// refusal reaches the caller as NativePasskeyRefused.
std::vector<NativePasskeyEntry> NativeAccountOperations::passkeys(std::string_view action,
                                                                  const std::vector<std::string>& fields) const {
  return readPasskeyList(send(kPasskeyLabel, action, fields), access);
}

std::vector<NativePasskeyEntry> NativeAccountOperations::addPasskey(crypto::ByteView credential,
                                                                    std::string_view algorithm,
                                                                    crypto::ByteView publicKey,
                                                                    crypto::ByteView locked,
                                                                    std::string_view name) const {
  if (credential.size() > kLongestCredential) throw NativeFailure::invalidInput();
  // The name is sealed for this account, credential and epoch. openListedName passes the same
  // three to open it, so a name listed under other values would not match.
  const crypto::Bytes sealed =
      NativePasskey::sealName(name, access.identity.account, credential, access.epoch, access.epochKey.view());
  const std::string credentialHex = NativeProfile::hex(credential);
  const std::vector<std::string> fields{credentialHex,
                                        std::string(algorithm),
                                        NativeProfile::hex(publicKey),
                                        NativeProfile::hex(locked),
                                        NativeProfile::decimal(access.epoch),
                                        NativeProfile::hex(sealed)};
  try {
    return passkeys("add", fields);
  } catch (const NativePasskeyRefused& refused) {
    // Only "exists" leads on to the replacement below; other refusals go to the caller.
    if (refused.reason() != "exists") throw;
  }
  // The credential is registered already (an earlier add whose answer was
  // lost, or a passkey made again on the same authenticator): replace the
  // record. Between the two requests the account holds none for it.
  try {
    passkeys("remove", {credentialHex});
  } catch (const NativePasskeyRefused& refused) {
    // "unknown" means that the record is already gone, which is all this step is for.
    if (refused.reason() != "unknown") throw;
  }
  // Sends the same fields and sealed name again. This attempt has no handler, so even a second
  // "exists" is thrown to the caller.
  return passkeys("add", fields);
}

std::vector<NativePasskeyEntry> NativeAccountOperations::removePasskey(crypto::ByteView credential) const {
  return passkeys("remove", {NativeProfile::hex(credential)});
}

// Seals the new name in the current epoch and sends that epoch with it, so an entry whose old name
// was sealed in an earlier epoch can be read again afterwards.
std::vector<NativePasskeyEntry> NativeAccountOperations::renamePasskey(crypto::ByteView credential,
                                                                       std::string_view name) const {
  if (credential.size() > kLongestCredential) throw NativeFailure::invalidInput();
  const crypto::Bytes sealed =
      NativePasskey::sealName(name, access.identity.account, credential, access.epoch, access.epochKey.view());
  return passkeys("rename",
                  {NativeProfile::hex(credential), NativeProfile::decimal(access.epoch), NativeProfile::hex(sealed)});
}

}  // namespace riduve

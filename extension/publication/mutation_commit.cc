// The storage client's commit of a prepared mutation (storage_client.h).
// It lives with the publication library because it runs the publication
// record's check before every pass.
#include <exception>
#include <filesystem>

#include "extension/publication/collection_file.h"
#include "extension/publication/publication_record.h"
#include "platform/crypto/sha256.h"
#include "platform/log/log.h"
#include "platform/runtime/task.h"
#include "shared/account/frame_verification.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/canonical_statement.h"
#include "shared/foundation/core_services.h"
#include "shared/foundation/durable_file.h"
#include "shared/foundation/failure_class.h"
#include "shared/foundation/native_failure.h"
#include "shared/foundation/signed_request.h"
#include "shared/storage/storage_client.h"

namespace riduve {

namespace {

constexpr std::string_view kReservationLabel = "riduve-reservation-v1";
constexpr std::string_view kPublicationLabel = "riduve-publication-v1";
constexpr std::size_t kPublicationMaxBytes = 4096;
constexpr std::uint8_t kLastAttempt = 2;

std::string digestHex(crypto::ByteView bytes) { return NativeProfile::hex(crypto::sha256(bytes)); }

std::vector<std::string> outcome(std::initializer_list<std::string_view> fields) {
  std::vector<std::string> out{std::string(NativeStorageClient::kStateLabel), std::string(NativeProfile::productionOrigin), "outcome"};
  for (const auto field : fields) out.emplace_back(field);
  return out;
}

std::filesystem::path pathOf(const std::string& url) {
  constexpr std::string_view scheme = "file://";
  return url.rfind(scheme, 0) == 0 ? std::filesystem::path(url.substr(scheme.size())) : std::filesystem::path(url);
}

// The mutation failed its own record check (a staged file changed on disk
// since it was prepared, or one cannot be read): it is never sent as it is.
// A record this computer cannot read just now is no such failure.
struct RecordRefused {};

// Reservation, puts and publication: one pass over the mutation. Returns
// once the publication is committed; throws NativeUploadClosed for a
// closed upload, RecordRefused when the mutation fails its record check,
// uncertain when a failed publication cannot be confirmed.
void commitPass(NativeStorageClient& client, const NativePreparedMutation& mutation,
                const NativeStorageClient::Progress& progress) {
  const NativeDeviceAccess& keys = client.keys();
  const NativeCheckpoint& checkpoint = mutation.predecessor;
  try {
    NativeCatalog::verifyPublicationRecord(mutation, keys);
  } catch (...) {
    // Only a final failure is a verdict on the record: a check that fired,
    // a record that does not parse, a staged file that cannot be read for
    // any reason but a passing one (the disk's EIO, a file gone, EACCES,
    // ESTALE: every errno but those of failure_class.h's passing class).
    // Waiting would not help: the same staged files fail the same way
    // until somebody acts, while settling costs only a fresh preparation
    // from the file's local content. This computer unable to read it just
    // now (out of descriptors or memory, EAGAIN) or something unavailable
    // says nothing of it: the attempt stays as it is, and what an earlier
    // pass reserved or sent with it stays the service's.
    const std::exception_ptr failure = std::current_exception();
    if (failureClass(failure) != FailureClass::final) throw;
    Logger("app.riduve.Riduve.fs", "publication")
        .error("A prepared upload fails its own check: %s", describeFailure(failure).c_str());
    throw RecordRefused();
  }
  if (auto answer = client.publicationResult(mutation.publicationPayload, checkpoint)) {
    client.verifyCommitted(*answer, mutation);
    return;
  }

  const auto reservation = client.exchange(kReservationLabel, "prepare", mutation.preparePayload, checkpoint);
  const std::string authority = NativeSignedRequest::authorityDigest(checkpoint.authorityFrame);
  const bool prepared = reservation.size() == 11 && reservation[2] == "outcome" && reservation[3] == "prepared" &&
                        reservation[4] == NativeProfile::hex(mutation.operationID) &&
                        reservation[7] == NativeProfile::hex(keys.identity.account) &&
                        reservation[8] == digestHex(mutation.preparePayload) && reservation[9] == authority &&
                        reservation[10] == digestHex(checkpoint.catalogFrame);
  if (!prepared) throw NativeFailure::validation(NativeStorageClient::kUnit, NativeStorageClient::kMutationPrepared);

  // Sizes as the file system reports them, read once: no object is read
  // twice for its share of the progress.
  double total = 0;
  double uploaded = 0;
  if (progress) {
    for (const auto& url : mutation.immutableFiles) {
      std::error_code error;
      const auto size = std::filesystem::file_size(pathOf(url), error);
      if (!error) total += static_cast<double>(size);
    }
    if (total == 0) total = 1;
  }
  const std::uint64_t cap = NativeCrypto::payloadLimits().partSize;
  const auto notVerified = outcome({"not-verified"});
  for (std::uint8_t attempt = 0;; ++attempt) {
    for (const auto& url : mutation.immutableFiles) {
      const auto path = pathOf(url);
      const crypto::Bytes id = NativeProfile::data(path.filename().string(), 32);
      const crypto::Bytes bytes = NativeProfile::readFile(path, cap);
      client.put(bytes, id, mutation.operationID, checkpoint, attempt);
      if (progress && attempt == 0) {
        uploaded += static_cast<double>(bytes.size());
        progress(std::min(uploaded / total, 1.0));
      }
    }

    std::optional<std::vector<std::string>> answer;
    try {
      answer = client.exchange(kPublicationLabel, "publish", mutation.publicationPayload, checkpoint);
    } catch (const NativeUploadClosed&) {
      throw;
    } catch (const Cancelled&) {
      throw;
    } catch (...) {
      // Whether it took effect is asked below.
    }
    if (answer && *answer == notVerified) {
      if (attempt == kLastAttempt) throw NativeUploadClosed();
      continue;
    }
    if (answer) {
      try {
        client.verifyCommitted(*answer, mutation);
        return;
      } catch (const NativeUploadClosed&) {
        throw;
      } catch (const Cancelled&) {
        throw;
      } catch (...) {
        // An answer that does not verify is settled like a lost one.
      }
    }
    try {
      if (auto result = client.publicationResult(mutation.publicationPayload, checkpoint)) {
        client.verifyCommitted(*result, mutation);
        return;
      }
    } catch (const Cancelled&) {
      throw;
    } catch (...) {
    }
    throw NativeFailure::uncertain();
  }
}

}  // namespace

std::optional<NativeCollection> NativeStorageClient::commitMutation(const NativePreparedMutation& mutation,
                                                                    const Progress& progress) {
  try {
    commitPass(*this, mutation, progress);
    return NativeCollection::fromJson(mutation.expectedCollection);
  } catch (const NativeUploadClosed&) {
  } catch (const RecordRefused&) {
    // Kept, such a mutation would be refused by every later commit. An
    // earlier pass may have reserved, put or even published it, so it is
    // settled like a closed upload; its statements are all that the
    // settling sends.
  }
  if (auto collection = committedCollection(mutation)) return collection;
  cancelReservation(mutation.operationID, mutation.preparePayload, mutation.predecessor);
  return committedCollection(mutation);
}

std::optional<NativeCollection> NativeStorageClient::committedCollection(const NativePreparedMutation& mutation) {
  // No record check: the question names the publication statement only,
  // and a committed answer is verified against the mutation below. A
  // mutation whose staged files changed can still be settled.
  const auto answer = publicationResult(mutation.publicationPayload, mutation.predecessor);
  if (!answer) return std::nullopt;
  verifyCommitted(*answer, mutation);
  return NativeCollection::fromJson(mutation.expectedCollection);
}

void NativeStorageClient::verifyCommitted(const std::vector<std::string>& answer,
                                          const NativePreparedMutation& mutation) const {
  NativeCrypto::verifyCheckpoint(mutation.candidate, keys_);
  NativeCrypto::verifyCheckpoint(mutation.predecessor, keys_);
  const auto publication =
      NativeProfile::parseStatement(mutation.publicationPayload, kPublicationLabel, "publish", 7, kPublicationMaxBytes);
  const NativeCollection expected = NativeCollection::fromJson(mutation.expectedCollection);
  const auto committed =
      outcome({"committed", publication[4], NativeProfile::decimal(expected.totalSize()),
               NativeProfile::hex(keys_.identity.account), digestHex(mutation.publicationPayload),
               NativeSignedRequest::authorityDigest(mutation.candidate.authorityFrame),
               digestHex(mutation.candidate.catalogFrame)});
  if (answer != committed) throw NativeFailure::validation(kUnit, kMutationCommitted);
}

std::pair<std::uint64_t, std::uint64_t> NativeStorageClient::sizeChange(
    std::uint64_t size, const std::optional<NativeConfirmedVersion>& base, const NativeCollection& collection) {
  if (size > NativeCrypto::payloadLimits().fileAllowance) throw NativeStorageFailure(NativeStorageFailure::Case::capacity);
  if (!base) return {size, 0};
  const auto file = NativeCollectionFiles::file(collection, base->fileID);
  if (!file || !(file->version == *base)) throw NativeFailure::conflict();
  return {size, base->size};
}

}  // namespace riduve

// Verification of a checkpoint that carries its histories: the authority
// history is replayed from the genesis, the catalog history (a second
// hash-linked chain, one frame per published catalog revision) is verified
// frame by frame against the replayed authorities, both must end at the
// checkpoint's frames, and the catalog's epoch must be the authority's.
//
// Every call checks every rule of every frame from the first. Only the
// Ed25519 check of a signature that already verified in this process is
// skipped (see signature_batch.h), so a failure is the same on every call.
#pragma once

#include <string>
#include <vector>

#include "platform/crypto/secret.h"
#include "shared/account/account_identity.h"
#include "shared/foundation/account_records.h"
#include "shared/account/native_authority.h"

namespace riduve::NativeCheckpointVerification {

// The elements of the current catalog statement (13 texts). Throws
// NativeFailure: invalidInput when a history is missing; validation when a
// history is empty or does not end at the checkpoint's frame, or when the
// current catalog's epoch differs from the current authority's; and the
// failures of the replay and of verifyCatalogHistory.
std::vector<std::string> verify(const NativeCheckpoint& checkpoint, const NativeAccountIdentity& identity);

// Verifies `history` (oldest first; 1 to 8,192 frames, at most 32 MiB)
// against `authorities` (a replayed chain) and returns the elements of the
// last frame's statement. Every authority's catalog anchor must be one of
// the history's frames. Throws NativeFailure (validation for broken rules
// and signatures; invalidInput for a non-decimal epoch, a frame naming no
// authority of the chain, a device signer outside that authority's roster,
// or a missing anchoring authority) and passes the statement reader's and
// hex decoder's failures through.
std::vector<std::string> verifyCatalogHistory(const std::vector<crypto::Bytes>& history,
                                              const std::vector<NativeAuthority>& authorities,
                                              const NativeAccountIdentity& identity);

}  // namespace riduve::NativeCheckpointVerification

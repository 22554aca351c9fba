// The consistency check of a prepared mutation's publication record: the
// predecessor and candidate checkpoints, the reservation package with its
// begin package, the publication statement, the expected collection and
// the object files must all describe one and the same operation.
//
// Formats (A = hex account id, O = hex operation id, H = SHA-256, C and P
// the catalog statements of the candidate and the predecessor):
//   reservation package  OMBXPK01 kind 6: reservation statement
//                        ["riduve-reservation-v1", origin, "prepare", A, O] |
//                        begin package | plan statement
//                        ["riduve-transfer-v1", origin, "plan", A, O, hex(plan list)]
//   begin package        OMBXPK01 kind 2: begin statement
//                        ["riduve-publication-v1", origin, "begin", A, O, C[10],
//                        kind, hex H(predecessor's authority statement), C[5]] |
//                        candidate catalog frame | root record envelope |
//                        reference pack | objects list | commitment | empty
//   objects list         u32 count (<= 20,000) | count x (id (32) | H(envelope) (32) |
//                        u32 length (146..65536)), ids strictly ascending
//   commitment           0x00, or 0x01 | H(operation statement) | payload id | H(plan)
//   publication          ["riduve-publication-v1", origin, "publish", A, C[10], O,
//                        hex H(reservation package)]
#pragma once

#include <string_view>

#include "shared/account/device_access.h"
#include "shared/foundation/account_records.h"

namespace riduve::NativeCatalog {

inline constexpr std::string_view kUnit = "NativeCatalog";
inline constexpr unsigned kLineChain = 124;       // operation id, authority, candidate, previous frame
inline constexpr unsigned kLineSequence = 126;    // sequence number, projection, projection digest
inline constexpr unsigned kLineReservation = 129; // reservation statement
inline constexpr unsigned kLineBegin = 131;       // begin statement, frame, reference pack, last item
inline constexpr unsigned kLinePublication = 132; // publication statement
inline constexpr unsigned kLineRoot = 135;        // root reference of the catalog statement
inline constexpr unsigned kLinePlanKey = 141;     // the plan stored under another key
inline constexpr unsigned kLineRow = 145;         // a parts-table row without exactly 3 strings
inline constexpr unsigned kLineCommitment = 153;  // commitment or plan statement
inline constexpr unsigned kLineObjectCount = 155; // more than 20,000 listed objects
inline constexpr unsigned kLineObject = 159;      // a listed object out of order, unknown, repeated or mis-sized
inline constexpr unsigned kLineFileCount = 163;   // object files and announced objects differ in number
inline constexpr unsigned kLineFile = 169;        // an object file's length or digest

inline constexpr std::size_t kMaxListedObjects = 20000;

// Passes or throws at the first mismatch, in the order of the checks:
// checkpoint verification's failures; validation (kUnit, line) with the
// lines above; invalidInput for an unreadable or maximal predecessor
// sequence, no root reference, a content file missing or changed, no plan
// with the file's plan digest, an unreadable parts table, a part length
// outside 1..8 MiB, a wrong part object id, or an object file not
// announced or listed twice; the failures of package unpacking, statement
// parsing, hex decoding, metadata opening, plan parsing, JSON parsing and
// file reading pass through; a file that this computer cannot read just now
// (out of descriptors or memory, a failing disk) is PosixError, not a
// refusal. Reads each object file once; changes nothing.
void verifyPublicationRecord(const NativePreparedMutation& mutation, const NativeDeviceAccess& access);

}  // namespace riduve::NativeCatalog

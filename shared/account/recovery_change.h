// The statements and package layout of one recovery change, written by the
// attempt builder and rebuilt by the attempt's validation from the same code,
// so that the two can never disagree on a byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/crypto/secret.h"

namespace riduve::NativeRecoveryChange {

inline constexpr std::size_t kOperationIDBytes = 16;

// The prepare payload.
inline constexpr std::uint8_t kPrepareKind = 6;
inline constexpr int kPrepareItems = 3;
inline constexpr std::size_t kPrepareStatement = 0;
inline constexpr std::size_t kPreparePublication = 1;
inline constexpr std::size_t kPreparePlan = 2;

// The publication package.
inline constexpr std::uint8_t kPublicationKind = 2;
inline constexpr int kPublicationItems = 7;
inline constexpr std::size_t kPublicationBegin = 0;
inline constexpr std::size_t kPublicationCatalog = 1;
inline constexpr std::size_t kPublicationRoot = 2;
inline constexpr std::size_t kPublicationPage = 3;
inline constexpr std::size_t kPublicationObjects = 4;
inline constexpr std::size_t kPublicationCommitment = 5;
inline constexpr std::size_t kPublicationChange = 6;

// The authority-change package.
inline constexpr std::uint8_t kChangeKind = 3;
inline constexpr int kChangeItems = 7;
inline constexpr std::size_t kChangeAuthority = 0;
inline constexpr std::size_t kChangeAuthoritySignature = 1;
inline constexpr std::size_t kChangeEnvelopes = 2;
inline constexpr std::size_t kChangeRequest = 3;
inline constexpr std::size_t kChangeRequestSignature = 4;
inline constexpr std::size_t kChangeAccept = 5;
inline constexpr std::size_t kChangeAcceptSignature = 6;

// A recovery uploads no object but the root record, so its objects list is
// empty (a u32 count of 0) and its revision commits to no payload (0x00).
crypto::Bytes emptyObjectsList();
crypto::Bytes noPayloadCommitment();

// The unsigned statements of the change; hex arguments are lower case.
std::string prepareStatement(const std::string& accountHex, const std::string& operationIDHex);
std::string planStatement(const std::string& accountHex, const std::string& operationIDHex);
std::string beginStatement(const std::string& accountHex, const std::string& operationIDHex,
                           const std::string& changeHex, const std::string& operation,
                           const std::string& authorityDigestHex, const std::string& catalogFrameDigestHex);
std::string publishStatement(const std::string& accountHex, const std::string& changeHex,
                             const std::string& operationIDHex, const std::string& prepareDigestHex);

}  // namespace riduve::NativeRecoveryChange

// age v1 with X25519 recipients: wrapping a fresh file key for one
// recipient, and unwrapping it with an identity, checking the header MAC and
// deriving the stream key.
#pragma once

#include "core/age_header.h"
#include "platform/crypto/secret.h"
#include "platform/crypto/x25519.h"

namespace riduve::core::age {

struct SealedPrefix {
  crypto::Bytes prefix;            // header text, MAC line and nonce
  crypto::SecretBytes stream_key;  // the STREAM key for the payload after it
};

// A header with exactly one X25519 stanza for `recipient`, a random file key
// and a random nonce. The prefix is 184 bytes.
SealedPrefix seal_prefix(const crypto::PublicKey32& recipient);

// Unwraps the file key of `header` with the 32-byte X25519 secret key
// `identity`, checks the MAC and returns the stream key. Throws
// AgeError(header) for a malformed X25519 stanza or a low-order share,
// AgeError(no_match) when no stanza opens, AgeError(mac) for a wrong MAC.
crypto::SecretBytes open_prefix(const Header& header, crypto::ByteView identity);

}  // namespace riduve::core::age

/*
 * Turns 16 bytes of entropy into twelve words and loads the list they are taken from. wordList()
 * accepts only bytes with one fixed SHA-256 digest, and the constructor then looks up 11-bit
 * indexes in the list it returned. Destruction, assignment and a failed construction all go
 * through wipe().
 */
#include "shared/foundation/native_mnemonic.h"

#include "platform/crypto/sha256.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/native_failure.h"

namespace riduve {

namespace {

constexpr std::string_view kEnglishDigest =
    "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda";

}  // namespace

NativeMnemonic::NativeMnemonic(crypto::ByteView entropy, const std::vector<std::string>& wordList) {
  if (entropy.size() != 16) throw NativeFailure::validation("NativeKeys", 45);
  crypto::SecretBytes bits(17);
  std::copy(entropy.begin(), entropy.end(), bits.data());
  // The loop reads 12 x 11 = 132 bits, so only the top 4 bits of this byte reach an index.
  bits[16] = crypto::sha256(entropy)[0];
  words_.reserve(12);
  try {
    for (int k = 0; k < 12; ++k) {
      unsigned index = 0;
      // Bits are taken most significant first and words straddle bytes: word 1 covers bits 11 to
      // 21, the last 5 of byte 1 and the first 6 of byte 2.
      for (int b = 11 * k; b < 11 * k + 11; ++b) {
        index = index << 1 | ((bits[static_cast<std::size_t>(b / 8)] >> (7 - b % 8)) & 1);
      }
      words_.push_back(wordList.at(index));
    }
  } catch (...) {
    // No destructor runs for a constructor that throws.
    wipe();
    throw;
  }
}

NativeMnemonic::~NativeMnemonic() { wipe(); }

NativeMnemonic::NativeMnemonic(NativeMnemonic&& other) noexcept : words_(std::move(other.words_)) {
  other.words_.clear();
}

NativeMnemonic& NativeMnemonic::operator=(NativeMnemonic&& other) noexcept {
  if (this != &other) {
    // Must come before the vector assignment, which would release the old storage with the words
    // still in it.
    wipe();
    words_ = std::move(other.words_);
    other.words_.clear();
  }
  return *this;
}

void NativeMnemonic::wipe() noexcept {
  for (auto& word : words_) crypto::wipe(word.data(), word.size());
  words_.clear();
}

std::vector<std::string> NativeMnemonic::wordList(crypto::ByteView fileBytes) {
  auto digest = crypto::sha256(fileBytes);
  if (NativeProfile::hex(digest) != kEnglishDigest) throw NativeFailure::validation("NativeKeys", 40);
  // With the digest checked the bytes are the published ASCII list, so no
  // UTF-8 repair is ever needed.
  std::vector<std::string> words;
  std::string_view text(reinterpret_cast<const char*>(fileBytes.data()), fileBytes.size());
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) words.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (words.size() != 2048) throw NativeFailure::validation("NativeKeys", 42);
  return words;
}

}  // namespace riduve

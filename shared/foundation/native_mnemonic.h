// The 12-word recovery phrase: 16 bytes of entropy written with the
// published BIP-39 English word list (128 bits plus a 4-bit checksum,
// 11 bits per word). The words are the account's secret: a phrase is
// move-only and wipes its words when released.
#pragma once

#include <string>
#include <vector>

#include "platform/crypto/secret.h"

namespace riduve {

class NativeMnemonic {
 public:
  // The 12 words of `entropy` from `wordList` (the list wordList()
  // returned). Throws validation ("NativeKeys", 45) unless the entropy is
  // 16 bytes.
  NativeMnemonic(crypto::ByteView entropy, const std::vector<std::string>& wordList);
  ~NativeMnemonic();
  // A move leaves the source empty; an assignment wipes the words it replaces.
  NativeMnemonic(NativeMnemonic&& other) noexcept;
  NativeMnemonic& operator=(NativeMnemonic&& other) noexcept;
  NativeMnemonic(const NativeMnemonic&) = delete;
  NativeMnemonic& operator=(const NativeMnemonic&) = delete;

  const std::vector<std::string>& words() const { return words_; }

  // Checks the word-list file and returns its 2048 words in file order.
  // A digest other than the published list's: validation ("NativeKeys",
  // 40), checked before anything is split; not exactly 2048 non-empty
  // lines: validation ("NativeKeys", 42).
  static std::vector<std::string> wordList(crypto::ByteView fileBytes);

  // The bytes of the resource "NativeEnglish.txt" compiled into the
  // program; pass them to wordList().
  static crypto::ByteView bundledWordListResource();

 private:
  // Overwrites every word and empties the list. The words are short enough
  // to live inside their string objects, so the list's storage is the
  // secret: it is reserved once, never reallocated, and wiped before it is
  // released.
  void wipe() noexcept;

  std::vector<std::string> words_;
};

}  // namespace riduve

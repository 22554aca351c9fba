#include "shared/foundation/native_mnemonic.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/fs/testing/build_tree.h"
#include "shared/foundation/byte_coding.h"
#include "shared/foundation/test_support.h"

namespace riduve {
namespace {

using crypto::Bytes;
using riduve::testing::expectValidation;

const std::vector<std::string>& english() {
  static const auto list = NativeMnemonic::wordList(NativeMnemonic::bundledWordListResource());
  return list;
}

std::string joined(const NativeMnemonic& phrase) {
  std::string out;
  for (const auto& word : phrase.words()) out += (out.empty() ? "" : " ") + word;
  return out;
}

TEST(NativeMnemonic, BundledListIsThePublishedOne) {
  ASSERT_EQ(english().size(), 2048u);
  EXPECT_EQ(english().front(), "abandon");
  EXPECT_EQ(english().back(), "zoo");
  // The copy that ships beside the programs is the same file.
  std::ifstream file(riduve::testing::buildDirectory() / "resources/NativeEnglish.txt", std::ios::binary);
  std::stringstream contents;
  contents << file.rdbuf();
  auto text = contents.str();
  EXPECT_EQ(NativeMnemonic::wordList(crypto::bytes_of(text)), english());
}

TEST(NativeMnemonic, AlteredListsFailTheDigestBeforeSplitting) {
  auto resource = NativeMnemonic::bundledWordListResource();
  std::string original(resource.begin(), resource.end());
  std::string crlf;
  for (char c : original) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::vector<std::string> variants = {crlf, original.substr(0, original.size() - 1), original + "\n",
                                       original.substr(0, original.size() - 4)};
  for (const auto& variant : variants) {
    expectValidation([&] { NativeMnemonic::wordList(crypto::bytes_of(variant)); }, "NativeKeys", 40);
  }
}

TEST(NativeMnemonic, WritesTheEdgePhrases) {
  EXPECT_EQ(joined(NativeMnemonic(Bytes(16, 0), english())),
            "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about");
  EXPECT_EQ(joined(NativeMnemonic(Bytes(16, 0xFF), english())),
            "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong");
  for (std::size_t size : {0, 15, 17, 32}) {
    expectValidation([&] { NativeMnemonic(Bytes(size, 1), english()); }, "NativeKeys", 45);
  }
}

TEST(NativeMnemonic, MatchesThePublishedVectors) {
  std::ifstream file(riduve::testing::sourceDirectory() / "testdata/bip39/vectors.json");
  ASSERT_TRUE(file) << "no BIP-39 vectors in testdata/bip39";
  auto vectors = nlohmann::json::parse(file);
  int checked = 0;
  for (const auto& vector : vectors.at("english")) {
    auto entropyHex = vector.at(0).get<std::string>();
    if (entropyHex.size() != 32) continue;  // only 12-word phrases are used here
    NativeMnemonic phrase(NativeProfile::data(entropyHex), english());
    EXPECT_EQ(joined(phrase), vector.at(1).get<std::string>()) << entropyHex;
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

// The words live inside their string objects, so the list's storage holds
// the phrase: it is reserved once for the twelve words (never grown and left
// behind), and moving a phrase hands that storage on whole.
TEST(NativeMnemonic, KeepsItsWordsInOneStorageThatMovesWhole) {
  NativeMnemonic phrase(Bytes(16, 0x11), english());
  EXPECT_EQ(phrase.words().capacity(), 12u);
  const std::string* storage = phrase.words().data();
  const std::string text = joined(phrase);

  NativeMnemonic moved(std::move(phrase));
  EXPECT_EQ(moved.words().data(), storage);
  EXPECT_TRUE(phrase.words().empty());

  NativeMnemonic other(Bytes(16, 0x22), english());
  other = std::move(moved);
  EXPECT_EQ(other.words().data(), storage);
  EXPECT_EQ(joined(other), text);
  EXPECT_TRUE(moved.words().empty());

  // A list too short for an index fails part-way, after some words were made.
  // (the first word is index 0, the second 2047).
  const std::vector<std::string> shortList(english().begin(), english().begin() + 100);
  Bytes entropy(16, 0xFF);
  entropy[0] = 0x00;
  entropy[1] = 0x1F;
  EXPECT_THROW(NativeMnemonic(entropy, shortList), std::out_of_range);
}

}  // namespace
}  // namespace riduve

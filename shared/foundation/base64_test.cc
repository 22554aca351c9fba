#include "shared/foundation/base64.h"

#include <gtest/gtest.h>

namespace riduve {
namespace {

TEST(Base64, EncodesTheRfcVectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(base64Encode(crypto::bytes_of(plain)), encoded);
    // Appending keeps what the text held before.
    crypto::SecretText text = "{\"bytes\":\"";
    appendBase64(text, crypto::bytes_of(plain));
    EXPECT_EQ(std::string_view(text), std::string("{\"bytes\":\"") + encoded);
    auto decoded = base64Decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
  }
  crypto::Bytes high{0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64Encode(high), "+/+/");
  // Long texts, every length modulo 3, each byte value at each place.
  for (std::size_t size : {3000u, 3001u, 3002u}) {
    crypto::Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes) << size;
  }
}

TEST(Base64, RefusesOtherForms) {
  for (auto text : {"Zg", "Zg=", "Z===", "Zm9v\n", "-_-_", "Zh==", "Zm9=", "Zg==Zg==", "=Zg=", "Zm 9",
                    // A bad character in a group before the last.
                    "Zm-vYmFy", "Zm9vYm\x80yZg==", "Zm9vYmF=Zg=="}) {
    EXPECT_FALSE(base64Decode(text)) << text;
  }
}

}  // namespace
}  // namespace riduve

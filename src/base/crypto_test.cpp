/*
 * Checks the hashes and base64 texts against fixed expected values, then the decoder's refusals,
 * then round trips in both directions. The random bytes can only be checked for success and for
 * not repeating. No test here replaces the random source, so the system's own is exercised.
 */
#include "base/crypto.h"

#include <set>

#include <gtest/gtest.h>

namespace dovira {
namespace {

TEST(CryptoTest, Sha256KnownVectors) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Split updates, an empty one among them, must give the digest of the joined message.
  Sha256 h;
  h.update("a");
  h.update("");
  h.update("bc");
  Sha256Digest d = h.finish();
  EXPECT_EQ(hexLower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())), sha256Hex("abc"));
  h.update("abc");  // usable again after finish
  EXPECT_EQ(h.finish(), d);
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  EXPECT_EQ(hexLower(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(CryptoTest, Base64EncodesRfcVectors) {
  struct Case {
    std::string in, std, url, urlPadded;
  } cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg", "Zg=="},
      {"fo", "Zm8=", "Zm8", "Zm8="},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.in), c.std);
    EXPECT_EQ(base64UrlEncode(c.in), c.url);
    EXPECT_EQ(base64UrlEncode(c.in, true), c.urlPadded);
    EXPECT_EQ(*base64Decode(c.std), c.in);
    EXPECT_EQ(*base64UrlDecode(c.url), c.in);
    EXPECT_EQ(*base64UrlDecode(c.urlPadded, true), c.in);
  }
}

TEST(CryptoTest, Base64DecodingIsStrict) {
  const char* badStd[] = {
      "Zg",      // padding missing
      "Zg=",     // padding short
      "Zh==",    // unused bits set
      "Zm9=",    // unused bits set
      "Zg===",   // too much padding
      "Z===",    // a lone character
      "Zm=8",    // padding inside
      "=Zm8",    // padding first
      "Zm9v\n",  // white space
      " Zm9v",   // white space
      "Zm 9v",   // white space
      "Zm-_",    // URL alphabet
      "Zm9v====",
      "Zg==Zg==",  // padding in the middle of the text
      "Zm9\x80",
  };
  for (const char* t : badStd) {
    auto r = base64Decode(t);
    // Fatal on purpose: the next line reads the error, which exists only when decoding failed.
    ASSERT_FALSE(r) << t;
    EXPECT_TRUE(is(r.error(), ErrInvalidBase64)) << t;
  }
  // Unpadded decoding refuses even correct padding such as "Zg==", and lengths that leave a lone
  // last character.
  const char* badUrl[] = {"Zg==", "Zg=", "Zh", "Zm9", "Z", "Zm9vY", "+/+/", "Zm9v\r\n", "Zm9v="};
  for (const char* t : badUrl) EXPECT_FALSE(base64UrlDecode(t)) << t;
  EXPECT_FALSE(base64UrlDecode("Zg", true));
  EXPECT_FALSE(base64UrlDecode("+/+/", true));
}

TEST(CryptoTest, Base64RoundTripsEveryLengthAndByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t n = 0; n <= all.size(); n += 1) {
    // Takes the last `n` bytes, so lengths 0 to 256 cover all three tail sizes, and the longest
    // holds every byte value.
    std::string in = all.substr(256 - n);
    EXPECT_EQ(*base64Decode(base64Encode(in)), in);
    EXPECT_EQ(*base64UrlDecode(base64UrlEncode(in)), in);
  }
  // Whatever decodes must encode back to the same text (every 2-character tail).
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (char a : alphabet) {
    for (char b : alphabet) {
      std::string t = std::string("Zm9v") + a + b;
      auto r = base64UrlDecode(t);
      // Only a last character with four zero low bits (A, Q, g or w) decodes; the other pairs are
      // rightly refused and skipped.
      if (r) {
        EXPECT_EQ(base64UrlEncode(*r), t);
      }
    }
  }
}

TEST(CryptoTest, RandomBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    std::string buf(32, '\0');
    ASSERT_FALSE(randomBytes(buf.data(), buf.size()));
    seen.insert(buf);
  }
  EXPECT_EQ(seen.size(), 16u);
  // With a length of zero the buffer is never touched, so null is accepted.
  EXPECT_FALSE(randomBytes(nullptr, 0));
}

}  // namespace
}  // namespace dovira

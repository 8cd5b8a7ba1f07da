/*
 * Hashes go through an OpenSSL digest context, base64 through one encoder and one decoder shared
 * by both alphabets, and random bytes through getrandom or a replacement source. The public
 * functions are thin: they choose the alphabet and padding, or run a Sha256 object from start to
 * finish. Hashing has no error to return, so a failing OpenSSL call aborts the process, while bad
 * base64 text and failing random reads come back as errors. The only state shared between calls is
 * the replaceable random source.
 */
#include "base/crypto.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace dovira {

namespace {

std::atomic<test_seam::RandomSource> randomSource{nullptr};

EVP_MD_CTX* newCtx() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Out of memory or a crypto library without SHA-256: nothing sensible can continue.
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
  return ctx;
}

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into 24 bits and writes them as four 6-bit characters, highest first. A tail
// of one or two bytes is filled with zero bits: "f" (0x66) gives indexes 25 and 32, so "Zg", plus
// "==" when padded.
std::string encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Wraps ErrInvalidBase64, so callers can match the kind of error while the text still gives the
// position.
Error invalidAt(size_t pos) {
  return wrapText("base64: invalid input at byte " + std::to_string(pos), ErrInvalidBase64);
}

// Strict: only the alphabet, padding exactly where `padded` demands it, no white space, and the
// unused low bits of the last character zero, so that every text decodes in at most one way.
Result<std::string> decode(std::string_view text, const char* alphabet, bool padded) {
  int8_t value[256];
  std::memset(value, -1, sizeof value);
  // Indexing by unsigned byte keeps characters from 0x80 up inside the table, where they stay -1
  // and are refused.
  for (int i = 0; i < 64; ++i) value[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);

  size_t body = text.size();
  if (padded) {
    if (text.size() % 4 != 0) return invalidAt(text.size());
    if (body > 0 && text[body - 1] == '=') --body;
    // At most two "=" are removed. Any other stays in the body and fails the alphabet lookup, as
    // in "Zg==Zg==".
    if (body > 0 && text[body - 1] == '=') --body;
  } else if (text.size() % 4 == 1) {
    return invalidAt(text.size() - 1);
  }
  std::string out;
  out.reserve(body / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; ++i) {
    int8_t v = value[static_cast<uint8_t>(text[i])];
    if (v < 0) return invalidAt(i);
    // Old bits may fall off the top of `acc`: at most 12 bits are pending here, and only those are
    // read.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // A group of 4 holding a single character carries no whole byte.
  if (body % 4 == 1) return invalidAt(body - 1);
  // "Zg" leaves four zero bits and decodes to "f"; "Zh" leaves 0001 and is refused, or both texts
  // would mean the same byte.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return invalidAt(body - 1);
  return out;
}

}  // namespace

Sha256Digest sha256(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

std::string hexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The byte must be unsigned: a negative char would shift to a negative index.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  Sha256Digest d = sha256(data);
  return hexLower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Sha256::Sha256() : ctx_(newCtx()) {}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) std::abort();
}

Sha256Digest Sha256::finish() {
  Sha256Digest d{};
  unsigned int len = 0;
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  if (EVP_DigestFinal_ex(ctx, d.data(), &len) != 1 || len != d.size()) std::abort();
  // Ready for a new message.
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
  return d;
}

std::string base64Encode(std::string_view data) { return encode(data, kStd, true); }

std::string base64UrlEncode(std::string_view data, bool pad) { return encode(data, kUrl, pad); }

Result<std::string> base64Decode(std::string_view text) { return decode(text, kStd, true); }

Result<std::string> base64UrlDecode(std::string_view text, bool padded) {
  return decode(text, kUrl, padded);
}

Error randomBytes(void* buf, size_t n) {
  // Loaded once, so the pointer tested is the one called even if another thread swaps the source
  // in between.
  if (auto source = randomSource.load()) return source(buf, n);
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until `n` reaches zero.
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return newError(std::string("getrandom: ") + std::strerror(errno));
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

namespace test_seam {
void setRandomSource(RandomSource source) { randomSource.store(source); }
}  // namespace test_seam

}  // namespace dovira

#include "base/id.h"

#include "base/crypto.h"

namespace dovira {

namespace {
constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
}

std::string encodeID(int64_t ms, const std::array<uint8_t, 10>& random) {
  // 48 bits of time, big-endian, then the random bytes, read as one 128-bit number.
  unsigned __int128 v = static_cast<uint64_t>(ms) & 0xFFFFFFFFFFFFull;
  for (uint8_t b : random) v = (v << 8) | b;
  std::string out(26, '0');
  for (int i = 25; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kAlphabet[static_cast<unsigned>(v & 31)];
    v >>= 5;
  }
  return out;
}

Result<std::string> newID(const Clock& clock) {
  std::array<uint8_t, 10> random;
  DV_RETURN_IF_ERROR(randomBytes(random.data(), random.size()));
  return encodeID(clock.nowMs(), random);
}

}  // namespace dovira

// Identifiers: 26 characters of Crockford base 32 (upper case, no I, L, O, U) for 128 bits:
// 48 bits of Unix milliseconds, big-endian, then 80 random bits. Identifiers made later sort
// after earlier ones as text, as long as the clock does not go back.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/result.h"

namespace dovira {

// A new identifier; fails only when no random bytes can be read.
Result<std::string> newID(const Clock& clock = systemClock());

// The encoding itself: the low 48 bits of `ms`, then the 10 random bytes.
std::string encodeID(int64_t ms, const std::array<uint8_t, 10>& random);

}  // namespace dovira

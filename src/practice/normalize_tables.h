// The fixed English data behind normalization, as written tables.
#pragma once

#include <array>
#include <string_view>

namespace dovira::practice::tables {

struct Pair {
  std::string_view key;
  std::string_view value;
};

extern const std::array<std::string_view, 79> kFunctionWords;
extern const std::array<Pair, 39> kContractions;
extern const std::array<Pair, 63> kBritishAmerican;
extern const std::array<std::string_view, 20> kSmallNumbers;  // 0 to 19
extern const std::array<std::string_view, 10> kTens;          // [2] = 20 ... [9] = 90; [0], [1] unused

}  // namespace dovira::practice::tables

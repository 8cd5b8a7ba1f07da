// Window background values: "#rrggbb" or "light-dark(#rrggbb, #rrggbb)" (lower-case digits,
// exactly one blank after the comma), resolved against the desktop's colour scheme.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dovira::platform {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

struct Background {
  Rgb light, dark;  // the same for a single colour
};

// None when `value` is not exactly one of the two accepted forms.
std::optional<Background> parseBackground(std::string_view value);

}  // namespace dovira::platform

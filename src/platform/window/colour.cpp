/*
 * Turns a background value into a light and a dark colour, or into nothing. The whole value is
 * first tried as one colour; failing that, the pair form's length and fixed characters are checked
 * before each colour is parsed.
 */
#include "platform/window/colour.h"

namespace dovira::platform {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is refused on purpose: the stored form is lower case only
}

std::optional<Rgb> parseHex(std::string_view s) {
  if (s.size() != 7 || s[0] != '#') return std::nullopt;
  uint8_t v[3];
  for (int i = 0; i < 3; ++i) {
    int hi = hexDigit(s[1 + 2 * i]), lo = hexDigit(s[2 + 2 * i]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "e7" gives 14 * 16 + 7 = 231; two digits reach at most 255, so the cast loses nothing.
    v[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return Rgb{v[0], v[1], v[2]};
}

}  // namespace

std::optional<Background> parseBackground(std::string_view value) {
  if (auto one = parseHex(value)) return Background{*one, *one};
  constexpr std::string_view open = "light-dark(";
  // "light-dark(" + 7 + ", " + 7 + ")"
  if (value.size() != open.size() + 7 + 2 + 7 + 1 || value.substr(0, open.size()) != open || value.back() != ')' ||
      value.substr(open.size() + 7, 2) != ", ") {
    return std::nullopt;
  }
  auto light = parseHex(value.substr(open.size(), 7));
  // 9 is the light colour's 7 characters plus the 2 of ", ".
  auto dark = parseHex(value.substr(open.size() + 9, 7));
  if (!light || !dark) return std::nullopt;
  return Background{*light, *dark};
}

}  // namespace dovira::platform

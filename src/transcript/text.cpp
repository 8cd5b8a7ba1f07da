#include "base/utf8.h"
#include "transcript/text.h"

#include <algorithm>
#include <array>

#include <unicode/uchar.h>

#include "base/html_entities.h"

namespace dovira::transcript::text {

char32_t decode(std::string_view s, size_t i, size_t* len) { return decodeUtf8(s, i, len); }

bool isSpace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// ASCII white space: tab, line feed, vertical tab, form feed, carriage return, space.
inline bool asciiSpace(unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }

}  // namespace

size_t spaceAt(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return asciiSpace(b) ? 1 : 0;
  size_t len;
  return isSpace(decode(s, i, &len)) ? len : 0;
}

// Start of the white space that ends `s`, walking back over whole characters.
static size_t trailingSpaceStart(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    // Step back to the first byte of the character (at most 3 continuation bytes).
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len;
    char32_t cp = decode(s, start, &len);
    if (start + len != end) {  // a stray continuation byte: not white space
      return end;
    }
    if (!isSpace(cp)) return end;
    end = start;
  }
  return end;
}

std::string_view trim(std::string_view s, size_t* front) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = spaceAt(s, i);
    if (n == 0) break;
    i += n;
  }
  if (front) *front = i;
  s.remove_prefix(i);
  return s.substr(0, trailingSpaceStart(s));
}

bool isBlank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = spaceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  forEachField(s, [&out](std::string_view f, size_t) { out.push_back(f); });
  return out;
}

size_t countCodePoints(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    decode(s, i, &len);
    i += len;
  }
  return count;
}

char32_t lowerCodePoint(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++i;
      continue;
    }
    size_t len;
    char32_t cp = decode(s, i, &len);
    if (len == 1) {
      out.push_back(s[i]);  // keep malformed bytes as they are
    } else {
      appendUtf8(out, lowerCodePoint(cp));
    }
    i += len;
  }
  return out;
}

// ---- HTML character references ----

namespace {

using Entity = html::NamedReference;

// The longest name without its ";" (the WHATWG list tops out at 31 letters).
constexpr size_t kMaxNameLen = 32;
// Names that also match without a ";" are all short legacy ones.
constexpr size_t kMaxLegacyLen = html::kMaxLegacyNamedReferenceLength;

const Entity* findEntity(std::string_view name) { return html::findNamedReference(name); }

// Windows-1252 meanings of the C1 range, as HTML reads numeric references there.
constexpr std::array<char32_t, 32> kC1 = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool isAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the reference at s[i] == '&'; returns the bytes consumed, 0 when there is none.
size_t decodeOne(std::string_view s, size_t i, std::string& out) {
  size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (hex) ++j;
    const size_t digitsStart = j;
    uint32_t value = 0;
    for (; j < s.size(); ++j) {
      int d = hex ? hexValue(s[j]) : (s[j] >= '0' && s[j] <= '9' ? s[j] - '0' : -1);
      if (d < 0) break;
      value = value * (hex ? 16 : 10) + static_cast<uint32_t>(d);
      if (value > 0x10FFFF) value = 0x110000;  // saturate: stays out of range
    }
    if (j == digitsStart) return 0;  // "&#" or "&#x" without digits is plain text
    if (j < s.size() && s[j] == ';') ++j;
    char32_t cp = value;
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      cp = 0xFFFD;
    } else if (value >= 0x80 && value <= 0x9F) {
      cp = kC1[value - 0x80];
    }
    appendUtf8(out, cp);
    return j - i;
  }
  size_t run = 0;
  while (j + run < s.size() && run < kMaxNameLen && isAlnum(s[j + run])) ++run;
  if (run == 0) return 0;
  if (j + run < s.size() && s[j + run] == ';') {
    if (const Entity* e = findEntity(s.substr(j, run + 1))) {
      out.append(e->value);
      return run + 2;
    }
  }
  for (size_t len = std::min(run, kMaxLegacyLen); len > 0; --len) {
    if (const Entity* e = findEntity(s.substr(j, len))) {
      out.append(e->value);
      return len + 1;
    }
  }
  return 0;
}

}  // namespace

void appendDecoded(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      return;
    }
    out.append(s.substr(i, amp - i));
    size_t used = decodeOne(s, amp, out);
    if (used == 0) {
      out.push_back('&');
      used = 1;
    }
    i = amp + used;
  }
}

}  // namespace dovira::transcript::text

/*
 * Checks the short text values the format is built on by scanning bytes against plain ASCII
 * ranges, so the locale plays no part. Versions are first parsed into three integers and compared
 * on those, which ranks "1.10.0" above "1.9.9". The yes-or-no checks answer malformed input with
 * false, while the version functions return ErrVersion.
 */
#include "datapack/datapack.h"

namespace dovira::datapack {

namespace {

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isAlnum(char c) { return isLower(c) || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool validIdentifier(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  auto lowerDigit = [](char c) { return isLower(c) || (c >= '0' && c <= '9'); };
  if (!lowerDigit(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!lowerDigit(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool hasCode(const Error& err, std::string_view code) {
  // Several datapack errors may sit in one chain; any of them with the code counts.
  struct Arg {
    // The callback captures nothing, so the wanted code reaches it through the untyped pointer;
    // `arg` lives until the search returns.
    std::string_view code;
  } arg{code};
  return detail::findNode(
             err,
             [](const ErrorNode* n, const void* a) {
               auto* ce = dynamic_cast<const CodeError*>(n);
               return ce != nullptr && ce->code == static_cast<const Arg*>(a)->code;
             },
             &arg) != nullptr;
}

bool ValidLanguage(std::string_view tag) {
  if (tag.size() >= 64) return false;
  size_t i = 0;
  while (i < tag.size() && isLower(tag[i])) ++i;
  // "EN" stops the scan at i = 0 and "engl" at i = 4, so both are refused.
  if (i < 2 || i > 3) return false;
  while (i < tag.size()) {
    if (tag[i] != '-') return false;
    size_t start = ++i;
    while (i < tag.size() && isAlnum(tag[i])) ++i;
    size_t n = i - start;
    // A trailing or doubled hyphen gives n = 0, so "en-" and "en--US" end here.
    if (n < 2 || n > 8) return false;
  }
  return true;
}

Result<std::array<int32_t, 3>> versionParts(std::string_view version) {
  std::array<int32_t, 3> parts{};
  size_t pos = 0;
  for (int k = 0; k < 3; ++k) {
    if (k > 0) {
      if (pos >= version.size() || version[pos] != '.') return ErrVersion;
      ++pos;
    }
    size_t start = pos;
    int64_t v = 0;
    while (pos < version.size() && version[pos] >= '0' && version[pos] <= '9') {
      v = v * 10 + (version[pos] - '0');
      // Testing after each digit keeps v small before the next multiplication, so a long run of
      // digits cannot overflow 64 bits.
      if (v > 2147483647) return ErrVersion;
      ++pos;
    }
    size_t n = pos - start;
    if (n == 0 || (n > 1 && version[start] == '0')) return ErrVersion;
    parts[k] = static_cast<int32_t>(v);
  }
  if (pos != version.size()) return ErrVersion;
  return parts;
}

Result<int> CompareVersions(std::string_view a, std::string_view b) {
  DV_ASSIGN_OR_RETURN(auto pa, versionParts(a));
  DV_ASSIGN_OR_RETURN(auto pb, versionParts(b));
  for (int k = 0; k < 3; ++k) {
    if (pa[k] < pb[k]) return -1;
    if (pa[k] > pb[k]) return 1;
  }
  return 0;
}

}  // namespace dovira::datapack

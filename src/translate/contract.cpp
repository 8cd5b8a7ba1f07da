/*
 * Checks translation settings and reads them from JSON, with ErrInvalid as the error for whatever
 * breaks the rules. Reading runs in layers: the whole text is checked as JSON, a scan cuts its top
 * level into raw slices, member names are matched against a fixed list, and each slice is decoded
 * to its exact type. The decoded values then pass through the same checks that are offered for
 * values built in code. The slices point into the input text, so that text must outlive them.
 */
#include "translate/contract.h"

#include <cmath>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "datapack/datapack.h"

namespace dovira::translate {

namespace {

using Json = nlohmann::json;

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isJSONSpace(s[i])) ++i;
  return i;
}

// Index just past the string that starts at s[i] == '"'. The input is known to be valid JSON.
size_t stringEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// Index just past the value that starts at s[i]. The input is known to be valid JSON, so
// counting brackets outside strings finds the end without recursion.
size_t valueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  char c = s[i];
  if (c == '"') return stringEnd(s, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < s.size()) {
      char d = s[i];
      // Strings are jumped whole, so brackets inside them are not counted: in [1,"]"] only the
      // last bracket brings the depth back to 0.
      if (d == '"') {
        i = stringEnd(s, i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !isJSONSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

bool validJSON(std::string_view bytes) {
  // An exception counts as a refusal here, so callers only have to handle false.
  try {
    return Json::accept(bytes.begin(), bytes.end());
  } catch (...) {
    return false;
  }
}

std::optional<Json> parseRaw(std::string_view raw) {
  try {
    return Json::parse(raw.begin(), raw.end());
  } catch (...) {
    return std::nullopt;
  }
}

std::string_view trimJSONSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isJSONSpace(s[b])) ++b;
  while (e > b && isJSONSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool decodeString(std::string_view raw, std::string& out) {
  auto v = parseRaw(raw);
  if (!v || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool decodeBool(std::string_view raw, bool& out) {
  auto v = parseRaw(raw);
  if (!v || !v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool decodeInt(std::string_view raw, int64_t& out) {
  auto v = parseRaw(raw);
  if (!v) return false;
  // The parser stores non-negative integers as unsigned, and is_number_integer() is true for those
  // too, so this test must come first to catch values above the int64_t maximum. A number such as
  // 1.0 is stored as floating point and reaches the final false.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return true;
  }
  return false;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not valid UTF-8
// (overlong forms, surrogates and values above U+10FFFF included).
size_t utf8Len(std::string_view s, size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  size_t n;
  char32_t min;
  // Lead bytes C0 and C1 could only start overlong forms, so the range begins at C2. `min` is the
  // smallest value that needs this length.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2, cp = b & 0x1F, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3, cp = b & 0x0F, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Without this check a sequence cut off at the end of the text would be read past its end.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // E0 80 80 decodes to 0, below the minimum of 0x800, and ED A0 80 decodes to U+D800, a
  // surrogate; both have well-formed continuation bytes and are caught only here.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool isASCIIAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// "http://127.0.0.1:<port>" or "http://[::1]:<port>", the port 1 to 65535 written without a
// leading zero, and nothing else: no user, no path (not even "/"), no query, no fragment.
bool validLocalEndpoint(std::string_view endpoint) {
  constexpr std::string_view scheme = "http://";
  if (endpoint.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = endpoint[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');  // schemes ignore case
    if (c != scheme[i]) return false;
  }
  std::string_view host = endpoint.substr(scheme.size());
  std::string_view port;
  if (host.starts_with("127.0.0.1:")) {
    port = host.substr(10);
  } else if (host.starts_with("[::1]:")) {
    port = host.substr(6);
  } else {
    return false;
  }
  // At most five digits also keeps the sum below at 99999 or less, far from overflowing an int. A
  // path or query after the port fails either here by length or in the digit loop.
  if (port.empty() || port.size() > 5 || port[0] == '0') return false;
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

Options DefaultOptions() { return Options{}; }

bool Text(std::string_view text, size_t max) {
  if (text.size() > max) return false;
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t n = utf8Len(text, i, cp);
    // The length is tested first because `cp` may be unset when it is 0. Empty text never enters
    // the loop and is accepted.
    if (n == 0 || cp == 0) return false;
    i += n;
  }
  return true;
}

bool isBlank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = utf8Len(s, i, cp);
    // Invalid UTF-8 counts as not blank, so a caller that needs valid text must check it with Text
    // as well. The empty string is blank.
    if (n == 0 || !isUnicodeSpace(cp)) return false;
    i += n;
  }
  return true;
}

bool validModel(std::string_view model) {
  if (model.empty() || model.size() > 128 || model[0] == '-') return false;
  for (char c : model) {
    if (!isASCIIAlnum(c) && c != '.' && c != '_' && c != ':' && c != '/' && c != '-') return false;
  }
  return true;
}

bool validProfileID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!isASCIIAlnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// The two flags are unnamed because both values of each are accepted. An empty profile id is
// accepted and means that no profile is chosen.
Error CheckOptions(std::string_view profileId, std::string_view targetLang, bool, bool) {
  if (!datapack::ValidLanguage(targetLang)) return ErrInvalid;
  if (!profileId.empty() && !validProfileID(profileId)) return ErrInvalid;
  return {};
}

Error ValidateProfile(const Profile& p) {
  if (!validProfileID(p.id)) return ErrInvalid;
  if (p.revision < 1 || p.revision > kMaxRevision) return ErrInvalid;
  // isBlank is true for an empty name, so this line also refuses one.
  if (!Text(p.name, 128) || isBlank(p.name)) return ErrInvalid;
  if (p.kind == "deepl") {
    if (!p.model.empty()) return ErrInvalid;
    // The URL must equal the preset's constant byte for byte; a trailing slash or the other plan's
    // URL is refused. A default Error() means success.
    if (p.endpointPreset == "free") return p.endpoint == kDeepLFreeEndpoint ? Error() : ErrInvalid;
    if (p.endpointPreset == "pro") return p.endpoint == kDeepLProEndpoint ? Error() : ErrInvalid;
    return ErrInvalid;
  }
  if (p.kind == "ollama") {
    if (!p.endpointPreset.empty() || !validModel(p.model) || !validLocalEndpoint(p.endpoint)) {
      return ErrInvalid;
    }
    return {};
  }
  return ErrInvalid;
}

Error ValidateConfig(std::string_view profileId, const std::vector<Profile>* profiles,
                     std::string_view targetLang, bool, bool) {
  if (!datapack::ValidLanguage(targetLang)) return ErrInvalid;
  if (profiles == nullptr || profiles->size() > kMaxProfiles) return ErrInvalid;
  // The set holds views of the ids inside `profiles`, which stays unchanged during the call, so no
  // id is copied.
  std::set<std::string_view> ids;
  for (const auto& p : *profiles) {
    DV_RETURN_IF_ERROR(ValidateProfile(p));
    if (!ids.insert(p.id).second) return ErrInvalid;
  }
  // A chosen id must match a listed one exactly, case included. With an empty list only an empty
  // choice passes.
  if (!profileId.empty() && !ids.contains(profileId)) return ErrInvalid;
  return {};
}

Result<std::vector<RawMember>> ScanObject(std::string_view bytes) {
  // The scan below relies on this check: it steps over colons and commas without looking at them,
  // which is only right for valid JSON.
  if (!validJSON(bytes)) return ErrInvalid;
  size_t i = skipSpace(bytes, 0);
  if (i >= bytes.size() || bytes[i] != '{') return ErrInvalid;
  std::vector<RawMember> members;
  std::set<std::string> seen;
  i = skipSpace(bytes, i + 1);
  // An empty object returns before the loop, which expects a key at its start.
  if (i < bytes.size() && bytes[i] == '}') return members;
  while (i < bytes.size()) {
    size_t keyEnd = stringEnd(bytes, i);
    std::string name;
    if (!decodeString(bytes.substr(i, keyEnd - i), name)) return ErrInvalid;
    if (!seen.insert(name).second) return ErrInvalid;
    i = skipSpace(bytes, keyEnd);
    i = skipSpace(bytes, i + 1);  // the ':'
    size_t end = valueEnd(bytes, i);
    members.push_back({std::move(name), bytes.substr(i, end - i)});
    i = skipSpace(bytes, end);
    if (i < bytes.size() && bytes[i] == '}') break;
    i = skipSpace(bytes, i + 1);  // the ','
  }
  // The whole input was one valid JSON value that began with '{', so nothing but white space
  // follows the closing brace.
  return members;
}

// Repeated elements are kept: unlike member names, array entries have no uniqueness rule here.
Result<std::vector<std::string_view>> ScanArray(std::string_view bytes) {
  if (!validJSON(bytes)) return ErrInvalid;
  size_t i = skipSpace(bytes, 0);
  if (i >= bytes.size() || bytes[i] != '[') return ErrInvalid;
  std::vector<std::string_view> elements;
  i = skipSpace(bytes, i + 1);
  if (i < bytes.size() && bytes[i] == ']') return elements;
  while (i < bytes.size()) {
    size_t end = valueEnd(bytes, i);
    elements.push_back(bytes.substr(i, end - i));
    i = skipSpace(bytes, end);
    if (i < bytes.size() && bytes[i] == ']') break;
    i = skipSpace(bytes, i + 1);
  }
  return elements;
}

Result<std::vector<RawMember>> StrictObject(std::string_view bytes,
                                            const std::vector<std::string_view>& allowed) {
  DV_ASSIGN_OR_RETURN(auto members, ScanObject(bytes));
  for (const auto& m : members) {
    bool known = false;
    for (auto a : allowed) known = known || a == m.name;
    if (!known) return ErrInvalid;
    // Only a member that is itself null is refused; a null deeper inside, as in {"a":[null]},
    // stays for whoever decodes that value.
    if (trimJSONSpace(m.raw) == "null") return ErrInvalid;
  }
  return members;
}

Result<Options> DecodeOptions(std::string_view bytes) {
  DV_ASSIGN_OR_RETURN(auto members,
                      StrictObject(bytes, {"profileId", "targetLang", "autoAfterCheck", "sendContext"}));
  // Starting from the defaults lets an absent member keep its default: {} gives "zh-Hans" and both
  // flags off.
  Options o = DefaultOptions();
  for (const auto& m : members) {
    // StrictObject has let only four names through, so the last branch can only be sendContext. A
    // name added to that list needs a branch of its own here.
    bool ok = m.name == "profileId"        ? decodeString(m.raw, o.profileId)
              : m.name == "targetLang"     ? decodeString(m.raw, o.targetLang)
              : m.name == "autoAfterCheck" ? decodeBool(m.raw, o.autoAfterCheck)
                                           : decodeBool(m.raw, o.sendContext);
    if (!ok) return ErrInvalid;
  }
  DV_RETURN_IF_ERROR(CheckOptions(o.profileId, o.targetLang, o.autoAfterCheck, o.sendContext));
  return o;
}

Result<std::vector<Profile>> DecodeProfiles(std::string_view bytes) {
  DV_ASSIGN_OR_RETURN(auto elements, ScanArray(bytes));
  // The count is checked before any element is decoded, so an overlong list is refused without
  // reading its profiles.
  if (elements.size() > kMaxProfiles) return ErrInvalid;
  std::vector<Profile> profiles;
  for (auto raw : elements) {
    DV_ASSIGN_OR_RETURN(auto members, StrictObject(raw, {"id", "revision", "name", "kind",
                                                         "endpointPreset", "endpoint", "model"}));
    Profile p;
    for (const auto& m : members) {
      bool ok = m.name == "id"               ? decodeString(m.raw, p.id)
                : m.name == "revision"       ? decodeInt(m.raw, p.revision)
                : m.name == "name"           ? decodeString(m.raw, p.name)
                : m.name == "kind"           ? decodeString(m.raw, p.kind)
                : m.name == "endpointPreset" ? decodeString(m.raw, p.endpointPreset)
                : m.name == "endpoint"       ? decodeString(m.raw, p.endpoint)
                                             : decodeString(m.raw, p.model);
      if (!ok) return ErrInvalid;
    }
    // Absent members keep the struct's defaults and are judged here: a missing revision stays 0
    // and fails, while a missing model stays empty, as DeepL needs.
    DV_RETURN_IF_ERROR(ValidateProfile(p));
    // Two profiles with one id both get this far; ValidateConfig is where the repeat is refused.
    profiles.push_back(std::move(p));
  }
  return profiles;
}

}  // namespace dovira::translate

#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>
#include <vector>

namespace dovira::json {

namespace {

// Nesting allowed by the classic reader (and writer): far deeper than any document of ours,
// shallow enough that the recursive writer, and nlohmann's recursive copies and comparisons,
// stay well inside a thread's stack even under sanitizers.
constexpr int kClassicMaxDepth = 1000;

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence starting at s[i] (2 to 4; 1 for ASCII), or 0 when the
// byte there does not start one. Overlong forms, surrogates and values above U+10FFFF are
// invalid, so each such byte becomes one U+FFFD, the way Go's decoder counts them.
size_t utf8Len(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  auto cont = [](unsigned b) { return b >= 0x80 && b <= 0xBF; };
  unsigned b0 = at(0);
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(at(1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned b1 = at(1);
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    return b1 >= lo && b1 <= hi && cont(at(2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned b1 = at(1);
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return b1 >= lo && b1 <= hi && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

// ---- Classic writer -------------------------------------------------------------------------

constexpr char kHex[] = "0123456789abcdef";

void writeString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8Len(s, i);
    if (n == 0) {
      // Written as the character itself, not as an escape, so that reading and writing again
      // gives the same bytes.
      out += kReplacement;
      ++i;
      continue;
    }
    if (n == 3 && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
  out += '"';
}

// Shortest digits that read back to `x`, laid out as plain decimal for 1e-6 <= |x| < 1e21 and
// in exponent form outside it ("1e+21", "1e-7").
Error writeFloat(std::string& out, double x) {
  if (!std::isfinite(x)) {
    return newError(std::string("json: unsupported value: ") + (std::isnan(x) ? "NaN" : x > 0 ? "+Inf" : "-Inf"));
  }
  if (x == 0) {  // -0 too: it would read back as the integer 0 and so not write the same again
    out += '0';
    return {};
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  double ax = std::fabs(x);
  if (ax < 1e-6 || ax >= 1e21) {
    // As the classic writer: two exponent digits, except that "e-07" is cleaned to "e-7".
    size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out += sci[n - 1];
    } else {
      out += sci;
    }
    return {};
  }
  // sci is "[-]d[.ddd]e[+-]XX": gather the digits and the decimal exponent.
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  if (neg) out += '-';
  int point = exp + 1;  // digits before the decimal point
  int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
  return {};
}

Error writeValue(std::string& out, const Value& v, int depth) {
  if (depth >= kClassicMaxDepth && v.is_structured()) return newError("json: nesting too deep to write");
  switch (v.type()) {
    case Value::value_t::null:
      out += "null";
      return {};
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return {};
    case Value::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return {};
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return {};
    case Value::value_t::number_float:
      return writeFloat(out, v.get<double>());
    case Value::value_t::string:
      writeString(out, v.get_ref<const std::string&>());
      return {};
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const Value& e : v.get_ref<const Value::array_t&>()) {
        if (!first) out += ',';
        first = false;
        DV_RETURN_IF_ERROR(writeValue(out, e, depth + 1));
      }
      out += ']';
      return {};
    }
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& member : v.get_ref<const Value::object_t&>()) {
        if (!first) out += ',';
        first = false;
        writeString(out, member.first);
        out += ':';
        DV_RETURN_IF_ERROR(writeValue(out, member.second, depth + 1));
      }
      out += '}';
      return {};
    }
    case Value::value_t::binary:
      return newError("json: unsupported value: binary");
    case Value::value_t::discarded:
      break;
  }
  return newError("json: unsupported value: discarded");
}

// ---- Shared tree builder on nlohmann's SAX parser ----------------------------------------------

// The two reading policies differ only here.
struct Policy {
  bool refuseDuplicates;  // strict: refuse; classic: the later member wins
  int maxDepth;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the four hex digits at s[i..i+4) as a code unit, or -1.
int hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = hexValue(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Classic reading takes what Go's decoder takes inside strings and nlohmann's lexer refuses:
// invalid UTF-8 (each bad byte becomes U+FFFD) and \u escapes of lone UTF-16 surrogates (each
// becomes \ufffd). Outside strings nothing changes, so syntax errors stay syntax errors.
// Returns nothing when the text needs no change.
std::optional<std::string> sanitize(std::string_view s) {
  std::string out;
  bool changed = false;
  size_t copied = 0;  // s[0..copied) is already in `out`
  auto replace = [&](size_t from, size_t to, std::string_view with) {
    if (!changed) {
      out.reserve(s.size() + 16);
      changed = true;
    }
    out.append(s.data() + copied, from - copied);
    out += with;
    copied = to;
  };
  bool inString = false;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (!inString) {
      if (b == '"') inString = true;
      ++i;
      continue;
    }
    if (b == '"') {
      inString = false;
      ++i;
    } else if (b == '\\') {
      if (i + 1 < s.size() && s[i + 1] == 'u') {
        int u = hex4(s, i + 2);
        if (u >= 0xD800 && u <= 0xDBFF) {
          int low = (i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') ? hex4(s, i + 8) : -1;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            i += 12;
          } else {
            replace(i, i + 6, "\\ufffd");
            i += 6;
          }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
          replace(i, i + 6, "\\ufffd");
          i += 6;
        } else {
          i += 2;  // the lexer checks the digits
        }
      } else if (i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0x80) {
        i += 2;
      } else {
        ++i;
      }
    } else if (b < 0x80) {
      ++i;
    } else {
      size_t n = utf8Len(s, i);
      if (n == 0) {
        replace(i, i + 1, kReplacement);
        ++i;
      } else {
        i += n;
      }
    }
  }
  if (!changed) return std::nullopt;
  out.append(s.data() + copied, s.size() - copied);
  return out;
}

class TreeBuilder {
 public:
  using string_t = Value::string_t;
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using binary_t = Value::binary_t;

  explicit TreeBuilder(Policy policy) : policy_(policy) {}

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool v) { return put(Value(v)); }
  bool number_integer(number_integer_t v) { return put(Value(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Value(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Value(v)); }
  bool string(string_t& v) { return put(Value(std::move(v))); }
  bool binary(binary_t&) { return fail("json: unexpected binary value"); }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Frame& f = stack_.back();
    auto& obj = f.node->get_ref<Value::object_t&>();
    if (!f.keys.insert(k).second) {
      if (policy_.refuseDuplicates) {
        f.key = k;
        return fail("json: duplicate field \"" + path() + "\"");
      }
      // The later member wins and takes the later place, so that a case-insensitive lookup
      // that prefers the last match sees document order.
      obj.erase(k);
    }
    f.key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      size_t close = what.find("] ");
      if (close != std::string::npos) what.erase(0, close + 2);
    }
    return fail("json: " + what);
  }

  Result<Value> take() {
    if (err_) return err_;
    return std::move(root_);
  }
  Error error() const { return err_; }

 private:
  struct Frame {
    Value* node;
    std::unordered_set<std::string> keys;  // objects only
    std::string key;                       // member being read
  };

  bool fail(std::string text) {
    if (!err_) err_ = newError(std::move(text));
    return false;
  }

  // Where the next value goes: the root, the object's current member, or a new array element.
  Value* slot() {
    if (stack_.empty()) return &root_;
    Frame& f = stack_.back();
    if (f.node->is_array()) {
      auto& arr = f.node->get_ref<Value::array_t&>();
      arr.emplace_back();
      return &arr.back();
    }
    // Appended straight to the member list: `key` already made the name unique.
    auto& members = static_cast<Value::object_t::Container&>(f.node->get_ref<Value::object_t&>());
    members.emplace_back(f.key, Value());
    return &members.back().second;
  }

  bool put(Value v) {
    *slot() = std::move(v);
    return true;
  }

  bool open(Value container) {
    if (static_cast<int>(stack_.size()) >= policy_.maxDepth) {
      std::string p = path();
      return fail("json: nesting deeper than " + std::to_string(policy_.maxDepth) + " levels" +
                  (p.empty() ? std::string() : " at \"" + p + "\""));
    }
    Value* s = slot();
    *s = std::move(container);
    stack_.push_back(Frame{s, {}, {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  // "a.b[2].c" for the value being read.
  std::string path() const {
    std::string p;
    for (const Frame& f : stack_) {
      if (f.node->is_array()) {
        // The element being read is the last one pushed, or the next one when none is open.
        p += '[' + std::to_string(f.node->size() - (&f == &stack_.back() ? 0 : 1)) + ']';
      } else {
        if (!p.empty()) p += '.';
        p += f.key;
      }
    }
    return p;
  }

  Policy policy_;
  Value root_;
  std::vector<Frame> stack_;
  Error err_;
};

// nlohmann's lexer takes a leading byte order mark as nothing and a NUL byte as the end of the
// text, so "{}\0junk" would read as "{}". Neither may stand raw in JSON text: both readers
// refuse them, as Go's decoder does.
Error refuseSkippedBytes(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return newError("json: invalid character at byte 0: byte order mark");
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return newError("json: invalid character at byte " + std::to_string(nul) + ": NUL");
  }
  return {};
}

Result<Value> parseWith(std::string_view text, Policy policy) {
  TreeBuilder b(policy);
  try {
    Value::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json,
                     /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& ex) {
    return newError(std::string("json: ") + ex.what());
  }
  return b.take();
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Result<std::string> write(const Value& v) {
  std::string out;
  DV_RETURN_IF_ERROR(writeValue(out, v, 0));
  return out;
}

Result<Value> read(std::string_view text) {
  DV_RETURN_IF_ERROR(refuseSkippedBytes(text));
  Policy classic{/*refuseDuplicates=*/false, kClassicMaxDepth};
  if (auto clean = sanitize(text)) return parseWith(*clean, classic);
  return parseWith(text, classic);
}

const Value* field(const Value& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const auto& members = obj.get_ref<const Value::object_t&>();
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (equalFold(it->first, name)) return &it->second;
  }
  return nullptr;
}

// ---- Strict reader ----------------------------------------------------------------------------

Result<Value> readStrict(std::string_view text, const StrictLimits& limits) {
  DV_RETURN_IF_ERROR(refuseSkippedBytes(text));
  return parseWith(text, Policy{/*refuseDuplicates=*/true, limits.maxDepth});
}

Result<StrictObject> StrictObject::of(const Value& v, std::string path) {
  if (!v.is_object()) {
    return newError(path.empty() ? std::string("json: want object")
                                 : "json: field \"" + path + "\": want object");
  }
  return StrictObject(&v, std::move(path));
}

std::string StrictObject::pathOf(std::string_view key) const {
  std::string p = path_;
  if (!p.empty()) p += '.';
  p += key;
  return p;
}

Error StrictObject::fieldError(std::string_view key, std::string_view what) const {
  return newError("json: field \"" + pathOf(key) + "\": " + std::string(what));
}

// The member `key`, or null when absent or (nullable) null; marks it as known either way.
Result<const Value*> StrictObject::lookup(std::string_view key, bool nullable) {
  seen_.emplace(std::string(key), true);
  auto it = v_->find(key);
  if (it == v_->end()) return static_cast<const Value*>(nullptr);
  if (it->is_null()) {
    if (nullable) return static_cast<const Value*>(nullptr);
    return fieldError(key, "null not allowed");
  }
  return &*it;
}

Result<std::optional<std::string>> StrictObject::string(std::string_view key, bool nullable) {
  DV_ASSIGN_OR_RETURN(const Value* m, lookup(key, nullable));
  if (!m) return std::optional<std::string>();
  if (!m->is_string()) return fieldError(key, "want string");
  return std::optional<std::string>(m->get<std::string>());
}

Result<std::optional<int64_t>> StrictObject::integer(std::string_view key, bool nullable) {
  DV_ASSIGN_OR_RETURN(const Value* m, lookup(key, nullable));
  if (!m) return std::optional<int64_t>();
  if (m->is_number_unsigned()) {
    uint64_t u = m->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return fieldError(key, "integer out of range");
    }
    return std::optional<int64_t>(static_cast<int64_t>(u));
  }
  if (!m->is_number_integer()) return fieldError(key, "want integer");
  return std::optional<int64_t>(m->get<int64_t>());
}

Result<std::optional<double>> StrictObject::number(std::string_view key, bool nullable) {
  DV_ASSIGN_OR_RETURN(const Value* m, lookup(key, nullable));
  if (!m) return std::optional<double>();
  if (!m->is_number()) return fieldError(key, "want number");
  return std::optional<double>(m->get<double>());
}

Result<std::optional<bool>> StrictObject::boolean(std::string_view key, bool nullable) {
  DV_ASSIGN_OR_RETURN(const Value* m, lookup(key, nullable));
  if (!m) return std::optional<bool>();
  if (!m->is_boolean()) return fieldError(key, "want boolean");
  return std::optional<bool>(m->get<bool>());
}

Result<std::optional<Value>> StrictObject::object(std::string_view key, bool nullable) {
  DV_ASSIGN_OR_RETURN(const Value* m, lookup(key, nullable));
  if (!m) return std::optional<Value>();
  if (!m->is_object()) return fieldError(key, "want object");
  return std::optional<Value>(*m);
}

Result<std::optional<Value>> StrictObject::array(std::string_view key, bool nullable) {
  DV_ASSIGN_OR_RETURN(const Value* m, lookup(key, nullable));
  if (!m) return std::optional<Value>();
  if (!m->is_array()) return fieldError(key, "want array");
  return std::optional<Value>(*m);
}

Error StrictObject::finish() const {
  for (const auto& member : v_->get_ref<const Value::object_t&>()) {
    if (seen_.find(member.first) == seen_.end()) {
      return newError("json: unknown field \"" + pathOf(member.first) + "\"");
    }
  }
  return {};
}

}  // namespace dovira::json

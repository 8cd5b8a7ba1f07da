// JSON with the program's one fixed set of "classic" settings, and a strict reader for
// documents that must match a schema exactly (settings, profiles).
//
// Values are nlohmann::ordered_json: object members keep insertion order, which is the order
// they are written in. Build maps that must come out sorted with `sortedObject`.
//
// Classic writing: compact, no trailing line feed; "<", ">", "&" as \u003c \u003e \u0026 and
// U+2028/U+2029 as \u2028/\u2029; invalid UTF-8 as U+FFFD; floats in the shortest form that
// reads back to the same double (exponent form outside 1e-6 <= |x| < 1e21, as "1e+21",
// "1e-7"; a float with an integral value is written as an integer, -0 as 0); an absent list,
// map or reference is a null value, an empty list is []. Writing what `read` returned gives the
// same bytes again for any text that `write` produced.
//
// Classic reading: unknown members are the caller's to ignore; `field` matches member names
// without regard to ASCII case, preferring the member seen last (a later duplicate wins).
// Invalid UTF-8 and lone UTF-16 surrogate escapes inside strings read as U+FFFD; a byte order
// mark or a raw NUL byte is refused, by both readers, as no JSON text. Integers keep
// their exact value as int64 or uint64; integer literals beyond both, and every number with a
// fraction or exponent, read as doubles.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace dovira::json {

using Value = nlohmann::ordered_json;

// Classic writer. Fails only for NaN or an infinity (which JSON cannot hold), a binary value, or
// nesting deeper than `read` would accept.
Result<std::string> write(const Value& v);

// Classic reader. A repeated member name keeps only its last value, placed where it was last
// seen, so that `field` finds the later one. Nesting deeper than 1000 arrays and objects is
// refused. Errors start with "json: ".
Result<Value> read(std::string_view text);

// The member `name` of object `obj`, matched case-insensitively (ASCII), the last match
// winning; null when absent or when `obj` is no object.
const Value* field(const Value& obj, std::string_view name);

// Whether two member names match as `field` matches them (ASCII letters without regard to case).
bool equalFold(std::string_view a, std::string_view b);

// An object whose members are `m`'s in sorted key order (maps are written sorted).
template <class V>
Value sortedObject(const std::map<std::string, V>& m) {
  Value o = Value::object();
  // Appended straight to the member list: the keys of a std::map are already distinct, and
  // ordered_json's own insert searches linearly for an existing key.
  auto& members = static_cast<Value::object_t::Container&>(o.get_ref<Value::object_t&>());
  members.reserve(m.size());
  for (const auto& [k, v] : m) members.emplace_back(k, Value(v));
  return o;
}

// Strict reading: the same tokenizer, another policy. Duplicate member names are refused at
// every depth, nesting deeper than `maxDepth` is refused, invalid UTF-8 is refused rather than
// replaced, and numbers keep whether they were written as integers (no fraction, no exponent).
// Member names match exactly. Unknown-member and null checks are made by `StrictObject` while
// the caller reads the fields it knows. Errors start with "json: " and name the member path
// ("a.b[2].c").
struct StrictLimits {
  int maxDepth = 32;
};
Result<Value> readStrict(std::string_view text, const StrictLimits& limits = {});

// Reads the members of one strictly parsed object. Every accessor names a member the schema
// knows; `finish` refuses any member that no accessor asked for. Errors are texts that name the
// member ("json: unknown field \"x\"", "json: field \"n\": want integer").
class StrictObject {
 public:
  // Fails unless `v` is an object. `v` must outlive the StrictObject. `path` names `v` in error
  // texts ("translation", "profiles[2]"); members are named "path.key".
  static Result<StrictObject> of(const Value& v, std::string path = "");

  // Each returns the value, or std::nullopt when the member is absent (or null where `nullable`).
  // A present member of the wrong type, or a null where none is allowed, is an error.
  Result<std::optional<std::string>> string(std::string_view key, bool nullable = false);
  Result<std::optional<int64_t>> integer(std::string_view key, bool nullable = false);
  Result<std::optional<double>> number(std::string_view key, bool nullable = false);
  Result<std::optional<bool>> boolean(std::string_view key, bool nullable = false);
  // Objects and arrays are handed back as values for the caller to read further.
  Result<std::optional<Value>> object(std::string_view key, bool nullable = false);
  Result<std::optional<Value>> array(std::string_view key, bool nullable = false);

  // Refuses members no accessor asked for.
  Error finish() const;

 private:
  StrictObject(const Value* v, std::string path) : v_(v), path_(std::move(path)) {}
  std::string pathOf(std::string_view key) const;
  Error fieldError(std::string_view key, std::string_view what) const;
  Result<const Value*> lookup(std::string_view key, bool nullable);

  const Value* v_;
  std::string path_;
  std::map<std::string, bool, std::less<>> seen_;
};

}  // namespace dovira::json

// Reading the positional JSON arguments of a bound method. Every failure is the public
// "invalid.argument": a call whose arguments do not have the method's shape is the caller's error.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "service/errors.h"

namespace dovira::service::args {

// The arguments as a list of exactly `n` values.
inline Error expect(const json::Value& args, size_t n) {
  if (!args.is_array() || args.size() != n) return publicError("invalid.argument");
  return {};
}

inline Result<std::string> string(const json::Value& v) {
  if (!v.is_string()) return publicError("invalid.argument");
  return v.get<std::string>();
}

inline Result<int64_t> integer(const json::Value& v) {
  if (!v.is_number_integer()) return publicError("invalid.argument");
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return publicError("invalid.argument");
  }
  return v.get<int64_t>();
}

inline Result<double> number(const json::Value& v) {
  if (!v.is_number()) return publicError("invalid.argument");
  return v.get<double>();
}

}  // namespace dovira::service::args

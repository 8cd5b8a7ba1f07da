// Result<T>: a value or an error, the return type of every fallible operation that yields
// something. Operations that yield nothing return a plain `Error` (empty on success).
//
//   Result<int> parse(std::string_view);
//   auto r = parse(s);
//   if (!r) return r.error();
//   use(*r);
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace dovira {

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "use Error for operations without a value");

 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : err_(std::move(err)) {     // NOLINT: implicit on purpose
    assert(err_ && "a Result made from an error needs an error");
  }
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& v) : value_(std::forward<U>(v)) {}  // NOLINT

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  T valueOr(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace dovira

// Returns the error of an Error-returning expression from the enclosing function.
#define DV_RETURN_IF_ERROR(expr)                 \
  do {                                           \
    if (::dovira::Error dv_err_ = (expr)) {      \
      return dv_err_;                            \
    }                                            \
  } while (0)

#define DV_CONCAT_INNER_(a, b) a##b
#define DV_CONCAT_(a, b) DV_CONCAT_INNER_(a, b)

// Declares `lhs` from a Result-returning expression, or returns its error:
//   DV_ASSIGN_OR_RETURN(auto rows, db.Query(ctx, sql));
#define DV_ASSIGN_OR_RETURN(lhs, expr)                                   \
  auto DV_CONCAT_(dv_res_, __LINE__) = (expr);                           \
  if (!DV_CONCAT_(dv_res_, __LINE__)) return DV_CONCAT_(dv_res_, __LINE__).error(); \
  lhs = std::move(DV_CONCAT_(dv_res_, __LINE__)).value()

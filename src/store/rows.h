// Reading query rows into the store's typed records: a position-checked row reader with a
// first-error rule, the generic single and list queries, JSON columns, paging and id checks.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "store/db.h"

namespace dovira::store {

// Reads one row's values in column order. A reader that meets a missing column or a value of
// the wrong type records the first such error and keeps going, so a decode function always
// runs to its end; callers look at `err()` afterwards.
class Row {
 public:
  explicit Row(const std::vector<Value>& values) : values_(values) {}

  std::string text();
  int64_t integer();
  double real();  // also accepts a 64-bit integer
  bool boolean();  // the integers 0 and 1
  std::optional<std::string> optionalText();
  std::optional<int64_t> optionalInt();
  std::optional<double> optionalReal();
  // NULL leaves the target alone; text is read with the classic JSON settings and handed to
  // `decode`, whose failure (or a parse failure) is "store: column N: invalid JSON: <cause>".
  void json(const std::function<Error(const json::Value&)>& decode);
  // A text column kept as raw JSON text: the text itself, checked to be JSON with the classic
  // settings; a failing check is the same "invalid JSON" error as `json`.
  std::string jsonText();

  const Error& err() const { return err_; }

 private:
  const Value* next();
  void mismatch(const char* word, const Value& got);

  const std::vector<Value>& values_;
  size_t at_ = 0;
  Error err_;
};

// One record per row in row order, or the first error; never part of the rows.
template <class F>
auto queryMany(const Context& ctx, Store& s, F&& decode, std::string_view sql, const std::vector<Arg>& args = {})
    -> Result<std::vector<std::invoke_result_t<F&, Row&>>> {
  using T = std::invoke_result_t<F&, Row&>;
  auto rows = s.query(ctx, sql, args);
  if (!rows) return rows.error();
  std::vector<T> out;
  out.reserve(rows->rows.size());
  for (const auto& values : rows->rows) {
    Row row(values);
    T rec = decode(row);
    if (row.err()) return row.err();
    out.push_back(std::move(rec));
  }
  return out;
}

// The first record, or ErrNotFound when there is none.
template <class F>
auto queryOne(const Context& ctx, Store& s, F&& decode, std::string_view sql, const std::vector<Arg>& args = {})
    -> Result<std::invoke_result_t<F&, Row&>> {
  auto many = queryMany(ctx, s, std::forward<F>(decode), sql, args);
  if (!many) return many.error();
  if (many->empty()) return ErrNotFound;
  return std::move(many->front());
}

// The argument for a JSON column: NULL for a null value (an absent list, map or reference),
// else the classic JSON text. So an absent list is stored as NULL and an empty one as "[]".
Result<Arg> jsonValue(const json::Value& v);

// List paging: Limit 0 means 100; 1..1000 allowed; Offset 0 or more.
struct Page {
  int64_t Limit = 0;
  int64_t Offset = 0;
  // The limit and offset to bind to "LIMIT ? OFFSET ?", or ErrInvalidPage.
  Result<std::pair<int64_t, int64_t>> args() const;
};

// Refuses an empty identifier (ErrEmptyID) before any statement is built.
Error requireID(std::string_view id);

}  // namespace dovira::store

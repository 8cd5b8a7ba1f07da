/*
 * Turns raw column values into typed fields, and JSON, paging and ids into checked statement
 * input. The readers share one position, so a decode function must call them in the order of the
 * selected columns. A value of the wrong type yields a neutral default such as 0 or an empty text
 * and leaves an error in the row, so a returned default means nothing until that error has been
 * checked.
 */
#include "store/rows.h"

namespace dovira::store {

// Moves at_ past the value it returns, so afterwards at_ is that column's number counted from 1,
// as the error messages use it.
const Value* Row::next() {
  if (at_ < values_.size()) return &values_[at_++];
  err_ = newError("store: missing column " + std::to_string(values_.size()));
  return nullptr;
}

void Row::mismatch(const char* word, const Value& got) {
  if (err_) return;
  err_ = newError("store: column " + std::to_string(at_) + ": expected " + word + ", got " + sqlite::typeName(got));
}

std::string Row::text() {
  const Value* v = next();
  if (!v) return {};
  if (auto* s = std::get_if<std::string>(v)) return *s;
  mismatch("text", *v);
  return {};
}

int64_t Row::integer() {
  const Value* v = next();
  if (!v) return 0;
  if (auto* i = std::get_if<int64_t>(v)) return *i;
  mismatch("integer", *v);
  return 0;
}

double Row::real() {
  const Value* v = next();
  if (!v) return 0;
  if (auto* d = std::get_if<double>(v)) return *d;
  if (auto* i = std::get_if<int64_t>(v)) return static_cast<double>(*i);
  mismatch("real", *v);
  return 0;
}

bool Row::boolean() {
  const Value* v = next();
  if (!v) return false;
  auto* i = std::get_if<int64_t>(v);
  if (!i) {
    mismatch("integer", *v);
    return false;
  }
  if (*i == 0 || *i == 1) return *i == 1;
  mismatch("0 or 1", *v);
  return false;
}

std::optional<std::string> Row::optionalText() {
  const Value* v = next();
  // NULL and a missing column both give nullopt; only the missing column sets err_.
  if (!v || std::holds_alternative<std::monostate>(*v)) return std::nullopt;
  if (auto* s = std::get_if<std::string>(v)) return *s;
  mismatch("nullable text", *v);
  return std::nullopt;
}

std::optional<int64_t> Row::optionalInt() {
  const Value* v = next();
  if (!v || std::holds_alternative<std::monostate>(*v)) return std::nullopt;
  if (auto* i = std::get_if<int64_t>(v)) return *i;
  mismatch("nullable integer", *v);
  return std::nullopt;
}

std::optional<double> Row::optionalReal() {
  const Value* v = next();
  if (!v || std::holds_alternative<std::monostate>(*v)) return std::nullopt;
  if (auto* d = std::get_if<double>(v)) return *d;
  if (auto* i = std::get_if<int64_t>(v)) return static_cast<double>(*i);
  mismatch("nullable real", *v);
  return std::nullopt;
}

void Row::json(const std::function<Error(const json::Value&)>& decode) {
  auto text = optionalText();
  // An error from an earlier column also stops here, so decode never runs on a row that has
  // already failed.
  if (!text || err_) return;
  const size_t column = at_;
  Error cause;
  auto parsed = json::read(*text);
  if (!parsed) {
    cause = parsed.error();
  } else {
    try {
      cause = decode(*parsed);
    } catch (const std::exception& e) {
      // nlohmann's accessors throw on a value of the wrong shape.
      cause = newError(e.what());
    }
  }
  if (cause) err_ = wrap(cause, "store: column " + std::to_string(column) + ": invalid JSON");
}

std::string Row::jsonText() {
  // The local variable hides the method of the same name, hence this->.
  std::string text = this->text();
  if (err_) return {};
  auto parsed = json::read(text);
  if (!parsed) {
    err_ = wrap(parsed.error(), "store: column " + std::to_string(at_) + ": invalid JSON");
    return {};
  }
  return text;
}

Result<Arg> jsonValue(const json::Value& v) {
  auto text = json::write(v);
  if (!text) return text.error();
  Arg out;  // NULL
  // Only a JSON null is written as the bare word; the JSON string "null" keeps its quotes and is
  // stored as text.
  if (*text != "null") out = Arg(std::move(*text));
  return Result<Arg>(std::move(out));
}

Result<std::pair<int64_t, int64_t>> Page::args() const {
  int64_t limit = Limit == 0 ? 100 : Limit;
  if (limit < 1 || limit > 1000 || Offset < 0) return ErrInvalidPage;
  return std::make_pair(limit, Offset);
}

Error requireID(std::string_view id) { return id.empty() ? ErrEmptyID : Error(); }

}  // namespace dovira::store

// Error values. An `Error` is either empty (no error) or a shared, immutable chain node with a
// text; errors are returned beside results and never thrown across component boundaries.
//
// Identity: a sentinel made with `newError` is compared by identity (`is`), never by text, so
// two sentinels with the same words stay distinct. Wrapping keeps the inner error reachable
// (`is`, `as`); `join` keeps several. Errors are immutable and safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovira {

class Error;

// The node behind an Error. Typed errors of a component (coded errors, parse errors) derive
// from it and are found again with `as<T>`.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string text() const = 0;
  // The errors this one wraps, outermost first; empty for a leaf.
  virtual std::vector<Error> unwrap() const;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // True when this holds an error (as `err != nil`).
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The error's text; empty when there is no error.
  std::string text() const { return node_ ? node_->text() : std::string(); }
  const ErrorNode* node() const { return node_.get(); }
  const std::shared_ptr<const ErrorNode>& shared() const { return node_; }

  // Identity, not text.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A new leaf error with its own identity; use it for sentinels:
//   inline const Error ErrNotFound = newError("store: record not found");
Error newError(std::string text);

// "prefix: inner text", still matching `inner` through is/as. An empty inner gives no error.
Error wrap(const Error& inner, std::string_view prefix);

// An error whose whole text is given by the caller (the text usually contains the inner
// error's text) and which still matches `inner`. An empty inner still gives an error.
Error wrapText(std::string text, const Error& inner);

// Several errors as one: the texts one per line, each matching through is/as. Empty entries
// are dropped; no error at all gives no error; a single one is returned as it is.
Error join(const std::vector<Error>& errs);

// True when `target` is `err` or any error that `err` wraps (depth first).
bool is(const Error& err, const Error& target);

// The first node of type T in the chain of `err` (depth first), or null.
template <class T>
const T* as(const Error& err);

namespace detail {
const ErrorNode* findNode(const Error& err, bool (*match)(const ErrorNode*, const void*), const void* arg);
}  // namespace detail

template <class T>
const T* as(const Error& err) {
  const ErrorNode* n = detail::findNode(
      err, [](const ErrorNode* node, const void*) { return dynamic_cast<const T*>(node) != nullptr; },
      nullptr);
  return n ? dynamic_cast<const T*>(n) : nullptr;
}

// The common shape of a component's typed error: a dotted code and a lower-case reason word,
// with the text "<Code>: <Reason>". Components derive their own type from it, so that
// `as<codec::Error>` tells them apart.
class CodeReasonError : public ErrorNode {
 public:
  CodeReasonError(std::string code, std::string reason) : Code(std::move(code)), Reason(std::move(reason)) {}
  std::string text() const override { return Code + ": " + Reason; }

  std::string Code;
  std::string Reason;
};

// Makes an Error from a typed node: `makeError<ParseError>(args...)`.
template <class T, class... Args>
Error makeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

}  // namespace dovira

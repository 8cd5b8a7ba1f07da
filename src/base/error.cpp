/*
 * Builds chains of errors and searches them. Three private node kinds sit behind the shared
 * pointer of an Error: a leaf with its own text, a wrapper around one inner error, and a join of
 * several. The factory functions pick the kind, and the search in findNode sees the children only
 * through unwrap. Nodes are shared, not copied, so a wrapped error keeps the address by which is()
 * recognises it.
 */
#include "base/error.h"

namespace dovira {

std::vector<Error> ErrorNode::unwrap() const { return {}; }

namespace {

class LeafError final : public ErrorNode {
 public:
  explicit LeafError(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_; }

 private:
  std::string text_;
};

class WrappedError final : public ErrorNode {
 public:
  WrappedError(std::string text, Error inner) : text_(std::move(text)), inner_(std::move(inner)) {}
  // Releases a long chain of wrappers iteratively, so freeing it never exhausts the stack.
  ~WrappedError() override {
    // Takes the inner error out of each wrapper before that wrapper is freed, so the wrapper's own
    // destructor finds nothing left to follow.
    Error next = std::move(inner_);
    // A count of one means this chain is the last owner. A node still held elsewhere, such as a
    // sentinel, must keep its inner error, so the walk stops there.
    while (next && next.shared().use_count() == 1) {
      auto* w = dynamic_cast<const WrappedError*>(next.node());
      if (!w) break;
      Error after = std::move(w->inner_);
      next = std::move(after);
    }
  }
  std::string text() const override { return text_; }
  std::vector<Error> unwrap() const override {
    // wrapText accepts an empty inner error, which must not show up as a child.
    if (!inner_) return {};
    return {inner_};
  }

 private:
  std::string text_;
  mutable Error inner_;  // moved out only by the destructor of the wrapper that owns this one
};

class JoinedError final : public ErrorNode {
 public:
  explicit JoinedError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string text() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].text();
    }
    return out;
  }
  std::vector<Error> unwrap() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

}  // namespace

Error newError(std::string text) { return makeError<LeafError>(std::move(text)); }

Error wrap(const Error& inner, std::string_view prefix) {
  if (!inner) return {};
  std::string text(prefix);
  text += ": ";
  text += inner.text();
  return makeError<WrappedError>(std::move(text), inner);
}

Error wrapText(std::string text, const Error& inner) { return makeError<WrappedError>(std::move(text), inner); }

Error join(const std::vector<Error>& errs) {
  std::vector<Error> kept;
  for (const auto& e : errs) {
    if (e) kept.push_back(e);
  }
  if (kept.empty()) return {};
  // Returned without a new node, so it still equals the original by identity.
  if (kept.size() == 1) return kept.front();
  return makeError<JoinedError>(std::move(kept));
}

namespace detail {

// The result is a bare pointer into the chain, valid only while something still holds that node.
const ErrorNode* findNode(const Error& err, bool (*match)(const ErrorNode*, const void*), const void* arg) {
  if (!err) return nullptr;
  // Explicit stack: chains can be long (a retry loop wrapping each pass) and recursion depth
  // should not depend on outside input.
  std::vector<Error> stack{err};
  while (!stack.empty()) {
    Error cur = std::move(stack.back());
    stack.pop_back();
    if (match(cur.node(), arg)) return cur.node();
    auto inner = cur.node()->unwrap();
    // Pushed in reverse so that the first child is popped first: for children a and b, all of a's
    // chain is searched before b.
    for (auto it = inner.rbegin(); it != inner.rend(); ++it) {
      if (*it) stack.push_back(*it);
    }
  }
  return nullptr;
}

}  // namespace detail

bool is(const Error& err, const Error& target) {
  // An empty target has no node to find; it matches only an empty error.
  if (!target) return !err;
  return detail::findNode(
             err, [](const ErrorNode* n, const void* t) { return n == static_cast<const ErrorNode*>(t); },
             target.node()) != nullptr;
}

}  // namespace dovira

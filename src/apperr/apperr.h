// Coded errors: the one error type that reaches the page, a dotted code the page can act on
// and a localized message it can show. Its text is "<code>: <message>".
//
// Inner components keep their own error types; the service boundary turns them into these.
// Values are immutable and safe to share between threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace dovira::apperr {

class Error final : public ErrorNode {
 public:
  Error(std::string code, std::string message) : Code(std::move(code)), Message(std::move(message)) {}
  std::string text() const override { return Code + ": " + Message; }

  std::string Code;
  std::string Message;
};

// A coded error. A code that is not one or more dot-separated parts of a lower-case ASCII
// letter followed by lower-case letters, digits or underscores becomes "internal"; the
// message is kept as given.
dovira::Error New(std::string_view code, std::string message);

struct Parsed {
  std::string Code;
  std::string Message;
};

// Reads any error back into code and message: a coded error anywhere in the chain wins;
// else a text "<valid code>: <rest>" (cut at the first ": "); else "internal" with the whole
// text. No error gives two empty texts.
Parsed Parse(const dovira::Error& err);

}  // namespace dovira::apperr

#include "apperr/apperr.h"

#include <re2/re2.h>

namespace dovira::apperr {
namespace {

const RE2& codePattern() {
  static const RE2 pattern("^[a-z][a-z0-9_]*(\\.[a-z][a-z0-9_]*)*$");
  return pattern;
}

bool validCode(std::string_view code) {
  return RE2::FullMatch(re2::StringPiece(code.data(), code.size()), codePattern());
}

// Compiled when the program starts; the function-local static above also serves coded errors
// made by other static initialisers.
[[maybe_unused]] const bool patternReady = codePattern().ok();

}  // namespace

dovira::Error New(std::string_view code, std::string message) {
  std::string c = validCode(code) ? std::string(code) : std::string("internal");
  return makeError<Error>(std::move(c), std::move(message));
}

Parsed Parse(const dovira::Error& err) {
  if (!err) return {};
  if (const Error* coded = as<Error>(err)) return {coded->Code, coded->Message};
  std::string text = err.text();
  size_t cut = text.find(": ");
  if (cut != std::string::npos && validCode(std::string_view(text).substr(0, cut))) {
    return {text.substr(0, cut), text.substr(cut + 2)};
  }
  return {"internal", std::move(text)};
}

}  // namespace dovira::apperr

// Errors of the transcript component: a subtitle file that breaks the grammar (`ParseError`,
// with the 1-based line) and cues or segments that fail a check (`ValidationError`, a code).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"

namespace dovira::transcript {

// A subtitle file outside the accepted grammar. Text: "transcript.parse: line N: CODE".
class ParseError : public ErrorNode {
 public:
  ParseError(int64_t line, std::string code) : Line(line), Code(std::move(code)) {}
  std::string text() const override;

  int64_t Line;
  std::string Code;
};

// A cue or segment that fails a check. Text: "invalid.argument: CODE".
class ValidationError : public ErrorNode {
 public:
  explicit ValidationError(std::string code) : Code(std::move(code)) {}
  std::string text() const override;

  std::string Code;
};

Error parseError(int64_t line, std::string code);
Error validationError(std::string code);

}  // namespace dovira::transcript

/*
 * Builds the transcript component's errors and renders each as a fixed prefix and its code, with
 * the line number between them for parse failures.
 */
#include "transcript/errors.h"

namespace dovira::transcript {

std::string ParseError::text() const {
  return "transcript.parse: line " + std::to_string(Line) + ": " + Code;
}

std::string ValidationError::text() const { return "invalid.argument: " + Code; }

Error parseError(int64_t line, std::string code) {
  return makeError<ParseError>(line, std::move(code));
}

Error validationError(std::string code) { return makeError<ValidationError>(std::move(code)); }

}  // namespace dovira::transcript

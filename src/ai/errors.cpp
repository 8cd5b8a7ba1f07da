/*
 * Formats an error's text and lists its cause, none when unset.
 */
#include "ai/errors.h"

namespace dovira::ai {

std::string Error::text() const { return Code + ": " + Reason; }

std::vector<dovira::Error> Error::unwrap() const {
  if (!cause_) return {};
  return {cause_};
}

}  // namespace dovira::ai

/*
 * Builds an audio error's text from its code and reason.
 */
#include "codec/errors.h"

namespace dovira::codec {

std::string Error::text() const { return Code + ": " + Reason; }

}  // namespace dovira::codec

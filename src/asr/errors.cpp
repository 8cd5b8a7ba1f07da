#include "asr/errors.h"

namespace dovira::asr {

std::string Error::text() const { return Code + ": " + Reason; }

}  // namespace dovira::asr

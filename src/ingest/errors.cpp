#include "ingest/errors.h"

namespace dovira::ingest {

std::string Error::text() const { return Code + ": " + Reason; }

}  // namespace dovira::ingest

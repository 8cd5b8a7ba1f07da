/*
 * Joins both parts unconditionally, as in "audio.decode: read"; an empty reason leaves ": ".
 */
#include "player/errors.h"

namespace dovira::player {

std::string Error::text() const { return Code + ": " + Reason; }

}  // namespace dovira::player

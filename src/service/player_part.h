// The real player as the runtime sees it: its events and position samples are pumped into the
// queues the runtime's forwarders read, and its media registry answers the "dovira" scheme.
#pragma once

#include <memory>

#include "base/result.h"
#include "player/player.h"
#include "service/runtime_parts.h"

namespace dovira::service {

class Runtime;

// Opens the player over the runtime's ingest root and learning store.
Result<std::unique_ptr<PlayerPart>> OpenPlayerPart(Runtime& r);
// The same over a given configuration (tests choose the output and the clock).
Result<std::unique_ptr<PlayerPart>> OpenPlayerPart(player::Config cfg);

}  // namespace dovira::service

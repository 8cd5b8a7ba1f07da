// The bound `Player` object: the page's only way to control audio. Each command runs under the
// player command mutex, refreshes the runtime's cached player state (what `State` answers, so it
// never waits for a running command) and maps the player's error onto the public codes. A Load
// lets go of the mutex while it prepares the audio (see `load` in the source).
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/json.h"
#include "player/player.h"
#include "service/service_object.h"

namespace dovira::service {

// The runtime's cached copy of the player's state; its lock is taken after the player command
// mutex and never held while the player is asked.
struct PlayerStateCache {
  std::shared_mutex mu;
  player::PlayerState state;  // the reset state: nothing loaded, rate 1
  uint64_t writes = 0;        // every change of `state`, so that a rewrite to equal values shows
  // The source a Load is preparing (the player's own `Loading`, kept apart from `state`, which
  // the position forwarder rewrites without it). Nothing is loaded meanwhile.
  std::string loading;
  // Sources whose deletion has begun, once for each deletion under way: a Load of one is refused
  // until every deletion of it ends, so that a load between the player's release and the row's
  // removal cannot take the source back.
  std::multiset<std::string> deleting;
};

// Whether the player holds, or is loading, this source, by the cache alone (never waiting for a
// running command).
bool playerHoldsSource(PlayerStateCache& cache, const std::string& sourceId);

// Copies the player's state into the cache, or the reset state when the player is closed.
// Called after every player command (and by whoever else stops the player).
void syncPlayerState(player::Player& p, PlayerStateCache& cache);

// {"sourceId", "segmentId", "positionMs", "playing", "rate"}, and "loading" (the source) while a
// load prepares.
json::Value playerStateJson(const player::PlayerState& s);

// Test seam: runs on a Load's thread once its preparation ended, before it takes the command
// mutex to take the result (null: none).
void TEST_setLoadPreparedHook(std::function<void(const std::string& sourceId)> hook);

// The `Player` object over the runtime's player, its command mutex and the cached state; all
// three must outlive the object.
ServiceObject PlayerService(player::Player& player, std::timed_mutex& playerMu, PlayerStateCache& cache);

}  // namespace dovira::service

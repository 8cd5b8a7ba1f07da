// The player's discrete events: a finished pass of a segment (or of the whole source) and a
// playback failure, as the page receives them ("PlayerSegmentEnded", "PlayerError").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace dovira::player {

struct PlayerSegmentEnded {
  std::string SegmentID;  // empty when the whole source was playing
  int64_t LoopCount = 0;  // 1 for the first completed pass of a playback

  friend bool operator==(const PlayerSegmentEnded&, const PlayerSegmentEnded&) = default;
};

struct PlayerError {
  std::string Code;     // "audio.decode" (the file), or "audio.output" (the sound device)
  std::string Message;  // the reason word ("read", "output", ...)
  // What became of the file, when that is known: its drive stopped answering (drive::NotAnswering)
  // or it is gone or changed (MediaFileError), naming it as a load would.
  dovira::Error Cause = {};

  friend bool operator==(const PlayerError&, const PlayerError&) = default;
};

// Exactly one of the two is set.
struct Event {
  std::optional<PlayerSegmentEnded> Ended;
  std::optional<PlayerError> Error;
};

// What `NextEvent` returns once the player is closed and every event was delivered.
extern const dovira::Error ErrEndOfEvents;  // "player: no more events"

}  // namespace dovira::player

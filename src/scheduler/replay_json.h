// The replay as JSON lines, for the command-line replay tool and outside checks: one history in,
// one review state out.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace dovira::scheduler {

// Reads {"reviews":[{"id":"…","at":<Unix ms>,"grade":1-4}, …]} (other members ignored) and
// writes the replayed state as {"dueAt","lastReviewAt","reps","lapses","stability",
// "difficulty","state"}. A line that is not such an object fails with ErrInvalidHistoryLine;
// a history the replay refuses fails with the replay's error.
Result<std::string> ReplayJSONLine(std::string_view line);

extern const Error ErrInvalidHistoryLine;  // "scheduler: invalid history line"

}  // namespace dovira::scheduler

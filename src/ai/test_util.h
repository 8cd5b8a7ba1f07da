/*
 * Test helpers that turn an error into a comparable "code/reason" text and replay fixed random
 * draws.
 */
#pragma once

#include <deque>
#include <mutex>
#include <string>

#include "ai/explain.h"
#include "base/error.h"

namespace dovira::ai::testing {

inline std::string reasonOf(const dovira::Error& err) {
  auto* e = dovira::as<Error>(err);
  return e ? e->Code + "/" + e->Reason : "<" + err.text() + ">";
}

// Hands out the queued byte strings in order, then fails.
inline RandomSource scriptedRandom(std::deque<std::string> draws) {
  // Copies of the returned function share this one queue, so draws continue across copies.
  auto state = std::make_shared<std::pair<std::mutex, std::deque<std::string>>>();
  state->second = std::move(draws);
  // The requested size is ignored, which lets a test hand out a short read.
  return [state](size_t) -> dovira::Result<std::string> {
    std::lock_guard g(state->first);
    if (state->second.empty()) return dovira::newError("random source exhausted");
    std::string s = state->second.front();
    state->second.pop_front();
    return s;
  };
}

}  // namespace dovira::ai::testing

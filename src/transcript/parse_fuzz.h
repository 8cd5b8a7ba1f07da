// Internal: the body shared by the SubRip and WebVTT fuzz harnesses. Parses the input and, when
// it reads, pushes the cues through segmentation and the edits, trapping on any broken
// invariant so that the fuzzer reports it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transcript/transcript.h"

namespace dovira::transcript {

inline void fuzzOne(const uint8_t* data, size_t size, bool webvtt) {
  auto cues = parse(std::string_view(reinterpret_cast<const char*>(data), size), webvtt);
  if (!cues) {
    if (!as<ParseError>(cues.error())) __builtin_trap();
    return;
  }
  for (const Cue& c : *cues) {
    if (c.Text.empty() || c.StartMs >= c.EndMs || c.StartMs < 0) __builtin_trap();
    for (const cueLine& l : c.lines) {
      for (const anchor& a : l.anchors) {
        if (a.offset > l.text.size() || a.ms < c.StartMs || a.ms > c.EndMs) __builtin_trap();
      }
    }
    for (const Word& w : c.Words) {
      if (w.Text.empty() || w.EndMs < w.StartMs || w.StartMs < c.StartMs || w.EndMs > c.EndMs) __builtin_trap();
    }
  }
  auto segments = BuildSegments(*cues);
  if (!segments) {
    if (!as<ValidationError>(segments.error())) __builtin_trap();
    return;
  }
  for (size_t i = 0; i < segments->size(); ++i) {
    const Segment& s = (*segments)[i];
    if (s.Index != static_cast<int64_t>(i) || s.Words.empty()) __builtin_trap();
    // A segment made from words passes the check the edits apply, unless all its words sit
    // at one instant (anchors may repeat a time), which leaves it an empty range.
    Error check = validateCue(s.Text, s.StartMs, s.EndMs, s.Words);
    const bool emptyRange = s.StartMs == s.EndMs;
    if (emptyRange ? !check : static_cast<bool>(check)) __builtin_trap();
    if (emptyRange) continue;
    if (s.Words.size() >= 2) {
      auto parts = Split(s, static_cast<int64_t>(s.Words.size() / 2));
      if (!parts || parts->first.Text + parts->second.Text != s.Text) __builtin_trap();
    }
    // Cues may come out of order in a file, so only segments in time order must merge.
    const Segment* prev = i > 0 ? &(*segments)[i - 1] : nullptr;
    if (prev && prev->StartMs < prev->EndMs && prev->StartMs <= s.StartMs && !Merge({*prev, s})) __builtin_trap();
  }
  auto kept = Reconcile(*segments, *segments);
  if (kept.size() != segments->size()) __builtin_trap();
}

}  // namespace dovira::transcript

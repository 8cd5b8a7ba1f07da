// libFuzzer harness (-DDOVIRA_BUILD_FUZZ=ON, see cmake/DoviraFuzz.cmake): whisper-cli's JSON
// output through `parseWords` and, when it reads, `GroupCues`, as a transcription of a one-minute
// file. Traps when a refusal is not an asr::Error, when a word breaks what the cues need (one
// field without white space, times in order within the duration, its one Word mirroring it), or
// when the words do not group into cues holding exactly those words in order.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "asr/whisper.h"

using namespace dovira;

namespace {

constexpr int64_t kDurationMs = 60000;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto words = asr::parseWords(std::string_view(reinterpret_cast<const char*>(data), size), kDurationMs);
  if (!words) {
    const auto* e = as<asr::Error>(words.error());
    if (!e || (e->Code != "asr.invalid_output" && e->Code != "asr.version_unsupported")) __builtin_trap();
    return 0;
  }
  int64_t prevEnd = 0;
  for (const asr::Segment& s : *words) {
    if (s.Text.empty()) __builtin_trap();
    for (char c : s.Text) {
      if (blank(c)) __builtin_trap();
    }
    if (s.StartMs < prevEnd || s.EndMs < s.StartMs || s.EndMs > kDurationMs) __builtin_trap();
    if (s.Words.size() != 1 || s.Words[0] != asr::Word{s.Text, s.StartMs, s.EndMs}) __builtin_trap();
    prevEnd = s.EndMs;
  }
  asr::TranscribeResult result;
  result.Segments = std::move(*words);
  auto cues = asr::GroupCues(result, kDurationMs);
  if (!cues) __builtin_trap();
  size_t next = 0;
  for (const transcript::Cue& c : *cues) {
    if (c.Words.empty() || c.StartMs > c.EndMs || c.EndMs > kDurationMs) __builtin_trap();
    for (const transcript::Word& w : c.Words) {
      if (next >= result.Segments.size() || w.Text != result.Segments[next].Text) __builtin_trap();
      ++next;
    }
  }
  if (next != result.Segments.size()) __builtin_trap();
  return 0;
}

// Word timing: spreading a stretch of time over words by their length, and timing a cue's
// words by its inline anchors.

#include <algorithm>
#include <cstdint>
#include <ostream>

#include "transcript/text.h"
#include "transcript/transcript.h"

namespace dovira::transcript {

std::ostream& operator<<(std::ostream& os, const Word& w) {
  return os << "{\"" << w.Text << "\" " << w.StartMs << ".." << w.EndMs << (w.Estimated ? " estimated}" : "}");
}

namespace {

// `estimate`, appending to `all`: a cue's pieces go into one list without one of their own.
void estimateInto(std::vector<Word>& all, std::string_view s, int64_t start, int64_t end, bool forceEstimated) {
  const size_t first = all.size();
  uint64_t total = 0;
  // The words and their lengths in code points (kept in EndMs for now).
  text::forEachField(s, [&](std::string_view w, size_t codePoints) {
    all.push_back(Word{std::string(w), 0, static_cast<int64_t>(codePoints), false});
    total += codePoints;
  });
  if (all.size() == first) return;
  Word* out = all.data() + first;
  const size_t n = all.size() - first;
  // Each word ends at start + span * C / T, C the code points up to and including it and T
  // all of them. The span may reach 2^64 - 1 and C another 2^23, so the product needs 128
  // bits in general; the usual case fits 64 and divides faster.
  const __int128 span = static_cast<__int128>(end) - static_cast<__int128>(start);
  const bool narrow = span >= 0 && span <= static_cast<__int128>(UINT64_MAX / total);
  const bool estimated = forceEstimated || n > 1;
  uint64_t counted = 0;
  int64_t cursor = start;
  for (size_t k = 0; k < n; ++k) {
    counted += static_cast<uint64_t>(out[k].EndMs);
    int64_t wordEnd = end;
    if (k + 1 < n) {
      if (narrow) {
        wordEnd = start + static_cast<int64_t>(static_cast<uint64_t>(span) * counted / total);
      } else {
        __int128 q = span * static_cast<__int128>(counted) / static_cast<__int128>(total);
        if (span < 0 && span * static_cast<__int128>(counted) % static_cast<__int128>(total) != 0) --q;  // round down
        wordEnd = static_cast<int64_t>(static_cast<__int128>(start) + q);
      }
    }
    out[k].StartMs = cursor;
    out[k].EndMs = wordEnd;
    out[k].Estimated = estimated;
    cursor = wordEnd;
  }
}

}  // namespace

std::vector<Word> estimate(std::string_view s, int64_t start, int64_t end, bool forceEstimated) {
  std::vector<Word> out;
  size_t count = 0;
  text::forEachField(s, [&count](std::string_view, size_t) { ++count; });
  out.reserve(count);
  estimateInto(out, s, start, end, forceEstimated);
  return out;
}

std::vector<Word> wordsForLines(const std::vector<cueLine>& lines, int64_t cueStart, int64_t cueEnd) {
  bool anyAnchor = false;
  for (const auto& l : lines) anyAnchor = anyAnchor || !l.anchors.empty();
  if (!anyAnchor) {
    std::string joined;
    for (size_t k = 0; k < lines.size(); ++k) {
      if (k > 0) joined.push_back(' ');
      joined.append(lines[k].text);
    }
    return estimate(joined, cueStart, cueEnd, true);
  }

  std::vector<Word> out;
  size_t spaces = 0;  // about the number of words: a line has one more than its spaces
  for (const auto& l : lines) spaces += static_cast<size_t>(std::count(l.text.begin(), l.text.end(), ' ')) + 1;
  out.reserve(spaces);
  for (size_t li = 0; li < lines.size(); ++li) {
    const cueLine& line = lines[li];
    int64_t closing = cueEnd;
    if (li + 1 < lines.size()) {
      const auto& next = lines[li + 1].anchors;
      const int64_t notBefore = line.anchors.empty() ? cueStart : line.anchors.back().ms;
      if (!next.empty() && next.front().offset == 0 && next.front().ms >= notBefore) closing = next.front().ms;
    }
    const std::string_view t = line.text;
    int64_t cursor = cueStart;
    size_t from = 0;
    for (const anchor& a : line.anchors) {
      const size_t to = std::min(std::max(a.offset, from), t.size());  // parsed anchors are ordered already
      estimateInto(out, t.substr(from, to - from), cursor, a.ms, false);
      cursor = a.ms;
      from = to;
    }
    estimateInto(out, t.substr(from), cursor, closing, line.anchors.empty());
  }
  return out;
}

}  // namespace dovira::transcript

// The user's corrections of the sentence cut (merge, split) and the rule that keeps them when
// a source is transcribed again (reconcile).

#include <algorithm>
#include <limits>

#include "transcript/text.h"
#include "transcript/transcript.h"

namespace dovira::transcript {

namespace {

// Gives Merge and Split words to work on even when a segment has no timings of its own.
std::vector<Word> wordsOrEstimate(const Segment& s) {
  return s.Words.empty() ? estimate(s.Text, s.StartMs, s.EndMs, true) : s.Words;
}

}  // namespace

Result<Segment> Merge(const std::vector<Segment>& segments) {
  if (segments.size() < 2) return validationError("merge_requires_neighbors");
  const Segment& head = segments.front();
  Segment out;
  out.SourceID = head.SourceID;
  out.Index = head.Index;
  out.StartMs = head.StartMs;
  out.EndMs = head.EndMs;
  out.Manual = true;
  for (size_t i = 0; i < segments.size(); ++i) {
    const Segment& s = segments[i];
    if (s.SourceID != head.SourceID) return validationError("different_sources");
    if (i > 0) {
      const Segment& prev = segments[i - 1];
      // The limit test comes first because prev.Index + 1 would overflow there. Equal starts are
      // allowed.
      if (prev.Index == std::numeric_limits<int64_t>::max() || s.Index != prev.Index + 1 ||
          s.StartMs < prev.StartMs) {
        return validationError("nonadjacent_segments");
      }
    }
    // Checked before any estimate is made, and after source and order, whose codes therefore take
    // precedence.
    DV_RETURN_IF_ERROR(validateCue(s.Text, s.StartMs, s.EndMs, s.Words));
    for (auto& w : wordsOrEstimate(s)) out.Words.push_back(std::move(w));
    if (i > 0) out.Text.push_back(' ');
    out.Text.append(s.Text);
    // Neighbours may overlap, so the last one need not end last: ends of 1800 and 1600 give 1800.
    out.EndMs = std::max(out.EndMs, s.EndMs);
  }
  return out;
}

Result<std::pair<Segment, Segment>> Split(const Segment& segment, int64_t at) {
  DV_RETURN_IF_ERROR(validateCue(segment.Text, segment.StartMs, segment.EndMs, segment.Words));
  const std::vector<Word> words = wordsOrEstimate(segment);
  // `at` is the number of words the first part gets; of five words, 1 to 4 leave neither part
  // empty.
  if (at <= 0 || static_cast<uint64_t>(at) >= words.size()) return validationError("split_word_out_of_range");
  const auto cutWord = static_cast<size_t>(at);

  Segment first = fromWords(std::vector<Word>(words.begin(), words.begin() + static_cast<ptrdiff_t>(cutWord)));
  Segment second = fromWords(std::vector<Word>(words.begin() + static_cast<ptrdiff_t>(cutWord), words.end()));

  // The cut lies at the white space that ends word number `at` of the text; the text's words
  // match the segment's words one for one, so that white space exists.
  const std::string_view t = segment.Text;
  size_t seen = 0, i = 0, cut = t.size();
  bool inWord = false;
  while (i < t.size()) {
    size_t n = text::spaceAt(t, i);
    if (n > 0) {
      // Counted when a word ends, so a run of spaces counts once and leading space not at all. In
      // "Hello, world. How" with a cut after 2 words, this stops at byte 13.
      if (inWord && ++seen == cutWord) {
        cut = i;
        break;
      }
      inWord = false;
      i += n;
    } else {
      inWord = true;
      size_t len;
      text::decode(t, i, &len);
      i += len;
    }
  }
  first.Text = std::string(t.substr(0, cut));
  second.Text = std::string(t.substr(cut));

  for (Segment* part : {&first, &second}) {
    part->SourceID = segment.SourceID;
    part->Manual = true;
    part->ID.clear();
  }
  first.Index = segment.Index;
  second.Index = segment.Index + 1;
  return std::make_pair(std::move(first), std::move(second));
}

std::vector<Segment> Reconcile(const std::vector<Segment>& stored, const std::vector<Segment>& fresh) {
  std::vector<Segment> out;
  std::vector<const Segment*> manual;
  for (const Segment& s : stored) {
    if (!s.Manual) continue;
    out.push_back(s);
    // Points into `stored`, which does not change here; `out` may reallocate while it grows.
    manual.push_back(&s);
  }
  for (const Segment& f : fresh) {
    bool covered = false;
    // A bad range skips the overlap test, so the segment stays; for the rest the subtraction
    // cannot overflow.
    if (f.StartMs >= 0 && f.StartMs < f.EndMs) {
      const int64_t half = (f.EndMs - f.StartMs) / 2;
      for (const Segment* m : manual) {
        const int64_t s = std::max(m->StartMs, f.StartMs), e = std::min(m->EndMs, f.EndMs);
        // Overlaps are weighed one manual segment at a time, not added up. A fresh 1900 to 3900
        // against a manual 1000 to 3000 shares 1100 ms, above the half of 1000, and is dropped.
        if (s < e && e - s > half) {
          covered = true;
          break;
        }
      }
    }
    if (!covered) out.push_back(f);
  }
  // Manual segments were pushed first, so the stable sort keeps them ahead at equal starts.
  std::stable_sort(out.begin(), out.end(), [](const Segment& a, const Segment& b) { return a.StartMs < b.StartMs; });
  for (size_t i = 0; i < out.size(); ++i) out[i].Index = static_cast<int64_t>(i);
  return out;
}

}  // namespace dovira::transcript

// Sentence segmentation: cue checks, rolling-caption repeats, the sentence cut, merging of
// short fragments and splitting of long runs.

#include <array>
#include <cstdlib>

#include "transcript/text.h"
#include "transcript/transcript.h"

namespace dovira::transcript {

namespace {

constexpr int64_t kPauseMs = 400;         // a longer pause between two words ends a sentence
constexpr size_t kMinWords = 3;           // shorter groups join a neighbour
constexpr size_t kLongWords = 16;         // longer runs are split
constexpr int64_t kAdjacentMs = 50;       // rolling captions follow each other this closely
// Cues rolling without inline times: this many in a row that begin with the previous cue's
// last lines, of which this many add lines of their own.
constexpr size_t kRollingRun = 3;
constexpr size_t kRollingRunAdding = 2;

// The word without its trailing closing quotes and brackets.
std::string_view stripClosers(std::string_view w) {
  while (!w.empty()) {
    char c = w.back();
    if (c == '"' || c == '\'' || c == ')' || c == ']' || c == '}') {
      w.remove_suffix(1);
    } else if (w.size() >= 3 && (w.substr(w.size() - 3) == "\u2019" || w.substr(w.size() - 3) == "\u201D")) {
      w.remove_suffix(3);
    } else {
      break;
    }
  }
  return w;
}

bool endsWithAny(std::string_view w, std::initializer_list<std::string_view> ends) {
  for (auto e : ends) {
    if (w.size() >= e.size() && w.substr(w.size() - e.size()) == e) return true;
  }
  return false;
}

// b - a, computed wide so that no pair of times can overflow.
__int128 after(int64_t a, int64_t b) { return static_cast<__int128>(b) - static_cast<__int128>(a); }

// A cue's lines as rolling-caption removal compares them.
std::vector<cueLine> linesOf(const Cue& cue) {
  if (!cue.lines.empty()) return cue.lines;
  std::vector<cueLine> out;
  std::string_view s = cue.Text;
  for (size_t start = 0; start <= s.size();) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) nl = s.size();
    std::string_view t = text::trim(s.substr(start, nl - start));
    if (!t.empty()) out.push_back(cueLine{std::string(t), {}});
    start = nl + 1;
  }
  return out;
}

// A group of consecutive words of the stream: [begin, end), linked to its neighbours.
struct Group {
  size_t begin, end;
  size_t prev, next;  // kNone at the ends
};
constexpr size_t kNone = static_cast<size_t>(-1);

void splitInto(const std::vector<Word>& w, size_t begin, size_t end, std::vector<std::pair<size_t, size_t>>& out) {
  const size_t n = end - begin;
  if (n < kLongWords) {
    out.emplace_back(begin, end);
    return;
  }
  size_t lo, hi;
  if (n > 30) {
    lo = n / 3;
    hi = std::min((2 * n + 2) / 3, n - 3);
  } else {
    lo = std::max<size_t>(n - 15, 3);
    hi = std::min<size_t>(n - 3, 15);
  }
  size_t cut = n / 2;
  size_t best = kNone;
  for (size_t i = lo; i <= hi; ++i) {
    if (!clauseEnd(w[begin + i - 1].Text) && !conjunction(w[begin + i].Text)) continue;
    size_t dist = 2 * i > n ? 2 * i - n : n - 2 * i;
    if (best == kNone || dist < best) {
      best = dist;
      cut = i;
    }
  }
  splitInto(w, begin, begin + cut, out);
  splitInto(w, begin + cut, end, out);
}

}  // namespace

Error validateCue(std::string_view s, int64_t start, int64_t end, const std::vector<Word>& words) {
  if (start < 0 || start >= end) return validationError("invalid_cue_range");
  const auto f = text::fields(s);
  if (f.empty()) return validationError("empty_cue");
  if (words.empty()) return {};
  if (words.size() != f.size()) return validationError("word_text_mismatch");
  for (size_t i = 0; i < words.size(); ++i) {
    const Word& w = words[i];
    if (w.Text != f[i]) return validationError("word_text_mismatch");
    if (w.StartMs < start || w.EndMs > end || w.EndMs < w.StartMs) return validationError("invalid_word_range");
  }
  return {};
}

bool sentenceEnd(std::string_view word) {
  return endsWithAny(stripClosers(word), {".", "!", "?", "\u3002", "\uFF01", "\uFF1F"});
}

bool clauseEnd(std::string_view word) { return endsWithAny(stripClosers(word), {",", ";", ":"}); }

bool conjunction(std::string_view word) {
  static constexpr std::array<std::string_view, 17> kWords = {
      "if",   "or",    "so",    "and",    "but",    "nor",     "yet",     "when",    "where",
      "while", "since", "until", "though", "unless", "because", "whereas", "although"};
  if (word.size() > 24) return false;  // longer than any conjunction in any case mapping
  const std::string low = text::lower(word);
  for (auto c : kWords) {
    if (low == c) return true;
  }
  return false;
}

std::vector<std::vector<Word>> splitLong(const std::vector<Word>& words) {
  std::vector<std::pair<size_t, size_t>> ranges;
  splitInto(words, 0, words.size(), ranges);
  std::vector<std::vector<Word>> out;
  out.reserve(ranges.size());
  for (auto [b, e] : ranges) out.emplace_back(words.begin() + static_cast<ptrdiff_t>(b), words.begin() + static_cast<ptrdiff_t>(e));
  return out;
}

Segment fromWords(const std::vector<Word>& words) {
  Segment seg;
  if (words.empty()) return seg;
  seg.StartMs = words.front().StartMs;
  seg.EndMs = words.front().EndMs;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) seg.Text.push_back(' ');
    seg.Text.append(words[i].Text);
    seg.StartMs = std::min(seg.StartMs, words[i].StartMs);
    seg.EndMs = std::max(seg.EndMs, words[i].EndMs);
  }
  seg.Words = words;
  return seg;
}

namespace {

// The lengths c for which the previous cue's last c lines are this cue's first c lines and
// none of those first c lines has anchors, largest first. Every such c is a border found by
// matching this cue's lines against the previous ones (Knuth-Morris-Pratt): linear in the
// bytes of both cues, where trying every c would be quadratic in their lines (a hostile file
// of a million equal lines would never finish).
std::vector<size_t> repeatLengths(const std::vector<cueLine>& lines, const std::vector<cueLine>& prev) {
  const size_t m = lines.size();
  std::vector<size_t> out;
  if (m == 0 || prev.empty()) return out;
  size_t firstAnchored = m;
  for (size_t j = 0; j < m && firstAnchored == m; ++j) {
    if (!lines[j].anchors.empty()) firstAnchored = j;
  }
  std::vector<size_t> fail(m, 0);
  for (size_t q = 1, b = 0; q < m; ++q) {
    while (b > 0 && lines[q].text != lines[b].text) b = fail[b - 1];
    if (lines[q].text == lines[b].text) ++b;
    fail[q] = b;
  }
  size_t matched = 0;  // longest prefix of this cue's lines that ends the lines read so far
  for (const cueLine& p : prev) {
    if (matched == m) matched = fail[m - 1];
    while (matched > 0 && lines[matched].text != p.text) matched = fail[matched - 1];
    if (lines[matched].text == p.text) ++matched;
  }
  for (size_t cand = matched; cand > 0; cand = fail[cand - 1]) {
    if (cand <= firstAnchored) out.push_back(cand);  // a repeated line carries no anchors
  }
  return out;
}

}  // namespace

std::pair<std::vector<Cue>, int64_t> DeduplicateRolling(std::vector<Cue> cues) {
  const size_t n = cues.size();
  // First the repeats each cue could be: its leading lines that end the previous cue.
  std::vector<std::vector<cueLine>> lineLists(n);
  std::vector<std::vector<size_t>> repeats(n);
  for (size_t i = 0; i < n; ++i) {
    const Cue& cue = cues[i];
    lineLists[i] = linesOf(cue);
    if (i == 0) continue;
    const bool adjacent = cue.StartMs >= 0 && cues[i - 1].EndMs >= 0 && after(cues[i - 1].EndMs, cue.StartMs) <= kAdjacentMs;
    const bool eligible = !cue.lines.empty() || cue.Words.empty();
    if (adjacent && eligible) repeats[i] = repeatLengths(lineLists[i], lineLists[i - 1]);
  }
  // Captions that roll without inline times (older automatic captions, and any captions
  // converted to SubRip) show themselves by their shape alone: a run of cues that each begin
  // with the previous cue's last lines, most of them adding new lines after. A line that two
  // ordinary subtitles share by chance makes no such run.
  std::vector<bool> chained(n, false);
  for (size_t i = 1; i < n;) {
    size_t j = i, added = 0;
    while (j < n && !repeats[j].empty()) {
      if (repeats[j].front() < lineLists[j].size()) ++added;
      ++j;
    }
    if (j - i >= kRollingRun && added >= kRollingRunAdding) {
      for (size_t q = i; q < j; ++q) chained[q] = true;
    }
    i = j + 1;
  }

  std::vector<Cue> out;
  out.reserve(n);
  int64_t removed = 0;
  int64_t prevEnd = 0;
  bool prevRolling = false;
  for (size_t i = 0; i < n; ++i) {
    Cue& cue = cues[i];
    std::vector<cueLine>& lines = lineLists[i];
    const size_t m = lines.size();
    const bool parsed = !cue.lines.empty();
    bool anyAnchors = false;
    size_t lastAnchored = m;  // m: none
    for (size_t j = 0; j < m; ++j) {
      if (!lines[j].anchors.empty()) {
        anyAnchors = true;
        lastAnchored = j;
      }
    }
    const bool rolling = prevRolling || chained[i];

    size_t k = 0;
    for (size_t cand : repeats[i]) {
      bool ok;
      if (cand == m) {
        // Nothing but a repeat of what the rolling captions just showed, however long it stays.
        ok = rolling;
      } else {
        const bool restAnchors = lastAnchored < m && lastAnchored >= cand;
        ok = cue.StartMs < prevEnd || rolling || restAnchors;
      }
      if (ok) {
        k = cand;
        break;
      }
    }

    prevRolling = anyAnchors || k > 0;
    prevEnd = cue.EndMs;

    for (size_t j = 0; j < k; ++j) removed += static_cast<int64_t>(text::fields(lines[j].text).size());
    if (k == 0) {
      out.push_back(std::move(cue));
      continue;
    }
    if (k == m) continue;
    std::vector<cueLine> rest(lines.begin() + static_cast<ptrdiff_t>(k), lines.end());
    cue.Text.clear();
    for (size_t j = 0; j < rest.size(); ++j) {
      if (j > 0) cue.Text.push_back('\n');
      cue.Text.append(rest[j].text);
    }
    if (parsed) cue.Words = wordsForLines(rest, cue.StartMs, cue.EndMs);
    cue.lines = std::move(rest);
    out.push_back(std::move(cue));
  }
  return {std::move(out), removed};
}

Result<std::vector<Segment>> BuildSegments(const std::vector<Cue>& input) {
  for (const Cue& c : input) DV_RETURN_IF_ERROR(validateCue(c.Text, c.StartMs, c.EndMs, c.Words));
  auto [cues, removedWords] = DeduplicateRolling(input);
  (void)removedWords;

  std::vector<Word> stream;
  for (Cue& c : cues) {
    std::vector<Word> w = c.Words.empty() ? estimate(c.Text, c.StartMs, c.EndMs, true) : std::move(c.Words);
    for (auto& x : w) stream.push_back(std::move(x));
  }
  if (stream.empty()) return std::vector<Segment>{};

  // Sentence cut.
  std::vector<Group> groups;
  size_t begin = 0;
  for (size_t i = 0; i < stream.size(); ++i) {
    const bool last = i + 1 == stream.size();
    if (last || sentenceEnd(stream[i].Text) || after(stream[i].EndMs, stream[i + 1].StartMs) > kPauseMs) {
      groups.push_back(Group{begin, i + 1, groups.empty() ? kNone : groups.size() - 1, kNone});
      if (groups.size() > 1) groups[groups.size() - 2].next = groups.size() - 1;
      begin = i + 1;
    }
  }

  // Short groups join a neighbour; the merged group is looked at again.
  size_t count = groups.size();
  size_t first = 0;
  auto unlink = [&](size_t g) {
    if (groups[g].prev != kNone) groups[groups[g].prev].next = groups[g].next;
    if (groups[g].next != kNone) groups[groups[g].next].prev = groups[g].prev;
    if (g == first) first = groups[g].next;
    --count;
  };
  auto gapBetween = [&](size_t a, size_t b) {  // from the end of group a to the start of group b
    __int128 gap = after(stream[groups[a].end - 1].EndMs, stream[groups[b].begin].StartMs);
    return gap < 0 ? __int128{0} : gap;
  };
  size_t cur = first;
  while (count > 1 && cur != kNone) {
    Group& g = groups[cur];
    if (g.end - g.begin >= kMinWords) {
      cur = g.next;
      continue;
    }
    bool intoNext;
    if (g.prev == kNone) {
      intoNext = true;
    } else if (g.next == kNone) {
      intoNext = false;
    } else {
      intoNext = gapBetween(cur, g.next) < gapBetween(g.prev, cur);
    }
    size_t target = intoNext ? g.next : g.prev;
    if (intoNext) {
      groups[target].begin = g.begin;
    } else {
      groups[target].end = g.end;
    }
    unlink(cur);
    cur = target;
  }

  std::vector<std::pair<size_t, size_t>> runs;
  for (size_t g = first; g != kNone; g = groups[g].next) splitInto(stream, groups[g].begin, groups[g].end, runs);

  std::vector<Segment> segments;
  segments.reserve(runs.size());
  for (auto [b, e] : runs) {
    segments.push_back(fromWords(std::vector<Word>(stream.begin() + static_cast<ptrdiff_t>(b),
                                                   stream.begin() + static_cast<ptrdiff_t>(e))));
    segments.back().Index = static_cast<int64_t>(segments.size() - 1);
  }
  return segments;
}

}  // namespace dovira::transcript

// Timed text on its way from a subtitle file or speech recognition to sentence segments: the
// model (words, cues, segments), the strict SubRip/WebVTT reader, segmentation and edits.
//
// Everything here is pure: no state, no I/O, no threads; safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "transcript/errors.h"

namespace dovira::transcript {

// One timed word. JSON: "text", "startMs", "endMs", "estimated" (left out when false).
struct Word {
  std::string Text;  // one white-space-free word, punctuation attached
  int64_t StartMs = 0;
  int64_t EndMs = 0;
  bool Estimated = false;  // spread by character count rather than read from the file

  friend bool operator==(const Word&, const Word&) = default;
};
// For test failure messages.
std::ostream& operator<<(std::ostream& os, const Word& w);

// Where a WebVTT inline timestamp stood in a cleaned line.
struct anchor {
  size_t offset = 0;  // byte offset into the line's text
  int64_t ms = 0;

  friend bool operator==(const anchor&, const anchor&) = default;
};

// A cleaned, trimmed caption line with its inline time anchors.
struct cueLine {
  std::string text;
  std::vector<anchor> anchors;

  friend bool operator==(const cueLine&, const cueLine&) = default;
};

// One timed piece of caption text. JSON: "text", "startMs", "endMs", "words" (left out when
// empty); `lines` is never serialised and is empty for cues from speech recognition or JSON.
struct Cue {
  std::string Text;  // the cleaned lines joined by "\n"
  int64_t StartMs = 0;
  int64_t EndMs = 0;
  std::vector<Word> Words;
  std::vector<cueLine> lines;
};

// One sentence of a source. JSON: "id" and "sourceId" (left out when empty), "text",
// "startMs", "endMs", "words" (left out when empty), "manual", "index".
struct Segment {
  std::string ID;
  std::string SourceID;
  std::string Text;
  int64_t StartMs = 0;
  int64_t EndMs = 0;
  std::vector<Word> Words;
  bool Manual = false;  // made or changed by the user's merge or split
  int64_t Index = 0;    // position within the source, from 0

  friend bool operator==(const Segment&, const Segment&) = default;
};

// ---- Subtitle reading ----

// Input above this many bytes is refused ("input_too_large").
inline constexpr size_t kMaxSubtitleBytes = 8 * 1024 * 1024;

// Reads SubRip (webvtt false) or WebVTT text into cues, in file order. Anything outside the
// grammar fails with a ParseError naming the 1-based line; no cues come with an error.
Result<std::vector<Cue>> parse(std::string_view data, bool webvtt);

struct Timing {
  int64_t start = 0;
  int64_t end = 0;
};
// A timing line ("start --> end [settings]"); nullopt when outside the grammar.
std::optional<Timing> timing(std::string_view line, bool webvtt);
// One timestamp ("hh:mm:ss,mmm", or in WebVTT "hh:mm:ss.mmm" and "mm:ss.mmm") in ms.
std::optional<int64_t> timestamp(std::string_view text, bool webvtt);

// Cleans one raw text line of a cue: style codes, tags, character references, line breaks
// and (WebVTT) inline timestamps. May yield several lines (a "<br>") or none.
Result<std::vector<cueLine>> cleanLines(std::string_view raw, int64_t cueStart, int64_t cueEnd,
                                        bool webvtt, int64_t lineNumber);

// The words of a cue's lines, timed by their anchors where they have them and spread by
// character count elsewhere.
std::vector<Word> wordsForLines(const std::vector<cueLine>& lines, int64_t cueStart, int64_t cueEnd);

// Spreads the white-space-separated words of `text` over start..end by code-point count.
// Words are marked estimated when forced or when there is more than one.
std::vector<Word> estimate(std::string_view text, int64_t start, int64_t end, bool forceEstimated);

// ---- Segmentation ----

// The check every cue (and every edited segment) must pass; a ValidationError or none.
Error validateCue(std::string_view text, int64_t start, int64_t end, const std::vector<Word>& words);

// Drops the caption lines that rolling automatic captions repeat from the previous cue.
// Returns the cues left and the number of words removed.
std::pair<std::vector<Cue>, int64_t> DeduplicateRolling(std::vector<Cue> cues);

// Turns cues into sentence segments (no ids, Manual false, Index = position). Fails only when
// a cue fails `validateCue`.
Result<std::vector<Segment>> BuildSegments(const std::vector<Cue>& cues);

bool sentenceEnd(std::string_view word);
bool clauseEnd(std::string_view word);
bool conjunction(std::string_view word);
// Cuts a run of 16 or more words near its middle, at a clause boundary where there is one.
std::vector<std::vector<Word>> splitLong(const std::vector<Word>& words);
// A segment made of a non-empty run of words.
Segment fromWords(const std::vector<Word>& words);

// ---- Edits ----

// Joins neighbouring segments of one source (in source order) into one manual segment.
Result<Segment> Merge(const std::vector<Segment>& segments);
// Splits a segment before word `at` into two manual segments; the texts are cut from the
// segment's own text so that punctuation and spacing survive.
Result<std::pair<Segment, Segment>> Split(const Segment& segment, int64_t at);
// The stored manual segments plus the fresh segments they do not cover, ordered by start
// and renumbered.
std::vector<Segment> Reconcile(const std::vector<Segment>& stored, const std::vector<Segment>& fresh);

}  // namespace dovira::transcript

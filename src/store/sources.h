// Sources (imported media) and their segments (the sentences practice works on) as the
// learning store keeps them, with their plain record operations and the guarded rewrites of a
// source's segmentation (whole replacement by the import pipeline, merge and split edits).
//
// Every operation is one call of the store's primitives; none holds the database lock across
// calls. The store does not interpret kinds, formats, origins or states: it keeps what it gets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/rows.h"

namespace dovira::store {

struct Source {
  std::string ID;
  std::string Kind;
  std::string Title;
  std::string Language;
  std::string AudioPath;
  std::string AudioFormat;
  std::string TranscriptOrigin;
  std::string Status;
  std::optional<std::string> ExternalID;
  std::optional<std::string> Channel;
  std::optional<std::string> VideoPath;
  std::optional<std::string> ThumbPath;
  int64_t DurationMs = 0;
  int64_t CreatedAt = 0;

  friend bool operator==(const Source&, const Source&) = default;
};

// A timed word of a segment, kept in the segment's JSON "words" column as {"t","s","e"}.
struct Word {
  std::string Text;
  int64_t StartMs = 0;
  int64_t EndMs = 0;

  friend bool operator==(const Word&, const Word&) = default;
};

struct Segment {
  std::string ID;
  std::string SourceID;
  std::string Text;
  int64_t Index = 0;
  int64_t StartMs = 0;
  int64_t EndMs = 0;
  // Absent (stored as NULL) when the segment carries no word list; empty is stored as "[]".
  std::optional<std::vector<Word>> Words;
  std::optional<double> Difficulty;
  bool Manual = false;

  friend bool operator==(const Segment&, const Segment&) = default;
};

// The most segments one source may hold after a replacement or an edit.
inline constexpr int64_t kMaxSegmentsPerSource = 10000;

// Inserts the source, or overwrites every other column of the row with that id (an upsert, so
// the source's segments and their history stay). An empty id: ErrEmptyID, nothing written.
Error PutSource(const Context& ctx, Store& s, const Source& src);
Result<Source> GetSource(const Context& ctx, Store& s, const std::string& id);
// Sets the status of the source `id` while its audio is still `audioPath` (and its status is
// `from`, when given), and nothing else: another writer's edit of the row since the caller read
// it stays. Whether the row matched and was changed (false when it is missing or differs).
Result<bool> SetSourceStatus(const Context& ctx, Store& s, const std::string& id, const std::string& audioPath,
                             const std::optional<std::string>& from, const std::string& to);
// Newest created_at first, ties by id ascending.
Result<std::vector<Source>> ListSources(const Context& ctx, Store& s, const Page& page);
// Deletes the row; the schema's cascades take its segments and their practice history.
Error DeleteSource(const Context& ctx, Store& s, const std::string& id);

// One transaction of one upsert per segment; every id is checked before anything runs.
Error PutSegments(const Context& ctx, Store& s, const std::vector<Segment>& segments);
Result<Segment> GetSegment(const Context& ctx, Store& s, const std::string& id);
// The source's segments by idx, then id.
Result<std::vector<Segment>> ListSegments(const Context& ctx, Store& s, const std::string& sourceID,
                                          const Page& page);
Error DeleteSegment(const Context& ctx, Store& s, const std::string& id);
// How far a source has been practised: its segments, and those of them with an attempt.
struct SegmentCounts {
  int64_t Segments = 0;
  int64_t Learned = 0;

  friend bool operator==(const SegmentCounts&, const SegmentCounts&) = default;
};
// The counts of every source that has segments (or only of `sourceID`, when given), by source
// id, read in one statement whose cost follows the attempts, not the sentences.
Result<std::map<std::string, SegmentCounts>> CountSegments(const Context& ctx, Store& s,
                                                           const std::optional<std::string>& sourceID = {});
// The segments of the source at idx - 1 and idx + 1 that exist, by idx.
Result<std::vector<Segment>> TranslationNeighbours(const Context& ctx, Store& s, const std::string& sourceID,
                                                   int64_t idx);

// Replaces the whole segmentation of a source. Refused with ErrSegmentConflict (nothing
// written) when the source is missing, an id belongs to another source, a manual segment would
// change other than in position, or a dropped segment is manual, practised or scheduled.
// Bad input (see the checks in the implementation): ErrInvalidSegmentReplacement.
Error ReplaceSegments(const Context& ctx, Store& s, const std::string& sourceID, const std::vector<Segment>& segments);

// Replaces the contiguous run `oldRun` of a source (exactly as the caller read it, and without
// practice history) by `newRun`, which is stored as manual; later segments close up or make
// room. Refused with ErrSegmentConflict when anything the caller read has changed, or with
// ErrInvalidSegmentEdit for bad input.
Error ApplySegmentEdit(const Context& ctx, Store& s, const std::string& sourceID, const std::vector<Segment>& oldRun,
                       const std::vector<Segment>& newRun);

namespace detail {
// The JSON column argument for a word list: NULL when absent.
Result<Arg> wordsArg(const std::optional<std::vector<Word>>& words);
}  // namespace detail

namespace detail {
// Decoders of rows of the source and segment columns in table order.
Source decodeSource(Row& r);
Segment decodeSegment(Row& r);
}  // namespace detail

}  // namespace dovira::store

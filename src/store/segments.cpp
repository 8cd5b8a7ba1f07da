// Rewrites of a source's segmentation. Each runs as one transaction whose guard statements
// (NULL into segment.text) re-check inside it every precondition on stored rows, so practice
// history committed between the caller's read and this write is never deleted or altered.
#include <set>

#include "store/sources.h"

namespace dovira::store {

namespace {

// A guard that fails when `cond` holds: a row with NULL text, refused by NOT NULL before any
// other constraint is looked at.
std::string guardWhen(const std::string& cond) {
  // The first parameter fills source_id, so callers bind the source id ahead of the parameters of
  // `cond`. When `cond` is false the SELECT gives no row and nothing is inserted.
  return "INSERT INTO segment(id,source_id,idx,start_ms,end_ms,text) SELECT '',?,0,0,0,NULL WHERE " + cond;
}

// For 3 the result is "?,?,?". For 0 it is empty, which is why ReplaceSegments leaves out its NOT
// IN clause for an empty list.
std::string placeholders(size_t n) {
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

// Success and failures other than a guard's pass through unchanged.
Error mapConflict(Error err) {
  if (isGuardFailure(err, "segment.text")) return ErrSegmentConflict;
  return err;
}

// A zero-length range is refused: 0 to 0 fails, 0 to 1 passes.
bool validRange(const Segment& g) { return g.StartMs >= 0 && g.StartMs < g.EndMs; }

// Words bound as the JSON text the store writes for them, so that stored and given lists
// compare as text.
Result<std::vector<Arg>> wordArgs(const std::vector<Segment>& segs) {
  std::vector<Arg> out;
  out.reserve(segs.size());
  for (const auto& g : segs) {
    DV_ASSIGN_OR_RETURN(Arg a, detail::wordsArg(g.Words));
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

Error ReplaceSegments(const Context& ctx, Store& s, const std::string& sourceID, const std::vector<Segment>& segments) {
  if (sourceID.empty() || static_cast<int64_t>(segments.size()) > kMaxSegmentsPerSource) {
    return ErrInvalidSegmentReplacement;
  }
  // The views point into `segments`, which outlives the set.
  std::set<std::string_view> ids;
  for (size_t i = 0; i < segments.size(); ++i) {
    const Segment& g = segments[i];
    // The index must equal the position, so a list numbered 0, 2 fails at i = 1. The later
    // statements rely on this to leave indexes without gaps.
    if (g.ID.empty() || !ids.insert(g.ID).second || g.SourceID != sourceID || g.Index != static_cast<int64_t>(i) ||
        !validRange(g)) {
      return ErrInvalidSegmentReplacement;
    }
  }
  auto words = wordArgs(segments);
  if (!words) return words.error();

  std::vector<Statement> list;
  list.reserve(segments.size() * 2 + 6);
  // The id is bound twice: for the guard's own column and for the condition.
  list.push_back({guardWhen("NOT EXISTS(SELECT 1 FROM source WHERE id=?)"), {sourceID, sourceID}});
  for (size_t i = 0; i < segments.size(); ++i) {
    const Segment& g = segments[i];
    // Refuses an id stored under another source and any change to a manual segment's content. IS
    // NOT also compares NULLs, as in absent words or difficulty. The index is left out, so a
    // manual segment may still move.
    list.push_back({"UPDATE segment SET text=NULL WHERE id=? AND (source_id<>? OR (manual=1 AND (manual IS NOT ? OR "
                    "start_ms IS NOT ? OR end_ms IS NOT ? OR text IS NOT ? OR words IS NOT ? OR difficulty IS NOT ?)))",
                    {g.ID, sourceID, g.Manual, g.StartMs, g.EndMs, g.Text, (*words)[i], optional(g.Difficulty)}});
  }
  // The ids of the new list, for "not in the list"; with an empty list every segment counts.
  std::string notInList;
  std::vector<Arg> idArgs;
  if (!segments.empty()) {
    notInList = " AND id NOT IN (" + placeholders(segments.size()) + ")";
    idArgs.reserve(segments.size());
    for (const auto& g : segments) idArgs.emplace_back(g.ID);
  }
  // Puts the ids after the leading parameters, matching where notInList stands in both statements
  // that use it.
  auto withIDs = [&](std::vector<Arg> head) {
    head.insert(head.end(), idArgs.begin(), idArgs.end());
    return head;
  };
  // Segments about to be dropped must be neither manual nor attempted nor scheduled. This has to
  // run before the DELETE, which would remove the rows it looks at.
  list.push_back({"UPDATE segment SET text=NULL WHERE source_id=?" + notInList +
                      " AND (manual=1 OR EXISTS(SELECT 1 FROM attempt a WHERE a.segment_id=segment.id) OR "
                      "EXISTS(SELECT 1 FROM review_state r WHERE r.segment_id=segment.id))",
                  withIDs({sourceID})});
  // The flip below expects indexes from 0 up; a stored -5 would become 4 and could meet an index
  // the new list needs.
  list.push_back({"UPDATE segment SET text=NULL WHERE source_id=? AND idx<0", {sourceID}});
  list.push_back({"DELETE FROM segment WHERE source_id=?" + notInList, withIDs({sourceID})});
  // Moves 0, 1, 2 to -1, -2, -3, freeing the non-negative indexes, so two segments can swap places
  // without meeting a row that still holds the wanted index.
  list.push_back({"UPDATE segment SET idx=-idx-1 WHERE source_id=?", {sourceID}});
  for (size_t i = 0; i < segments.size(); ++i) {
    const Segment& g = segments[i];
    // Updating a kept id in place, rather than deleting and inserting it, leaves the attempts and
    // review state that refer to it attached.
    list.push_back({"INSERT INTO segment(id,source_id,idx,start_ms,end_ms,text,words,difficulty,manual) "
                    "VALUES(?,?,?,?,?,?,?,?,?) ON CONFLICT(id) DO UPDATE SET idx=excluded.idx,"
                    "start_ms=excluded.start_ms,end_ms=excluded.end_ms,text=excluded.text,words=excluded.words,"
                    "difficulty=excluded.difficulty,manual=excluded.manual",
                    {g.ID, sourceID, g.Index, g.StartMs, g.EndMs, g.Text, (*words)[i], optional(g.Difficulty),
                     g.Manual}});
  }
  return mapConflict(s.transaction(ctx, list));
}

Error ApplySegmentEdit(const Context& ctx, Store& s, const std::string& sourceID, const std::vector<Segment>& oldRun,
                       const std::vector<Segment>& newRun) {
  // Also true for an empty run: an edit needs at least one segment on both sides.
  const auto tooMany = [](const std::vector<Segment>& run) {
    return run.empty() || static_cast<int64_t>(run.size()) > kMaxSegmentsPerSource;
  };
  if (sourceID.empty() || tooMany(oldRun) || tooMany(newRun)) return ErrInvalidSegmentEdit;
  const int64_t base = oldRun.front().Index;
  // Bounding the base also keeps the sums of base and position far from overflow.
  if (base < 0 || base > kMaxSegmentsPerSource) return ErrInvalidSegmentEdit;
  std::set<std::string_view> oldIDs, newIDs;
  for (size_t i = 0; i < oldRun.size(); ++i) {
    const Segment& g = oldRun[i];
    if (g.ID.empty() || !oldIDs.insert(g.ID).second || g.SourceID != sourceID ||
        g.Index != base + static_cast<int64_t>(i)) {
      return ErrInvalidSegmentEdit;
    }
  }
  // The new run starts at the same base and may reuse ids of the old one, so repeats are looked
  // for within each run separately.
  for (size_t j = 0; j < newRun.size(); ++j) {
    const Segment& g = newRun[j];
    if (g.ID.empty() || !newIDs.insert(g.ID).second || g.SourceID != sourceID ||
        g.Index != base + static_cast<int64_t>(j) || !validRange(g)) {
      return ErrInvalidSegmentEdit;
    }
  }
  auto oldWords = wordArgs(oldRun);
  if (!oldWords) return oldWords.error();
  auto newWords = wordArgs(newRun);
  if (!newWords) return newWords.error();

  std::vector<Statement> list;
  list.reserve(oldRun.size() * 2 + newRun.size() * 2 + 4);
  for (size_t i = 0; i < oldRun.size(); ++i) {
    const Segment& g = oldRun[i];
    // The stored row must still equal what the caller read, field by field. Words and difficulty
    // may be NULL, hence IS instead of =.
    list.push_back({guardWhen("NOT EXISTS(SELECT 1 FROM segment WHERE id=? AND source_id=? AND idx=? AND start_ms=? "
                              "AND end_ms=? AND text=? AND words IS ? AND difficulty IS ? AND manual=?)"),
                    {sourceID, g.ID, sourceID, g.Index, g.StartMs, g.EndMs, g.Text, (*oldWords)[i],
                     optional(g.Difficulty), g.Manual}});
    // The old rows are deleted below, so even an unchanged segment is refused once it has history.
    list.push_back({guardWhen("EXISTS(SELECT 1 FROM attempt WHERE segment_id=?) OR "
                              "EXISTS(SELECT 1 FROM review_state WHERE segment_id=?)"),
                    {sourceID, g.ID, g.ID}});
  }
  for (const auto& g : newRun) {
    // A reused id is free again after the DELETE. Other new ids must be unknown in the whole
    // table, not just in this source.
    if (oldIDs.count(g.ID)) continue;
    list.push_back({guardWhen("EXISTS(SELECT 1 FROM segment WHERE id=?)"), {sourceID, g.ID}});
  }
  const int64_t oldSize = static_cast<int64_t>(oldRun.size());
  const int64_t newSize = static_cast<int64_t>(newRun.size());
  // With 10,000 stored, replacing one by two gives 10,000-1+2 = 10,001 and is refused. Negative
  // indexes are refused because the shift below treats them as its own parked rows.
  list.push_back({guardWhen("EXISTS(SELECT 1 FROM segment WHERE source_id=? AND idx<0) OR "
                            "(SELECT count(*) FROM segment WHERE source_id=?)-?+?>?"),
                  {sourceID, sourceID, sourceID, oldSize, newSize, kMaxSegmentsPerSource}});
  {
    std::vector<Arg> args{sourceID};
    for (const auto& g : oldRun) args.emplace_back(g.ID);
    list.push_back({"DELETE FROM segment WHERE source_id=? AND id IN (" + placeholders(oldRun.size()) + ")",
                    std::move(args)});
  }
  // Shifts the tail in two steps, so no row lands on an index that a row not yet moved still
  // holds. After merging 3 and 4, index 5 goes to -6, then to 6-1-1 = 4.
  list.push_back({"UPDATE segment SET idx=-idx-1 WHERE source_id=? AND idx>=?", {sourceID, base}});
  list.push_back({"UPDATE segment SET idx=-idx-1+? WHERE source_id=? AND idx<0", {newSize - oldSize, sourceID}});
  for (size_t j = 0; j < newRun.size(); ++j) {
    const Segment& g = newRun[j];
    // The manual flag is the literal 1, whatever the given segment says, so later replacements
    // must keep these segments.
    list.push_back({"INSERT INTO segment(id,source_id,idx,start_ms,end_ms,text,words,difficulty,manual) "
                    "VALUES(?,?,?,?,?,?,?,?,1)",
                    {g.ID, sourceID, g.Index, g.StartMs, g.EndMs, g.Text, (*newWords)[j], optional(g.Difficulty)}});
  }
  return mapConflict(s.transaction(ctx, list));
}

}  // namespace dovira::store

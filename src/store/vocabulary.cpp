/*
 * Saves a selected token range of a sentence as a vocabulary item with an occurrence, and reads,
 * changes and deletes those rows. A save loads the segment and its source, compares them with what
 * the caller saw, cuts the surface out of the stored text and derives the lookup key from it, then
 * writes everything in one transaction. The row decoders depend on the order of the column lists
 * beside them. A replaceable hook, guarded by a mutex, runs just before the save's transaction so
 * that tests can change the data at that point.
 */
#include "base/utf8.h"
#include "store/vocabulary.h"

#include <algorithm>
#include <mutex>

#include "practice/grading_text.h"
#include "store/sources.h"
#include "vocab/identity.h"

namespace dovira::store {

namespace {

// These limits count bytes of UTF-8, not characters, and are inclusive: a note of exactly 8192
// bytes is accepted.
constexpr size_t kMaxNoteBytes = 8192;
constexpr size_t kMaxSurfaceBytes = 8192;
constexpr size_t kMaxSentenceBytes = 8388608;
constexpr size_t kMaxTitleBytes = 16384;

// Uppercase hex digits are refused, since the hash is later compared as an exact string.
bool validHash(std::string_view h) {
  return h.size() == 64 &&
         std::all_of(h.begin(), h.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::mutex hookMu;
// Callers hold hookMu while they touch the returned reference. The local static is built on first
// use, so it does not depend on initialization order between source files.
std::function<void(const std::string&)>& hookSlot() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

void runHook(const std::string& segmentID) {
  std::function<void(const std::string&)> hook;
  {
    // The hook is copied under the lock and called after its release, so a hook may replace or
    // remove itself without deadlocking on this non-recursive mutex.
    std::lock_guard<std::mutex> lock(hookMu);
    hook = hookSlot();
  }
  if (hook) hook(segmentID);
}

// Not found means the sentence is gone; anything else is the database's own failure.
Error sentenceError(const Error& e) { return is(e, ErrNotFound) ? vocab::ErrSentenceChanged : e; }

}  // namespace

namespace detail {

const char* const kItemColumns =
    "id,language,surface,lookup_key,lookup_normalization_version,note,created_at,updated_at,archived_at";
const char* const kOccurrenceColumns =
    "id,vocab_id,segment_id,source_id,segment_text_hash,segment_text_hash_version,tokenization_version,surface,"
    "token_start,token_end,sentence_snapshot,source_title_snapshot,created_at,stale";

// The getters take no column index: each call consumes the next column, so the reads must stay in
// the order of kItemColumns. A column added to one must be added at the same place in the other.
vocab::Item decodeItem(Row& r) {
  vocab::Item it;
  it.ID = r.text();
  it.Language = r.text();
  it.Surface = r.text();
  it.LookupKey = r.text();
  it.LookupNormalizationVersion = r.integer();
  it.Note = r.text();
  it.CreatedAt = r.integer();
  it.UpdatedAt = r.integer();
  it.ArchivedAt = r.optionalInt();
  return it;
}

// Follows kOccurrenceColumns in the same way. The segment and source ids are read as optional, so
// a row holding NULL there still decodes and keeps its snapshots.
vocab::Occurrence decodeOccurrence(Row& r) {
  vocab::Occurrence o;
  o.ID = r.text();
  o.VocabID = r.text();
  o.SegmentID = r.optionalText();
  o.SourceID = r.optionalText();
  o.SegmentTextHash = r.text();
  o.SegmentTextHashVersion = r.integer();
  o.TokenizationVersion = r.integer();
  o.Surface = r.text();
  o.TokenStart = r.integer();
  o.TokenEnd = r.integer();
  o.SentenceSnapshot = r.text();
  o.SourceTitleSnapshot = r.text();
  o.CreatedAt = r.integer();
  o.Stale = r.boolean();
  return o;
}

}  // namespace detail

Result<vocab::Item> AddVocabulary(const Context& ctx, Store& s, const vocab::AddInput& in, const std::string& itemID,
                                  const std::string& occurrenceID, int64_t now) {
  if (in.SegmentID.empty() || itemID.empty() || occurrenceID.empty()) return vocab::ErrInvalidArgument;
  if (!validUtf8(in.Note)) return vocab::ErrInvalidArgument;
  // The insert statements below write a literal 1 for all three versions, so a change to one of
  // these constants needs a matching change there.
  if (in.SegmentTextHashVersion != vocab::kTextHashVersion || in.TokenizationVersion != vocab::kTokenizationVersion ||
      in.LookupNormalizationVersion != vocab::kLookupNormalizationVersion) {
    return vocab::ErrUnsupportedVersion;
  }
  if (in.Note.size() > kMaxNoteBytes) return vocab::ErrLimit;
  if (!validHash(in.SegmentTextHash)) return vocab::ErrInvalidTextHash;

  auto seg = GetSegment(ctx, s, in.SegmentID);
  // A missing segment or source is reported as a changed sentence, while other errors pass through
  // as they are.
  if (!seg) return sentenceError(seg.error());
  auto src = GetSource(ctx, s, seg->SourceID);
  if (!src) return sentenceError(src.error());
  // The hash is recomputed from the stored text, so a caller that selected from an earlier text is
  // refused before its token positions are used.
  if (src->Status != "ready" || vocab::TextHash(seg->Text) != in.SegmentTextHash) return vocab::ErrSentenceChanged;
  if (seg->Text.size() > kMaxSentenceBytes || src->Title.size() > kMaxTitleBytes) return vocab::ErrLimit;
  if (!validUtf8(seg->Text) || !validUtf8(src->Title) || !validUtf8(src->Language) ||
      src->Language.empty()) {
    return vocab::ErrInvalidArgument;
  }

  DV_ASSIGN_OR_RETURN(vocab::LexicalTokens lex, vocab::Lexical(seg->Text));
  const auto& toks = lex.Tokens;
  const int64_t n = static_cast<int64_t>(toks.size());
  // The range is half-open, and its bounds are tested first because the later conditions index
  // toks. Both edges must fall on group edges: if tokens 2 and 3 form a group with GroupStart 2
  // and GroupEnd 4, the range 2 to 4 passes, while 3 to 4 fails because 2 is not 3.
  if (in.TokenStart < 0 || in.TokenStart >= in.TokenEnd || in.TokenEnd > n ||
      toks[in.TokenStart].GroupStart != in.TokenStart || toks[in.TokenEnd - 1].GroupEnd != in.TokenEnd) {
    return vocab::ErrInvalidTokenRange;
  }
  // From the first selected token to the furthest end in the range: the blanks and punctuation
  // between the words belong to the surface.
  int end = 0;
  for (int64_t i = in.TokenStart; i < in.TokenEnd; ++i) end = std::max(end, toks[i].End);
  const int begin = toks[in.TokenStart].Start;
  // substr takes a length, not an end: with begin 4 and end 9 it copies 5 bytes.
  std::string surface = seg->Text.substr(begin, end - begin);
  std::string key = vocab::LookupKey(surface);
  if (surface.size() > kMaxSurfaceBytes || key.size() > kMaxSurfaceBytes) return vocab::ErrLimit;
  // Items are unique by language and key, so selections with an empty key would all collapse into
  // one item.
  if (key.empty()) return vocab::ErrInvalidArgument;

  // The order matters. The guard comes first: it selects no row while the sentence is unchanged,
  // and otherwise its NULL breaks the NOT NULL rule and fails the transaction. The occurrence
  // comes last because it takes vocab_id from the item found by language and key, which works for
  // a new item and an existing one alike. Its conflict rule covers only rows with stale=0, so a
  // stale occurrence does not block saving the same selection again.
  const std::vector<Statement> list = {
      // The checks above, again inside the transaction: a NULL surface when the sentence is no
      // longer what was read.
      {"INSERT INTO vocab_item(id,language,surface,lookup_key,lookup_normalization_version,note,created_at,updated_at) "
       "SELECT '','',NULL,'',1,'',0,0 WHERE NOT EXISTS(SELECT 1 FROM segment g JOIN source src ON src.id=g.source_id "
       "WHERE g.id=? AND g.source_id=? AND g.text=? AND src.title=? AND src.language=? AND src.status='ready')",
       {seg->ID, src->ID, seg->Text, src->Title, src->Language}},
      {"INSERT INTO vocab_item(id,language,surface,lookup_key,lookup_normalization_version,note,created_at,updated_at,"
       "archived_at) VALUES(?,?,?,?,1,?,?,?,NULL) ON CONFLICT(language,lookup_key) DO NOTHING",
       {itemID, src->Language, surface, key, in.Note, now, now}},
      {"INSERT INTO vocab_occurrence(id,vocab_id,segment_id,source_id,segment_text_hash,segment_text_hash_version,"
       "tokenization_version,surface,token_start,token_end,sentence_snapshot,source_title_snapshot,created_at,stale) "
       "SELECT ?,id,?,?,?,1,1,?,?,?,?,?,?,0 FROM vocab_item WHERE language=? AND lookup_key=? "
       "ON CONFLICT(vocab_id,segment_id,segment_text_hash,segment_text_hash_version,tokenization_version,token_start,"
       "token_end) WHERE stale=0 DO NOTHING",
       {occurrenceID, seg->ID, src->ID, in.SegmentTextHash, surface, in.TokenStart, in.TokenEnd, seg->Text, src->Title,
        now, src->Language, key}},
  };
  runHook(seg->ID);
  if (Error e = s.transaction(ctx, list)) {
    // The guard is recognized by SQLite's message text, so renaming the table or the column means
    // changing this string too.
    if (e.text().find("NOT NULL constraint failed: vocab_item.surface") != std::string::npos) {
      return vocab::ErrSentenceChanged;
    }
    return e;
  }
  // Looked up by language and key rather than itemID, because on a conflict the existing item
  // keeps its own id and itemID is not stored.
  return queryOne(ctx, s, detail::decodeItem,
                  std::string("SELECT ") + detail::kItemColumns + " FROM vocab_item WHERE language=? AND lookup_key=?",
                  {src->Language, key});
}

void TEST_SetVocabularySaveHook(std::function<void(const std::string& segmentID)> hook) {
  std::lock_guard<std::mutex> lock(hookMu);
  hookSlot() = std::move(hook);
}

Result<vocab::Item> GetVocabulary(const Context& ctx, Store& s, const std::string& id) {
  return queryOne(ctx, s, detail::decodeItem,
                  std::string("SELECT ") + detail::kItemColumns + " FROM vocab_item WHERE id=?", {id});
}

Error UpdateVocabulary(const Context& ctx, Store& s, const vocab::UpdateInput& in, int64_t now) {
  if (in.Note) {
    if (!validUtf8(*in.Note)) return vocab::ErrInvalidArgument;
    if (in.Note->size() > kMaxNoteBytes) return vocab::ErrLimit;
  }
  // With nothing to change, a plain read still reports a missing id and leaves updated_at alone.
  if (!in.Note && !in.Archived) {
    auto got = GetVocabulary(ctx, s, in.ID);
    return got ? Error() : got.error();
  }
  // Each optional part ends in a comma because updated_at always follows, and arguments are added
  // in placeholder order. A note with Archived true gives
  // "note=?,archived_at=COALESCE(archived_at,?),updated_at=? WHERE id=?" with note, now, now, id.
  std::string sql = "UPDATE vocab_item SET ";
  std::vector<Arg> args;
  if (in.Note) {
    sql += "note=?,";
    args.emplace_back(*in.Note);
  }
  if (in.Archived) {
    if (*in.Archived) {
      // An archived item keeps its first archive time.
      sql += "archived_at=COALESCE(archived_at,?),";
      args.emplace_back(now);
    } else {
      // Restoring forgets the old archive time, so a later archive records a new one. NULL is
      // written literally and adds no argument.
      sql += "archived_at=NULL,";
    }
  }
  sql += "updated_at=? WHERE id=?";
  args.emplace_back(now);
  args.emplace_back(in.ID);
  return s.changeOne(ctx, sql, args);
}

Error RemoveVocabulary(const Context& ctx, Store& s, const std::string& id) {
  return s.changeOne(ctx, "DELETE FROM vocab_item WHERE id=?", {id});
}

Error ClearVocabularyOccurrence(const Context& ctx, Store& s, const std::string& vocabID,
                                const std::string& occurrenceID) {
  return s.changeOne(ctx, "DELETE FROM vocab_occurrence WHERE id=? AND vocab_id=?", {occurrenceID, vocabID});
}

Result<vocab::Occurrence> GetCheckedVocabularyOccurrence(const Context& ctx, Store& s, const std::string& vocabID,
                                                         const std::string& occurrenceID) {
  // EXISTS keeps the result to one row however many attempts match. An occurrence whose segment_id
  // is NULL equals no attempt and is not found.
  return queryOne(ctx, s, detail::decodeOccurrence,
                  std::string("SELECT ") + detail::kOccurrenceColumns +
                      " FROM vocab_occurrence o WHERE o.id=? AND o.vocab_id=? AND o.segment_text_hash_version=1 AND "
                      "EXISTS(SELECT 1 FROM attempt a WHERE a.segment_id=o.segment_id AND "
                      "a.segment_text_hash=o.segment_text_hash AND a.segment_text_hash_version=1)",
                  {occurrenceID, vocabID});
}

}  // namespace dovira::store

// The user's vocabulary in the learning store: items (one per lookup key and language) and
// their occurrences (each saved selection of a sentence), and the paged readers over both.
//
// Saves are checked against the segment as it is now and written in one guarded transaction
// that repeats those checks, so a sentence edited, moved or taken away in between is refused
// rather than saved against another text. Occurrences turn stale only through the schema's
// triggers. Errors are the fixed `vocab::Err*` sentinels, ErrNotFound, or database errors.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "store/db.h"
#include "store/rows.h"
#include "vocab/records.h"

namespace dovira::store {

// ---- items and occurrences ------------------------------------------------------------------

// Saves the selection and returns the item that now holds it: a new item (with `itemID`, the
// source's language, the selected surface and `now`), or the existing one with the same
// language and lookup key, unchanged (note, archive state and times stay). Saving the same
// selection of the same text again adds no occurrence.
Result<vocab::Item> AddVocabulary(const Context& ctx, Store& s, const vocab::AddInput& in, const std::string& itemID,
                                  const std::string& occurrenceID, int64_t now);
Result<vocab::Item> GetVocabulary(const Context& ctx, Store& s, const std::string& id);
// Changes the note and/or the archive state and moves updated_at. Archiving keeps a first
// archive time. With neither, only checks that the item exists.
Error UpdateVocabulary(const Context& ctx, Store& s, const vocab::UpdateInput& in, int64_t now);
// Deletes the item and its occurrences.
Error RemoveVocabulary(const Context& ctx, Store& s, const std::string& id);
// Deletes the occurrence only when it belongs to the item.
Error ClearVocabularyOccurrence(const Context& ctx, Store& s, const std::string& vocabID,
                                const std::string& occurrenceID);
// The item's occurrence, only when some attempt of its segment was made on exactly the saved
// text (same text hash, version 1); else ErrNotFound. Staleness does not matter here.
Result<vocab::Occurrence> GetCheckedVocabularyOccurrence(const Context& ctx, Store& s, const std::string& vocabID,
                                                         const std::string& occurrenceID);

// ---- pages ---------------------------------------------------------------------------------

// Page sizes: 0 means 50; 1 to 200. Item pages are bounded to 8 MiB and sentence pages to
// 64 MiB as sent (each row's JSON, the commas, the next cursor and the empty page's frame); a
// single row over the budget is ErrLimit when it would be a page's first row. Rows are read one
// indexed query at a time, so nothing beyond the page is held. Cursors are bound to the query
// (filters after defaults and normalization); any other cursor is ErrInvalidCursor.
inline constexpr int64_t kItemPageBudget = 8 * 1024 * 1024;
inline constexpr int64_t kSentencePageBudget = 64 * 1024 * 1024;

// Items newest first (created_at, then id, descending).
Result<vocab::ItemPage> ListVocabulary(const Context& ctx, Store& s, const vocab::ListOptions& opts);
// The item's occurrences newest first; "valid" are active ones whose source is ready.
Result<vocab::SentencePage> VocabularyOccurrences(const Context& ctx, Store& s, const std::string& vocabID,
                                                  const vocab::SentenceOptions& opts);
// The ready segments holding an active occurrence of the item: due ones first (due at the first
// page's `now`, which later pages carry in the cursor), then by collection time and segment id,
// newest first.
Result<vocab::ReviewPage> VocabularyReviewCandidates(const Context& ctx, Store& s, const std::string& vocabID,
                                                     const vocab::ReviewOptions& opts, int64_t now);

// Test seam: called in a save between its checks and its transaction, with the segment id.
// Pass an empty function to remove it.
void TEST_SetVocabularySaveHook(std::function<void(const std::string& segmentID)> hook);

namespace detail {
// Reads the vocab_item and vocab_occurrence columns in table order.
extern const char* const kItemColumns;
extern const char* const kOccurrenceColumns;
vocab::Item decodeItem(Row& r);
vocab::Occurrence decodeOccurrence(Row& r);
// The page readers with another byte budget (tests).
Result<vocab::ItemPage> listVocabulary(const Context& ctx, Store& s, const vocab::ListOptions& opts, int64_t budget);
Result<vocab::SentencePage> vocabularyOccurrences(const Context& ctx, Store& s, const std::string& vocabID,
                                                  const vocab::SentenceOptions& opts, int64_t budget);
}  // namespace detail

}  // namespace dovira::store

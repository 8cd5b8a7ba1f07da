// The vocabulary's records as the store reads them and the services pass them on: items (one
// per word or phrase and language), occurrences (one per saved selection of a sentence), the
// save and change requests, and the paged listings. `toJson` gives each record's wire form
// with the member names the services use; the page readers measure their byte budgets with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace dovira::vocab {

struct Item {
  std::string ID;
  std::string Language;
  std::string Surface;  // the selection as it stood in the sentence it was first saved from
  std::string LookupKey;
  int64_t LookupNormalizationVersion = 0;
  std::string Note;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::optional<int64_t> ArchivedAt;  // absent while active

  friend bool operator==(const Item&, const Item&) = default;
};

struct Occurrence {
  std::string ID;
  std::string VocabID;
  std::optional<std::string> SegmentID;  // absent once the segment is deleted
  std::optional<std::string> SourceID;   // absent once the source is deleted
  std::string SegmentTextHash;
  int64_t SegmentTextHashVersion = 0;
  int64_t TokenizationVersion = 0;
  std::string Surface;
  int64_t TokenStart = 0;
  int64_t TokenEnd = 0;
  std::string SentenceSnapshot;
  std::string SourceTitleSnapshot;
  int64_t CreatedAt = 0;
  bool Stale = false;  // the sentence is no longer what was saved

  friend bool operator==(const Occurrence&, const Occurrence&) = default;
};

// A selection to save: the half-open lexical token range [TokenStart, TokenEnd) of the segment
// whose text has the given hash.
struct AddInput {
  std::string SegmentID;
  std::string SegmentTextHash;
  int64_t SegmentTextHashVersion = 0;
  int64_t TokenizationVersion = 0;
  int64_t LookupNormalizationVersion = 0;
  int64_t TokenStart = 0;
  int64_t TokenEnd = 0;
  std::string Note;
};

// A change of an item; an absent member is left as it is.
struct UpdateInput {
  std::string ID;
  std::optional<std::string> Note;
  std::optional<bool> Archived;
};

struct ListOptions {
  std::string Cursor;
  int64_t Limit = 0;     // 0 means 50; 1 to 200
  std::string Query;     // a substring of the lookup key, after `LookupKey`
  std::string Language;  // exact
  std::string Archived;  // "active" (also when empty), "archived" or "all"
};

struct SentenceOptions {
  std::string Cursor;
  int64_t Limit = 0;
  std::string Filter;  // "all" (also when empty), "valid" or "stale"
};

struct ReviewOptions {
  std::string Cursor;
  int64_t Limit = 0;
};

// A segment the user can practise for an item.
struct ReviewCandidate {
  std::string SegmentID;
  std::string SourceID;
  std::optional<int64_t> DueAt;  // absent without a review state
  int64_t CollectedAt = 0;       // newest created_at of the item's active occurrences there
  bool Due = false;              // due at the listing's as-of time

  friend bool operator==(const ReviewCandidate&, const ReviewCandidate&) = default;
};

// A page and the cursor of the next one (empty on the last page).
struct ItemPage {
  std::vector<Item> Items;
  std::string NextCursor;
};
struct SentencePage {
  std::vector<Occurrence> Items;
  std::string NextCursor;
};
struct ReviewPage {
  std::vector<ReviewCandidate> Items;
  std::string NextCursor;
};

json::Value toJson(const Item& item);
json::Value toJson(const Occurrence& occ);
json::Value toJson(const ReviewCandidate& c);
json::Value toJson(const ItemPage& page);
json::Value toJson(const SentencePage& page);
json::Value toJson(const ReviewPage& page);

}  // namespace dovira::vocab

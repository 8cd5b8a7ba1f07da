/*
 * Turns the vocabulary's records into JSON objects, one assignment per member. The page overloads
 * go through one template, which calls the record overload matching the element type. Since page
 * readers measure byte budgets with these functions, a new or longer member also changes how much
 * fits on a page.
 */
#include "vocab/records.h"

namespace dovira::vocab {

namespace {

// An absent value becomes an explicit null, so the member stays in the object.
template <class T>
json::Value orNull(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

template <class Page>
json::Value pageJson(const Page& page) {
  // Starting from an array makes an empty page give [] rather than null.
  json::Value items = json::Value::array();
  for (const auto& it : page.Items) items.push_back(toJson(it));
  json::Value out = json::Value::object();
  out["items"] = std::move(items);
  // Stays an empty string, not null, on the last page.
  out["nextCursor"] = page.NextCursor;
  return out;
}

}  // namespace

json::Value toJson(const Item& item) {
  json::Value v = json::Value::object();
  v["id"] = item.ID;
  v["language"] = item.Language;
  v["surface"] = item.Surface;
  v["lookupKey"] = item.LookupKey;
  v["lookupNormalizationVersion"] = item.LookupNormalizationVersion;
  v["note"] = item.Note;
  v["createdAt"] = item.CreatedAt;
  v["updatedAt"] = item.UpdatedAt;
  v["archivedAt"] = orNull(item.ArchivedAt);
  return v;
}

json::Value toJson(const Occurrence& occ) {
  json::Value v = json::Value::object();
  v["id"] = occ.ID;
  v["vocabId"] = occ.VocabID;
  v["segmentId"] = orNull(occ.SegmentID);
  v["sourceId"] = orNull(occ.SourceID);
  v["segmentTextHash"] = occ.SegmentTextHash;
  v["segmentTextHashVersion"] = occ.SegmentTextHashVersion;
  v["tokenizationVersion"] = occ.TokenizationVersion;
  v["surface"] = occ.Surface;
  v["tokenStart"] = occ.TokenStart;
  v["tokenEnd"] = occ.TokenEnd;
  v["sentenceSnapshot"] = occ.SentenceSnapshot;
  v["sourceTitleSnapshot"] = occ.SourceTitleSnapshot;
  v["createdAt"] = occ.CreatedAt;
  v["stale"] = occ.Stale;
  return v;
}

json::Value toJson(const ReviewCandidate& c) {
  json::Value v = json::Value::object();
  v["segmentId"] = c.SegmentID;
  v["sourceId"] = c.SourceID;
  v["dueAt"] = orNull(c.DueAt);
  v["collectedAt"] = c.CollectedAt;
  v["due"] = c.Due;
  return v;
}

// Named overloads keep the template private to this file.
json::Value toJson(const ItemPage& page) { return pageJson(page); }
json::Value toJson(const SentencePage& page) { return pageJson(page); }
json::Value toJson(const ReviewPage& page) { return pageJson(page); }

}  // namespace dovira::vocab

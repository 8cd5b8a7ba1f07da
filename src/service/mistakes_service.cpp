/*
 * Answers the mistakes screen's four questions from the store. Each bound method checks its
 * argument count, decodes the arguments, and hands over to one shared object that runs the query
 * and builds a JSON array. Mistake rows, type counts and sound pairs come through injected
 * queries, word statistics straight from the database. Near-sound decisions are made here with the
 * pronouncing dictionary, not in the store. Store errors pass through `mapError`, so callers get
 * public codes.
 */
#include "service/mistakes_service.h"

#include <algorithm>
#include <memory>

#include "cmudict/cmudict.h"
#include "service/errors.h"
#include "service/method_args.h"
#include "store/attempts.h"

namespace dovira::service {

namespace {

// Rows read per step in `topWords`; a page shorter than this marks the end of the table.
constexpr int64_t kWordStatPage = 1000;
constexpr int64_t kMaxTopWords = 10000;
constexpr int64_t kMaxSoundPairs = 200;

// The mistake types that are about how a word sounds; only these can be a near-sound confusion.
bool soundType(std::string_view type) {
  // Anything else, such as "split" or "missing", is not marked near-sound in `list`, however alike
  // its two words are.
  return type == "spelling" || type == "homophone" || type == "unknown_word" || type == "connected_speech";
}

class Mistakes {
 public:
  explicit Mistakes(MistakesDeps deps) : d(std::move(deps)) {}

  Result<json::Value> list(const Context& ctx, const std::string& type, const std::string& word) {
    // Calling an empty std::function would throw, so a query that was not supplied becomes an
    // "internal" error instead.
    if (!d.queries.Details) return publicError("internal");
    auto rows = d.queries.Details(ctx, type, word);
    if (!rows) return mapError(rows.error());
    json::Value out = json::Value::array();
    for (const auto& m : *rows) {
      json::Value item = json::Value::object();
      // The type is tested first, so the dictionary is asked only for sound types. The order of
      // these assignments is the order of the members in the written JSON, which the test compares
      // as text.
      item["nearSound"] = soundType(m.Type) && cmudict::NearSound(m.Expected, m.Got);
      item["fixed"] = m.Fixed;
      item["text"] = m.Text;
      item["sourceTitle"] = m.SourceTitle;
      item["at"] = m.At;
      item["id"] = m.ID;
      item["attemptId"] = m.AttemptID;
      item["segmentId"] = m.SegmentID;
      item["sourceId"] = m.SourceID;
      item["pos"] = m.Pos;
      item["expected"] = m.Expected;
      item["got"] = m.Got;
      item["type"] = m.Type;
      out.push_back(std::move(item));
    }
    return out;
  }

  Result<json::Value> byType(const Context& ctx) {
    if (!d.queries.TypeCounts) return publicError("internal");
    auto rows = d.queries.TypeCounts(ctx);
    if (!rows) return mapError(rows.error());
    json::Value out = json::Value::array();
    for (const auto& c : *rows) out.push_back({{"type", c.Type}, {"count", c.Count}});
    return out;
  }

  Result<json::Value> topWords(const Context& ctx, int64_t limit) {
    // Out-of-range limits are refused, not clamped: 10000 is accepted, 10001 and -1 are not.
    if (limit < 0 || limit > kMaxTopWords) return publicError("invalid.argument");
    json::Value out = json::Value::array();
    // Zero is answered before the database is touched, so it succeeds even when the store is
    // closed.
    if (limit == 0) return out;
    for (int64_t offset = 0;; offset += kWordStatPage) {
      auto page = store::ListWordStats(ctx, d.db, {kWordStatPage, offset});
      if (!page) return mapError(page.error());
      for (const auto& w : *page) {
        // Words never got wrong are skipped and do not count towards the limit, so more rows than
        // `limit` may have to be read. The order of the rest is the store's own.
        if (w.Errors == 0) continue;
        out.push_back({{"word", w.Word}, {"errors", w.Errors}, {"seen", w.Seen}, {"lastErrorAt", w.LastErrorAt.value_or(0)}});
        if (static_cast<int64_t>(out.size()) == limit) return out;
      }
      // A full page may have more behind it. With exactly 1000 rows, a second read at offset 1000
      // returns none and ends the loop.
      if (static_cast<int64_t>(page->size()) < kWordStatPage) return out;
    }
  }

  Result<json::Value> soundPairs(const Context& ctx, int64_t limit) {
    if (limit < 0 || limit > kMaxSoundPairs) return publicError("invalid.argument");
    json::Value out = json::Value::array();
    if (limit == 0) return out;
    if (!d.queries.SoundPairs) return publicError("internal");
    auto rows = d.queries.SoundPairs(ctx);
    if (!rows) return mapError(rows.error());
    std::vector<SoundPairRecord> near;
    for (const auto& p : *rows) {
      // The store groups pairs by their text alone; pairs that do not sound near each other are
      // dropped here, before the limit is applied.
      if (cmudict::NearSound(p.Expected, p.Got)) near.push_back(p);
    }
    // Most frequent first, then by expected word, then by typed word. The query promises no order
    // and std::sort is not stable, so the two tie-breaks are what make the result repeatable.
    std::sort(near.begin(), near.end(), [](const SoundPairRecord& a, const SoundPairRecord& b) {
      if (a.Count != b.Count) return a.Count > b.Count;
      if (a.Expected != b.Expected) return a.Expected < b.Expected;
      return a.Got < b.Got;
    });
    // Cutting comes after filtering and sorting; done earlier, it could lose frequent pairs or
    // return fewer than asked for.
    if (static_cast<int64_t>(near.size()) > limit) near.resize(static_cast<size_t>(limit));
    for (const auto& p : near) {
      out.push_back({{"expected", p.Expected}, {"got", p.Got}, {"count", p.Count}, {"lastAt", p.LastAt}});
    }
    return out;
  }

 private:
  MistakesDeps d;
};

// The filter object {"type","word"}: names without regard to case, missing or null members empty.
Result<std::pair<std::string, std::string>> decodeFilter(const json::Value& v) {
  // A null filter means no filter: both strings stay empty, which the query takes as "none".
  // Members other than the two read below are ignored, and a non-string value is an invalid
  // argument.
  if (v.is_null()) return std::pair<std::string, std::string>{};
  if (!v.is_object()) return publicError("invalid.argument");
  std::pair<std::string, std::string> f;
  if (const json::Value* t = json::field(v, "type"); t && !t->is_null()) {
    DV_ASSIGN_OR_RETURN(f.first, args::string(*t));
  }
  if (const json::Value* w = json::field(v, "word"); w && !w->is_null()) {
    DV_ASSIGN_OR_RETURN(f.second, args::string(*w));
  }
  return f;
}

}  // namespace

ServiceObject NewMistakesService(MistakesDeps deps) {
  // Every method below captures this pointer by value, so the object lives as long as any copy of
  // any method does.
  auto m = std::make_shared<Mistakes>(std::move(deps));
  ServiceObject obj{"Mistakes", {}};
  obj.methods.push_back({"ByType", [m](const Context& ctx, const json::Value& a) -> Result<json::Value> {
                           DV_RETURN_IF_ERROR(args::expect(a, 0));
                           return m->byType(ctx);
                         }});
  obj.methods.push_back({"List", [m](const Context& ctx, const json::Value& a) -> Result<json::Value> {
                           // The count must be checked before `a[0]` is read, since an empty list
                           // has no first element.
                           DV_RETURN_IF_ERROR(args::expect(a, 1));
                           DV_ASSIGN_OR_RETURN(auto filter, decodeFilter(a[0]));
                           return m->list(ctx, filter.first, filter.second);
                         }});
  obj.methods.push_back({"SoundPairs", [m](const Context& ctx, const json::Value& a) -> Result<json::Value> {
                           DV_RETURN_IF_ERROR(args::expect(a, 1));
                           DV_ASSIGN_OR_RETURN(int64_t limit, args::integer(a[0]));
                           return m->soundPairs(ctx, limit);
                         }});
  obj.methods.push_back({"TopWords", [m](const Context& ctx, const json::Value& a) -> Result<json::Value> {
                           DV_RETURN_IF_ERROR(args::expect(a, 1));
                           // Only whole numbers that fit int64_t get through; the permitted range
                           // is checked in `topWords`.
                           DV_ASSIGN_OR_RETURN(int64_t limit, args::integer(a[0]));
                           return m->topWords(ctx, limit);
                         }});
  return obj;
}

}  // namespace dovira::service

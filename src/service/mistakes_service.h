// The bound object "Mistakes": what went wrong across all practice, for the mistakes screen:
// the recorded mistakes with filters, their counts by type, the words with most errors, and the
// pairs of words confused by sound. Reads only; takes no lock of its own. Errors are public
// coded errors.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "service/service_object.h"
#include "store/db.h"
#include "store/sessions.h"

namespace dovira::service {

// One recorded mistake with its attempt, sentence and source, as the store's mistake query
// gives it (newest attempt first).
struct MistakeRecord {
  std::string ID;
  std::string AttemptID;
  std::string SegmentID;
  std::string Expected;  // empty when absent
  std::string Got;       // empty when absent
  std::string Type;
  std::string Text;  // the sentence's current text
  std::string SourceTitle;
  std::string SourceID;
  int64_t Pos = 0;
  int64_t At = 0;  // the attempt's creation time
  bool Fixed = false;
};

// A pair of words confused by sound, with how often and when last.
struct SoundPairRecord {
  std::string Expected;
  std::string Got;
  int64_t Count = 0;
  int64_t LastAt = 0;
};

// The store's aggregate queries over mistakes that the service reads.
struct MistakeQueries {
  // Filters: a mistake type and a word; empty means none.
  std::function<Result<std::vector<MistakeRecord>>(const Context&, const std::string& type, const std::string& word)>
      Details;
  // All mistakes counted by type, in the store's order.
  std::function<Result<std::vector<store::SessionMistakeCount>>(const Context&)> TypeCounts;
  // Sound-type mistakes with both words, grouped by (expected, typed); any order.
  std::function<Result<std::vector<SoundPairRecord>>(const Context&)> SoundPairs;
};

struct MistakesDeps {
  store::Store& db;  // the word statistics
  MistakeQueries queries;
};

// Methods, by the page's names: ByType(), List(filter), SoundPairs(limit), TopWords(limit).
// Everything in `deps` must outlive the object.
ServiceObject NewMistakesService(MistakesDeps deps);

}  // namespace dovira::service

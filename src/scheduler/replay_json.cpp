/*
 * Parses one history line, checks the shape and number ranges of its reviews, hands them to Replay
 * and writes the resulting state as JSON. Shape errors are found here; rules about the history
 * itself, such as repeated IDs, are left to Replay.
 */
#include "scheduler/replay_json.h"

#include "base/json.h"
#include "scheduler/replay.h"

namespace dovira::scheduler {

const Error ErrInvalidHistoryLine = newError("scheduler: invalid history line");

Result<std::string> ReplayJSONLine(std::string_view line) {
  auto doc = json::read(line);
  if (!doc) return wrapText(ErrInvalidHistoryLine.text() + ": " + doc.error().text(), ErrInvalidHistoryLine);
  const json::Value* list = json::field(*doc, "reviews");
  if (!list || !list->is_array()) return ErrInvalidHistoryLine;
  std::vector<Review> reviews;
  reviews.reserve(list->size());
  for (const json::Value& item : *list) {
    const json::Value* id = json::field(item, "id");
    const json::Value* at = json::field(item, "at");
    const json::Value* grade = json::field(item, "grade");
    if (!id || !id->is_string() || !at || !at->is_number_integer() || !grade || !grade->is_number_integer()) {
      return ErrInvalidHistoryLine;
    }
    // Checked before the conversion to int64_t, where a value above INT64_MAX would wrap to a
    // negative time.
    if (at->is_number_unsigned() && at->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return ErrInvalidHistoryLine;
    // A huge unsigned grade could wrap into the valid range or below it, so it is refused first;
    // zero and negative grades go on to Replay, which refuses them with the same error.
    if (grade->is_number_unsigned() && grade->get<uint64_t>() > 4) return ErrInvalidAttempt;
    reviews.push_back({id->get<std::string>(), at->get<int64_t>(), grade->get<int64_t>()});
  }
  DV_ASSIGN_OR_RETURN(State st, Replay(reviews));
  json::Value out = json::Value::object();
  out["dueAt"] = st.DueAt;
  out["lastReviewAt"] = st.LastReviewAt;
  out["reps"] = st.Reps;
  out["lapses"] = st.Lapses;
  out["stability"] = st.Stability;
  out["difficulty"] = st.Difficulty;
  out["state"] = st.State;
  return json::write(out);
}

}  // namespace dovira::scheduler

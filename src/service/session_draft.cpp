/*
 * Turns a day session's draft from stored JSON text into a SessionDraft and back, and decides when
 * the session's learning day is over. Decoding runs through small readers that throw ShapeError on
 * a wrong type; decodeSessionDraft catches it in one place and returns "store.io". Encoding sets
 * the members in a fixed order, since the stored text has an exact form. expireSession takes the
 * decoded EndsAt, or works the end out from the row's day label when that is zero, and then
 * finishes the row in the store.
 */
#include "service/session_draft.h"

#include <cstdio>
#include <ctime>

#include "service/errors.h"

namespace dovira::service {

namespace {

// A wrong shape anywhere in the document; the caller turns it into "store.io".
struct ShapeError {};

// Null and missing both read as 0. The unsigned check comes first because 9223372036854775808 also
// counts as an integer, and get<int64_t> would turn it into a negative number. A fraction such as
// 1.5 is refused, not rounded.
int64_t readInt(const json::Value* v) {
  if (!v || v->is_null()) return 0;
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) throw ShapeError{};
  if (!v->is_number_integer()) throw ShapeError{};
  return v->get<int64_t>();
}

double readDouble(const json::Value* v) {
  if (!v || v->is_null()) return 0;
  if (!v->is_number()) throw ShapeError{};
  return v->get<double>();
}

std::string readString(const json::Value* v) {
  if (!v || v->is_null()) return {};
  if (!v->is_string()) throw ShapeError{};
  return v->get<std::string>();
}

// Returns nullptr for null or missing, so callers can leave their optional unset, while an empty
// array gives a pointer and becomes a set but empty list. The pointer leads into the parsed
// document and is good only as long as that lives.
const json::Value* readArray(const json::Value* v) {
  if (!v || v->is_null()) return nullptr;
  if (!v->is_array()) throw ShapeError{};
  return v;
}

const json::Value& requireObject(const json::Value& v) {
  if (!v.is_object()) throw ShapeError{};
  return v;
}

// A null entry becomes a default item instead of being dropped, so the list keeps its length and
// positions. Any other entry that is not an object refuses the whole draft.
std::optional<std::vector<BudgetItem>> readItems(const json::Value* v) {
  const json::Value* list = readArray(v);
  if (!list) return std::nullopt;
  std::vector<BudgetItem> out;
  for (const auto& item : *list) {
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    const json::Value& o = requireObject(item);
    out.push_back({readString(json::field(o, "ID")), readString(json::field(o, "Kind")),
                   readInt(json::field(o, "EstimatedMs"))});
  }
  return out;
}

AnswerDraft readAnswer(const json::Value* v) {
  AnswerDraft a;
  if (!v || v->is_null()) return a;
  const json::Value& o = requireObject(*v);
  a.SegmentID = readString(json::field(o, "segmentId"));
  a.Mode = readString(json::field(o, "mode"));
  a.Input = readString(json::field(o, "input"));
  a.Replays = readInt(json::field(o, "replays"));
  a.HintsUsed = readInt(json::field(o, "hintsUsed"));
  a.Rate = readDouble(json::field(o, "rate"));
  a.DurationMs = readInt(json::field(o, "durationMs"));
  // A null or missing mask leaves ClozeMask unset; an empty one sets it to an empty list, and a
  // null inside it reads as 0.
  if (const json::Value* mask = readArray(json::field(o, "clozeMask"))) {
    a.ClozeMask.emplace();
    for (const auto& m : *mask) a.ClozeMask->push_back(readInt(&m));
  }
  return a;
}

// The reverse of readItems: an unset list becomes null and an empty one [], which keeps the two
// apart when the text is read again.
json::Value itemsJSON(const std::optional<std::vector<BudgetItem>>& items) {
  if (!items) return nullptr;
  json::Value list = json::Value::array();
  for (const auto& it : *items) {
    json::Value o = json::Value::object();
    o["ID"] = it.ID;
    o["Kind"] = it.Kind;
    o["EstimatedMs"] = it.EstimatedMs;
    list.push_back(std::move(o));
  }
  return list;
}

}  // namespace

Result<SessionDraft> decodeSessionDraft(std::string_view text) {
  SessionDraft d;
  // Empty text, the document null and {} all give the same all-zero draft.
  if (text.empty()) return d;
  auto doc = json::read(text);
  if (!doc || !(doc->is_object() || doc->is_null())) return publicError("store.io");
  if (doc->is_null()) return d;
  try {
    const json::Value& o = *doc;
    // Null has to be tested here, because readInt would turn it into 0 and set the optional; the
    // next encode would then write 0 where null stood. Sources and FullMs below need the same
    // test.
    if (const json::Value* b = json::field(o, "BudgetMs"); b && !b->is_null()) d.BudgetMs = readInt(b);
    d.Extras = readItems(json::field(o, "Extras"));
    d.Base = readItems(json::field(o, "Base"));
    d.CutReview = readInt(json::field(o, "CutReview"));
    d.CutNew = readInt(json::field(o, "CutNew"));
    d.ExtraNew = readInt(json::field(o, "ExtraNew"));
    if (const json::Value* q = readArray(json::field(o, "Queue"))) {
      d.Queue.emplace();
      for (const auto& id : *q) d.Queue->push_back(readString(&id));
    }
    d.Draft = readAnswer(json::field(o, "Draft"));
    // An empty object still sets the map. A null kind reads as an empty string, and its id stays
    // in the map.
    if (const json::Value* k = json::field(o, "Kinds"); k && !k->is_null()) {
      const json::Value& kinds = requireObject(*k);
      d.Kinds.emplace();
      for (const auto& [id, kind] : kinds.items()) (*d.Kinds)[id] = readString(&kind);
    }
    d.EstimatedMs = readInt(json::field(o, "EstimatedMs"));
    d.EndsAt = readInt(json::field(o, "EndsAt"));
    d.TomorrowEndsAt = readInt(json::field(o, "TomorrowEndsAt"));
    if (const json::Value* list = readArray(json::field(o, "Again"))) {
      d.Again.emplace();
      for (const auto& item : *list) {
        if (item.is_null()) {
          d.Again->emplace_back();
          continue;
        }
        const json::Value& a = requireObject(item);
        d.Again->push_back({readString(json::field(a, "ID")), readString(json::field(a, "Kind")),
                            readInt(json::field(a, "EstimatedMs")), readInt(json::field(a, "AnsweredBefore"))});
      }
    }
    if (const json::Value* v = json::field(o, "Sources"); v && !v->is_null()) d.Sources = readString(v);
    if (const json::Value* v = json::field(o, "FullMs"); v && !v->is_null()) d.FullMs = readInt(v);
  } catch (const ShapeError&) {
    return publicError("store.io");
  }
  return d;
}

json::Value answerDraftJSON(const AnswerDraft& a) {
  json::Value o = json::Value::object();
  o["segmentId"] = a.SegmentID;
  o["mode"] = a.Mode;
  o["input"] = a.Input;
  o["replays"] = a.Replays;
  o["hintsUsed"] = a.HintsUsed;
  o["rate"] = a.Rate;
  o["durationMs"] = a.DurationMs;
  if (a.ClozeMask) {
    o["clozeMask"] = *a.ClozeMask;
  } else {
    o["clozeMask"] = nullptr;
  }
  return o;
}

// Members are written in the order they are assigned here, so moving a line changes the stored
// text.
Result<std::string> encodeSessionDraft(const SessionDraft& d) {
  json::Value o = json::Value::object();
  o["BudgetMs"] = d.BudgetMs ? json::Value(*d.BudgetMs) : json::Value(nullptr);
  o["Extras"] = itemsJSON(d.Extras);
  o["Base"] = itemsJSON(d.Base);
  o["CutReview"] = d.CutReview;
  o["CutNew"] = d.CutNew;
  o["ExtraNew"] = d.ExtraNew;
  o["Queue"] = d.Queue ? json::Value(*d.Queue) : json::Value(nullptr);
  o["Draft"] = answerDraftJSON(d.Draft);
  o["Kinds"] = d.Kinds ? json::sortedObject(*d.Kinds) : json::Value(nullptr);
  o["EstimatedMs"] = d.EstimatedMs;
  o["EndsAt"] = d.EndsAt;
  o["TomorrowEndsAt"] = d.TomorrowEndsAt;
  // Again, Sources and FullMs are left out while unset, where the optionals above are written as
  // null. The decoder takes a missing member and a null one alike.
  if (d.Again) {
    json::Value list = json::Value::array();
    for (const auto& a : *d.Again) {
      json::Value item = json::Value::object();
      item["ID"] = a.ID;
      item["Kind"] = a.Kind;
      item["EstimatedMs"] = a.EstimatedMs;
      item["AnsweredBefore"] = a.AnsweredBefore;
      list.push_back(std::move(item));
    }
    o["Again"] = std::move(list);
  }
  if (d.Sources) o["Sources"] = *d.Sources;
  if (d.FullMs) o["FullMs"] = *d.FullMs;
  return json::write(o);
}

// Holds just the ids found in Again, so a caller must read a missing id as zero. If an id is
// listed twice, the later entry wins.
std::map<std::string, int64_t> answeredBefore(const SessionDraft& draft) {
  std::map<std::string, int64_t> out;
  for (const auto& a : draft.Again.value_or(std::vector<AgainItem>{})) out[a.ID] = a.AnsweredBefore;
  return out;
}

Result<scheduler::Day> windowForSessionDay(std::string_view label, int dayStartHour) {
  int y = 0, m = 0, d = 0;
  char tail = 0;
  std::string text(label);
  // The trailing %c catches leftovers: "2024-05-9x" has ten characters and both dashes, but scans
  // as four fields instead of three.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' ||
      std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3) {
    return publicError("store.io");
  }
  // sscanf also takes signs and leading spaces, so "+202-05-09" passes the scan above with the
  // year 202. Checking each digit position refuses it.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return publicError("store.io");
  }
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is tested before it is used as an index into kDays. For 2024-02-30 the limit is 28 +
  // 1 = 29, so the label is refused.
  if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) return publicError("store.io");
  std::tm next{};
  next.tm_year = y - 1900;
  next.tm_mon = m - 1;
  // Local midnight at the end of the date. mktime carries an overflowing day into the next month,
  // so 2024-02-29 becomes 30 February and then 1 March. The -1 below lets it find out whether
  // summer time applies.
  next.tm_mday = d + 1;
  next.tm_isdst = -1;
  std::time_t midnight = std::mktime(&next);
  // The last millisecond of the date lies after its day-start boundary, so its learning day is
  // the one with this very label.
  return scheduler::LearningDay(static_cast<int64_t>(midnight) * 1000 - 1, dayStartHour);
}

Result<bool> expireSession(const Context& ctx, store::Store& db, int64_t nowMs, const store::DailySession& row,
                           const SessionDraft& draft, int dayStartHour) {
  // A stored end is used as it is; just a draft with 0 has its end computed from the label, with
  // the given dayStartHour and the present local zone.
  int64_t end = draft.EndsAt;
  if (end == 0) {
    DV_ASSIGN_OR_RETURN(scheduler::Day day, windowForSessionDay(row.Day, dayStartHour));
    end = day.End;
  }
  // The end itself already counts as over: with an end of 1000, the session is open at 999 and
  // expired at 1000.
  if (nowMs < end) return false;
  if (!row.FinishedAt) {
    // row.Draft is passed both as the text expected in the store and as the text to write, so the
    // draft stays unchanged and a row altered since it was read is not overwritten. A row that
    // already has a finish time is not written again, yet still counts as expired.
    DV_RETURN_IF_ERROR(store::UpdateSessionProgress(ctx, db, row.ID, row.Draft, row.Draft, end, ""));
  }
  return true;
}

}  // namespace dovira::service

// The export's protocol: error codes, the encoder, queries and their cursors, and the item check.
#include <cmath>
#include <string>

#include "base/crypto.h"
#include "base/utf8.h"
#include "skillexport/internal.h"
#include "store/errors.h"

namespace dovira::skillexport {

// The retry flag is worked out from the code in this one place, so two errors with the same code
// can't disagree: "timeout" gives true, "invalid_cursor" gives false. The body reads the member
// `code`, because the parameter has already been moved from.
ExportError::ExportError(std::string c) : code(std::move(c)) {
  retryable = code == "database_busy" || code == "timeout";
}

Error exportError(std::string_view code, std::string_view hint) {
  auto e = std::make_shared<ExportError>(std::string(code));
  e->hint = std::string(hint);
  return Error(std::move(e));
}

// Callers get a process exit code from the error code alone; the hint plays no part. Several codes
// share one exit, for instance "database_missing" and "data_directory_missing" both give 3.
int exitCodeOf(std::string_view code) {
  struct Row {
    std::string_view code;
    int exit;
  };
  static constexpr Row kTable[] = {
      {"invalid_argument", 2},         {"invalid_cursor", 2},           {"data_directory_missing", 3},
      {"database_missing", 3},         {"unsupported_path", 4},         {"unsupported_encoding", 4},
      {"unsupported_journal_mode", 4}, {"unsupported_store_schema", 4}, {"database_busy", 5},
      {"dependency_missing", 6},       {"read_only_open_failed", 6},    {"config_invalid", 7},
      {"database_corrupt", 7},         {"protocol_limit", 8},           {"timeout", 9},
  };
  for (const Row& r : kTable) {
    if (r.code == code) return r.exit;
  }
  // A code without a row ends up here, so a new error code needs its own row unless 10 is the exit
  // it should have.
  return 10;
}

// Turns any error into one whose outermost node is an ExportError, which exportErrorOf depends on.
// The order of the tests is the order of preference: an export code already present wins, then
// cancellation or a passed deadline, then SQLite's primary code, then the general fallback.
Error classify(const Error& err) {
  if (const ExportError* e = as<ExportError>(err)) {
    // An export error that is already outermost passes through unchanged. One found deeper inside
    // is rebuilt from its code and hint, since returning the wrapper would leave a node of another
    // type on the outside.
    if (err.node() == e) return err;
    return exportError(e->code, e->hint);
  }
  if (is(err, ErrCanceled) || is(err, ErrDeadlineExceeded)) return exportError("timeout");
  if (const store::SqliteError* s = as<store::SqliteError>(err)) {
    switch (s->primaryCode) {
      case 1:
      case 11:
      case 26:
        return exportError("database_corrupt");
      case 5:
      case 6:
        return exportError("database_busy");
      default:
        break;
    }
  }
  // Takes every error not recognised above, including SQLite codes that the switch leaves to its
  // default.
  return exportError("read_only_open_failed");
}

// The cast is unchecked, so the argument must come from classify or exportError. The reference
// points into the error's own node and must not outlive it.
const ExportError& exportErrorOf(const Error& classified) {
  return *static_cast<const ExportError*>(classified.node());
}

// The result is one JSON document followed by a newline. EncodeCursor uses it too, so the newline
// is part of the bytes inside a cursor.
Result<std::string> encode(const json::Value& v) {
  DV_ASSIGN_OR_RETURN(std::string classic, json::write(v));
  // The classic writer escapes "<", ">" and "&"; agents read the text, so they go back to
  // themselves. Outside strings there is no backslash, and inside one every backslash starts an
  // escape, so walking escape by escape never mistakes an escaped backslash for the start of one.
  std::string out;
  // Replacements only shrink the text, six characters to one, so the classic size plus the final
  // newline is enough.
  out.reserve(classic.size() + 1);
  for (size_t i = 0; i < classic.size(); ++i) {
    char c = classic[i];
    if (c != '\\' || i + 1 >= classic.size()) {
      out.push_back(c);
      continue;
    }
    // The four digits sit at i + 2 to i + 5, hence the bound. After a match, adding 5 here and 1
    // in the loop steps over all six characters.
    if (classic[i + 1] == 'u' && i + 5 < classic.size()) {
      std::string_view hex(classic.data() + i + 2, 4);
      if (hex == "003c") {
        out.push_back('<');
        i += 5;
        continue;
      }
      if (hex == "003e") {
        out.push_back('>');
        i += 5;
        continue;
      }
      if (hex == "0026") {
        out.push_back('&');
        i += 5;
        continue;
      }
    }
    out.push_back(c);
    out.push_back(classic[i + 1]);
    ++i;
  }
  out.push_back('\n');
  return out;
}

// Accepts 1 to 64 ASCII characters, the first a letter or digit: "a-_b" passes, "-abc" does not.
// The ranges are spelled out, so the locale has no influence and bytes outside ASCII are refused.
bool exportIdentifier(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alnum(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

bool validUTF8(std::string_view s) { return validUtf8(s); }

// An empty Error means the query is acceptable, so a true result in a condition means refusal. The
// window is checked before the cursor key because the key is measured against it.
Error validateQuery(const Query& q) {
  bool ok = q.sinceMs >= 0 && q.untilMs >= q.sinceMs && q.limit >= 1 && q.limit <= 100 &&
            (q.context == 0 || q.context == 1) && q.dayStartHour >= 0 && q.dayStartHour <= 23 &&
            q.timeZoneLabel.size() <= 128 && validUTF8(q.timeZoneLabel) &&
            q.timeZoneLabel.find('\0') == std::string::npos;
  if (!ok) return exportError("invalid_argument");
  if (q.sourceId && !exportIdentifier(*q.sourceId)) return exportError("invalid_argument");
  // The key must lie in the half-open window. With sinceMs 100 and untilMs 200, a key at 150
  // passes, while 200 and 250 are refused; an empty window therefore admits no key.
  if (q.after) {
    if (!exportIdentifier(q.after->attemptId) || q.after->createdAtMs < q.sinceMs ||
        q.after->createdAtMs >= q.untilMs) {
      return exportError("invalid_cursor");
    }
  }
  return {};
}

// Absent values are written as null, so every key is present. The names and types must stay in
// step with decodeCursorStrict, which refuses members it does not read.
json::Value queryJSON(const Query& q) {
  json::Value v = json::Value::object();
  v["sinceMs"] = q.sinceMs;
  v["untilMs"] = q.untilMs;
  v["dayStartHour"] = q.dayStartHour;
  v["timeZoneLabel"] = q.timeZoneLabel;
  v["sourceId"] = q.sourceId ? json::Value(*q.sourceId) : json::Value(nullptr);
  v["context"] = q.context;
  v["limit"] = q.limit;
  if (q.after) {
    json::Value k = json::Value::object();
    k["createdAtMs"] = q.after->createdAtMs;
    k["attemptId"] = q.after->attemptId;
    v["after"] = std::move(k);
  } else {
    v["after"] = nullptr;
  }
  return v;
}

// The query is not validated here. One without `after` can be encoded, but DecodeCursor will
// refuse the result, since a cursor has to say where to continue.
Result<std::string> EncodeCursor(const Query& q) {
  json::Value doc = json::Value::object();
  doc["version"] = 1;
  doc["query"] = queryJSON(q);
  auto bytes = encode(doc);
  if (!bytes) return exportError("invalid_cursor");
  std::string text = base64UrlEncode(*bytes);
  // The limit applies to the finished base64 text, the same measure the decoder uses, so no cursor
  // is issued that would be refused for its length.
  if (text.size() > kMaxCursorChars) return exportError("protocol_limit");
  return text;
}

namespace {

// Failures here may carry the base64 or JSON reader's own error; DecodeCursor replaces them all
// with "invalid_cursor".
Result<Query> decodeCursorStrict(std::string_view text) {
  if (text.empty() || text.size() > kMaxCursorChars) return exportError("invalid_cursor");
  DV_ASSIGN_OR_RETURN(std::string bytes, base64UrlDecode(text));
  DV_ASSIGN_OR_RETURN(json::Value doc, json::readStrict(bytes));
  DV_ASSIGN_OR_RETURN(auto top, json::StrictObject::of(doc));
  DV_ASSIGN_OR_RETURN(auto version, top.integer("version"));
  DV_ASSIGN_OR_RETURN(auto query, top.object("query"));
  // finish() has to follow the last read of an object, because it is what refuses members that
  // nobody asked for.
  DV_RETURN_IF_ERROR(top.finish());
  if (!version || *version != 1 || !query) return exportError("invalid_cursor");
  DV_ASSIGN_OR_RETURN(auto qo, json::StrictObject::of(*query, "query"));
  Query q;
  DV_ASSIGN_OR_RETURN(auto since, qo.integer("sinceMs"));
  DV_ASSIGN_OR_RETURN(auto until, qo.integer("untilMs"));
  DV_ASSIGN_OR_RETURN(auto hour, qo.integer("dayStartHour"));
  DV_ASSIGN_OR_RETURN(auto label, qo.string("timeZoneLabel"));
  DV_ASSIGN_OR_RETURN(auto source, qo.string("sourceId", true));
  DV_ASSIGN_OR_RETURN(auto context, qo.integer("context"));
  DV_ASSIGN_OR_RETURN(auto limit, qo.integer("limit"));
  DV_ASSIGN_OR_RETURN(auto after, qo.object("after", true));
  DV_RETURN_IF_ERROR(qo.finish());
  // The source is left out of this test because null is a legal value for it. `after` may be read
  // as null but is refused here.
  if (!since || !until || !hour || !label || !context || !limit || !after) return exportError("invalid_cursor");
  // The range is checked before the cast to int below; otherwise a value such as 4294967300 could
  // be narrowed to 4 and pass as an hour.
  if (*hour < 0 || *hour > 23) return exportError("invalid_cursor");
  DV_ASSIGN_OR_RETURN(auto ao, json::StrictObject::of(*after, "query.after"));
  DV_ASSIGN_OR_RETURN(auto created, ao.integer("createdAtMs"));
  DV_ASSIGN_OR_RETURN(auto attempt, ao.string("attemptId"));
  DV_RETURN_IF_ERROR(ao.finish());
  if (!created || !attempt) return exportError("invalid_cursor");
  q.sinceMs = *since;
  q.untilMs = *until;
  q.dayStartHour = static_cast<int>(*hour);
  q.timeZoneLabel = *label;
  q.sourceId = source;
  q.context = *context;
  q.limit = *limit;
  q.after = Key{*created, *attempt};
  // validateQuery may answer "invalid_argument", but bad values inside a cursor are reported as a
  // bad cursor.
  if (validateQuery(q)) return exportError("invalid_cursor");
  return q;
}

}  // namespace

Result<Query> DecodeCursor(std::string_view text) {
  auto q = decodeCursorStrict(text);
  if (!q) return exportError("invalid_cursor");
  return q;
}

// Checks the values of an item whose shape decodeItem has already settled. Text limits count
// bytes, not characters, and one failing field refuses the whole item.
bool validItem(const Item& it) {
  auto textWithin = [](const std::string& s, size_t cap) { return s.size() <= cap && validUTF8(s); };
  if (!exportIdentifier(it.sourceId) || !exportIdentifier(it.segmentId) || !exportIdentifier(it.attemptId)) return false;
  if (it.sourceKind != "local" && it.sourceKind != "youtube") return false;
  const std::string& o = it.sourceOrigin;
  if (o != "file" && o != "manual" && o != "auto" && o != "asr") return false;
  if (!textWithin(it.sourceTitle, 512) || !textWithin(it.sourceLanguage, 32)) return false;
  if (!textWithin(it.segmentText, 8192) || !textWithin(it.inputRaw, 8192)) return false;
  if (it.segmentIndex < 0 || it.startMs < 0 || it.endMs < it.startMs) return false;
  if (it.mode != "full" && it.mode != "progressive" && it.mode != "cloze") return false;
  // Written as a negated range so that NaN fails: any comparison with NaN is false, whereas
  // testing for "below 0 or above 1" would let it through.
  if (!(it.accuracy >= 0 && it.accuracy <= 1)) return false;
  if (!(it.rate > 0 && std::isfinite(it.rate))) return false;
  if (it.replays < 0 || it.hintsUsed < 0) return false;
  if (it.mistakes.empty() || it.mistakes.size() > 64) return false;
  // A missing neighbour is fine; one that is present must be complete.
  for (const auto* n : {&it.prev, &it.next}) {
    if (*n && (!exportIdentifier((*n)->id) || (*n)->index < 0 || !textWithin((*n)->text, 4096))) return false;
  }
  static const std::string_view kTypes[] = {"homophone", "spelling",     "missing",          "missing_function",
                                            "extra",     "unknown_word", "connected_speech", "split"};
  for (const ItemMistake& m : it.mistakes) {
    if (!exportIdentifier(m.id) || m.pos < -1) return false;
    bool known = false;
    for (auto t : kTypes) known = known || m.type == t;
    if (!known) return false;
    if (m.expected && !textWithin(*m.expected, 512)) return false;
    if (m.got && !textWithin(*m.got, 512)) return false;
  }
  // itemJSON labels cloze input as JSON answers, so it must really be an array of strings: "[]"
  // passes, "null" and ["a",1] do not. The 8192-byte limit above has already bounded what is
  // parsed here.
  if (it.mode == "cloze") {
    auto v = json::read(it.inputRaw);
    if (!v || !v->is_array()) return false;
    for (const auto& e : *v) {
      if (!e.is_string()) return false;
    }
  }
  return true;
}

namespace {

// Like the other readers below, returns false for a wrong type and then leaves the output
// untouched.
bool getText(const json::Value& o, const char* key, std::string* out) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}
bool getInt(const json::Value& o, const char* key, int64_t* out) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return false;
  // An unsigned value above INT64_MAX, such as 9223372036854775808, does not fit the signed result
  // and would change its value in the conversion.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
  *out = it->get<int64_t>();
  return true;
}
bool getNumber(const json::Value& o, const char* key, double* out) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return false;
  *out = it->get<double>();
  return true;
}
// A missing key and an explicit null both count as success with no value; only a value of another
// type fails.
bool getOptText(const json::Value& o, const char* key, std::optional<std::string>* out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) {
    out->reset();
    return true;
  }
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}
bool getNeighbor(const json::Value& o, const char* key, std::optional<Neighbor>* out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) {
    out->reset();
    return true;
  }
  if (!it->is_object()) return false;
  Neighbor n;
  if (!getText(*it, "id", &n.id) || !getInt(*it, "index", &n.index) || !getText(*it, "text", &n.text)) return false;
  *out = std::move(n);
  return true;
}

}  // namespace

// Checks shape and types only; ranges and permitted words are left to validItem. The item is built
// locally and moved out at the end, so on failure the caller's item is unchanged.
bool decodeItem(std::string_view payload, Item* out) {
  if (!validUTF8(payload)) return false;
  auto doc = json::read(payload);
  if (!doc || !doc->is_object()) return false;
  const json::Value& v = *doc;
  // The pointers returned here point into `doc`, which has to stay alive until the last field is
  // read.
  auto part = [&](const char* key) -> const json::Value* {
    auto it = v.find(key);
    return it != v.end() && it->is_object() ? &*it : nullptr;
  };
  const json::Value* src = part("source");
  const json::Value* seg = part("segment");
  const json::Value* ctx = part("context");
  const json::Value* att = part("attempt");
  auto ms = v.find("mistakes");
  if (!src || !seg || !ctx || !att || ms == v.end() || !ms->is_array()) return false;
  Item it;
  bool ok = getText(*src, "id", &it.sourceId) && getText(*src, "kind", &it.sourceKind) &&
            getText(*src, "title", &it.sourceTitle) && getText(*src, "language", &it.sourceLanguage) &&
            getText(*src, "transcriptOrigin", &it.sourceOrigin) && getText(*seg, "id", &it.segmentId) &&
            getInt(*seg, "index", &it.segmentIndex) && getInt(*seg, "startMs", &it.startMs) &&
            getInt(*seg, "endMs", &it.endMs) && getText(*seg, "text", &it.segmentText) &&
            getNeighbor(*ctx, "prev", &it.prev) && getNeighbor(*ctx, "next", &it.next) &&
            getText(*att, "id", &it.attemptId) && getInt(*att, "createdAtMs", &it.createdAtMs) &&
            getText(*att, "mode", &it.mode) && getText(*att, "inputRaw", &it.inputRaw) &&
            getNumber(*att, "accuracy", &it.accuracy) && getInt(*att, "replays", &it.replays) &&
            getInt(*att, "hintsUsed", &it.hintsUsed) && getNumber(*att, "rate", &it.rate);
  if (!ok) return false;
  for (const auto& m : *ms) {
    if (!m.is_object()) return false;
    ItemMistake im;
    if (!getText(m, "id", &im.id) || !getText(m, "type", &im.type) || !getInt(m, "pos", &im.pos) ||
        !getOptText(m, "expected", &im.expected) || !getOptText(m, "got", &im.got)) {
      return false;
    }
    it.mistakes.push_back(std::move(im));
  }
  *out = std::move(it);
  return true;
}

json::Value itemJSON(const Item& it) {
  using V = json::Value;
  // The explicit return type lets the null and the object branch share one type; an absent
  // neighbour becomes a JSON null, not a missing key.
  auto neighbor = [](const std::optional<Neighbor>& n) -> V {
    if (!n) return nullptr;
    V o = V::object();
    o["id"] = n->id;
    o["index"] = n->index;
    o["text"] = n->text;
    return o;
  };
  V v = V::object();
  V src = V::object();
  src["id"] = it.sourceId;
  src["kind"] = it.sourceKind;
  src["title"] = it.sourceTitle;
  src["language"] = it.sourceLanguage;
  src["transcriptOrigin"] = it.sourceOrigin;
  v["source"] = std::move(src);
  V seg = V::object();
  seg["id"] = it.segmentId;
  seg["index"] = it.segmentIndex;
  seg["startMs"] = it.startMs;
  seg["endMs"] = it.endMs;
  seg["text"] = it.segmentText;
  seg["textBasis"] = "current_segment";
  v["segment"] = std::move(seg);
  V ctx = V::object();
  ctx["prev"] = neighbor(it.prev);
  ctx["next"] = neighbor(it.next);
  v["context"] = std::move(ctx);
  V att = V::object();
  att["id"] = it.attemptId;
  att["createdAtMs"] = it.createdAtMs;
  att["mode"] = it.mode;
  att["inputRaw"] = it.inputRaw;
  // Derived from the mode: "cloze" gives "cloze_answers_json", while "full" and "progressive" give
  // "plain_text".
  att["inputFormat"] = it.mode == "cloze" ? "cloze_answers_json" : "plain_text";
  att["accuracy"] = it.accuracy;
  att["replays"] = it.replays;
  att["hintsUsed"] = it.hintsUsed;
  att["rate"] = it.rate;
  v["attempt"] = std::move(att);
  V ms = V::array();
  for (const ItemMistake& m : it.mistakes) {
    V o = V::object();
    o["id"] = m.id;
    o["type"] = m.type;
    o["pos"] = m.pos;
    o["expected"] = m.expected ? V(*m.expected) : V(nullptr);
    o["got"] = m.got ? V(*m.got) : V(nullptr);
    ms.push_back(std::move(o));
  }
  v["mistakes"] = std::move(ms);
  return v;
}

}  // namespace dovira::skillexport

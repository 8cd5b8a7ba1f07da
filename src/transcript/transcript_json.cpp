/*
 * Converts words, cues and segments to JSON values and reads them back. Writing builds each object
 * member by member and nests the word list through one shared helper. Reading first checks that
 * the value is an object, then fills a default-constructed struct through small typed readers, and
 * the first error ends the whole read. Lists go through one template that applies the single-item
 * reader to each element. Only JSON types and integer range are checked here; whether the times
 * make sense is not.
 */
#include "transcript/transcript_json.h"

#include <cstdint>
#include <string>

namespace dovira::transcript {

namespace {

// Calls the `Word` overload of toJson, which the header declares, so it can stand before that
// definition.
json::Value wordsJson(const std::vector<Word>& words) {
  json::Value a = json::Value::array();
  for (const Word& w : words) a.push_back(toJson(w));
  return a;
}

}  // namespace

json::Value toJson(const Word& w) {
  json::Value o = json::Value::object();
  o["text"] = w.Text;
  o["startMs"] = w.StartMs;
  o["endMs"] = w.EndMs;
  // Left out when false; wordFromJson then keeps the struct's default, so the value survives a
  // round trip.
  if (w.Estimated) o["estimated"] = true;
  return o;
}

json::Value toJson(const Cue& c) {
  json::Value o = json::Value::object();
  o["text"] = c.Text;
  o["startMs"] = c.StartMs;
  o["endMs"] = c.EndMs;
  if (!c.Words.empty()) o["words"] = wordsJson(c.Words);
  return o;
}

// The two ids and the word list are dropped when empty, but "manual" and "index" are written even
// when false or 0.
json::Value toJson(const Segment& s) {
  json::Value o = json::Value::object();
  if (!s.ID.empty()) o["id"] = s.ID;
  if (!s.SourceID.empty()) o["sourceId"] = s.SourceID;
  o["text"] = s.Text;
  o["startMs"] = s.StartMs;
  o["endMs"] = s.EndMs;
  if (!s.Words.empty()) o["words"] = wordsJson(s.Words);
  o["manual"] = s.Manual;
  o["index"] = s.Index;
  return o;
}

json::Value toJson(const std::vector<Cue>& cues) {
  json::Value a = json::Value::array();
  for (const Cue& c : cues) a.push_back(toJson(c));
  return a;
}

json::Value toJson(const std::vector<Segment>& segments) {
  json::Value a = json::Value::array();
  for (const Segment& s : segments) a.push_back(toJson(s));
  return a;
}

namespace {

// `path` carries its own trailing space, so "word " and "startMs" give: transcript.json: word
// "startMs": want integer.
Error fieldError(std::string_view path, std::string_view name, std::string_view want) {
  return newError("transcript.json: " + std::string(path) + "\"" + std::string(name) + "\": want " + std::string(want));
}

// An absent or null member returns success without touching `*out`, so the caller's initial value
// stands. The other typed readers follow the same rule.
Error readString(const json::Value& obj, std::string_view path, std::string_view name, std::string* out) {
  const json::Value* f = json::field(obj, name);
  if (!f || f->is_null()) return {};
  if (!f->is_string()) return fieldError(path, name, "string");
  *out = f->get<std::string>();
  return {};
}

// Signed and unsigned integers are stored differently in the JSON value, so each is tested and
// fetched as its own type. A floating-point number matches neither branch and is refused.
Error readInt(const json::Value& obj, std::string_view path, std::string_view name, int64_t* out) {
  const json::Value* f = json::field(obj, name);
  if (!f || f->is_null()) return {};
  if (f->is_number_integer() && !f->is_number_unsigned()) {
    *out = f->get<int64_t>();
    return {};
  }
  // Compared as unsigned before the cast, so nothing wraps to a negative time: 9223372036854775807
  // is accepted, 9223372036854775808 gets the "want integer" error.
  if (f->is_number_unsigned() && f->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    *out = static_cast<int64_t>(f->get<uint64_t>());
    return {};
  }
  return fieldError(path, name, "integer");
}

Error readBool(const json::Value& obj, std::string_view path, std::string_view name, bool* out) {
  const json::Value* f = json::field(obj, name);
  if (!f || f->is_null()) return {};
  if (!f->is_boolean()) return fieldError(path, name, "boolean");
  *out = f->get<bool>();
  return {};
}

// Words are appended as they are read, so a bad item leaves the earlier ones in `*out`; the
// callers here return the error and drop the half-filled struct. An item's error names "word", not
// the cue or segment around it.
Error readWords(const json::Value& obj, std::string_view path, std::vector<Word>* out) {
  const json::Value* f = json::field(obj, "words");
  if (!f || f->is_null()) return {};
  if (!f->is_array()) return fieldError(path, "words", "list");
  for (const auto& item : *f) {
    DV_ASSIGN_OR_RETURN(Word w, wordFromJson(item));
    out->push_back(std::move(w));
  }
  return {};
}

Error wantObject(const json::Value& v, std::string_view what) {
  if (v.is_object()) return {};
  return newError("transcript.json: " + std::string(what) + ": want object");
}

// `T` has to be given by the caller, since it can't be deduced from the arguments; `F` is deduced
// from the reader passed in. A null value reads as an empty list, and one failing item fails the
// whole list, so no partial result gets out.
template <class T, class F>
Result<std::vector<T>> listFromJson(const json::Value& v, std::string_view what, F one) {
  std::vector<T> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return newError("transcript.json: " + std::string(what) + ": want list");
  out.reserve(v.size());
  for (const auto& item : v) {
    DV_ASSIGN_OR_RETURN(T x, one(item));
    out.push_back(std::move(x));
  }
  return out;
}

}  // namespace

Result<Word> wordFromJson(const json::Value& v) {
  DV_RETURN_IF_ERROR(wantObject(v, "word"));
  Word w;
  DV_RETURN_IF_ERROR(readString(v, "word ", "text", &w.Text));
  DV_RETURN_IF_ERROR(readInt(v, "word ", "startMs", &w.StartMs));
  DV_RETURN_IF_ERROR(readInt(v, "word ", "endMs", &w.EndMs));
  DV_RETURN_IF_ERROR(readBool(v, "word ", "estimated", &w.Estimated));
  return w;
}

Result<Cue> cueFromJson(const json::Value& v) {
  DV_RETURN_IF_ERROR(wantObject(v, "cue"));
  Cue c;
  DV_RETURN_IF_ERROR(readString(v, "cue ", "text", &c.Text));
  DV_RETURN_IF_ERROR(readInt(v, "cue ", "startMs", &c.StartMs));
  DV_RETURN_IF_ERROR(readInt(v, "cue ", "endMs", &c.EndMs));
  DV_RETURN_IF_ERROR(readWords(v, "cue ", &c.Words));
  return c;
}

// Each step returns at once on error, so when several members are wrong, the one read first here
// is the one reported.
Result<Segment> segmentFromJson(const json::Value& v) {
  DV_RETURN_IF_ERROR(wantObject(v, "segment"));
  Segment s;
  DV_RETURN_IF_ERROR(readString(v, "segment ", "id", &s.ID));
  DV_RETURN_IF_ERROR(readString(v, "segment ", "sourceId", &s.SourceID));
  DV_RETURN_IF_ERROR(readString(v, "segment ", "text", &s.Text));
  DV_RETURN_IF_ERROR(readInt(v, "segment ", "startMs", &s.StartMs));
  DV_RETURN_IF_ERROR(readInt(v, "segment ", "endMs", &s.EndMs));
  DV_RETURN_IF_ERROR(readWords(v, "segment ", &s.Words));
  DV_RETURN_IF_ERROR(readBool(v, "segment ", "manual", &s.Manual));
  DV_RETURN_IF_ERROR(readInt(v, "segment ", "index", &s.Index));
  return s;
}

Result<std::vector<Cue>> cuesFromJson(const json::Value& v) { return listFromJson<Cue>(v, "cues", cueFromJson); }

Result<std::vector<Segment>> segmentsFromJson(const json::Value& v) {
  return listFromJson<Segment>(v, "segments", segmentFromJson);
}

}  // namespace dovira::transcript

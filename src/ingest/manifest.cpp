/*
 * Converts ingest manifests and their parts to JSON and back. Writing builds nested objects member
 * by member in a fixed order, which the manager's tests compare as text. Reading puts a small
 * reader over each object; it gives zero values for missing members and remembers its first error.
 * Nested readers hand that error to their parent, and the public functions look at it once, after
 * the whole value has been read. The two directions share nothing but the member names, so a new
 * member has to be added to both or it is lost when a record is read and written again.
 */
#include "ingest/manifest.h"

namespace dovira::ingest {

namespace {

using json::Value;

// An empty list is written as null, and strings() turns null back into an empty list, so the round
// trip holds.
Value nullableStrings(const std::vector<std::string>& v) {
  if (v.empty()) return Value();
  Value a = Value::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// An unset value becomes null while an empty text stays "", and optStr() keeps the same difference
// on the way back.
Value optText(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

// Lenient member reading: a missing or null member keeps the zero value; a member of the
// wrong type is an error naming it.
class Reader {
 public:
  // Keeps a reference to the value, which must outlive the reader, and a copy of the path for
  // error texts. Null passes as an object without members. Any other type sets the error here,
  // before a member is read, so this is the error that stays.
  Reader(const Value& v, std::string path) : v_(v), path_(std::move(path)) {
    if (!v.is_object() && !v.is_null()) err_ = newError("ingest: " + path_ + ": want object");
  }
  // Folds missing and null into one null pointer, so the getters need a single test for both.
  const Value* get(std::string_view name) {
    const Value* f = json::field(v_, name);
    return f && !f->is_null() ? f : nullptr;
  }
  // The first error wins and later ones are dropped. With path "Job" and name "Stage" the text is
  // "ingest: Job.Stage: want text".
  void bad(std::string_view name, std::string_view want) {
    if (!err_) err_ = newError("ingest: " + path_ + "." + std::string(name) + ": want " + std::string(want));
  }
  std::string str(std::string_view name) {
    const Value* f = get(name);
    if (!f) return {};
    if (!f->is_string()) {
      bad(name, "text");
      return {};
    }
    return f->get<std::string>();
  }
  // Unlike str(), keeps a missing member apart from an empty text.
  std::optional<std::string> optStr(std::string_view name) {
    const Value* f = get(name);
    if (!f) return std::nullopt;
    if (!f->is_string()) {
      bad(name, "text");
      return std::nullopt;
    }
    return f->get<std::string>();
  }
  int64_t integer(std::string_view name) {
    const Value* f = get(name);
    if (!f) return 0;
    // The test is on how the number is stored, not on its value: 1.0 is held as floating point and
    // ends in the error below.
    if (f->is_number_integer()) {
      // Without this check a large unsigned value would turn negative in the conversion.
      // 9223372036854775807 passes, 9223372036854775808 is an error.
      if (f->is_number_unsigned() && f->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        bad(name, "64-bit integer");
        return 0;
      }
      return f->get<int64_t>();
    }
    bad(name, "integer");
    return 0;
  }
  double number(std::string_view name) {
    const Value* f = get(name);
    if (!f) return 0;
    if (!f->is_number()) {
      bad(name, "number");
      return 0;
    }
    return f->get<double>();
  }
  std::optional<double> optNumber(std::string_view name) {
    const Value* f = get(name);
    if (!f) return std::nullopt;
    if (!f->is_number()) {
      bad(name, "number");
      return std::nullopt;
    }
    return f->get<double>();
  }
  bool boolean(std::string_view name) {
    const Value* f = get(name);
    if (!f) return false;
    if (!f->is_boolean()) {
      bad(name, "boolean");
      return false;
    }
    return f->get<bool>();
  }
  std::vector<std::string> strings(std::string_view name) {
    std::vector<std::string> out;
    const Value* f = get(name);
    if (!f) return out;
    if (!f->is_array()) {
      bad(name, "array");
      return out;
    }
    for (const auto& e : *f) {
      // One element of another type discards the whole list, so a caller never gets a shortened
      // one.
      if (!e.is_string()) {
        bad(name, "array of text");
        return {};
      }
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  // An object or array member, or null.
  const Value* sub(std::string_view name, bool array = false) {
    const Value* f = get(name);
    if (!f) return nullptr;
    // The caller gets null both here and for a missing member and skips its block either way. The
    // difference is the recorded error, which fails the read later.
    if (array ? !f->is_array() : !f->is_object()) {
      bad(name, array ? "array" : "object");
      return nullptr;
    }
    return f;
  }
  // Passes a nested reader's error upward. It has to be called after the nested members were read,
  // as the error is copied at this moment; the error already held takes precedence.
  void take(const dovira::Error& e) {
    if (e && !err_) err_ = e;
  }
  const dovira::Error& err() const { return err_; }
  // Names a nested reader: path "Segment" and name "Words" give "Segment.Words".
  std::string path(std::string_view name) const { return path_ + "." + std::string(name); }

 private:
  const Value& v_;
  std::string path_;
  dovira::Error err_;
};

// Errors stay in the reader that was passed in, so the caller has to hand them on with take(). The
// same holds for the other functions that fill a type from a reader.
Error errorFrom(Reader& r) {
  Error e(r.str("Code"), r.str("Reason"));
  e.Retryable = r.boolean("Retryable");
  int64_t code = r.integer("ExitCode");
  // A number outside the 32-bit range becomes -1 instead of failing the read or being cut:
  // 2147483647 is kept, 2147483648 gives -1.
  e.ExitCode = code < INT32_MIN || code > INT32_MAX ? -1 : static_cast<int>(code);
  e.Diagnostic = r.str("Diagnostic");
  return e;
}

// A braced list is evaluated from left to right, so if several members are wrong the error names
// the leftmost.
artifact artifactFrom(Reader& r) { return artifact{r.str("Name"), r.integer("Size"), r.str("SHA256")}; }

store::Source sourceFrom(Reader& r) {
  store::Source s;
  s.ID = r.str("ID");
  s.Kind = r.str("Kind");
  s.Title = r.str("Title");
  s.Language = r.str("Language");
  s.AudioPath = r.str("AudioPath");
  s.AudioFormat = r.str("AudioFormat");
  s.TranscriptOrigin = r.str("TranscriptOrigin");
  s.Status = r.str("Status");
  // These four are read as optional, so a null stays unset and is written as null again.
  s.ExternalID = r.optStr("ExternalID");
  s.Channel = r.optStr("Channel");
  s.VideoPath = r.optStr("VideoPath");
  s.ThumbPath = r.optStr("ThumbPath");
  s.DurationMs = r.integer("DurationMs");
  s.CreatedAt = r.integer("CreatedAt");
  return s;
}

store::Segment segmentFrom(Reader& r) {
  store::Segment s;
  s.ID = r.str("ID");
  s.SourceID = r.str("SourceID");
  s.Text = r.str("Text");
  s.Index = r.integer("Index");
  s.StartMs = r.integer("StartMs");
  s.EndMs = r.integer("EndMs");
  // A missing or null list leaves Words unset, while an empty array sets an empty list. The writer
  // keeps the same difference between null and [].
  if (const Value* ws = r.sub("Words", true)) {
    std::vector<store::Word> words;
    for (size_t i = 0; i < ws->size(); ++i) {
      // All words share one path, so an error names the list but not the position. A wrong element
      // still adds a word of zero values, which does no harm because the recorded error fails the
      // whole read.
      Reader w((*ws)[i], r.path("Words"));
      words.push_back(store::Word{w.str("t"), w.integer("s"), w.integer("e")});
      r.take(w.err());
    }
    s.Words = std::move(words);
  }
  s.Difficulty = r.optNumber("Difficulty");
  s.Manual = r.boolean("Manual");
  return s;
}

}  // namespace

json::Value toJson(const Error& e) {
  Value o = Value::object();
  o["Code"] = e.Code;
  o["Reason"] = e.Reason;
  o["Retryable"] = e.Retryable;
  o["ExitCode"] = e.ExitCode;
  o["Diagnostic"] = e.Diagnostic;
  return o;
}

json::Value toJson(const artifact& a) {
  Value o = Value::object();
  o["Name"] = a.Name;
  o["Size"] = a.Size;
  o["SHA256"] = a.SHA256;
  return o;
}

json::Value toJson(const store::Source& s) {
  Value o = Value::object();
  o["ID"] = s.ID;
  o["Kind"] = s.Kind;
  o["Title"] = s.Title;
  o["Language"] = s.Language;
  o["AudioPath"] = s.AudioPath;
  o["AudioFormat"] = s.AudioFormat;
  o["TranscriptOrigin"] = s.TranscriptOrigin;
  o["Status"] = s.Status;
  o["ExternalID"] = optText(s.ExternalID);
  o["Channel"] = optText(s.Channel);
  o["VideoPath"] = optText(s.VideoPath);
  o["ThumbPath"] = optText(s.ThumbPath);
  o["DurationMs"] = s.DurationMs;
  o["CreatedAt"] = s.CreatedAt;
  return o;
}

json::Value toJson(const store::Segment& s) {
  Value o = Value::object();
  o["ID"] = s.ID;
  o["SourceID"] = s.SourceID;
  o["Text"] = s.Text;
  o["Index"] = s.Index;
  o["StartMs"] = s.StartMs;
  o["EndMs"] = s.EndMs;
  if (s.Words) {
    Value ws = Value::array();
    for (const auto& w : *s.Words) {
      Value x = Value::object();
      // The short keys stand for text, start and end in that order; segmentFrom() reads the same
      // three.
      x["t"] = w.Text;
      x["s"] = w.StartMs;
      x["e"] = w.EndMs;
      ws.push_back(std::move(x));
    }
    o["Words"] = std::move(ws);
  } else {
    o["Words"] = Value();
  }
  o["Difficulty"] = s.Difficulty ? Value(*s.Difficulty) : Value();
  o["Manual"] = s.Manual;
  return o;
}

// The main members are written even when they are empty. Flags and the Rewrite and CachedAudio
// parts appear when they are set and are left out otherwise, so the record of a fresh job does not
// mention them.
json::Value toJson(const manifest& m) {
  Value o = Value::object();
  o["Version"] = m.Version;
  Value j = Value::object();
  j["ID"] = m.Job.ID;
  j["SourceID"] = m.Job.SourceID;
  j["Stage"] = m.Job.Stage;
  j["State"] = m.Job.State;
  j["Progress"] = m.Job.Progress;
  j["Error"] = m.Job.Err ? toJson(*m.Job.Err) : Value();
  // No warnings is written as null, not as an empty array; reading null leaves the list empty.
  if (m.Job.Warnings.empty()) {
    j["Warnings"] = Value();
  } else {
    Value ws = Value::array();
    for (const auto& w : m.Job.Warnings) {
      Value x = Value::object();
      x["Asset"] = w.Asset;
      x["Error"] = toJson(w.Err);
      ws.push_back(std::move(x));
    }
    j["Warnings"] = std::move(ws);
  }
  // A missing flag reads as false, so leaving it out loses nothing.
  if (m.Job.UsesASR) j["UsesASR"] = true;
  if (m.Job.Retranscribing) j["Retranscribing"] = true;
  if (m.Job.PublicationPending) j["PublicationPending"] = true;
  o["Job"] = std::move(j);

  Value r = Value::object();
  r["URL"] = m.Request.URL;
  r["AudioPath"] = m.Request.AudioPath;
  r["SubtitlePath"] = m.Request.SubtitlePath;
  Value opts = Value::object();
  opts["Decoder"] = m.Request.Options.Decoder;
  opts["DownloadVideo"] = m.Request.Options.DownloadVideo;
  opts["MaxHeight"] = m.Request.Options.MaxHeight;
  opts["SourceID"] = m.Request.Options.SourceID;
  r["Options"] = std::move(opts);
  o["Request"] = std::move(r);

  Value md = Value::object();
  md["ExternalID"] = m.Metadata.ExternalID;
  md["Title"] = m.Metadata.Title;
  md["Channel"] = m.Metadata.Channel;
  md["ManualLanguages"] = nullableStrings(m.Metadata.ManualLanguages);
  md["AutoLanguages"] = nullableStrings(m.Metadata.AutoLanguages);
  o["Metadata"] = std::move(md);

  // An unset table is written as null and an empty one as {}, and the reader keeps the two apart.
  if (m.Assets) {
    // Passing through an ordered map sorts the roles, so equal tables give equal bytes whatever
    // order the table is walked in.
    std::map<std::string, Value> sorted;
    for (const auto& [role, a] : *m.Assets) sorted.emplace(role, toJson(a));
    o["Assets"] = json::sortedObject(sorted);
  } else {
    o["Assets"] = Value();
  }
  Value a = Value::object();
  a["Name"] = m.Audio.Name;
  a["Format"] = m.Audio.Format;
  a["DurationMs"] = m.Audio.DurationMs;
  o["Audio"] = std::move(a);
  Value s = Value::object();
  s["Name"] = m.Subtitle.Name;
  s["Format"] = m.Subtitle.Format;
  s["Origin"] = m.Subtitle.Origin;
  o["Subtitle"] = std::move(s);
  o["Source"] = toJson(m.Source);
  // A constant null that holds its place in the layout; manifestFromJson() does not read it.
  o["SegmentIDs"] = Value();
  if (m.Superseded) o["Superseded"] = true;
  if (m.TypedASRFailure) o["TypedASRFailure"] = true;
  if (m.FinalizedASR) o["FinalizedASR"] = true;
  // The presence of this object is what says that a plan exists. Inside it Committed is written
  // even when false, unlike the flags above.
  if (m.Rewrite) {
    Value p = Value::object();
    p["Original"] = toJson(m.Rewrite->Original);
    p["Target"] = toJson(m.Rewrite->Target);
    if (m.Rewrite->Rows.empty()) {
      p["Rows"] = Value();
    } else {
      Value rows = Value::array();
      for (const auto& row : m.Rewrite->Rows) rows.push_back(toJson(row));
      p["Rows"] = std::move(rows);
    }
    p["Committed"] = m.Rewrite->Committed;
    o["Rewrite"] = std::move(p);
  }
  if (m.CachedAudio) {
    Value c = Value::object();
    c["OwnerID"] = m.CachedAudio->OwnerID;
    c["Asset"] = toJson(m.CachedAudio->Asset);
    o["CachedAudio"] = std::move(c);
  }
  return o;
}

// The error is looked at after all members were read, so a half-filled source is never returned. A
// null value passes the reader and gives an empty source without an error.
Result<store::Source> sourceFromJson(const json::Value& v) {
  Reader r(v, "Source");
  store::Source s = sourceFrom(r);
  if (r.err()) return r.err();
  return s;
}

Result<store::Segment> segmentFromJson(const json::Value& v) {
  Reader r(v, "Segment");
  store::Segment s = segmentFrom(r);
  if (r.err()) return r.err();
  return s;
}

// Fills a manifest block by block. A block that is missing or null is skipped and its part keeps
// the type's own defaults; a block that is present overwrites each member, with zero for those it
// lacks.
Result<manifest> manifestFromJson(const json::Value& v) {
  // Stricter than the reader, which would let null pass and give an empty manifest.
  if (!v.is_object()) return newError("ingest: manifest: want object");
  Reader r(v, "manifest");
  manifest m;
  // Carried over without a check; a missing version reads as 0.
  m.Version = r.integer("Version");
  if (const Value* j = r.sub("Job")) {
    Reader jr(*j, "Job");
    m.Job.ID = jr.str("ID");
    m.Job.SourceID = jr.str("SourceID");
    m.Job.Stage = jr.str("Stage");
    m.Job.State = jr.str("State");
    m.Job.Progress = jr.number("Progress");
    if (const Value* e = jr.sub("Error")) {
      Reader er(*e, "Job.Error");
      m.Job.Err = errorFrom(er);
      // Errors climb one level at a time, from here into the job's reader and from there into the
      // outermost. A numeric error code ends as "ingest: Job.Error.Code: want text".
      jr.take(er.err());
    }
    if (const Value* ws = jr.sub("Warnings", true)) {
      for (const auto& w : *ws) {
        Reader wr(w, "Job.Warnings");
        Warning warn;
        warn.Asset = wr.str("Asset");
        // A warning without an error object is kept, with Err at its default.
        if (const Value* e = wr.sub("Error")) {
          Reader er(*e, "Job.Warnings.Error");
          warn.Err = errorFrom(er);
          wr.take(er.err());
        }
        jr.take(wr.err());
        m.Job.Warnings.push_back(std::move(warn));
      }
    }
    m.Job.UsesASR = jr.boolean("UsesASR");
    m.Job.Retranscribing = jr.boolean("Retranscribing");
    m.Job.PublicationPending = jr.boolean("PublicationPending");
    r.take(jr.err());
  }
  if (const Value* q = r.sub("Request")) {
    Reader qr(*q, "Request");
    m.Request.URL = qr.str("URL");
    m.Request.AudioPath = qr.str("AudioPath");
    m.Request.SubtitlePath = qr.str("SubtitlePath");
    if (const Value* o = qr.sub("Options")) {
      Reader orr(*o, "Request.Options");
      m.Request.Options.Decoder = orr.str("Decoder");
      m.Request.Options.DownloadVideo = orr.boolean("DownloadVideo");
      // If Options is present but lacks this member the height becomes 0. The type's own default
      // survives just when the whole Options object is absent.
      m.Request.Options.MaxHeight = orr.integer("MaxHeight");
      m.Request.Options.SourceID = orr.str("SourceID");
      qr.take(orr.err());
    }
    r.take(qr.err());
  }
  if (const Value* md = r.sub("Metadata")) {
    Reader mr(*md, "Metadata");
    m.Metadata.ExternalID = mr.str("ExternalID");
    m.Metadata.Title = mr.str("Title");
    m.Metadata.Channel = mr.str("Channel");
    m.Metadata.ManualLanguages = mr.strings("ManualLanguages");
    m.Metadata.AutoLanguages = mr.strings("AutoLanguages");
    r.take(mr.err());
  }
  if (const Value* as = r.sub("Assets")) {
    // Built even from an empty object, so {} gives an empty table while null leaves Assets unset.
    AssetTable t;
    for (const auto& [role, a] : as->items()) {
      // The role is part of the path, so a wrong size under role "x" is reported as "ingest:
      // Assets.x.Size: want integer".
      Reader ar(a, "Assets." + role);
      t[role] = artifactFrom(ar);
      r.take(ar.err());
    }
    m.Assets = std::move(t);
  }
  if (const Value* a = r.sub("Audio")) {
    Reader ar(*a, "Audio");
    m.Audio = ingest::Audio{ar.str("Name"), ar.str("Format"), ar.integer("DurationMs")};
    r.take(ar.err());
  }
  if (const Value* s = r.sub("Subtitle")) {
    Reader sr(*s, "Subtitle");
    m.Subtitle = ingest::Subtitle{sr.str("Name"), sr.str("Format"), sr.str("Origin")};
    r.take(sr.err());
  }
  if (const Value* s = r.sub("Source")) {
    Reader sr(*s, "Source");
    m.Source = sourceFrom(sr);
    r.take(sr.err());
  }
  m.Superseded = r.boolean("Superseded");
  m.TypedASRFailure = r.boolean("TypedASRFailure");
  m.FinalizedASR = r.boolean("FinalizedASR");
  if (const Value* p = r.sub("Rewrite")) {
    Reader pr(*p, "Rewrite");
    // Filled apart from the manifest and moved in at the end. An empty Rewrite object still yields
    // a plan, with empty sources and no rows.
    rewritePlan plan;
    if (const Value* o = pr.sub("Original")) {
      Reader x(*o, "Rewrite.Original");
      plan.Original = sourceFrom(x);
      pr.take(x.err());
    }
    if (const Value* t = pr.sub("Target")) {
      Reader x(*t, "Rewrite.Target");
      plan.Target = sourceFrom(x);
      pr.take(x.err());
    }
    if (const Value* rows = pr.sub("Rows", true)) {
      for (const auto& row : *rows) {
        Reader x(row, "Rewrite.Rows");
        plan.Rows.push_back(segmentFrom(x));
        pr.take(x.err());
      }
    }
    plan.Committed = pr.boolean("Committed");
    r.take(pr.err());
    m.Rewrite = std::move(plan);
  }
  if (const Value* c = r.sub("CachedAudio")) {
    Reader cr(*c, "CachedAudio");
    cachedAudioReference ref;
    ref.OwnerID = cr.str("OwnerID");
    if (const Value* a = cr.sub("Asset")) {
      Reader ar(*a, "CachedAudio.Asset");
      ref.Asset = artifactFrom(ar);
      cr.take(ar.err());
    }
    r.take(cr.err());
    m.CachedAudio = std::move(ref);
  }
  // By now the first error from any depth has reached this reader. The partly filled manifest is
  // dropped, so a caller gets a complete one or the error.
  if (r.err()) return r.err();
  return m;
}

// Both members are written even for an empty id, so the record has the same two keys in the same
// order each time.
json::Value dismissalJson(const std::string& jobID) {
  Value o = Value::object();
  o["Version"] = 1;
  o["JobID"] = jobID;
  return o;
}

}  // namespace dovira::ingest

#include "transcript/transcript_json.h"

namespace dovira::transcript {

namespace {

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

}  // namespace dovira::transcript

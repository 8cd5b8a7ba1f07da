// JSON forms of the transcript model, with the member names and omissions the wire and the
// stored transcripts use, both ways. Values come out in member order for the classic writer
// (base/json.h) and are read with the classic rules.
#pragma once

#include <vector>

#include "base/json.h"
#include "transcript/transcript.h"

namespace dovira::transcript {

json::Value toJson(const Word& w);
json::Value toJson(const Cue& c);  // parsed lines are never written
json::Value toJson(const Segment& s);
json::Value toJson(const std::vector<Cue>& cues);
json::Value toJson(const std::vector<Segment>& segments);

// Reading with the classic rules: member names match without regard to ASCII case, unknown
// members are ignored, a null or absent member keeps its zero value. A member of the wrong
// type (times must be integers) fails with an error that names it. Cues read this way have
// no parsed lines.
Result<Word> wordFromJson(const json::Value& v);
Result<Cue> cueFromJson(const json::Value& v);
Result<Segment> segmentFromJson(const json::Value& v);
Result<std::vector<Cue>> cuesFromJson(const json::Value& v);
Result<std::vector<Segment>> segmentsFromJson(const json::Value& v);

}  // namespace dovira::transcript

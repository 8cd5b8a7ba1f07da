// JSON forms of the transcript model, with the member names and omissions the wire and the
// stored transcripts use. Values come out in member order for the classic writer (base/json.h).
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

}  // namespace dovira::transcript

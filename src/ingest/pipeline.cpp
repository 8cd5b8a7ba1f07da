#include "ingest/manager.h"

namespace dovira::ingest {

Result<std::string> Manager::step(const Context&, const WorkPtr&, const std::string&) {
  return fail("invalid.argument", "stage");
}
int64_t Manager::limitFor(const std::string& name) const {
  auto ends = [&](std::string_view s) { return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0; };
  if (ends(".vtt") || ends(".srt") || ends(".json")) return cfg_.MaxSubtitleBytes;
  return std::max(cfg_.MaxAudioBytes, cfg_.MaxMediaBytes);
}
std::string segmentID(const std::string&, const transcript::Segment&) { return {}; }

}  // namespace dovira::ingest

// The job manifest "job.json" and the records beside it: what each import job stores about
// itself, field by field, with its one JSON form (compact, records in declared order, maps
// sorted, absent lists and maps as null) and its lenient reading (member names in any letter
// case, unknown members ignored).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "ingest/job.h"
#include "store/sources.h"

namespace dovira::ingest {

// What the probe of a web address found.
struct Metadata {
  std::string ExternalID;
  std::string Title;
  std::string Channel;
  std::vector<std::string> ManualLanguages;
  std::vector<std::string> AutoLanguages;

  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// The chosen subtitle: file name in the job folder, "srt"/"vtt", "file"/"manual"/"auto"/"asr".
struct Subtitle {
  std::string Name;
  std::string Format;
  std::string Origin;

  friend bool operator==(const Subtitle&, const Subtitle&) = default;
};

// The playable audio in the job folder, as measured.
struct Audio {
  std::string Name;
  std::string Format;
  int64_t DurationMs = 0;

  friend bool operator==(const Audio&, const Audio&) = default;
};

// A finished file of a job: its name in the folder, size and SHA-256 (lower-case hex).
struct artifact {
  std::string Name;
  int64_t Size = 0;
  std::string SHA256;

  friend bool operator==(const artifact&, const artifact&) = default;
};

struct request {
  std::string URL;
  std::string AudioPath;
  std::string SubtitlePath;
  ingest::Options Options;
};

// A retranscription's plan: the row before, the row after, the new segmentation.
struct rewritePlan {
  store::Source Original;
  store::Source Target;
  std::vector<store::Segment> Rows;
  bool Committed = false;
};

// Audio used from another job's folder.
struct cachedAudioReference {
  std::string OwnerID;
  artifact Asset;

  friend bool operator==(const cachedAudioReference&, const cachedAudioReference&) = default;
};

using AssetTable = std::map<std::string, artifact>;

struct manifest {
  int64_t Version = 1;
  ingest::Job Job;
  request Request;
  ingest::Metadata Metadata;
  std::optional<AssetTable> Assets;  // absent only in placeholders
  ingest::Audio Audio;
  ingest::Subtitle Subtitle;
  store::Source Source;
  bool Superseded = false;
  bool TypedASRFailure = false;
  bool FinalizedASR = false;
  std::optional<rewritePlan> Rewrite;
  std::optional<cachedAudioReference> CachedAudio;
};

json::Value toJson(const Error& e);
json::Value toJson(const artifact& a);
json::Value toJson(const store::Source& s);
json::Value toJson(const store::Segment& s);
json::Value toJson(const manifest& m);

// Lenient reading; a member of the wrong type fails with a text that names it.
Result<manifest> manifestFromJson(const json::Value& v);
Result<store::Source> sourceFromJson(const json::Value& v);
Result<store::Segment> segmentFromJson(const json::Value& v);

// The dismissal record ".dismissed.json".
json::Value dismissalJson(const std::string& jobID);

}  // namespace dovira::ingest

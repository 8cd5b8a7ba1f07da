// The import job model: the stages and states a job walks through, the public job snapshot,
// the caller's options, and `Transition`, the table of legal moves between them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ingest/errors.h"

namespace dovira::ingest {

namespace stage {
inline constexpr std::string_view Queued = "queued";
inline constexpr std::string_view Probing = "probing";
inline constexpr std::string_view FetchingAudio = "fetching_audio";
inline constexpr std::string_view FetchingTranscript = "fetching_transcript";
inline constexpr std::string_view ASR = "asr";
inline constexpr std::string_view Segmenting = "segmenting";
inline constexpr std::string_view Ready = "ready";
}  // namespace stage

namespace state {
inline constexpr std::string_view Running = "running";
inline constexpr std::string_view Failed = "failed";
inline constexpr std::string_view Cancelled = "cancelled";
inline constexpr std::string_view Done = "done";
}  // namespace state

namespace event {
inline constexpr std::string_view Begin = "begin";
inline constexpr std::string_view Succeed = "succeed";
inline constexpr std::string_view NoTranscript = "no_transcript";
inline constexpr std::string_view Fail = "fail";
inline constexpr std::string_view Cancel = "cancel";
inline constexpr std::string_view Retry = "retry";
}  // namespace event

// A problem with an optional part ("video", "thumb", "status", "publication") that did not
// fail the job.
struct Warning {
  std::string Asset;
  Error Err{"", ""};

  friend bool operator==(const Warning&, const Warning&) = default;
};

// The public snapshot of one job; holders get copies that never change under them.
struct Job {
  std::string ID;
  std::string SourceID;
  std::string Stage;
  std::string State;
  double Progress = 0;
  std::optional<Error> Err;
  std::vector<Warning> Warnings;
  bool UsesASR = false;
  bool Retranscribing = false;
  bool PublicationPending = false;
  // When the manager handed this snapshot out, counted across all jobs and runs of one manager:
  // of two snapshots of one job, the one with the larger number is the newer, whichever way each
  // came (an event sent late, a list read since). 0 on a snapshot that was never handed out.
  uint64_t Seq = 0;

  friend bool operator==(const Job&, const Job&) = default;
  // "ingest.Job[<ID> <Stage> <State>]", for logs.
  std::string String() const;
};

// The caller's choices for one job, stored with it and reused by a retry.
struct Options {
  std::string Decoder;  // "auto" (empty), "builtin" or "ffmpeg"
  bool DownloadVideo = false;
  int64_t MaxHeight = 0;  // 0 means 720
  std::string SourceID;   // re-import into this source; empty for a new one

  friend bool operator==(const Options&, const Options&) = default;
};

struct StageState {
  std::string Stage;
  std::string State;
};

// The legal moves of a job. A refusal returns the given stage and state with the error
// "invalid.argument"/"transition". Pure.
struct TransitionResult {
  std::string Stage;
  std::string State;
  dovira::Error Err;
};
TransitionResult Transition(std::string_view stage, std::string_view state, std::string_view event, bool retryable);

// Whether `s` is one of the six stages before "ready".
bool workStage(std::string_view s);
bool knownStage(std::string_view s);

}  // namespace dovira::ingest

/*
 * Moves an import job from stage to stage by fixed rules over plain strings, keeping no state of
 * its own. A caller passes the job's stage, state and an event, and gets back the pair that
 * follows or a refusal carrying the pair it gave.
 */
#include "ingest/job.h"

namespace dovira::ingest {

std::string Job::String() const { return "ingest.Job[" + ID + " " + Stage + " " + State + "]"; }

bool workStage(std::string_view s) {
  return s == stage::Queued || s == stage::Probing || s == stage::FetchingAudio || s == stage::FetchingTranscript ||
         s == stage::ASR || s == stage::Segmenting;
}

bool knownStage(std::string_view s) { return workStage(s) || s == stage::Ready; }

TransitionResult Transition(std::string_view st, std::string_view sta, std::string_view ev, bool retryable) {
  auto ok = [](std::string_view a, std::string_view b) {
    return TransitionResult{std::string(a), std::string(b), {}};
  };
  if (workStage(st)) {
    // Retry is looked at before the running state because it leaves failed or cancelled. It keeps
    // the stage: asr/failed with retryable true resumes as asr/running, while asr/cancelled
    // resumes whatever the flag says.
    if (ev == event::Retry) {
      if ((sta == state::Failed && retryable) || sta == state::Cancelled) return ok(st, state::Running);
    } else if (sta == state::Running) {
      if (ev == event::Fail) return ok(st, state::Failed);
      if (ev == event::Cancel) return ok(st, state::Cancelled);
      if (ev == event::Begin && st == stage::Queued) return ok(stage::Probing, state::Running);
      if (ev == event::Succeed) {
        if (st == stage::Probing) return ok(stage::FetchingAudio, state::Running);
        if (st == stage::FetchingAudio) return ok(stage::FetchingTranscript, state::Running);
        if (st == stage::FetchingTranscript) return ok(stage::Segmenting, state::Running);
        if (st == stage::ASR) return ok(stage::Segmenting, state::Running);
        if (st == stage::Segmenting) return ok(stage::Ready, state::Done);
      }
      if (ev == event::NoTranscript && st == stage::FetchingTranscript) return ok(stage::ASR, state::Running);
    }
  }
  // Stage ready lands here for each event, since it is no work stage.
  return TransitionResult{std::string(st), std::string(sta), fail("invalid.argument", "transition")};
}

}  // namespace dovira::ingest

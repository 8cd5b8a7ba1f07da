// The bound object "Practice": grading a dictation answer and storing it with its mistakes,
// word statistics, session progress and the segment's new FSRS review state (Submit), changing
// an attempt's grade afterwards (SetGrade), and the read-only cloze layout and hints.
//
// Submit and SetGrade hold the domain mutex for their whole run; Cloze and Hint take no lock of
// their own. Errors are public coded errors.
#pragma once

#include <functional>
#include <mutex>

#include "base/clock.h"
#include "service/service_object.h"
#include "settings/settings.h"
#include "store/db.h"

namespace dovira::service {

struct PracticeDeps {
  store::Store& db;
  std::mutex& domain;  // the runtime's domain mutex
  const Clock& clock;
  // A copy of the current settings (the settings store's Get).
  std::function<settings::Config()> settings;
};

// Methods, by the page's names: Cloze(segmentId, ratio), Hint(segmentId, level),
// SetGrade(attemptId, grade), Submit(segmentId, input). Everything in `deps` must outlive the
// object.
ServiceObject NewPracticeService(PracticeDeps deps);

}  // namespace dovira::service

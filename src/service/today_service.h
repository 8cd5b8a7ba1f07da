// The bound object "Today": the day's practice session. The first plan call of a learning day
// picks the due reviews and some new sentences and stores them as that day's session; later
// calls reshape it to a time budget, offer the next sentence, keep and restore the unfinished
// answer. Every operation holds the domain mutex from start to end. Errors are public coded
// errors.
#pragma once

#include <functional>
#include <mutex>

#include "base/clock.h"
#include "service/service_object.h"
#include "settings/settings.h"
#include "store/db.h"

namespace dovira::service {

struct TodayDeps {
  store::Store& db;
  std::mutex& domain;  // the runtime's domain mutex
  const Clock& clock;
  std::function<settings::Config()> settings;  // a copy of the current settings
};

// Methods, by the page's names: Items(sessionId), Next(sessionId), Plan(), PlanWith({"budgetMs"}),
// Resume(sessionId), SaveDraft(sessionId, draft), Summary(sessionId). Everything in `deps` must outlive the object.
ServiceObject NewTodayService(TodayDeps deps);

}  // namespace dovira::service

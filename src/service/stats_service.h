// The bound object "Stats": the statistics screen's overview of the whole learning history
// (totals, a chart of learning days, the coming week's reviews, stages and streaks) and the
// weekly listening pace. Both hold the domain mutex for their whole run. Errors are public coded
// errors.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "service/service_object.h"
#include "settings/settings.h"
#include "store/db.h"
#include "store/stats.h"

namespace dovira::service {

struct StatsDeps {
  store::Store& db;
  std::mutex& domain;  // the runtime's domain mutex
  const Clock& clock;
  std::function<settings::Config()> settings;  // a copy of the current settings
};

// Methods, by the page's names: Overview(days), Pace(weeks). Everything in `deps` must outlive
// the object.
ServiceObject NewStatsService(StatsDeps deps);

// Spans of [fromMs, toMs) in each of which the local time zone (TZ) keeps one offset from UTC;
// empty when fromMs >= toMs.
std::vector<store::StatsZone> statsZones(int64_t fromMs, int64_t toMs);

// The current and the longest run of consecutive days in `activeDays` ("YYYY-MM-DD", ascending).
// A run still counts as current on the day after its last day.
std::pair<int64_t, int64_t> statsStreak(const std::vector<std::string>& activeDays, const std::string& today);

}  // namespace dovira::service

// The walk over the user's learning data for the JSON export: every row of the nine learning
// tables, section by section and row by row in key order, handed over as typed records.
//
// Each row is one primary-key seek with LIMIT 1, so the walk holds one row at a time whatever the
// tables' size, and the database lock only for that one query (never during a visit). Rows
// written while the walk runs are seen when their key is above the current one; the export walks
// a snapshot to avoid that. The walk only reads. The AI cache, the dictionary tables and the
// migration journal are not part of it.
#pragma once

#include <functional>
#include <string_view>
#include <variant>

#include "store/attempts.h"
#include "store/db.h"
#include "store/sessions.h"
#include "store/sources.h"
#include "vocab/records.h"

namespace dovira::store {

using LearningRecord = std::variant<Source, Segment, Attempt, Mistake, ReviewState, WordStat, DailySession,
                                    vocab::Item, vocab::Occurrence>;

// Called with a section name and no record when the section begins, then once per row. A
// non-empty error stops the walk and is returned unchanged.
using LearningDataVisit = std::function<Error(std::string_view section, const LearningRecord* record)>;

// The sections in order: "Sources", "Segments", "Attempts", "Mistakes", "Reviews", "Words",
// "Sessions", "Vocabulary", "Occurrences"; rows in byte order of their text keys. A query or
// row-decoding error (such as invalid JSON in a segment's words) ends the walk with that error.
Error WalkLearningData(const Context& ctx, Store& s, const LearningDataVisit& visit);

}  // namespace dovira::store

// The day as one rule. Everything the Today object answers (the plan summary, the list of the
// day's sentences, what is still due today, what came in, tomorrow's count) and every reshaping
// to a time budget comes from one snapshot of the session and the library, read by the functions
// below, so no two answers can disagree.
//
// The day holds, in this order: the plan as made ("Base"); reviews it took in beyond the plan
// ("others", within the review limit); new sentences it took in beyond the plan ("within", within
// the new-sentence limit); and, only while more time than that is chosen, new sentences of
// sources already begun ("beyond"). A sentence answered in the session, or holding the unfinished
// answer, is always kept; one answered today that falls due again before the day ends is taken
// once more, also always (a missed sentence comes back whatever else waits). The full day is all
// of that but "beyond" together with what the limits still leave room for; a smaller budget cuts
// from its end (counted, and brought back by the full budget), a larger one adds "beyond". A
// sentence answered elsewhere (not in the session) is done for the day: the day lets it go at its
// next reshaping, and the full budget does not bring it back.
//
// Storage stays the session draft's: Base, Again (others and the sentences taken again),
// Extras (within), Queue (what is to be practised, in order; "beyond" appears only here) and
// Kinds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "service/session_draft.h"
#include "store/db.h"
#include "store/sessions.h"

namespace dovira::service::day {

// Everything the rule reads, taken in one go under the domain mutex.
struct Snapshot {
  store::DailySession row;
  SessionDraft draft;  // with a Base list (made from the queue for older drafts)
  int64_t now = 0;
  int64_t dayEnd = 0;
  int64_t tomorrowEnd = 0;
  int64_t reviewLimit = 0;
  int64_t newLimit = 0;
  std::map<std::string, int64_t> answers;              // answers given in the session, by segment
  std::map<std::string, store::DaySegment> segments;   // every segment named below that still exists
  std::vector<std::string> reviewFill;  // due reviews the day does not hold, by due time, enough for its room
  std::vector<std::string> newFill;     // new sentences the day does not hold, in plan order, enough for its room
  std::vector<std::string> beyond;      // new sentences of begun sources, in plan order, for extra time
  int64_t dueByTomorrowEnd = 0;         // reviews of ready sources due before the next learning day ends
};

// Reads the snapshot of `row`, whose draft the caller has decoded already as `draft`.
// `beyondWanted`: how many candidates for extra time to read (0 when only describing the day).
// `dueByTomorrowEnd`: that count when the caller has read it already.
Result<Snapshot> Load(const Context& ctx, store::Store& db, const store::DailySession& row, SessionDraft draft,
                      int64_t now, int64_t reviewLimit, int64_t newLimit, int dayStartHour, int64_t beyondWanted,
                      std::optional<int64_t> dueByTomorrowEnd = std::nullopt);

enum class Role { Base, Other, Within, Beyond };

// One sentence of the day as the list shows it.
struct Item {
  std::string ID;
  Role role = Role::Base;
  std::string kind;    // "review" or "new"
  std::string state;   // "planned", "cut" or "extra"
  bool done = false;   // its latest take is answered
  bool takenAgain = false;
};

struct View {
  std::vector<Item> items;      // in the day's order; sentences whose segment is gone are left out
  int64_t fullMs = 0;           // the full day: everything held or owed, nothing cut, no extra time
  int64_t estimatedMs = 0;      // what the queue holds now
  int64_t cutReview = 0;
  int64_t cutNew = 0;
  int64_t extraNew = 0;
  std::vector<std::string> stillToday;  // reviews due today that the day does not hold: the full budget takes them
  std::vector<std::string> newWaiting;  // new sentences the full budget would take in
  int64_t cameIn = 0;                   // of those, the ones from sources added after the plan was made
  int64_t tomorrowDue = 0;              // reviews due before tomorrow ends that today will not practise
  int64_t owedMs = 0;  // of fullMs, the takes of sentences answered today and due again, not yet taken
  bool expired = false;
};

// The day as stored, seen through the snapshot.
View Describe(const Snapshot& s);

// The day reshaped to `budgetMs`: the new draft and the planned counts for the row.
struct Replanned {
  SessionDraft draft;
  int64_t plannedReview = 0;
  int64_t plannedNew = 0;
};
Replanned Replan(const Snapshot& s, int64_t budgetMs);

}  // namespace dovira::service::day

// The day session's draft: the JSON document in daily_session.draft that holds a day's plan
// (base items, extras, queue, kinds), its time budget and the unfinished answer. The store's
// SQL reads "$.Base", "$.Extras", "$.ID" and "$.Queue", so the member names are exact.
//
// Also the session's day window and its expiry, which the practice commit and the day plan share.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "scheduler/learning_day.h"
#include "store/db.h"
#include "store/sessions.h"

namespace dovira::service {

struct BudgetItem {
  std::string ID;
  std::string Kind;  // "review" or "new"
  int64_t EstimatedMs = 0;

  friend bool operator==(const BudgetItem&, const BudgetItem&) = default;
};

// A sentence taken into the session again because it fell due again that day (or a review due
// that day that the plan never held). It is pending while the session holds no more than
// `AnsweredBefore` answers of it.
struct AgainItem {
  std::string ID;
  std::string Kind;  // "review"
  int64_t EstimatedMs = 0;
  int64_t AnsweredBefore = 0;

  friend bool operator==(const AgainItem&, const AgainItem&) = default;
};

// The unfinished answer of the session (members in lower camel case on the wire).
struct AnswerDraft {
  std::string SegmentID;
  std::string Mode;
  std::string Input;
  int64_t Replays = 0;
  int64_t HintsUsed = 0;
  double Rate = 0;
  int64_t DurationMs = 0;
  std::optional<std::vector<int64_t>> ClozeMask;

  friend bool operator==(const AnswerDraft&, const AnswerDraft&) = default;
};

// Lists and maps are optional so that an absent one (written as null) and an empty one ([]
// or {}) keep their difference through a decode and an encode.
struct SessionDraft {
  std::optional<int64_t> BudgetMs;
  std::optional<std::vector<BudgetItem>> Extras;
  std::optional<std::vector<BudgetItem>> Base;
  int64_t CutReview = 0;
  int64_t CutNew = 0;
  int64_t ExtraNew = 0;
  std::optional<std::vector<std::string>> Queue;
  AnswerDraft Draft;
  std::optional<std::map<std::string, std::string>> Kinds;
  int64_t EstimatedMs = 0;
  int64_t EndsAt = 0;          // end of the session's learning day; 0 in older drafts
  int64_t TomorrowEndsAt = 0;  // end of the following learning day; 0 in older drafts
  // Taken in by the last replanning; absent (and not written) until a replanning took any in,
  // so drafts of days without one keep their stored form.
  std::optional<std::vector<AgainItem>> Again;
  // The sources the day was last shaped against (a digest of the ready sources' ids) and its full
  // time then, so that a change of the library shapes it again to the same choice of time.
  // Absent (and not written) in drafts made before they were kept.
  std::optional<std::string> Sources;
  std::optional<int64_t> FullMs;

  friend bool operator==(const SessionDraft&, const SessionDraft&) = default;
};

// Lenient reading: names match without regard to case, unknown members are ignored, null and
// missing members stay zero. Empty text is an all-zero draft. A document of another shape (not
// an object, a member of the wrong type) is the public error "store.io".
Result<SessionDraft> decodeSessionDraft(std::string_view text);

// Compact JSON, members in the order above, "Kinds" sorted, absent lists and maps as null
// ("Again" is left out while absent).
Result<std::string> encodeSessionDraft(const SessionDraft& draft);

json::Value answerDraftJSON(const AnswerDraft& answer);

// The answers a queued sentence may already have in the session while it is still pending:
// its `AnsweredBefore` when it was taken in again, else none.
std::map<std::string, int64_t> answeredBefore(const SessionDraft& draft);

// The learning day of a stored day label in the local zone; a label that is not a date
// "YYYY-MM-DD" is the public error "store.io".
Result<scheduler::Day> windowForSessionDay(std::string_view label, int dayStartHour);

// Whether the session's learning day has ended at `nowMs`. An ended session that has no finish
// time is finished at the end of its day (not at `nowMs`) through a compare-and-set on the
// draft text as read; that write's error is returned as it is, for the caller to map.
Result<bool> expireSession(const Context& ctx, store::Store& db, int64_t nowMs, const store::DailySession& row,
                           const SessionDraft& draft, int dayStartHour);

}  // namespace dovira::service

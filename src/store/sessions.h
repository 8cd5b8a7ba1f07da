// Daily practice sessions (one row per learning day, with the day plan's draft document) and
// the queries the day plan needs: plan candidates, pending and completed segments,
// compare-and-set updates, and per-session items and summaries assembled inside SQLite.
//
// Every operation is one statement (`PendingSessionSegments` one per 500 ids). Consistency
// between concurrent writers comes from compare-and-set conditions on the stored draft text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"
#include "store/rows.h"

namespace dovira::store {

struct DailySession {
  std::string ID;
  std::string Day;  // "YYYY-MM-DD"
  int64_t PlannedReview = 0;
  int64_t PlannedNew = 0;
  int64_t Completed = 0;
  // The draft as JSON text in the store's own form; empty when the column is NULL.
  std::string Draft;
  std::optional<int64_t> StartedAt;
  std::optional<int64_t> FinishedAt;

  friend bool operator==(const DailySession&, const DailySession&) = default;
};

struct PlanCandidate {
  std::string ID;  // segment id
  int64_t DueAt = 0;
  int64_t DurationMs = 0;
  int64_t TypicalMs = 0;

  friend bool operator==(const PlanCandidate&, const PlanCandidate&) = default;
};

struct SessionPlanItem {
  std::string SegmentID;
  std::string SourceID;
  std::string SourceTitle;
  int64_t Index = 0;
  int64_t DurationMs = 0;
  bool Done = false;
  int64_t Attempts = 0;  // answers given for it in the session

  friend bool operator==(const SessionPlanItem&, const SessionPlanItem&) = default;
};

struct SessionItemsSnapshot {
  std::string Draft;
  std::vector<SessionPlanItem> Items;
};

struct SessionDetail {
  std::string SegmentID;
  std::string Text;
  std::string Word;
  std::string Got;
  int64_t Checks = 0;
  int64_t HintsUsed = 0;
  int64_t DurationMs = 0;
  int64_t MistakeCount = 0;
  int64_t DueAt = 0;
  double Accuracy = 0;

  friend bool operator==(const SessionDetail&, const SessionDetail&) = default;
};

struct SessionMistakeCount {
  std::string Type;
  int64_t Count = 0;

  friend bool operator==(const SessionMistakeCount&, const SessionMistakeCount&) = default;
};

struct SessionSoundMistake {
  std::string Type;
  std::string Expected;
  std::string Got;

  friend bool operator==(const SessionSoundMistake&, const SessionSoundMistake&) = default;
};

struct SessionSummarySnapshot {
  std::vector<SessionSoundMistake> SoundMistakes;
  std::vector<SessionDetail> Details;
  std::vector<SessionMistakeCount> Mistakes;
  int64_t TodayDue = 0;     // reviews due before the session's day ends, overdue ones included
  int64_t TomorrowDue = 0;  // reviews falling due on the following learning day
  std::string Draft;
};

struct SessionTotals {
  int64_t Completed = 0;
  double Accuracy = 0;

  friend bool operator==(const SessionTotals&, const SessionTotals&) = default;
};

// ---- session rows ----------------------------------------------------------------------------

Result<DailySession> GetDailySession(const Context& ctx, Store& s, const std::string& id);
Result<DailySession> GetDailySessionByDay(const Context& ctx, Store& s, const std::string& day);
// Inserts the session unless one exists for its day; true when this call inserted it.
Result<bool> CreateDailySession(const Context& ctx, Store& s, const DailySession& session);
// Inserts, or replaces every column but the id of the row with that id.
Error PutDailySession(const Context& ctx, Store& s, const DailySession& session);
Error DeleteDailySession(const Context& ctx, Store& s, const std::string& id);

// ---- plan candidates (segments of 'ready' sources only) --------------------------------------

// Review states due before `dueBefore`, by due time, then segment id.
Result<std::vector<PlanCandidate>> ReviewCandidates(const Context& ctx, Store& s, int64_t dueBefore, int64_t limit);
// Segments never attempted and never scheduled, in source and index order.
Result<std::vector<PlanCandidate>> NewCandidates(const Context& ctx, Store& s, int64_t limit);
// As NewCandidates, from sources of which some segment has been attempted.
Result<std::vector<PlanCandidate>> ExtraNewCandidates(const Context& ctx, Store& s, int64_t limit);

// ---- the day's own view -------------------------------------------------------------------------

// A segment as the day's rule needs it. `Practicable`: its text is no longer than the bound the
// caller gives (grading refuses longer ones). `Fresh`: never attempted anywhere and never
// scheduled, so a new sentence. `DueAt` is absent without a review state.
struct DaySegment {
  std::string ID;
  bool Ready = false;
  bool Practicable = false;
  bool Fresh = false;
  int64_t DurationMs = 0;
  int64_t TypicalMs = 0;
  std::optional<int64_t> DueAt;
  int64_t SourceCreatedAt = 0;
  std::optional<int64_t> LastAnsweredAt;  // its latest attempt anywhere, absent without one

  friend bool operator==(const DaySegment&, const DaySegment&) = default;
};

// The segments of `ids` that still exist (in any source state), one statement per 500 ids.
Result<std::vector<DaySegment>> DaySegments(const Context& ctx, Store& s, const std::vector<std::string>& ids,
                                            int64_t maxTextBytes);
// Reviews of ready sources due before `dueBefore` whose text fits `maxTextBytes`, by due time then
// id, leaving out `skip`: up to `limit` of them, however many of `skip` come first.
Result<std::vector<DaySegment>> DayReviewCandidates(const Context& ctx, Store& s, int64_t dueBefore,
                                                    int64_t maxTextBytes, const std::set<std::string>& skip,
                                                    int64_t limit);
// New sentences of ready sources (as NewCandidates, or only from sources of which some segment
// was attempted when `begunOnly`) whose text fits, leaving out `skip`, up to `limit` of them.
Result<std::vector<DaySegment>> DayNewCandidates(const Context& ctx, Store& s, int64_t maxTextBytes, bool begunOnly,
                                                 const std::set<std::string>& skip, int64_t limit);

// ---- session progress -------------------------------------------------------------------------

// Those of `segmentIDs` that still exist in a 'ready' source and have no attempt in the session,
// or, for a segment named in `answeredBefore`, no more attempts in it than the number given
// there (a sentence taken into the session again once it fell due again).
Result<std::set<std::string>> PendingSessionSegments(const Context& ctx, Store& s, const std::string& sessionID,
                                                     const std::vector<std::string>& segmentIDs,
                                                     const std::map<std::string, int64_t>& answeredBefore = {});
// Every segment attempted in the session with its number of attempts there.
Result<std::map<std::string, int64_t>> SessionAttemptCounts(const Context& ctx, Store& s, const std::string& sessionID);
// The distinct segments attempted in the session, ascending.
Result<std::vector<std::string>> CompletedSessionSegments(const Context& ctx, Store& s, const std::string& sessionID);
Result<int64_t> SessionCompletedCount(const Context& ctx, Store& s, const std::string& sessionID);

// Compare-and-set of the draft (and a finish time that, once stored, never moves). With a
// segment id, also requires a running session, no more attempts of it for that segment than
// `answeredBefore` (none by default), and the segment in a 'ready' source. Anything else than
// one changed row: ErrSessionChanged.
Error UpdateSessionProgress(const Context& ctx, Store& s, const std::string& sessionID, const std::string& before,
                            const std::string& draft, std::optional<int64_t> finishedAt, const std::string& segmentID,
                            int64_t answeredBefore = 0);
// Writes `next`'s plan, draft and finish time and `completed`, only while the row is exactly
// `current` and the session has exactly `completed` attempted segments; else ErrSessionChanged.
Error ReplanSession(const Context& ctx, Store& s, const DailySession& current, const DailySession& next,
                    int64_t completed);

// ---- per-session reports ------------------------------------------------------------------------

Result<SessionItemsSnapshot> SessionItems(const Context& ctx, Store& s, const std::string& sessionID);
// Due reviews are counted against the session's day: TodayDue before `dayEnd`, TomorrowDue from
// `dayEnd` up to `tomorrowEnd`.
Result<SessionSummarySnapshot> SessionSummary(const Context& ctx, Store& s, const std::string& sessionID,
                                              int64_t dayEnd, int64_t tomorrowEnd);
// Over the first attempt of each segment in the session: how many, and their mean accuracy.
Result<SessionTotals> GetSessionTotals(const Context& ctx, Store& s, const std::string& sessionID);
// The first attempts' mistakes by type, most frequent first, then by type.
Result<std::vector<SessionMistakeCount>> SessionMistakes(const Context& ctx, Store& s, const std::string& sessionID);
Result<int64_t> CountDueReviews(const Context& ctx, Store& s, int64_t dueBefore);

// The ids of the sources whose sentences a day can practise (status 'ready'), in byte order.
Result<std::vector<std::string>> ReadySourceIDs(const Context& ctx, Store& s);

namespace detail {
// The argument for a raw JSON draft: NULL for an empty text or JSON null, else the text as the
// store writes it (so a draft read back and bound again is the same bytes).
Result<Arg> draftArg(std::string_view raw);
}  // namespace detail

namespace detail {
// Decoder of a row of the daily_session columns in table order.
DailySession decodeSession(Row& r);
}  // namespace detail

}  // namespace dovira::store

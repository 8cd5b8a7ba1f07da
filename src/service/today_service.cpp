#include "service/today_service.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>

#include "base/crypto.h"
#include "base/id.h"
#include "cmudict/cmudict.h"
#include "practice/analyze.h"
#include "scheduler/learning_day.h"
#include "scheduler/plan.h"
#include "service/errors.h"
#include "service/method_args.h"
#include "service/session_draft.h"
#include "service/today_day.h"
#include "store/errors.h"
#include "store/sessions.h"
#include "store/sources.h"
#include "store/stats.h"

namespace dovira::service {

namespace {

constexpr int kReplanTries = 8;
// The extra minutes the Today screen offers beyond the full time.
constexpr int64_t kExtraTimeMs = 480'000;
constexpr size_t kMaxDraftInputBytes = 8192;

bool validMode(std::string_view mode) { return mode == "full" || mode == "cloze" || mode == "progressive"; }

bool contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

scheduler::Candidate candidateOf(const store::PlanCandidate& c) { return {c.ID, c.DueAt, c.DurationMs, c.TypicalMs}; }

// Estimate of a segment from its audio alone.
int64_t durationEstimate(const store::Segment& s) { return scheduler::EstimateMs({s.ID, 0, s.EndMs - s.StartMs, 0}); }

struct SessionItem {
  int64_t DurationMs = 0;
  std::string SegmentID;
  std::string Kind;
  std::string Mode;
  bool Done = false;
};

// A session row with its draft, decoded once per call.
struct Session {
  store::DailySession row;
  SessionDraft draft;
};

Result<Session> decoded(store::DailySession row) {
  DV_ASSIGN_OR_RETURN(SessionDraft draft, decodeSessionDraft(row.Draft));
  return Session{std::move(row), std::move(draft)};
}

json::Value itemJSON(const SessionItem& i) {
  return {{"durationMs", i.DurationMs}, {"segmentId", i.SegmentID}, {"kind", i.Kind}, {"mode", i.Mode}, {"done", i.Done}};
}

class Today {
 public:
  explicit Today(TodayDeps deps) : d(std::move(deps)) {}

  Result<json::Value> plan(const Context& ctx) {
    std::lock_guard<std::mutex> lock(d.domain);
    DV_ASSIGN_OR_RETURN(Session today, todaySession(ctx));
    DV_ASSIGN_OR_RETURN(std::optional<Reshape> again, sourcesChanged(ctx, today));
    if (again) return resizeToday(ctx, today.row.ID, again->budgetMs, again->chosen);
    DV_ASSIGN_OR_RETURN(std::optional<int64_t> owing, owingBudget(ctx, today));
    if (owing) return resizeToday(ctx, today.row.ID, *owing);
    return sessionPlan(ctx, today);
  }
  Result<json::Value> planWith(const Context& ctx, int64_t budgetMs);
  Result<json::Value> next(const Context& ctx, const std::string& sessionID, const std::string& after);
  Result<json::Value> saveDraft(const Context& ctx, const std::string& sessionID, const AnswerDraft& answer);
  Result<json::Value> resume(const Context& ctx, const std::string& sessionID);
  Result<json::Value> items(const Context& ctx, const std::string& sessionID);
  Result<json::Value> summary(const Context& ctx, const std::string& sessionID);

 private:
  int dayStartHour(const settings::Config& cfg) const { return static_cast<int>(cfg.dayStartHour); }
  // The session of the learning day now, made by the first call of the day.
  Result<Session> todaySession(const Context& ctx);
  Result<json::Value> sessionPlan(const Context& ctx, const Session& session);
  Result<day::Snapshot> snapshot(const Context& ctx, const Session& session, int64_t beyondWanted = 0,
                                 std::optional<int64_t> dueByTomorrowEnd = std::nullopt);
  Result<Session> upgradeSessionMetadata(const Context& ctx, Session session, int hour);
  Result<std::optional<int64_t>> owingBudget(const Context& ctx, const Session& session);
  // A digest of the sources the day's sentences come from.
  Result<std::string> sourcesMark(const Context& ctx);
  struct Reshape {
    int64_t budgetMs = 0;
    bool chosen = false;  // a time was chosen; without one the day keeps none
  };
  Result<std::optional<Reshape>> sourcesChanged(const Context& ctx, const Session& session);
  // `chosen`: the budget is the learner's choice and is kept as the day's time; otherwise the day
  // is only shaped to it (the full time of a day where no time was chosen).
  Result<json::Value> resizeToday(const Context& ctx, const std::string& sessionID, int64_t budgetMs,
                                  bool chosen = true);
  // `after`: the sentence the user moves on from. The queue goes on past it, so one left
  // unanswered comes back after the others.
  Result<SessionItem> nextSessionItem(const Context& ctx, const store::DailySession& row, SessionDraft draft,
                                      const std::string& after = "");
  Result<std::vector<store::PlanCandidate>> practicable(const Context& ctx, std::vector<store::PlanCandidate> in);

  TodayDeps d;
};

// A segment whose text is larger than grading accepts can never be answered (a merge can make
// one): it is left out of plans.
Result<std::vector<store::PlanCandidate>> Today::practicable(const Context& ctx, std::vector<store::PlanCandidate> in) {
  std::vector<store::PlanCandidate> out;
  out.reserve(in.size());
  for (auto& c : in) {
    auto seg = store::GetSegment(ctx, d.db, c.ID);
    if (!seg) {
      if (is(seg.error(), store::ErrNotFound)) continue;
      return seg.error();
    }
    if (seg->Text.size() > practice::kMaxSentenceBytes) continue;
    out.push_back(std::move(c));
  }
  return out;
}

Result<day::Snapshot> Today::snapshot(const Context& ctx, const Session& session, int64_t beyondWanted,
                                      std::optional<int64_t> dueByTomorrowEnd) {
  const settings::Config cfg = d.settings();
  return day::Load(ctx, d.db, session.row, session.draft, d.clock.nowMs(), cfg.reviewLimit, cfg.newLimit,
                   dayStartHour(cfg), beyondWanted, dueByTomorrowEnd);
}

// A sentence missed in the session falls due again today and is always taken once more; until
// the day is reshaped that take shows only in the full time. For one figure of the chosen day
// the plan reshapes it at once to the time chosen: the full time (or the full time and the extra
// minutes) grows by the take, a fixed shorter time stays. No time chosen yet is the full time:
// the page shows that option as chosen, and its figures must not depend on whether the learner
// picked it. Nothing when nothing is owed.
Result<std::optional<int64_t>> Today::owingBudget(const Context& ctx, const Session& session) {
  const std::optional<int64_t> none;
  if (session.row.FinishedAt || d.clock.nowMs() >= session.draft.EndsAt) return none;
  DV_ASSIGN_OR_RETURN(day::Snapshot snap, snapshot(ctx, session));
  const day::View v = day::Describe(snap);
  if (v.owedMs <= 0) return none;
  const int64_t fullBefore = v.fullMs - v.owedMs;
  const int64_t budget = session.draft.BudgetMs.value_or(fullBefore);
  const int64_t extra = budget - fullBefore;
  return std::optional<int64_t>(extra == 0 || extra == kExtraTimeMs ? budget + v.owedMs : budget);
}

Result<std::string> Today::sourcesMark(const Context& ctx) {
  auto ids = store::ReadySourceIDs(ctx, d.db);
  if (!ids) return mapError(ids.error());
  std::string joined;
  for (const auto& id : *ids) joined += id + '\n';
  return sha256Hex(joined);
}

// A source deleted, imported or made ready again since the day was last shaped changes what the
// day holds and what its full time is: the day is shaped once more, to the same choice of time
// (the full time, the full time and the extra minutes, or a fixed time), so that its figures,
// its list and the time choices agree again, and more time never holds fewer sentences.
// A finished day is left as the learner finished it, unless nothing was answered in it: a day
// made on an empty library, or emptied by deletions, has not been practised, and what arrives
// is its day's work as it would have been had it come before the plan was made.
Result<std::optional<Today::Reshape>> Today::sourcesChanged(const Context& ctx, const Session& session) {
  const std::optional<Reshape> none;
  const SessionDraft& draft = session.draft;
  if (!draft.Sources || d.clock.nowMs() >= draft.EndsAt) return none;
  if (session.row.FinishedAt && session.row.Completed > 0) return none;  // answered, then finished
  DV_ASSIGN_OR_RETURN(std::string mark, sourcesMark(ctx));
  if (mark == *draft.Sources) return none;
  DV_ASSIGN_OR_RETURN(day::Snapshot snap, snapshot(ctx, session));
  const int64_t full = day::Describe(snap).fullMs;
  if (!draft.BudgetMs) return std::optional<Reshape>(Reshape{full, false});
  int64_t budget = *draft.BudgetMs;
  if (draft.FullMs && budget == *draft.FullMs) budget = full;
  else if (draft.FullMs && budget == *draft.FullMs + kExtraTimeMs) budget = full + kExtraTimeMs;
  return std::optional<Reshape>(Reshape{budget, true});
}

// The figures come from the day as it stands, so a deleted source's sentences leave them at once.
Result<json::Value> Today::sessionPlan(const Context& ctx, const Session& session) {
  const store::DailySession& row = session.row;
  DV_ASSIGN_OR_RETURN(day::Snapshot snap, snapshot(ctx, session));
  const day::View v = day::Describe(snap);
  json::Value out = json::Value::object();
  out["fullEstimatedMs"] = v.fullMs;
  out["budgetMs"] = snap.draft.BudgetMs ? json::Value(*snap.draft.BudgetMs) : json::Value(nullptr);
  out["cutReview"] = v.cutReview;
  out["cutNew"] = v.cutNew;
  out["extraNew"] = v.extraNew;
  out["id"] = row.ID;
  out["day"] = row.Day;
  // Counted from the day as it stands, as the list shows it: the row's counts are those of the
  // last reshaping, and a deleted or merged source has taken sentences away since.
  int64_t plannedReview = 0, plannedNew = 0;
  for (const auto& i : v.items) {
    if (i.state != "cut") (i.kind == "review" ? plannedReview : plannedNew) += 1;
  }
  out["plannedReview"] = plannedReview;
  out["plannedNew"] = plannedNew;
  out["estimatedMs"] = v.estimatedMs;
  // Extra time draws on sources already begun only: the page tells a learner who has begun none
  // apart from one whose begun sources have nothing left. A source is begun by an answer to one
  // of its sentences, and answers go with their source.
  auto first = store::FirstStatsAttempt(ctx, d.db);
  if (!first) return mapError(first.error());
  out["sourcesBegun"] = first->has_value();
  return out;
}

Result<Session> Today::upgradeSessionMetadata(const Context& ctx, Session session, int hour) {
  store::DailySession& row = session.row;
  SessionDraft& draft = session.draft;
  if (draft.EndsAt != 0 && draft.TomorrowEndsAt != 0) return session;
  DV_ASSIGN_OR_RETURN(scheduler::Day window, windowForSessionDay(row.Day, hour));
  draft.EndsAt = window.End;
  draft.TomorrowEndsAt = window.NextEnd;
  draft.Kinds.emplace();
  draft.EstimatedMs = 0;
  for (const auto& id : draft.Queue.value_or(std::vector<std::string>{})) {
    (*draft.Kinds)[id] = "new";
    auto seg = store::GetSegment(ctx, d.db, id);
    if (!seg) {
      if (is(seg.error(), store::ErrNotFound)) continue;
      return mapError(seg.error());
    }
    draft.EstimatedMs += durationEstimate(*seg);
  }
  auto text = encodeSessionDraft(draft);
  if (!text) return publicError("internal");
  if (Error e = store::UpdateSessionProgress(ctx, d.db, row.ID, row.Draft, *text, std::nullopt, "")) return mapError(e);
  row.Draft = std::move(*text);
  return session;
}

Result<Session> Today::todaySession(const Context& ctx) {
  const settings::Config cfg = d.settings();
  const int hour = dayStartHour(cfg);
  const scheduler::Day day = scheduler::LearningDay(d.clock.nowMs(), hour);

  auto existing = store::GetDailySessionByDay(ctx, d.db, day.Label);
  if (existing) {
    DV_ASSIGN_OR_RETURN(Session found, decoded(std::move(*existing)));
    return upgradeSessionMetadata(ctx, std::move(found), hour);
  }
  if (!is(existing.error(), store::ErrNotFound)) return mapError(existing.error());

  DV_ASSIGN_OR_RETURN(std::string mark, sourcesMark(ctx));
  auto reviews = store::ReviewCandidates(ctx, d.db, day.End, cfg.reviewLimit);
  if (!reviews) return mapError(reviews.error());
  auto news = store::NewCandidates(ctx, d.db, cfg.newLimit);
  if (!news) return mapError(news.error());
  auto okReviews = practicable(ctx, std::move(*reviews));
  if (!okReviews) return mapError(okReviews.error());
  auto okNews = practicable(ctx, std::move(*news));
  if (!okNews) return mapError(okNews.error());
  std::vector<scheduler::Candidate> r, n;
  for (const auto& c : *okReviews) r.push_back(candidateOf(c));
  for (const auto& c : *okNews) n.push_back(candidateOf(c));
  const scheduler::Plan plan = scheduler::BuildPlan(r, n, cfg.reviewLimit, cfg.newLimit);

  SessionDraft draft;
  draft.Base.emplace();
  draft.Queue.emplace();
  draft.Kinds.emplace();
  for (const auto& item : plan.Items) {
    const auto& pool = item.Kind == "review" ? r : n;
    auto c = std::find_if(pool.begin(), pool.end(), [&](const scheduler::Candidate& x) { return x.ID == item.ID; });
    draft.Base->push_back({item.ID, item.Kind, scheduler::EstimateMs(*c)});
    draft.Queue->push_back(item.ID);
    (*draft.Kinds)[item.ID] = item.Kind;
  }
  draft.EstimatedMs = plan.EstimatedMs;
  draft.EndsAt = day.End;
  draft.TomorrowEndsAt = day.NextEnd;
  draft.Sources = std::move(mark);
  draft.FullMs = plan.EstimatedMs;

  auto id = newID(d.clock);
  if (!id) return mapError(id.error());
  auto text = encodeSessionDraft(draft);
  if (!text) return publicError("internal");
  const int64_t now = d.clock.nowMs();
  store::DailySession row;
  row.ID = *id;
  row.Day = day.Label;
  row.PlannedReview = plan.ReviewCount;
  row.PlannedNew = plan.NewCount;
  row.Draft = std::move(*text);
  row.StartedAt = now;
  if (plan.Items.empty()) row.FinishedAt = now;  // nothing to do: finished from the start
  auto created = store::CreateDailySession(ctx, d.db, row);
  if (!created) return mapError(created.error());
  if (!*created) {
    // Another writer made the day's session first: that one is the day's.
    auto winner = store::GetDailySessionByDay(ctx, d.db, day.Label);
    if (!winner) return mapError(winner.error());
    return decoded(std::move(*winner));
  }
  return Session{std::move(row), std::move(draft)};
}

Result<json::Value> Today::planWith(const Context& ctx, int64_t budgetMs) {
  if (budgetMs < 0) return publicError("invalid.argument");
  std::string id;
  {
    std::lock_guard<std::mutex> lock(d.domain);
    DV_ASSIGN_OR_RETURN(Session today, todaySession(ctx));
    id = today.row.ID;
  }
  std::lock_guard<std::mutex> lock(d.domain);
  return resizeToday(ctx, id, budgetMs);
}

Result<json::Value> Today::resizeToday(const Context& ctx, const std::string& sessionID, int64_t budgetMs,
                                       bool chosen) {
  // Enough candidates for extra time to fill the whole budget with the shortest sentences.
  const int64_t beyondWanted = budgetMs / scheduler::kMinEstimateMs + 1;
  for (int attempt = 0; attempt < kReplanTries; ++attempt) {
    DV_ASSIGN_OR_RETURN(std::string mark, sourcesMark(ctx));
    auto read = store::GetDailySession(ctx, d.db, sessionID);
    if (!read) return mapError(read.error());
    DV_ASSIGN_OR_RETURN(Session current, decoded(std::move(*read)));
    const store::DailySession* row = &current.row;
    if (d.clock.nowMs() >= current.draft.EndsAt) return publicError("invalid.argument");
    DV_ASSIGN_OR_RETURN(day::Snapshot snap, snapshot(ctx, current, beyondWanted));
    day::Replanned plan = day::Replan(snap, budgetMs);
    SessionDraft& draft = plan.draft;
    draft.Sources = mark;
    draft.FullMs = day::Describe(snap).fullMs;

    auto pending = store::PendingSessionSegments(ctx, d.db, sessionID, *draft.Queue, answeredBefore(draft));
    if (!pending) return mapError(pending.error());
    std::optional<int64_t> finishedAt;
    if (pending->empty()) finishedAt = row->FinishedAt ? *row->FinishedAt : d.clock.nowMs();

    if (chosen) draft.BudgetMs = budgetMs;
    auto text = encodeSessionDraft(draft);
    if (!text) return publicError("internal");
    store::DailySession next = *row;
    next.PlannedReview = plan.plannedReview;
    next.PlannedNew = plan.plannedNew;
    next.Draft = std::move(*text);
    next.FinishedAt = finishedAt;
    next.Completed = static_cast<int64_t>(snap.answers.size());
    Error e = store::ReplanSession(ctx, d.db, *row, next, next.Completed);
    if (is(e, store::ErrSessionChanged)) continue;
    if (e) return mapError(e);
    // The row is now exactly what was written.
    return sessionPlan(ctx, Session{std::move(next), std::move(draft)});
  }
  return mapError(store::ErrSessionChanged);
}

Result<SessionItem> Today::nextSessionItem(const Context& ctx, const store::DailySession& row, SessionDraft draft,
                                           const std::string& after) {
  const settings::Config cfg = d.settings();
  SessionItem doneItem;
  doneItem.Done = true;
  if (row.FinishedAt) return doneItem;
  auto expired = expireSession(ctx, d.db, d.clock.nowMs(), row, draft, dayStartHour(cfg));
  if (!expired) return mapError(expired.error());
  if (*expired) return doneItem;

  const std::vector<std::string> queue = draft.Queue.value_or(std::vector<std::string>{});
  auto pending = store::PendingSessionSegments(ctx, d.db, row.ID, queue, answeredBefore(draft));
  if (!pending) return mapError(pending.error());
  std::vector<std::string> candidates;
  if (!draft.Draft.SegmentID.empty() && contains(queue, draft.Draft.SegmentID) && pending->count(draft.Draft.SegmentID)) {
    candidates.push_back(draft.Draft.SegmentID);
  }
  for (const auto& id : queue) {
    if (pending->count(id)) candidates.push_back(id);
  }
  if (auto at = std::find(queue.begin(), queue.end(), after); !after.empty() && at != queue.end()) {
    // Moving on from a sentence: the queue goes on from the one after it, so a sentence left
    // unanswered (its answer shown, or skipped) comes back after the others.
    std::vector<std::string> order;
    for (auto it = std::next(at); it != queue.end(); ++it) order.push_back(*it);
    for (auto it = queue.begin(); it != at; ++it) order.push_back(*it);
    order.push_back(after);
    candidates.clear();
    for (const auto& id : order) {
      if (pending->count(id)) candidates.push_back(id);
    }
  }
  const std::map<std::string, int64_t> before = answeredBefore(draft);
  for (const auto& chosen : candidates) {
    auto seg = store::GetSegment(ctx, d.db, chosen);
    if (!seg) return mapError(seg.error());
    // A sentence that grew too long to grade after planning (a merge) can never be answered:
    // passed over as plans leave it out.
    if (seg->Text.size() > practice::kMaxSentenceBytes) continue;
    SessionItem item;
    item.SegmentID = chosen;
    if (draft.Kinds) {
      auto k = draft.Kinds->find(chosen);
      if (k != draft.Kinds->end()) item.Kind = k->second;
    }
    if (item.Kind.empty()) item.Kind = "new";
    // Answered earlier today and taken in again: no longer new to the user.
    if (auto b = before.find(chosen); b != before.end() && b->second > 0) item.Kind = "review";
    item.Mode = cfg.defaultMode;
    item.DurationMs = std::max<int64_t>(0, seg->EndMs - seg->StartMs);
    return item;
  }
  // Nothing left: the session is complete.
  draft.Draft = AnswerDraft{};
  auto text = encodeSessionDraft(draft);
  if (!text) return publicError("internal");
  if (Error e = store::UpdateSessionProgress(ctx, d.db, row.ID, row.Draft, *text, d.clock.nowMs(), "")) {
    return mapError(e);
  }
  return doneItem;
}

Result<json::Value> Today::next(const Context& ctx, const std::string& sessionID, const std::string& after) {
  std::lock_guard<std::mutex> lock(d.domain);
  auto row = store::GetDailySession(ctx, d.db, sessionID);
  if (!row) return mapError(row.error());
  DV_ASSIGN_OR_RETURN(SessionDraft draft, decodeSessionDraft(row->Draft));
  DV_ASSIGN_OR_RETURN(SessionItem item, nextSessionItem(ctx, *row, std::move(draft), after));
  return itemJSON(item);
}

Result<json::Value> Today::saveDraft(const Context& ctx, const std::string& sessionID, const AnswerDraft& answer) {
  std::lock_guard<std::mutex> lock(d.domain);
  if (!validMode(answer.Mode) || !std::isfinite(answer.Rate) || answer.Rate < 0.5 || answer.Rate > 1.5 ||
      answer.Replays < 0 || answer.HintsUsed < 0 || answer.DurationMs < 0 || answer.Input.size() > kMaxDraftInputBytes) {
    return publicError("invalid.argument");
  }
  auto row = store::GetDailySession(ctx, d.db, sessionID);
  if (!row) return mapError(row.error());
  DV_ASSIGN_OR_RETURN(SessionDraft draft, decodeSessionDraft(row->Draft));
  if (row->FinishedAt || !contains(draft.Queue.value_or(std::vector<std::string>{}), answer.SegmentID)) {
    return publicError("invalid.argument");
  }
  auto expired = expireSession(ctx, d.db, d.clock.nowMs(), *row, draft, dayStartHour(d.settings()));
  if (!expired) return mapError(expired.error());
  if (*expired) return publicError("invalid.argument");
  const std::map<std::string, int64_t> before = answeredBefore(draft);
  auto pending = store::PendingSessionSegments(ctx, d.db, sessionID, {answer.SegmentID}, before);
  if (!pending) return mapError(pending.error());
  auto allowed = before.find(answer.SegmentID);
  if (!pending->count(answer.SegmentID)) return publicError("invalid.argument");
  AnswerDraft stored = answer;
  if (!stored.ClozeMask) stored.ClozeMask.emplace();
  for (int64_t m : *stored.ClozeMask) {
    if (m < 0) return publicError("invalid.argument");
  }
  draft.Draft = std::move(stored);
  auto text = encodeSessionDraft(draft);
  if (!text) return publicError("invalid.argument");
  if (Error e = store::UpdateSessionProgress(ctx, d.db, sessionID, row->Draft, *text, std::nullopt, answer.SegmentID,
                                             allowed == before.end() ? 0 : allowed->second)) {
    return mapError(e);
  }
  return json::Value(nullptr);
}

Result<json::Value> Today::resume(const Context& ctx, const std::string& sessionID) {
  std::lock_guard<std::mutex> lock(d.domain);
  auto row = store::GetDailySession(ctx, d.db, sessionID);
  if (!row) return mapError(row.error());
  DV_ASSIGN_OR_RETURN(SessionDraft draft, decodeSessionDraft(row->Draft));
  const AnswerDraft stored = draft.Draft;
  DV_ASSIGN_OR_RETURN(SessionItem item, nextSessionItem(ctx, *row, draft));
  AnswerDraft out;
  if (!item.Done && item.SegmentID == stored.SegmentID && !stored.Mode.empty()) {
    out = stored;
  } else {
    const settings::Config cfg = d.settings();
    out.SegmentID = item.Done ? "" : item.SegmentID;
    out.Mode = cfg.defaultMode;
    out.Rate = cfg.rate;
  }
  if (!out.ClozeMask) out.ClozeMask.emplace();
  return answerDraftJSON(out);
}

Result<json::Value> Today::items(const Context& ctx, const std::string& sessionID) {
  std::lock_guard<std::mutex> lock(d.domain);
  auto snap = store::SessionItems(ctx, d.db, sessionID);
  if (!snap) return mapError(snap.error());
  auto row = store::GetDailySession(ctx, d.db, sessionID);
  if (!row) return mapError(row.error());
  DV_ASSIGN_OR_RETURN(Session session, decoded(std::move(*row)));
  DV_ASSIGN_OR_RETURN(day::Snapshot day, snapshot(ctx, session));
  std::map<std::string, const store::SessionPlanItem*> byID;
  for (const auto& it : snap->Items) byID[it.SegmentID] = &it;
  json::Value out = json::Value::array();
  for (const auto& i : day::Describe(day).items) {
    auto it = byID.find(i.ID);
    if (it == byID.end()) continue;  // its segment is gone
    const store::SessionPlanItem& p = *it->second;
    // A sentence still to do whose source cannot be practised now (its file was gone at a start):
    // the session passes over it, so the day can look finished while it waits.
    auto seg = day.segments.find(i.ID);
    const bool waiting = !i.done && i.state != "cut" && (seg == day.segments.end() || !seg->second.Ready);
    out.push_back({{"segmentId", p.SegmentID}, {"sourceId", p.SourceID}, {"sourceTitle", p.SourceTitle},
                   {"index", p.Index + 1}, {"kind", i.kind}, {"durationMs", std::max<int64_t>(0, p.DurationMs)},
                   {"done", i.done}, {"state", i.state}, {"takenAgain", i.takenAgain}, {"waiting", waiting}});
  }
  return out;
}

Result<json::Value> Today::summary(const Context& ctx, const std::string& sessionID) {
  std::lock_guard<std::mutex> lock(d.domain);
  const int hour = dayStartHour(d.settings());
  auto row = store::GetDailySession(ctx, d.db, sessionID);
  if (!row) return mapError(row.error());
  DV_ASSIGN_OR_RETURN(SessionDraft draft, decodeSessionDraft(row->Draft));
  auto expired = expireSession(ctx, d.db, d.clock.nowMs(), *row, draft, hour);
  if (!expired) return mapError(expired.error());
  int64_t dayEnd = draft.EndsAt, tomorrowEnd = draft.TomorrowEndsAt;
  if (dayEnd == 0 || tomorrowEnd == 0) {
    DV_ASSIGN_OR_RETURN(scheduler::Day window, windowForSessionDay(row->Day, hour));
    dayEnd = window.End;
    tomorrowEnd = window.NextEnd;
  }
  auto snap = store::SessionSummary(ctx, d.db, sessionID, dayEnd, tomorrowEnd);
  if (!snap) return mapError(snap.error());
  // The draft as it now stands; the same text as read above unless another writer came between.
  Session current{std::move(*row), std::move(draft)};
  if (snap->Draft != current.row.Draft) {
    current.row.Draft = std::move(snap->Draft);
    DV_ASSIGN_OR_RETURN(current.draft, decodeSessionDraft(current.row.Draft));
  }
  const std::map<std::string, std::string> kinds = current.draft.Kinds.value_or(std::map<std::string, std::string>{});

  int64_t nearSound = 0;
  for (const auto& m : snap->SoundMistakes) {
    const bool soundType = m.Type == "spelling" || m.Type == "homophone" || m.Type == "unknown_word" ||
                           m.Type == "connected_speech";
    if (soundType && cmudict::NearSound(m.Expected, m.Got)) ++nearSound;
  }
  json::Value items = json::Value::array();
  int64_t duration = 0, reviews = 0, news = 0;
  double accuracySum = 0;
  const store::SessionDetail* hardest = nullptr;
  for (const auto& det : snap->Details) {
    items.push_back({{"segmentId", det.SegmentID}, {"clean", det.Accuracy == 1.0}, {"checks", det.Checks},
                     {"hintsUsed", det.HintsUsed}});
    duration += det.DurationMs;
    accuracySum += det.Accuracy;
    auto k = kinds.find(det.SegmentID);
    (k != kinds.end() && k->second == "review" ? reviews : news) += 1;
    if (!hardest || det.Checks > hardest->Checks ||
        (det.Checks == hardest->Checks &&
         (det.MistakeCount > hardest->MistakeCount ||
          (det.MistakeCount == hardest->MistakeCount && det.SegmentID < hardest->SegmentID)))) {
      hardest = &det;
    }
  }
  json::Value mistakes = json::Value::array();
  for (const auto& m : snap->Mistakes) mistakes.push_back({{"type", m.Type}, {"count", m.Count}});
  const int64_t completed = static_cast<int64_t>(snap->Details.size());
  json::Value out = json::Value::object();
  out["nearSoundCount"] = nearSound;
  out["items"] = std::move(items);
  if (hardest) {
    out["hardest"] = {{"segmentId", hardest->SegmentID}, {"text", hardest->Text}, {"word", hardest->Word},
                      {"got", hardest->Got}, {"checks", hardest->Checks}, {"dueAt", hardest->DueAt}};
  } else {
    out["hardest"] = nullptr;
  }
  out["durationMs"] = duration;
  out["newCount"] = news;
  out["reviewCount"] = reviews;
  out["completed"] = completed;
  out["accuracy"] = completed ? accuracySum / static_cast<double>(completed) : 0.0;
  out["mistakes"] = std::move(mistakes);
  // What the full budget would still take in, and what is left for tomorrow, as the day's rule
  // sees them.
  // The store's read gave the draft as it now stands (an expiry may have just been written) and
  // the reviews due by the end of tomorrow, both of which the rule reads.
  DV_ASSIGN_OR_RETURN(day::Snapshot day, snapshot(ctx, current, 0, snap->TodayDue + snap->TomorrowDue));
  const day::View v = day::Describe(day);
  out["tomorrowDue"] = v.tomorrowDue;
  out["todayDue"] = static_cast<int64_t>(v.stillToday.size());
  out["newWaiting"] = static_cast<int64_t>(v.newWaiting.size());
  out["cameIn"] = v.cameIn;
  return out;
}

// The unfinished answer as the page sends it; names without regard to case, missing members zero.
Result<AnswerDraft> decodeAnswer(const json::Value& v) {
  if (!v.is_object()) return publicError("invalid.argument");
  AnswerDraft a;
  auto get = [&](std::string_view name) -> const json::Value* {
    const json::Value* f = json::field(v, name);
    return f && !f->is_null() ? f : nullptr;
  };
  if (auto* f = get("segmentId")) {
    DV_ASSIGN_OR_RETURN(a.SegmentID, args::string(*f));
  }
  if (auto* f = get("mode")) {
    DV_ASSIGN_OR_RETURN(a.Mode, args::string(*f));
  }
  if (auto* f = get("input")) {
    DV_ASSIGN_OR_RETURN(a.Input, args::string(*f));
  }
  if (auto* f = get("replays")) {
    DV_ASSIGN_OR_RETURN(a.Replays, args::integer(*f));
  }
  if (auto* f = get("hintsUsed")) {
    DV_ASSIGN_OR_RETURN(a.HintsUsed, args::integer(*f));
  }
  if (auto* f = get("rate")) {
    DV_ASSIGN_OR_RETURN(a.Rate, args::number(*f));
  }
  if (auto* f = get("durationMs")) {
    DV_ASSIGN_OR_RETURN(a.DurationMs, args::integer(*f));
  }
  if (auto* f = get("clozeMask")) {
    if (!f->is_array()) return publicError("invalid.argument");
    a.ClozeMask.emplace();
    for (const auto& m : *f) {
      DV_ASSIGN_OR_RETURN(int64_t idx, args::integer(m));
      a.ClozeMask->push_back(idx);
    }
  }
  return a;
}

}  // namespace

ServiceObject NewTodayService(TodayDeps deps) {
  auto t = std::make_shared<Today>(std::move(deps));
  ServiceObject obj{"Today", {}};
  obj.methods.push_back({"Items", [t](const Context& ctx, const json::Value& a) -> Result<json::Value> {
                           DV_RETURN_IF_ERROR(args::expect(a, 1));
                           DV_ASSIGN_OR_RETURN(std::string id, args::string(a[0]));
                           return t->items(ctx, id);
                         }});
  obj.methods.push_back({"Next", [t](const Context& ctx, const json::Value& a) -> Result<json::Value> {
                           // An optional second argument {"after": segmentId} moves on from that sentence.
                           if (!a.is_array() || a.size() != 2) DV_RETURN_IF_ERROR(args::expect(a, 1));
                           DV_ASSIGN_OR_RETURN(std::string id, args::string(a[0]));
                           std::string after;
                           if (a.size() == 2 && !a[1].is_null()) {
                             if (!a[1].is_object()) return publicError("invalid.argument");
                             if (const json::Value* f = json::field(a[1], "after"); f && !f->is_null()) {
                               DV_ASSIGN_OR_RETURN(after, args::string(*f));
                             }
                           }
                           return t->next(ctx, id, after);
                         }});
  obj.methods.push_back({"Plan", [t](const Context& ctx, const json::Value& a) -> Result<json::Value> {
                           DV_RETURN_IF_ERROR(args::expect(a, 0));
                           return t->plan(ctx);
                         }});
  obj.methods.push_back({"PlanWith", [t](const Context& ctx, const json::Value& a) -> Result<json::Value> {
                           DV_RETURN_IF_ERROR(args::expect(a, 1));
                           if (!a[0].is_object()) return publicError("invalid.argument");
                           int64_t budget = 0;
                           if (const json::Value* b = json::field(a[0], "budgetMs"); b && !b->is_null()) {
                             DV_ASSIGN_OR_RETURN(budget, args::integer(*b));
                           }
                           return t->planWith(ctx, budget);
                         }});
  obj.methods.push_back({"Resume", [t](const Context& ctx, const json::Value& a) -> Result<json::Value> {
                           DV_RETURN_IF_ERROR(args::expect(a, 1));
                           DV_ASSIGN_OR_RETURN(std::string id, args::string(a[0]));
                           return t->resume(ctx, id);
                         }});
  obj.methods.push_back({"SaveDraft", [t](const Context& ctx, const json::Value& a) -> Result<json::Value> {
                           DV_RETURN_IF_ERROR(args::expect(a, 2));
                           DV_ASSIGN_OR_RETURN(std::string id, args::string(a[0]));
                           DV_ASSIGN_OR_RETURN(AnswerDraft answer, decodeAnswer(a[1]));
                           return t->saveDraft(ctx, id, answer);
                         }});
  obj.methods.push_back({"Summary", [t](const Context& ctx, const json::Value& a) -> Result<json::Value> {
                           DV_RETURN_IF_ERROR(args::expect(a, 1));
                           DV_ASSIGN_OR_RETURN(std::string id, args::string(a[0]));
                           return t->summary(ctx, id);
                         }});
  return obj;
}

}  // namespace dovira::service

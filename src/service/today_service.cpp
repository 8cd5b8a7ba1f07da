#include "service/today_service.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>

#include "base/id.h"
#include "cmudict/cmudict.h"
#include "practice/analyze.h"
#include "scheduler/learning_day.h"
#include "scheduler/plan.h"
#include "service/errors.h"
#include "service/method_args.h"
#include "service/session_draft.h"
#include "store/errors.h"
#include "store/sessions.h"
#include "store/sources.h"

namespace dovira::service {

namespace {

constexpr int kReplanTries = 8;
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

// A due review as the day's session sees it.
struct DueReview {
  store::PlanCandidate C;
  int64_t Answers = 0;  // answers given to it in the session
  bool Held = false;    // in the plan as made
};

json::Value itemJSON(const SessionItem& i) {
  return {{"durationMs", i.DurationMs}, {"segmentId", i.SegmentID}, {"kind", i.Kind}, {"mode", i.Mode}, {"done", i.Done}};
}

class Today {
 public:
  explicit Today(TodayDeps deps) : d(std::move(deps)) {}

  Result<json::Value> plan(const Context& ctx) {
    std::lock_guard<std::mutex> lock(d.domain);
    return todayPlan(ctx);
  }
  Result<json::Value> planWith(const Context& ctx, int64_t budgetMs);
  Result<json::Value> next(const Context& ctx, const std::string& sessionID, const std::string& after);
  Result<json::Value> saveDraft(const Context& ctx, const std::string& sessionID, const AnswerDraft& answer);
  Result<json::Value> resume(const Context& ctx, const std::string& sessionID);
  Result<json::Value> items(const Context& ctx, const std::string& sessionID);
  Result<json::Value> summary(const Context& ctx, const std::string& sessionID);

 private:
  int dayStartHour(const settings::Config& cfg) const { return static_cast<int>(cfg.dayStartHour); }
  Result<json::Value> todayPlan(const Context& ctx);
  Result<json::Value> sessionPlan(const store::DailySession& row);
  Result<store::DailySession> upgradeSessionMetadata(const Context& ctx, store::DailySession row, int hour);
  Result<json::Value> resizeToday(const Context& ctx, const std::string& sessionID, int64_t budgetMs);
  // `after`: the sentence the user moves on from. The queue goes on past it, so one left
  // unanswered comes back after the others.
  Result<SessionItem> nextSessionItem(const Context& ctx, const store::DailySession& row, SessionDraft draft,
                                      const std::string& after = "");
  Result<std::vector<store::PlanCandidate>> practicable(const Context& ctx, std::vector<store::PlanCandidate> in);
  Result<int64_t> newWaiting(const Context& ctx, const SessionDraft& draft);
  Result<std::vector<DueReview>> dueToday(const Context& ctx, const SessionDraft& draft,
                                          const std::map<std::string, int64_t>& answers, int64_t dayEnd);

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

// New sentences that replanning would still take in under the day's new-sentence limit: those
// the plan had no room for when it was made, because they were imported after it.
Result<int64_t> Today::newWaiting(const Context& ctx, const SessionDraft& draft) {
  std::set<std::string> held;
  int64_t planned = 0;
  for (const auto& b : draft.Base.value_or(std::vector<BudgetItem>{})) {
    held.insert(b.ID);
    planned += b.Kind == "review" ? 0 : 1;
  }
  for (const auto& e : draft.Extras.value_or(std::vector<BudgetItem>{})) held.insert(e.ID);
  const int64_t room = d.settings().newLimit - planned - static_cast<int64_t>(draft.Extras ? draft.Extras->size() : 0);
  if (room <= 0) return int64_t{0};
  auto news = store::NewCandidates(ctx, d.db, room + static_cast<int64_t>(held.size()));
  if (!news) return mapError(news.error());
  // Replanning passes over what it could never grade; so does this count.
  auto ok = practicable(ctx, std::move(*news));
  if (!ok) return mapError(ok.error());
  int64_t n = 0;
  for (const auto& c : *ok) n += held.count(c.ID) ? 0 : 1;
  return std::min(n, room);
}

// Reviews due before the day ends that the session holds or may take in, by due time: those it
// planned or answered, those it took in before, and others while the review limit leaves room.
Result<std::vector<DueReview>> Today::dueToday(const Context& ctx, const SessionDraft& draft,
                                               const std::map<std::string, int64_t>& answers, int64_t dayEnd) {
  std::set<std::string> planned, taken;
  int64_t reviews = 0;
  for (const auto& b : draft.Base.value_or(std::vector<BudgetItem>{})) {
    planned.insert(b.ID);
    reviews += b.Kind == "review" ? 1 : 0;
  }
  for (const auto& a : draft.Again.value_or(std::vector<AgainItem>{})) {
    if (!planned.count(a.ID) && taken.insert(a.ID).second) reviews += 1;
  }
  int64_t room = std::max<int64_t>(0, d.settings().reviewLimit - reviews);
  const auto held = static_cast<int64_t>(planned.size() + taken.size() + answers.size());
  auto due = store::ReviewCandidates(ctx, d.db, dayEnd, room + held);
  if (!due) return mapError(due.error());
  auto ok = practicable(ctx, std::move(*due));
  if (!ok) return mapError(ok.error());
  std::vector<DueReview> out;
  for (auto& c : *ok) {
    auto n = answers.find(c.ID);
    const int64_t given = n == answers.end() ? 0 : n->second;
    const bool inPlan = planned.count(c.ID) != 0;
    DueReview r{std::move(c), given, inPlan};
    if (r.Answers == 0 && !r.Held && !taken.count(r.C.ID)) {
      if (room == 0) continue;
      --room;
    }
    out.push_back(std::move(r));
  }
  return out;
}

Result<json::Value> Today::sessionPlan(const store::DailySession& row) {
  DV_ASSIGN_OR_RETURN(SessionDraft draft, decodeSessionDraft(row.Draft));
  int64_t full = draft.EstimatedMs;
  if (draft.Base) {
    full = 0;
    for (const auto& b : *draft.Base) full += b.EstimatedMs;
  }
  json::Value out = json::Value::object();
  out["fullEstimatedMs"] = full;
  out["budgetMs"] = draft.BudgetMs ? json::Value(*draft.BudgetMs) : json::Value(nullptr);
  out["cutReview"] = draft.CutReview;
  out["cutNew"] = draft.CutNew;
  out["extraNew"] = draft.ExtraNew;
  out["id"] = row.ID;
  out["day"] = row.Day;
  out["plannedReview"] = row.PlannedReview;
  out["plannedNew"] = row.PlannedNew;
  out["estimatedMs"] = draft.EstimatedMs;
  return out;
}

Result<store::DailySession> Today::upgradeSessionMetadata(const Context& ctx, store::DailySession row, int hour) {
  DV_ASSIGN_OR_RETURN(SessionDraft draft, decodeSessionDraft(row.Draft));
  if (draft.EndsAt != 0 && draft.TomorrowEndsAt != 0) return row;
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
  return row;
}

Result<json::Value> Today::todayPlan(const Context& ctx) {
  const settings::Config cfg = d.settings();
  const int hour = dayStartHour(cfg);
  const scheduler::Day day = scheduler::LearningDay(d.clock.nowMs(), hour);

  auto existing = store::GetDailySessionByDay(ctx, d.db, day.Label);
  if (existing) {
    DV_ASSIGN_OR_RETURN(store::DailySession row, upgradeSessionMetadata(ctx, *existing, hour));
    return sessionPlan(row);
  }
  if (!is(existing.error(), store::ErrNotFound)) return mapError(existing.error());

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
    return sessionPlan(*winner);
  }
  return sessionPlan(row);
}

Result<json::Value> Today::planWith(const Context& ctx, int64_t budgetMs) {
  if (budgetMs < 0) return publicError("invalid.argument");
  std::string id;
  {
    std::lock_guard<std::mutex> lock(d.domain);
    DV_ASSIGN_OR_RETURN(json::Value plan, todayPlan(ctx));
    id = plan["id"].get<std::string>();
  }
  std::lock_guard<std::mutex> lock(d.domain);
  return resizeToday(ctx, id, budgetMs);
}

Result<json::Value> Today::resizeToday(const Context& ctx, const std::string& sessionID, int64_t budgetMs) {
  for (int attempt = 0; attempt < kReplanTries; ++attempt) {
    auto row = store::GetDailySession(ctx, d.db, sessionID);
    if (!row) return mapError(row.error());
    DV_ASSIGN_OR_RETURN(SessionDraft draft, decodeSessionDraft(row->Draft));
    if (d.clock.nowMs() >= draft.EndsAt) return publicError("invalid.argument");

    const std::map<std::string, std::string> kinds = draft.Kinds.value_or(std::map<std::string, std::string>{});
    if (!draft.Base) {
      draft.Base.emplace();
      for (const auto& id : draft.Queue.value_or(std::vector<std::string>{})) {
        auto seg = store::GetSegment(ctx, d.db, id);
        if (!seg) {
          if (is(seg.error(), store::ErrNotFound)) continue;
          return mapError(seg.error());
        }
        auto k = kinds.find(id);
        draft.Base->push_back({id, k == kinds.end() ? "" : k->second, durationEstimate(*seg)});
      }
    }

    auto completed = store::CompletedSessionSegments(ctx, d.db, sessionID);
    if (!completed) return mapError(completed.error());
    std::set<std::string> done(completed->begin(), completed->end());
    if (!draft.Draft.SegmentID.empty()) done.insert(draft.Draft.SegmentID);

    draft.Queue.emplace();
    draft.CutReview = draft.CutNew = draft.ExtraNew = draft.EstimatedMs = 0;
    int64_t plannedReview = 0, plannedNew = 0;

    std::set<std::string> baseIDs;
    int64_t baseNew = 0;
    for (const auto& b : *draft.Base) {
      baseIDs.insert(b.ID);
      baseNew += b.Kind == "review" ? 0 : 1;
    }
    std::vector<BudgetItem> extras;
    for (const auto& e : draft.Extras.value_or(std::vector<BudgetItem>{})) {
      if (done.count(e.ID)) extras.push_back(e);
    }
    const int64_t wanted = budgetMs / scheduler::kMinEstimateMs + static_cast<int64_t>(draft.Base->size());
    // Extra time goes to sources already begun. New sentences the day's plan had no room for
    // when it was made (nothing was imported yet, or they came in after) are taken in first, from
    // any source, as many as a day's plan would take, counting those already answered.
    const settings::Config cfg = d.settings();
    const int64_t dayRoom =
        std::max<int64_t>(0, cfg.newLimit - baseNew - static_cast<int64_t>(extras.size()));
    std::vector<store::PlanCandidate> pool;
    if (dayRoom > 0) {
      auto arrived = store::NewCandidates(ctx, d.db, std::min(wanted, dayRoom + baseNew));
      if (!arrived) return mapError(arrived.error());
      int64_t taken = 0;
      for (auto& c : *arrived) {
        if (taken == dayRoom) break;
        if (baseIDs.count(c.ID) || done.count(c.ID)) continue;
        pool.push_back(std::move(c));
        ++taken;
      }
    }
    if (!draft.Base->empty()) {
      auto begun = store::ExtraNewCandidates(ctx, d.db, wanted);
      if (!begun) return mapError(begun.error());
      for (auto& c : *begun) {
        auto same = [&](const store::PlanCandidate& x) { return x.ID == c.ID; };
        if (std::none_of(pool.begin(), pool.end(), same)) pool.push_back(std::move(c));
      }
    }
    auto fresh = practicable(ctx, std::move(pool));
    if (!fresh) return mapError(fresh.error());
    std::set<std::string> extraIDs;
    for (const auto& e : extras) extraIDs.insert(e.ID);
    for (const auto& c : *fresh) {
      if (baseIDs.count(c.ID) || done.count(c.ID) || extraIDs.count(c.ID)) continue;
      extras.push_back({c.ID, "new", scheduler::EstimateMs(candidateOf(c))});
      extraIDs.insert(c.ID);
    }

    // Reviews due before the day ends that the session does not hold pending: sentences answered
    // in it that fell due again (a miss comes back within minutes), and due reviews the plan never
    // held while the review limit leaves room. Extra time never lifts that limit: past it, extra
    // time goes only to new sentences. Each stays pending until answered once more.
    auto counts = store::SessionAttemptCounts(ctx, d.db, sessionID);
    if (!counts) return mapError(counts.error());
    auto answers = [&](const std::string& id) {
      auto n = counts->find(id);
      return n == counts->end() ? int64_t{0} : n->second;
    };
    const std::vector<AgainItem> previous = draft.Again.value_or(std::vector<AgainItem>{});
    std::vector<AgainItem> again;
    for (const auto& a : previous) {
      if (answers(a.ID) > a.AnsweredBefore) again.push_back(a);  // answered since: stays, as done
    }
    DV_ASSIGN_OR_RETURN(std::vector<DueReview> due, dueToday(ctx, draft, *counts, draft.EndsAt));
    for (const auto& r : due) {
      if (r.Answers == 0 && r.Held) continue;  // still to be answered as planned
      auto same = [&](const AgainItem& a) { return a.ID == r.C.ID; };
      again.erase(std::remove_if(again.begin(), again.end(), same), again.end());
      again.push_back({r.C.ID, "review", scheduler::EstimateMs(candidateOf(r.C)), r.Answers});
    }
    auto againDone = [&](const AgainItem& a) {
      return answers(a.ID) > a.AnsweredBefore || a.ID == draft.Draft.SegmentID;
    };

    // The time already spent on answered sentences is charged first.
    int64_t spent = 0;
    for (const auto& b : *draft.Base) spent += done.count(b.ID) ? b.EstimatedMs : 0;
    for (const auto& e : extras) spent += done.count(e.ID) ? e.EstimatedMs : 0;
    for (const auto& a : again) spent += answers(a.ID) > a.AnsweredBefore ? a.EstimatedMs : 0;
    int64_t remaining = std::max<int64_t>(0, budgetMs - spent);

    bool cut = false;
    for (const auto& b : *draft.Base) {
      const bool isDone = done.count(b.ID) != 0;
      if (isDone || (!cut && b.EstimatedMs <= remaining)) {
        if (!isDone) remaining -= b.EstimatedMs;
        draft.Queue->push_back(b.ID);
        draft.EstimatedMs += b.EstimatedMs;
        (b.Kind == "review" ? plannedReview : plannedNew) += 1;
      } else {
        (b.Kind == "review" ? draft.CutReview : draft.CutNew) += 1;
        cut = true;
      }
    }
    if (!draft.Kinds) draft.Kinds.emplace();
    std::vector<AgainItem> keptAgain;
    for (const auto& a : again) {
      const bool isDone = againDone(a);
      if (isDone || (!cut && a.EstimatedMs <= remaining)) {
        if (!isDone) remaining -= a.EstimatedMs;
        // A planned sentence keeps its place in the queue; one the plan never held joins it.
        if (!baseIDs.count(a.ID) && !extraIDs.count(a.ID)) {
          draft.Queue->push_back(a.ID);
          if (!draft.Kinds->count(a.ID)) (*draft.Kinds)[a.ID] = a.Kind;
          plannedReview += 1;
        }
        draft.EstimatedMs += a.EstimatedMs;
        keptAgain.push_back(a);
      } else {
        cut = true;
        // Answered today, it stays on the day's tape as done; only the new take is cut.
        const int64_t n = answers(a.ID);
        if (n > 0 && !baseIDs.count(a.ID) && !extraIDs.count(a.ID)) {
          draft.Queue->push_back(a.ID);
          if (!draft.Kinds->count(a.ID)) (*draft.Kinds)[a.ID] = a.Kind;
          plannedReview += 1;
          draft.EstimatedMs += a.EstimatedMs;
          keptAgain.push_back({a.ID, a.Kind, a.EstimatedMs, n - 1});
        }
      }
    }
    if (draft.Again || !keptAgain.empty()) draft.Again = std::move(keptAgain);
    draft.Extras.emplace();
    for (const auto& e : extras) {
      const bool isDone = done.count(e.ID) != 0;
      if (isDone || (!cut && e.EstimatedMs <= remaining)) {
        if (!isDone) remaining -= e.EstimatedMs;
        draft.Queue->push_back(e.ID);
        draft.Extras->push_back(e);
        (*draft.Kinds)[e.ID] = "new";
        draft.EstimatedMs += e.EstimatedMs;
        draft.ExtraNew += 1;
        plannedNew += 1;
      } else {
        cut = true;
      }
    }

    auto pending = store::PendingSessionSegments(ctx, d.db, sessionID, *draft.Queue, answeredBefore(draft));
    if (!pending) return mapError(pending.error());
    std::optional<int64_t> finishedAt;
    if (pending->empty()) finishedAt = row->FinishedAt ? *row->FinishedAt : d.clock.nowMs();

    draft.BudgetMs = budgetMs;
    auto text = encodeSessionDraft(draft);
    if (!text) return publicError("internal");
    store::DailySession next = *row;
    next.PlannedReview = plannedReview;
    next.PlannedNew = plannedNew;
    next.Draft = std::move(*text);
    next.FinishedAt = finishedAt;
    Error e = store::ReplanSession(ctx, d.db, *row, next, static_cast<int64_t>(completed->size()));
    if (is(e, store::ErrSessionChanged)) continue;
    if (e) return mapError(e);
    auto stored = store::GetDailySession(ctx, d.db, sessionID);
    if (!stored) return mapError(stored.error());
    return sessionPlan(*stored);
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
  DV_ASSIGN_OR_RETURN(SessionDraft draft, decodeSessionDraft(snap->Draft));
  std::map<std::string, const store::SessionPlanItem*> byID;
  for (const auto& it : snap->Items) byID[it.SegmentID] = &it;
  const std::vector<std::string> queue = draft.Queue.value_or(std::vector<std::string>{});
  const std::map<std::string, std::string> kinds = draft.Kinds.value_or(std::map<std::string, std::string>{});
  std::vector<BudgetItem> base;
  if (draft.Base) {
    base = *draft.Base;
  } else {
    for (const auto& id : queue) {
      auto k = kinds.find(id);
      base.push_back({id, k == kinds.end() ? "" : k->second, 0});
    }
  }
  // A sentence taken in again is done once it was answered again.
  const std::map<std::string, int64_t> before = answeredBefore(draft);
  auto doneOf = [&](const store::SessionPlanItem& it) {
    auto b = before.find(it.SegmentID);
    return b == before.end() ? it.Done : it.Attempts > b->second;
  };
  // Answered earlier today and taken in again: one more step on the day's way.
  auto againOf = [&](const store::SessionPlanItem& it) {
    auto b = before.find(it.SegmentID);
    return b != before.end() && b->second > 0;
  };
  auto itemOf = [&](const store::SessionPlanItem& it, const std::string& kind, const std::string& state) {
    return json::Value{{"segmentId", it.SegmentID}, {"sourceId", it.SourceID}, {"sourceTitle", it.SourceTitle},
                       {"index", it.Index + 1},     {"kind", kind},          {"durationMs", std::max<int64_t>(0, it.DurationMs)},
                       {"done", doneOf(it)},        {"state", state},
                       {"takenAgain", againOf(it)}};
  };
  json::Value out = json::Value::array();
  std::set<std::string> listed;
  for (const auto& b : base) {
    auto it = byID.find(b.ID);
    if (it == byID.end()) continue;  // its segment is gone
    const bool cut = !contains(queue, b.ID) && !it->second->Done && b.ID != draft.Draft.SegmentID;
    out.push_back(itemOf(*it->second, b.Kind.empty() ? "new" : b.Kind, cut ? "cut" : "planned"));
    listed.insert(b.ID);
  }
  const std::vector<BudgetItem> extras = draft.Extras.value_or(std::vector<BudgetItem>{});
  for (const auto& e : extras) listed.insert(e.ID);
  // Due reviews the plan never held, taken in since, in the order they were taken in.
  for (const auto& a : draft.Again.value_or(std::vector<AgainItem>{})) {
    auto it = byID.find(a.ID);
    if (it == byID.end() || !listed.insert(a.ID).second) continue;
    out.push_back(itemOf(*it->second, "review", "planned"));
  }
  for (const auto& e : extras) {
    auto it = byID.find(e.ID);
    if (it == byID.end()) continue;
    out.push_back(itemOf(*it->second, "new", "extra"));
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
  DV_ASSIGN_OR_RETURN(SessionDraft current, decodeSessionDraft(snap->Draft));
  const std::map<std::string, std::string> kinds = current.Kinds.value_or(std::map<std::string, std::string>{});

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
  out["tomorrowDue"] = snap->TomorrowDue;
  // What the day could still take in, as replanning would: not reviews past the review limit,
  // nor sentences too long to grade.
  auto counts = store::SessionAttemptCounts(ctx, d.db, sessionID);
  if (!counts) return mapError(counts.error());
  DV_ASSIGN_OR_RETURN(std::vector<DueReview> due, dueToday(ctx, current, *counts, dayEnd));
  out["todayDue"] = static_cast<int64_t>(due.size());
  DV_ASSIGN_OR_RETURN(int64_t waiting, newWaiting(ctx, current));
  out["newWaiting"] = waiting;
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

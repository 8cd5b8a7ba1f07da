#include "service/today_day.h"

#include <algorithm>

#include "practice/analyze.h"
#include "scheduler/plan.h"
#include "service/errors.h"

namespace dovira::service::day {

namespace {

constexpr int64_t kMaxText = static_cast<int64_t>(practice::kMaxSentenceBytes);

// The time a take of the sentence is planned at, from what its answers so far took.
int64_t takeEstimate(const store::DaySegment& g) {
  return scheduler::EstimateMs({g.ID, g.DueAt.value_or(0), g.DurationMs, g.TypicalMs});
}
// A new sentence's estimate, from its audio alone: what it was planned at, whatever its answers take later.
int64_t freshEstimate(const store::DaySegment& g) { return scheduler::EstimateMs({g.ID, 0, g.DurationMs, 0}); }

struct Entry {
  std::string id;
  Role role = Role::Base;
  std::string kind;
  int64_t est = 0;  // the first take's estimate
  bool queued = false;
  bool draft = false;
  int64_t answers = 0;
  int64_t before = 0;  // answers it may have while its take is still to do
  const store::DaySegment* seg = nullptr;

  bool kept() const { return answers > 0 || draft; }
  bool pending() const { return queued && answers <= before && seg->Ready; }
};

struct Shape {
  std::vector<Entry> entries;  // base, others, within, beyond, in the day's order
  std::set<std::string> ids;   // every sentence the day holds, whether its segment exists or not
  // As `ids`, less what extra time took in and nobody answered: chosen afresh on each reshaping.
  std::set<std::string> fixed;
  int64_t roomReview = 0;      // left under the review limit for reviews the day does not hold
  int64_t roomNew = 0;         // left under the new-sentence limit
};

const store::DaySegment* segmentOf(const Snapshot& s, const std::string& id) {
  auto it = s.segments.find(id);
  return it == s.segments.end() ? nullptr : &it->second;
}

bool dueToday(const Snapshot& s, const store::DaySegment& g) { return g.DueAt && *g.DueAt < s.dayEnd; }

// A sentence answered today that falls due again before the day ends and has no take to do yet.
bool owed(const Snapshot& s, const Entry& e) {
  return e.answers > 0 && e.seg->Ready && e.seg->Practicable && dueToday(s, *e.seg) &&
         !(e.queued && e.answers <= e.before);
}
bool hasTake(const Snapshot& s, const Entry& e) { return e.before > 0 || owed(s, e); }

// Answered since the plan was made, though not in the session: practised elsewhere (from its
// source, say) while the day did not hold it to do.
bool answeredElsewhere(const Snapshot& s, const Entry& e) {
  return e.answers == 0 && s.row.StartedAt && e.seg->LastAnsweredAt && *e.seg->LastAnsweredAt >= *s.row.StartedAt;
}

// Whether a sentence of the day, not answered in it, still belongs to it: one of the plan
// answered elsewhere since is done for the day (unless, a review, it fell due again today); one
// taken in beyond the plan is no longer due (a review) or no longer new (a new sentence).
bool stillHeld(const Snapshot& s, const Entry& e) {
  if (e.kept()) return true;
  if (e.role == Role::Base) return !answeredElsewhere(s, e) || (e.kind == "review" && dueToday(s, *e.seg));
  if (!e.seg->Practicable) return false;
  if (e.role == Role::Other) return dueToday(s, *e.seg);
  if (e.role == Role::Within) return e.seg->Fresh;
  return e.queued;
}

Shape shapeOf(const Snapshot& s) {
  const SessionDraft& d = s.draft;
  Shape out;
  const std::vector<std::string> queue = d.Queue.value_or(std::vector<std::string>{});
  const std::set<std::string> queued(queue.begin(), queue.end());
  const std::map<std::string, std::string> kinds = d.Kinds.value_or(std::map<std::string, std::string>{});
  const std::map<std::string, int64_t> before = answeredBefore(d);
  std::set<std::string> extras;
  for (const auto& e : d.Extras.value_or(std::vector<BudgetItem>{})) extras.insert(e.ID);
  auto kindOf = [&](const std::string& id) {
    auto k = kinds.find(id);
    return k == kinds.end() ? std::string() : k->second;
  };
  auto add = [&](const std::string& id, Role role, std::string kind, std::optional<int64_t> est) {
    if (id.empty() || !out.ids.insert(id).second) return;
    const store::DaySegment* seg = segmentOf(s, id);
    if (!seg) return;  // its source was deleted: gone from the day
    Entry e;
    e.id = id;
    e.role = role;
    e.kind = kind.empty() ? "new" : std::move(kind);
    e.est = est ? *est : (role == Role::Other ? takeEstimate(*seg) : freshEstimate(*seg));
    e.queued = queued.count(id) != 0;
    e.draft = id == d.Draft.SegmentID;
    auto a = s.answers.find(id);
    e.answers = a == s.answers.end() ? 0 : a->second;
    auto b = before.find(id);
    e.before = b == before.end() ? 0 : b->second;
    e.seg = seg;
    out.entries.push_back(std::move(e));
  };
  for (const auto& b : d.Base.value_or(std::vector<BudgetItem>{})) add(b.ID, Role::Base, b.Kind, b.EstimatedMs);
  for (const auto& a : d.Again.value_or(std::vector<AgainItem>{})) {
    if (out.ids.count(a.ID) || extras.count(a.ID) || kindOf(a.ID) == "new") continue;  // a take of another kind of sentence
    add(a.ID, Role::Other, "review", a.EstimatedMs);
  }
  for (const auto& e : d.Extras.value_or(std::vector<BudgetItem>{})) add(e.ID, Role::Within, "new", e.EstimatedMs);
  auto loose = [&](const std::string& id) {
    if (kindOf(id) == "review") {
      add(id, Role::Other, "review", std::nullopt);
    } else {
      add(id, Role::Beyond, "new", std::nullopt);
    }
  };
  for (const auto& id : queue) loose(id);
  for (const auto& [id, n] : s.answers) loose(id);  // answered while queued, whatever the draft lost since

  int64_t baseReview = 0, baseNew = 0, others = 0, within = 0, beyond = 0;
  for (const auto& e : out.entries) {
    if (e.role == Role::Base) (e.kind == "review" ? baseReview : baseNew) += 1;
    if (!stillHeld(s, e)) continue;
    if (e.role == Role::Other) ++others;
    if (e.role == Role::Within) ++within;
    if (e.role == Role::Beyond && e.kept()) ++beyond;
  }
  out.fixed = out.ids;
  for (const auto& e : out.entries) {
    if (e.role == Role::Beyond && !e.kept()) out.fixed.erase(e.id);
  }
  out.roomReview = s.reviewLimit - baseReview - others;
  out.roomNew = s.newLimit - baseNew - within - beyond;
  return out;
}

// The first `room` of `candidates` that the day does not hold.
std::vector<const store::DaySegment*> fill(const Snapshot& s, const Shape& shape,
                                           const std::vector<std::string>& candidates, int64_t room) {
  std::vector<const store::DaySegment*> out;
  for (const auto& id : candidates) {
    if (static_cast<int64_t>(out.size()) >= room) break;
    const store::DaySegment* g = segmentOf(s, id);
    if (g && !shape.fixed.count(id)) out.push_back(g);
  }
  return out;
}

}  // namespace

Result<Snapshot> Load(const Context& ctx, store::Store& db, const store::DailySession& row, SessionDraft draft,
                      int64_t now, int64_t reviewLimit, int64_t newLimit, int dayStartHour, int64_t beyondWanted,
                      std::optional<int64_t> dueByTomorrowEnd) {
  Snapshot s;
  s.row = row;
  s.now = now;
  s.reviewLimit = reviewLimit;
  s.newLimit = newLimit;
  s.draft = std::move(draft);
  s.dayEnd = s.draft.EndsAt;
  s.tomorrowEnd = s.draft.TomorrowEndsAt;
  if (s.dayEnd == 0 || s.tomorrowEnd == 0) {
    DV_ASSIGN_OR_RETURN(scheduler::Day window, windowForSessionDay(row.Day, dayStartHour));
    s.dayEnd = window.End;
    s.tomorrowEnd = window.NextEnd;
  }
  auto answers = store::SessionAttemptCounts(ctx, db, row.ID);
  if (!answers) return mapError(answers.error());
  s.answers = std::move(*answers);

  std::vector<std::string> named;
  const SessionDraft& d = s.draft;
  for (const auto& b : d.Base.value_or(std::vector<BudgetItem>{})) named.push_back(b.ID);
  for (const auto& a : d.Again.value_or(std::vector<AgainItem>{})) named.push_back(a.ID);
  for (const auto& e : d.Extras.value_or(std::vector<BudgetItem>{})) named.push_back(e.ID);
  for (const auto& id : d.Queue.value_or(std::vector<std::string>{})) named.push_back(id);
  for (const auto& [id, n] : s.answers) named.push_back(id);
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  auto known = store::DaySegments(ctx, db, named, kMaxText);
  if (!known) return mapError(known.error());
  for (auto& g : *known) s.segments.emplace(g.ID, std::move(g));

  if (!s.draft.Base) {
    // A draft written before base lists: its queue is the plan as made.
    const auto kinds = d.Kinds.value_or(std::map<std::string, std::string>{});
    s.draft.Base.emplace();
    for (const auto& id : d.Queue.value_or(std::vector<std::string>{})) {
      const store::DaySegment* g = segmentOf(s, id);
      if (!g) continue;
      auto k = kinds.find(id);
      s.draft.Base->push_back({id, k == kinds.end() ? "" : k->second, freshEstimate(*g)});
    }
  }

  const Shape shape = shapeOf(s);
  std::set<std::string> skip = shape.fixed;
  for (const auto& [id, n] : s.answers) skip.insert(id);
  auto reviews = store::DayReviewCandidates(ctx, db, s.dayEnd, kMaxText, skip, std::max<int64_t>(0, shape.roomReview));
  if (!reviews) return mapError(reviews.error());
  auto news = store::DayNewCandidates(ctx, db, kMaxText, false, skip, std::max<int64_t>(0, shape.roomNew));
  if (!news) return mapError(news.error());
  for (auto& g : *reviews) {
    s.reviewFill.push_back(g.ID);
    skip.insert(g.ID);
    s.segments.emplace(g.ID, std::move(g));
  }
  for (auto& g : *news) {
    s.newFill.push_back(g.ID);
    skip.insert(g.ID);
    s.segments.emplace(g.ID, std::move(g));
  }
  if (beyondWanted > 0) {
    auto more = store::DayNewCandidates(ctx, db, kMaxText, true, skip, beyondWanted);
    if (!more) return mapError(more.error());
    for (auto& g : *more) {
      s.beyond.push_back(g.ID);
      s.segments.emplace(g.ID, std::move(g));
    }
  }
  if (dueByTomorrowEnd) {
    s.dueByTomorrowEnd = *dueByTomorrowEnd;
    return s;
  }
  auto due = store::CountDueReviews(ctx, db, s.tomorrowEnd);
  if (!due) return mapError(due.error());
  s.dueByTomorrowEnd = *due;
  return s;
}

namespace {

std::string kindOf(const Entry& e) { return e.role == Role::Base ? e.kind : (e.role == Role::Other ? "review" : "new"); }

// The day's order: the plan as made, reviews taken in (then those the limit leaves room for), new
// sentences taken in (then those the limit leaves room for), extra time.
template <class OnEntry, class OnFill>
void inOrder(const Snapshot& s, const Shape& shape, OnEntry&& onEntry, OnFill&& onFill) {
  for (Role role : {Role::Base, Role::Other, Role::Within, Role::Beyond}) {
    for (const auto& e : shape.entries) {
      if (e.role == role) onEntry(e);
    }
    if (role == Role::Other) {
      for (const auto* g : fill(s, shape, s.reviewFill, shape.roomReview)) onFill(*g, "review");
    }
    if (role == Role::Within) {
      for (const auto* g : fill(s, shape, s.newFill, shape.roomNew)) onFill(*g, "new");
    }
  }
}

}  // namespace

View Describe(const Snapshot& s) {
  const Shape shape = shapeOf(s);
  View v;
  v.expired = s.now >= s.dayEnd;
  int64_t pendingDue = 0;
  auto onEntry = [&](const Entry& e) {
    const bool held = stillHeld(s, e);
    const bool cut = !e.queued && !e.kept();
    if (e.pending() && e.seg->DueAt && *e.seg->DueAt < s.tomorrowEnd) ++pendingDue;
    if (!cut) v.estimatedMs += e.est + (e.before > 0 ? takeEstimate(*e.seg) : 0);
    if (owed(s, e)) {
      v.stillToday.push_back(e.id);
      v.owedMs += takeEstimate(*e.seg);
    }
    const bool extraTime = e.role == Role::Beyond && !e.kept();
    if (held && !extraTime) v.fullMs += e.est + (e.kept() && hasTake(s, e) ? takeEstimate(*e.seg) : 0);
    // Not held any more (answered elsewhere, or extra time no longer chosen): the next
    // reshaping lets it go; until then it shows only while queued.
    if (cut && !held) return;
    if (cut) (kindOf(e) == "review" ? v.cutReview : v.cutNew) += 1;
    if (!cut && e.role == Role::Beyond) v.extraNew += 1;
    Item it;
    it.ID = e.id;
    it.role = e.role;
    it.kind = kindOf(e);
    it.state = cut ? "cut" : (e.role == Role::Beyond ? "extra" : "planned");
    it.done = e.answers > e.before;
    it.takenAgain = e.before > 0;
    v.items.push_back(std::move(it));
  };
  auto onFill = [&](const store::DaySegment& g, const std::string& kind) {
    if (kind == "review") {
      v.fullMs += takeEstimate(g);
      v.stillToday.push_back(g.ID);
      return;
    }
    v.fullMs += freshEstimate(g);
    if (shape.ids.count(g.ID)) return;  // queued in extra time already
    v.newWaiting.push_back(g.ID);
    if (s.row.StartedAt && g.SourceCreatedAt >= *s.row.StartedAt) ++v.cameIn;
  };
  inOrder(s, shape, onEntry, onFill);
  if (v.expired) {
    v.owedMs = 0;
    v.stillToday.clear();
    v.newWaiting.clear();
    v.cameIn = 0;
    pendingDue = 0;
  }
  v.tomorrowDue =
      std::max<int64_t>(0, s.dueByTomorrowEnd - pendingDue - static_cast<int64_t>(v.stillToday.size()));
  return v;
}

Replanned Replan(const Snapshot& s, int64_t budgetMs) {
  const Shape shape = shapeOf(s);
  Replanned r;
  SessionDraft& d = r.draft;
  d = s.draft;
  d.Queue.emplace();
  if (!d.Kinds) d.Kinds.emplace();
  d.CutReview = d.CutNew = d.ExtraNew = d.EstimatedMs = 0;
  std::vector<AgainItem> again;
  std::vector<BudgetItem> extras;

  // What is always kept is charged first.
  int64_t spent = 0;
  for (const auto& e : shape.entries) {
    if (e.kept()) spent += e.est + (hasTake(s, e) ? takeEstimate(*e.seg) : 0);
  }
  int64_t remaining = std::max<int64_t>(0, budgetMs - spent);
  bool cut = false;
  // Whether the queue holds something still to practise. A chosen time never leaves the day with
  // nothing while sentences wait: until something is left to practise, the first sentence that
  // may be cut is kept even when it is longer than the time chosen. A budget of nothing is the
  // one choice that empties the day.
  bool left = false;
  for (const auto& e : shape.entries) {
    if (e.kept() && stillHeld(s, e) && e.seg->Ready && (e.answers <= e.before || owed(s, e))) left = true;
  }

  auto queue = [&](const std::string& id, const std::string& kind, int64_t cost) {
    d.Queue->push_back(id);
    if (!d.Kinds->count(id)) (*d.Kinds)[id] = kind;
    d.EstimatedMs += cost;
    (kind == "review" ? r.plannedReview : r.plannedNew) += 1;
  };
  // What may be cut is kept while nothing before it was cut and it fits.
  auto fits = [&](const std::string& kind, int64_t est) {
    if (!cut && (est <= remaining || (!left && budgetMs > 0))) {
      remaining = std::max<int64_t>(0, remaining - est);
      left = true;
      return true;
    }
    (kind == "review" ? d.CutReview : d.CutNew) += 1;
    cut = true;
    return false;
  };
  std::set<std::string> queued;
  auto onEntry = [&](const Entry& e) {
    if (!stillHeld(s, e)) return;
    if (e.role == Role::Beyond && !e.kept()) return;  // extra time is chosen afresh below
    const bool take = e.kept() && hasTake(s, e);
    const int64_t before = take && owed(s, e) ? e.answers : e.before;
    const int64_t takeMs = take ? takeEstimate(*e.seg) : 0;
    const std::string kind = kindOf(e);
    if (e.kept() || fits(kind, e.est)) {
      queue(e.id, kind, e.est + takeMs);
      queued.insert(e.id);
      if (e.role == Role::Beyond) d.ExtraNew += 1;
    }
    if (e.role == Role::Other) {
      again.push_back({e.id, "review", e.est, before});
    } else if (before > 0) {
      again.push_back({e.id, "review", takeMs, before});
    }
    if (e.role == Role::Within) extras.push_back({e.id, "new", e.est});
  };
  auto onFill = [&](const store::DaySegment& g, const std::string& kind) {
    const int64_t est = kind == "review" ? takeEstimate(g) : freshEstimate(g);
    if (fits(kind, est)) {
      queue(g.ID, kind, est);
      queued.insert(g.ID);
    }
    if (kind == "review") {
      again.push_back({g.ID, "review", est, 0});
    } else {
      extras.push_back({g.ID, "new", est});
    }
  };
  inOrder(s, shape, onEntry, onFill);
  if (!cut) {
    for (const auto& id : s.beyond) {
      const store::DaySegment* g = segmentOf(s, id);
      if (!g || shape.fixed.count(id) || queued.count(id)) continue;
      const int64_t est = freshEstimate(*g);
      if (est > remaining) break;
      remaining -= est;
      queue(id, "new", est);
      d.ExtraNew += 1;
    }
  }
  if (s.draft.Again || !again.empty()) d.Again = std::move(again);
  d.Extras = std::move(extras);
  return r;
}

}  // namespace dovira::service::day

// Seeded random walks over learning days: imports, answers right and wrong, shown answers, saved
// drafts, every choice of time in any order, deleted sources, the clock moving within the day and
// past its start, and changed limits. After every step the day must keep its word: nothing it held
// leaves without being done, still to do or counted as cut (and brought back by the full time);
// a choice of time undone gives the day back as it was; a sentence missed today comes back
// whatever waits past the review limit; the sentence holding the unfinished answer is never cut;
// the counts the screens show agree with what comes next; what the day says is still due today,
// waiting and came in is exactly what the full time then takes in (told apart by the library's
// own due times and the sources' arrival); and tomorrow's count holds every review due by then
// that today will not practise.
//
// Only the Today and Practice objects' own methods are used, with the store read directly for
// what the learner could see elsewhere (due times, the saved answer). DOVIRA_WALK_SEEDS runs more
// seeds.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "service/practice_service.h"
#include "service/session_draft.h"
#include "service/today_service.h"
#include "store/records_testutil.h"

namespace dovira::service {
namespace {

constexpr int64_t kStart = 1'715'331'600'000;  // 2024-05-10T09:00:00Z, the day starts at 04:00
constexpr int64_t kMinute = 60'000;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;

struct Option {
  std::string id;
  int64_t budgetMs;
};

// The time choices the Today screen offers for a plan's full time (frontend/src/today/day.ts).
std::vector<Option> optionsFor(int64_t full) {
  std::vector<Option> out;
  if (full > 360'000) out.push_back({"short", 300'000});
  if (full > 0) out.push_back({"full", full});
  out.push_back({"more", full + 480'000});
  return out;
}

// The option the screen marks as chosen for a plan (frontend/src/today/day.ts).
std::string chosenFor(const json::Value& plan) {
  const int64_t full = plan.value("fullEstimatedMs", int64_t{0});
  const std::vector<Option> opts = optionsFor(full);
  const bool hasFull = std::any_of(opts.begin(), opts.end(), [](const Option& o) { return o.id == "full"; });
  const bool none = !plan.contains("budgetMs") || plan["budgetMs"].is_null();
  if (hasFull && (none || plan["budgetMs"].get<int64_t>() == full)) return "full";
  const int64_t budget = none ? full : plan["budgetMs"].get<int64_t>();
  Option best = opts[0];
  for (const auto& o : opts) {
    if (std::llabs(o.budgetMs - budget) < std::llabs(best.budgetMs - budget)) best = o;
  }
  return best.id;
}

struct ItemState {
  std::string kind, state;
  bool done = false, again = false;
  bool operator==(const ItemState&) const = default;
};

class Walk {
 public:
  Walk(uint32_t seed, const std::filesystem::path& file) : rng(seed), seed(seed) {
    auto s = store::Store::Open(ctx, file);
    if (!s) throw std::runtime_error(s.error().text());
    db = std::make_unique<store::Store>(std::move(*s));
    // A throw-away database of one connection: nothing needs to reach the disk, nobody else locks it.
    (void)db->execute(ctx, "PRAGMA synchronous=OFF");
    (void)db->execute(ctx, "PRAGMA locking_mode=EXCLUSIVE");
    cfg = settings::Defaults();
    cfg.reviewLimit = pick(0, 4);
    cfg.newLimit = pick(0, 6);
    today = NewTodayService({*db, domain, clock, [this] { return cfg; }});
    practice = NewPracticeService({*db, domain, clock, [this] { return cfg; }});
  }
  ~Walk() {
    if (db) (void)db->Close();
  }

  // Runs `steps` random steps; returns the first broken promise, or empty.
  std::string run(int steps) {
    // The library as it stood some hours before the day's plan: none of it came in after.
    clock.set(kStart - pick(1, 11) * kHour);
    if (chance(2)) importSource(true);
    if (chance(2)) importSource(false);
    clock.set(kStart);
    if (!startDay()) return failure;
    for (int i = 0; i < steps && failure.empty(); ++i) {
      const std::string step = oneStep();
      log << step << "; ";
      if (failure.empty()) check(step);
    }
    return failure.empty() ? "" : failure + "\n  steps: " + log.str();
  }

 private:
  int64_t pick(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); }
  bool chance(int in) { return pick(1, in) == 1; }

  void fail(const std::string& what) {
    if (failure.empty()) failure = "seed " + std::to_string(seed) + ": " + what;
  }

  Result<json::Value> call(const ServiceObject& obj, const std::string& method, const json::Value& args) {
    for (const auto& m : obj.methods) {
      if (m.name == method) return m.fn(ctx, args);
    }
    return Error(newError("no method " + method));
  }
  json::Value must(const ServiceObject& obj, const std::string& method, const json::Value& args) {
    auto r = call(obj, method, args);
    if (!r) {
      fail(method + " failed: " + r.error().text());
      return json::Value();
    }
    return *r;
  }

  // A source whose sentences arrive now; some with review states from earlier days (overdue, due
  // later today, tomorrow, later), as a library used for a while has.
  void importSource(bool withReviews) {
    const std::string src = "s" + std::to_string(++sources);
    (void)store::PutSource(ctx, *db, store::testing::makeSource(src, clock.nowMs()));
    std::vector<store::Segment> segs;
    const int n = static_cast<int>(pick(1, 6));
    for (int i = 0; i < n; ++i) {
      store::Segment g = store::testing::makeSegment(src + "-" + std::to_string(i), src, i);
      g.StartMs = 0;
      g.EndMs = pick(1, 40) * 1000;
      segs.push_back(g);
    }
    (void)store::PutSegments(ctx, *db, segs);
    importedAt[src] = clock.nowMs();
    if (!withReviews) return;
    for (const auto& g : segs) {
      if (chance(3)) continue;
      const int64_t offsets[] = {-3 * kDay, -kHour, 5 * kHour, kDay, 3 * kDay};
      const int64_t due = clock.nowMs() + offsets[pick(0, 4)];
      store::ReviewState st{g.ID, "review", due, 1, 0, 3, 5, due - kDay};
      (void)store::PutReviewState(ctx, *db, st);
    }
  }

  bool startDay() {
    json::Value p = must(today, "Plan", json::Value::array());
    if (!failure.empty()) return false;
    if (p["id"].get<std::string>() != session) {
      session = p["id"].get<std::string>();
      held.clear();
      auto row = store::GetDailySession(ctx, *db, session);
      planMadeAt = row && row->StartedAt ? *row->StartedAt : clock.nowMs();
      auto d = decodeSessionDraft(row ? row->Draft : "");
      dayEnd = d ? d->EndsAt : 0;
      tomorrowEnd = d ? d->TomorrowEndsAt : 0;
      missed.clear();
    }
    return true;
  }

  json::Value plan() { return must(today, "Plan", json::Value::array()); }
  json::Value items() { return must(today, "Items", json::Value::array({session})); }
  json::Value summary() { return must(today, "Summary", json::Value::array({session})); }
  json::Value next(const std::string& after = "") {
    if (after.empty()) return must(today, "Next", json::Value::array({session}));
    return must(today, "Next", json::Value::array({session, {{"after", after}}}));
  }

  std::map<std::string, ItemState> tape() {
    std::map<std::string, ItemState> out;
    for (const auto& it : items()) {
      out[it["segmentId"].get<std::string>()] = {it["kind"].get<std::string>(), it["state"].get<std::string>(),
                                                it["done"].get<bool>(), it.value("takenAgain", false)};
    }
    return out;
  }

  json::Value choose(int64_t budget) {
    return must(today, "PlanWith", json::Value::array({{{"budgetMs", budget}}}));
  }

  // Chooses the option; the full time is checked against what the day said before it: it takes
  // in exactly the reviews said to be still due today and the new sentences said to wait (those
  // of sources that arrived after the plan being the ones that came in), brings back everything
  // cut, and leaves nothing cut or still waiting.
  void chooseChecked(const Option& o) {
    if (o.id != "full" || o.budgetMs <= 0) {
      choose(o.budgetMs);
      return;
    }
    const auto before = tape();
    const json::Value s = summary();
    readLibrary();
    const int64_t dueBy = dueByTomorrowEnd();
    if (!failure.empty()) return;
    choose(o.budgetMs);
    const auto after = tape();
    const json::Value s2 = summary();
    readLibrary();
    if (!failure.empty()) return;
    int64_t stillToday = 0, waiting = 0, cameIn = 0, pendingDue = 0;
    for (const auto& [id, it] : before) {
      if (it.state == "cut" || it.done) continue;
      auto due = dueOf(id);
      if (due && *due < tomorrowEnd) ++pendingDue;
    }
    std::string taken;
    for (const auto& [id, it] : after) {
      if (it.state == "cut") fail("the full time left " + id + " cut");
      if (it.done) continue;
      auto was = before.find(id);
      if (was != before.end() && was->second.state == "cut") continue;  // brought back
      if (was != before.end() && !was->second.done) continue;           // held already
      taken += id + " ";
      auto due = dueOf(id);
      if (due && *due < dayEnd) {
        ++stillToday;
      } else if (!due) {
        ++waiting;
        if (arrivedAt(id) >= planMadeAt) ++cameIn;
      } else {
        fail("the full time took in " + id + ", due only after today");
      }
    }
    for (const auto& [id, it] : before) {
      if (it.state != "cut" || !exists(id)) continue;
      auto now = after.find(id);
      if (now == after.end() || now->second.done) fail("the full time did not bring back the cut " + id);
    }
    auto said = [&](const char* what, const json::Value& v, int64_t want) {
      if (v.value(what, int64_t{-1}) != want) {
        fail(std::string(what) + " said " + v.value(what, json::Value()).dump() + " before the full time, which then took in " +
             std::to_string(want) + " such: " + taken);
      }
    };
    said("todayDue", s, stillToday);
    said("newWaiting", s, waiting);
    said("cameIn", s, cameIn);
    said("tomorrowDue", s, dueBy - pendingDue - stillToday);
    if (s2["todayDue"].get<int64_t>() != 0 || s2["newWaiting"].get<int64_t>() != 0) {
      fail("after the full time the day still says " + s2.dump());
    }
  }

  int64_t arrivedAt(const std::string& segment) {
    auto it = importedAt.find(segment.substr(0, segment.find('-')));
    return it == importedAt.end() ? -1 : it->second;
  }

  // Reviews of ready sources due before the next learning day ends, as the library holds them.
  int64_t dueByTomorrowEnd() {
    auto r = db->query(ctx,
                       "SELECT count(*) FROM review_state r JOIN segment g ON g.id=r.segment_id JOIN source s ON "
                       "s.id=g.source_id WHERE s.status='ready' AND r.due_at<?",
                       {tomorrowEnd});
    if (!r || r->rows.empty()) {
      fail("reading the reviews due by tomorrow");
      return 0;
    }
    return std::get<int64_t>(r->rows[0][0]);
  }
  Option optionNamed(const std::string& id) {
    for (const auto& o : optionsFor(plan()["fullEstimatedMs"].get<int64_t>())) {
      if (o.id == id) return o;
    }
    return {"", -1};
  }

  std::string oneStep() {
    switch (pick(0, 10)) {
      case 0:
        importSource(chance(2));
        return "import";
      case 1:
      case 2:
        return answerNext(chance(2));
      case 3: {
        // Show answer: the sentence stays to do and the session moves on past it.
        json::Value n = next();
        if (!failure.empty() || n["done"].get<bool>()) return "show answer on a done day";
        json::Value after = next(n["segmentId"].get<std::string>());
        if (after["done"].get<bool>()) fail("moving on from a sentence still to do ended the day");
        return "show answer";
      }
      case 4: {
        json::Value n = next();
        if (!failure.empty() || n["done"].get<bool>()) return "draft on a done day";
        // Mostly on the sentence that comes next; else on another still to do, opened out of
        // order as the page allows, which a shorter time could cut were the draft not holding it.
        std::string seg = n["segmentId"].get<std::string>();
        if (chance(2)) {
          const std::set<std::string> toDo = pendingIds();
          if (!toDo.empty()) seg = *std::next(toDo.begin(), pick(0, static_cast<int64_t>(toDo.size()) - 1));
        }
        json::Value typed = {{"segmentId", seg}, {"mode", "full"}, {"input", "half an ans"}, {"rate", 1}};
        must(today, "SaveDraft", json::Value::array({session, typed}));
        return "save draft " + seg;
      }
      case 5:
      case 6:
        return chooseThereAndBack();
      case 7: {
        // What the finished day offers: the full day takes in what is still due and what came in.
        json::Value s = summary();
        const int64_t waiting = s["todayDue"].get<int64_t>() + s["newWaiting"].get<int64_t>();
        if (waiting == 0) return "nothing to take in";
        // Extra time is chosen afresh: what it held may go, the rest stays to do.
        std::set<std::string> before;
        for (const auto& [id, it] : tape()) {
          if (it.state != "cut" && it.state != "extra" && !it.done) before.insert(id);
        }
        const json::Value was = items();
        chooseChecked(optionNamed("full"));
        const std::set<std::string> after = pendingIds();
        if (static_cast<int64_t>(after.size()) < static_cast<int64_t>(before.size()) + waiting) {
          fail("taking in " + std::to_string(waiting) + " waiting sentences left " + std::to_string(after.size()) +
               " to do (was " + std::to_string(before.size()) + "): " + was.dump() + " became " + items().dump());
        }
        return "choose full to take in " + std::to_string(waiting);
      }
      case 8: {
        if (sources == 0) return "no source to delete";
        const std::string src = "s" + std::to_string(pick(1, sources));
        (void)store::DeleteSource(ctx, *db, src);
        deleted.insert(src);
        return "delete " + src;
      }
      case 9: {
        if (chance(4)) {
          clock.set(dayEnd + pick(0, 3) * kHour);  // past the day start: a new learning day
          startDay();
          return "next day";
        }
        const int64_t room = dayEnd - clock.nowMs() - 1;
        clock.advance(std::min<int64_t>(room, pick(1, 90) * kMinute));
        return "later today";
      }
      default:
        cfg.reviewLimit = pick(0, 4);
        cfg.newLimit = pick(0, 6);
        return "limits " + std::to_string(cfg.reviewLimit) + "/" + std::to_string(cfg.newLimit);
    }
  }

  std::string answerNext(bool right) {
    json::Value n = next();
    if (!failure.empty() || n["done"].get<bool>()) return "answer on a done day";
    const std::string seg = n["segmentId"].get<std::string>();
    const std::string typed = right ? "Sentence " + seg + "." : "nothing like it";
    json::Value in = {{"mode", "full"}, {"input", typed}, {"rate", 1.0}, {"durationMs", 3000}};
    must(practice, "Submit", json::Value::array({seg, in}));
    if (!right) missed.insert(seg);
    clock.advance(std::min<int64_t>(dayEnd - clock.nowMs() - 1, kMinute));
    return (right ? "right " : "wrong ") + seg;
  }

  // A, then B, then A again: the day of the first A.
  std::string chooseThereAndBack() {
    std::vector<Option> opts = optionsFor(plan()["fullEstimatedMs"].get<int64_t>());
    const std::string a = opts[pick(0, static_cast<int64_t>(opts.size()) - 1)].id;
    const std::string b = opts[pick(0, static_cast<int64_t>(opts.size()) - 1)].id;
    const Option first = optionNamed(a);
    chooseChecked(first);
    checkChoice(first);
    const json::Value planA = plan();
    const auto tapeA = tape();
    const Option second = optionNamed(b);
    if (second.budgetMs < 0) return "choose " + a;
    check("choose " + a + " then " + b + " (before " + b + ")");
    chooseChecked(second);
    checkChoice(second);
    check("choose " + a + " then " + b);
    const Option again = optionNamed(a);
    if (again.budgetMs != first.budgetMs) {
      fail("option " + a + " changed its time from " + std::to_string(first.budgetMs) + " to " +
           std::to_string(again.budgetMs) + " by choosing " + b);
    }
    choose(again.budgetMs);
    const json::Value planA2 = plan();
    if (tape() != tapeA || planA2 != planA) {
      fail("choosing " + a + ", " + b + ", " + a + " did not give the day of the first " + a + ": " + planA.dump() +
           " then " + planA2.dump());
    }
    return "choose " + a + ", " + b + ", " + a;
  }

  // Every option has a time above nothing, and the plan the choice gives shows that option as
  // chosen; no choice ends a day that still holds a sentence to do; a missed sentence due again
  // and the sentence holding the unfinished answer are never left out.
  void checkChoice(const Option& o) {
    if (o.budgetMs <= 0) fail("option " + o.id + " offers no time");
    const json::Value p = plan();
    if (!failure.empty()) return;
    if (p["budgetMs"] != json::Value(o.budgetMs) || chosenFor(p) != o.id) {
      fail("choosing " + o.id + " (" + std::to_string(o.budgetMs) + " ms) gave a plan the screen shows as " + chosenFor(p) +
           ": " + p.dump());
    }
    auto row = store::GetDailySession(ctx, *db, session);
    const bool finished = row && row->FinishedAt.has_value();
    const auto t = tape();
    readLibrary();
    if (row) {
      auto d = decodeSessionDraft(row->Draft);
      const std::string typing = d ? d->Draft.SegmentID : "";
      auto it = t.find(typing);
      if (!typing.empty() && exists(typing) && (it == t.end() || it->second.state == "cut")) {
        fail("choosing " + o.id + " cut " + typing + ", which holds the unfinished answer");
      }
    }
    bool toDo = false;
    for (const auto& [id, it] : t) toDo = toDo || (it.state != "cut" && !it.done);
    if (finished && toDo) fail("choosing " + o.id + " finished a day that holds a sentence to do");
    for (const auto& id : missed) {
      if (owedNotPending(id, t)) {
        fail("choosing " + o.id + " left the missed sentence " + id + " out of the day");
      }
    }
  }

  std::set<std::string> pendingIds() {
    std::set<std::string> out;
    for (const auto& [id, it] : tape()) {
      if (it.state != "cut" && !it.done) out.insert(id);
    }
    return out;
  }

  // What the library holds now: every segment, with its due time when it has one.
  void readLibrary() {
    segmentsNow.clear();
    dueNow.clear();
    auto r = db->query(ctx, "SELECT g.id,r.due_at FROM segment g LEFT JOIN review_state r ON r.segment_id=g.id");
    if (!r) return fail("reading the library: " + r.error().text());
    for (const auto& row : r->rows) {
      const std::string id = std::get<std::string>(row[0]);
      segmentsNow.insert(id);
      if (auto* due = std::get_if<int64_t>(&row[1])) dueNow[id] = *due;
    }
  }
  std::optional<int64_t> dueOf(const std::string& id) {
    auto it = dueNow.find(id);
    return it == dueNow.end() ? std::nullopt : std::optional<int64_t>(it->second);
  }
  bool exists(const std::string& id) { return segmentsNow.count(id) != 0; }
  // A sentence missed today, due again before the day ends, that the day does not hold to do.
  bool owedNotPending(const std::string& id, const std::map<std::string, ItemState>& t) {
    if (!exists(id)) return false;
    auto due = dueOf(id);
    if (!due || *due >= dayEnd) return false;
    auto it = t.find(id);
    return it == t.end() || it->second.done || it->second.state == "cut";
  }

  void check(const std::string& step) {
    if (!failure.empty()) return;
    startDay();
    if (clock.nowMs() >= dayEnd) return;
    const json::Value p = plan();
    const auto t = tape();
    const json::Value s = summary();
    readLibrary();
    if (!failure.empty()) return;
    auto where = [&](const std::string& what) { fail("after " + step + ": " + what); };

    // Nothing the day held leaves without a word.
    int64_t cut = 0;
    for (const auto& [id, it] : t) cut += it.state == "cut" ? 1 : 0;
    for (const auto& [id, was] : held) {
      if (t.count(id) || !exists(id)) continue;
      const bool extraTime = was.state == "extra" && !was.done;
      // Extra time is chosen afresh when a time is chosen, and when the sources change (the day
      // is then shaped again to the same choice).
      const bool reshaped = step.rfind("choose", 0) == 0 || step == "import" || step.rfind("delete", 0) == 0;
      if (!(extraTime && reshaped)) where(id + " (" + was.state + ") left the day");
    }
    if (p["cutReview"].get<int64_t>() + p["cutNew"].get<int64_t>() != cut) {
      where("the plan counts " + std::to_string(p["cutReview"].get<int64_t>() + p["cutNew"].get<int64_t>()) +
            " cut, the list shows " + std::to_string(cut));
    }
    held = t;

    // The steps of the day agree with what comes next.
    int64_t total = 0, done = 0;
    for (const auto& [id, it] : t) {
      if (it.state == "cut") continue;
      total += 1 + (it.again ? 1 : 0);
      done += (it.again ? 1 : 0) + (it.done ? 1 : 0);
    }
    const json::Value n = next();
    if (!failure.empty()) return;
    if (done < total && n["done"].get<bool>()) where(std::to_string(done) + " of " + std::to_string(total) + " but nothing comes next");
    if (done >= total && !n["done"].get<bool>()) where("all " + std::to_string(total) + " done but " + n.dump() + " comes next");
    if (!n["done"].get<bool>()) {
      auto it = t.find(n["segmentId"].get<std::string>());
      if (it == t.end() || it->second.done || it->second.state == "cut") where(n.dump() + " comes next but is not to do");
      if (p["fullEstimatedMs"].get<int64_t>() <= 0) where("a day with sentences to do offers no full time");
    }
    if (cut > 0 && p["fullEstimatedMs"].get<int64_t>() <= 0) where("a day with cut sentences offers no full time");

    // A missed sentence due again today is still today's, whatever waits past the review limit.
    int64_t owedCount = 0;
    for (const auto& id : missed) owedCount += owedNotPending(id, t) ? 1 : 0;
    if (s["todayDue"].get<int64_t>() < owedCount) {
      where(std::to_string(owedCount) + " missed sentences due again today, but still today says " + s["todayDue"].dump());
    }
    // Came in: only new sentences of sources that arrived after the plan was made.
    int64_t arrived = 0;
    for (const auto& [src, at] : importedAt) {
      if (at < planMadeAt || deleted.count(src)) continue;  // the same instant as the plan is after it
      arrived += 1;
    }
    if (s.value("cameIn", int64_t{0}) > 0 && arrived == 0) where("sentences came in, but no source arrived after the plan");
    if (s.value("cameIn", int64_t{0}) > s["newWaiting"].get<int64_t>()) where("more came in than wait");

    // Tomorrow: every review due by then that today will not practise.
    const int64_t dueBy = dueByTomorrowEnd();
    int64_t pendingDue = 0;
    for (const auto& [id, it] : t) {
      if (it.state == "cut" || it.done) continue;
      auto due = dueOf(id);
      if (due && *due < tomorrowEnd) ++pendingDue;
    }
    const int64_t wantTomorrow = dueBy - pendingDue - s["todayDue"].get<int64_t>();
    if (s["tomorrowDue"].get<int64_t>() != wantTomorrow) {
      where("tomorrow says " + s["tomorrowDue"].dump() + ", but " + std::to_string(dueBy) + " are due by then, " +
            std::to_string(pendingDue) + " to do today and " + s["todayDue"].dump() + " still today");
    }
  }

  std::mt19937 rng;
  uint32_t seed;
  Context ctx = Context::background();
  std::unique_ptr<store::Store> db;
  FakeClock clock{kStart};
  std::mutex domain;
  settings::Config cfg;
  ServiceObject today, practice;
  int sources = 0;
  std::map<std::string, int64_t> importedAt;
  std::set<std::string> deleted;
  std::string session;
  int64_t planMadeAt = 0, dayEnd = 0, tomorrowEnd = 0;
  std::map<std::string, ItemState> held;
  std::set<std::string> segmentsNow;
  std::map<std::string, int64_t> dueNow;
  std::set<std::string> missed;
  std::ostringstream log;
  std::string failure;
};

TEST(TodayWalk, TheDayKeepsItsWord) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Each walk's database and its many small calls free memory that the allocator would hand back
  // to the system and take again a moment later; every hand-back flushes the address space on
  // every processor the process ran on, which a loaded machine makes wait its turn on each (most
  // of this test's time there). The process keeps what it had instead.
  ::mallopt(M_TRIM_THRESHOLD, 512 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  int seeds = 120, first = 1;
  if (const char* n = std::getenv("DOVIRA_WALK_SEEDS")) seeds = std::max(1, std::atoi(n));
  if (const char* n = std::getenv("DOVIRA_WALK_SEED")) first = seeds = std::max(1, std::atoi(n));
  store::testing::TempDir dir;
  // Every walk starts from a copy of one migrated database.
  const auto blank = dir / "blank.db";
  {
    Context ctx = Context::background();
    auto made = store::Store::Open(ctx, blank);
    ASSERT_TRUE(made) << made.error().text();
    ASSERT_FALSE(made->Close());
  }
  // The walks share nothing but the blank database they copy: a few run at once, each seed
  // whole on one thread, so that a loaded machine gives the test more than one turn at a time.
  std::atomic<int> nextSeed{first}, failed{0};
  std::mutex reportMu;
  auto walker = [&] {
    for (int seed = nextSeed++; seed <= seeds && failed < 3; seed = nextSeed++) {
      const auto file = dir / ("walk-" + std::to_string(seed) + ".db");
      std::filesystem::copy_file(blank, file);
      std::string broken;
      try {
        Walk w(static_cast<uint32_t>(seed), file);
        broken = w.run(30);
      } catch (const std::exception& e) {
        broken = "seed " + std::to_string(seed) + ": " + e.what();
      }
      for (const char* tail : {"", "-wal", "-shm"}) std::filesystem::remove(file + tail);
      if (!broken.empty()) {
        std::lock_guard lock(reportMu);
        ADD_FAILURE() << broken;
        ++failed;
      }
    }
  };
  std::vector<std::thread> walkers;
  for (int i = 0; i < 4; ++i) walkers.emplace_back(walker);
  for (auto& t : walkers) t.join();
}

}  // namespace
}  // namespace dovira::service

// The optimistic practice change loop behind commit, regrade and the start-up repair.
#include <cstdio>
#include <mutex>

#include "store/practice.h"
#include "store/sessions.h"

namespace dovira::store {

namespace {

// Passes run from 0 to 7, so the eighth lost race ends the change instead of letting a busy
// segment hold the caller forever.
constexpr int kMaxPasses = 8;

// Protects the function kept in hookSlot(), which one thread may replace while another is in the
// middle of a commit.
std::mutex hookMu;
std::function<void(const std::string&, int)>& hookSlot() {
  static std::function<void(const std::string&, int)> hook;
  return hook;
}

// Copies the hook under the lock and calls it after the lock is released. A hook that commits
// practice itself or installs another hook would otherwise block on the same mutex.
void runHook(const std::string& segmentID, int pass) {
  std::function<void(const std::string&, int)> hook;
  {
    std::lock_guard<std::mutex> lock(hookMu);
    hook = hookSlot();
  }
  if (hook) hook(segmentID, pass);
}

// What a change does to a freshly read history: the history to project and the statements
// that make the change.
struct Change {
  // The history as it will stand once the statements have run. It is what the projection sees,
  // while the guards are built from the history as read.
  std::vector<Attempt> history;
  std::vector<Statement> statements;
};
using Build = std::function<Result<Change>(const std::vector<Attempt>& history)>;

// Prefix of a guard: the caller appends a condition that is true when something has changed. If it
// is false, the SELECT yields no row and nothing is inserted; if true, one row with a NULL state
// breaks the constraint and fails the transaction.
constexpr const char* kReviewGuard =
    "INSERT INTO review_state(segment_id,due_at,stability,difficulty,reps,lapses,state,last_review_at) "
    "SELECT ?,0,0,0,0,0,NULL,NULL WHERE ";

// Guards that fail (on review_state.state) when an attempt of the segment was added, deleted or
// regraded since `history` was read. SQLite checks NOT NULL before the primary key, so they fail
// on the state column also when the segment already has a review state.
void historyAssertions(const std::string& segmentID, const std::vector<Attempt>& history,
                       std::vector<Statement>& out) {
  // Catches added and deleted attempts: with two attempts read and a rival stored since, 3<>2
  // holds and the guard fires.
  out.push_back({std::string(kReviewGuard) + "(SELECT count(*) FROM attempt WHERE segment_id=?)<>?",
                 {segmentID, segmentID, static_cast<int64_t>(history.size())}});
  // The count alone would miss a regrade, or a delete paired with an insert, so the attempts read
  // are also matched one by one.
  for (const auto& a : history) {
    out.push_back({std::string(kReviewGuard) +
                       "NOT EXISTS(SELECT 1 FROM attempt WHERE id=? AND segment_id=? AND created_at=? AND "
                       "final_grade=?)",
                   {segmentID, a.ID, segmentID, a.CreatedAt, a.FinalGrade}});
  }
}

// The id breaks ties on created_at, so repeated reads of the same rows give the projection the
// same order.
Result<std::vector<Attempt>> readHistory(const Context& ctx, Store& s, const std::string& segmentID) {
  return queryMany(ctx, s, detail::decodeAttempt,
                   std::string("SELECT ") + detail::kAttemptColumns +
                       " FROM attempt WHERE segment_id=? ORDER BY created_at, id",
                   {segmentID});
}

// Reads and projects outside the write transaction, then writes in one transaction that opens with
// the guards. If the history moved in between, the whole pass is redone, so `build` and `project`
// may run several times and must work from the history they are given.
Result<ReviewState> changePractice(const Context& ctx, Store& s, const std::string& segmentID,
                                   const ProjectReview& project, const Build& build,
                                   const std::optional<std::string>& sessionID,
                                   const std::optional<SessionProgress>& progress) {
  if (!project) return ErrProjectionRequired;
  // The session statements do not depend on the history: bind them once.
  std::vector<Statement> sessionGuards, sessionWrites;
  if (progress && sessionID) {
    DV_ASSIGN_OR_RETURN(Arg before, detail::draftArg(progress->Before));
    // IS NOT also compares NULL as a value; with <> a NULL on either side would match no row and
    // let a changed draft through. A match sets day to NULL, the failure that is recognised after
    // the transaction.
    sessionGuards.push_back({"UPDATE daily_session SET day=NULL WHERE id=? AND draft IS NOT ?", {*sessionID, before}});
    // Counts the segments practised before this change, so it has to run ahead of the attempt's
    // insert.
    sessionGuards.push_back({"UPDATE daily_session SET day=NULL WHERE id=? AND "
                             "(SELECT count(DISTINCT segment_id) FROM attempt WHERE session_id=?)<>?",
                             {*sessionID, *sessionID, progress->CompletedBefore}});
  }
  // The count is recomputed from the attempts, not incremented, so a second attempt of a segment
  // leaves it as it was. It must run after the attempt is inserted.
  if (sessionID) {
    sessionWrites.push_back({"UPDATE daily_session SET completed=(SELECT count(DISTINCT segment_id) FROM attempt "
                             "WHERE session_id=?) WHERE id=?",
                             {*sessionID, *sessionID}});
    if (progress) {
      DV_ASSIGN_OR_RETURN(Arg draft, detail::draftArg(progress->Draft));
      // The first finish time wins: with 5000 stored, a later 9000 is ignored.
      sessionWrites.push_back({"UPDATE daily_session SET draft=?,finished_at=coalesce(finished_at,?) WHERE id=?",
                               {draft, optional(progress->FinishedAt), *sessionID}});
    }
  }

  for (int pass = 0;; ++pass) {
    if (pass >= kMaxPasses) return ErrTrainingHistoryChanged;
    DV_ASSIGN_OR_RETURN(std::vector<Attempt> history, readHistory(ctx, s, segmentID));
    DV_ASSIGN_OR_RETURN(Change change, build(history));
    DV_ASSIGN_OR_RETURN(ReviewState state, project(change.history));
    // The upsert stores under segmentID whatever segment the projection named, so a mismatch would
    // return a state that differs from the stored row.
    if (state.SegmentID != segmentID || state.State.empty()) return ErrInvalidProjection;

    std::vector<Statement> list;
    // One guard per attempt, plus two for the count guard and the upsert.
    list.reserve(history.size() + change.statements.size() + sessionGuards.size() + sessionWrites.size() + 2);
    // The guards must precede the change: once a new attempt is inserted, the count would be one
    // above history.size() and every pass would fail.
    historyAssertions(segmentID, history, list);
    list.insert(list.end(), sessionGuards.begin(), sessionGuards.end());
    // Moving is fine here because the next pass builds a new change; the session statements are
    // copied since they are used again.
    list.insert(list.end(), std::make_move_iterator(change.statements.begin()),
                std::make_move_iterator(change.statements.end()));
    list.push_back({"INSERT INTO review_state(segment_id,due_at,stability,difficulty,reps,lapses,state,"
                    "last_review_at) VALUES(?,?,?,?,?,?,?,?) ON CONFLICT(segment_id) DO UPDATE SET "
                    "due_at=excluded.due_at,stability=excluded.stability,difficulty=excluded.difficulty,"
                    "reps=excluded.reps,lapses=excluded.lapses,state=excluded.state,"
                    "last_review_at=excluded.last_review_at",
                    {segmentID, state.DueAt, state.Stability, state.Difficulty, state.Reps, state.Lapses, state.State,
                     optional(state.LastReviewAt)}});
    list.insert(list.end(), sessionWrites.begin(), sessionWrites.end());

    // Sits between the read and the transaction, so a write made by the hook is what the guards
    // have to detect.
    runHook(segmentID, pass);
    Error err = s.transaction(ctx, list);
    if (!err) return state;
    // Not retried: the draft and count came from the caller, and reading the attempts again would
    // not bring them up to date.
    if (isGuardFailure(err, "daily_session.day")) return ErrSessionChanged;
    // Only a history guard leads to another pass; other errors go straight to the caller.
    if (!isGuardFailure(err, "review_state.state")) return err;
  }
}

}  // namespace

namespace detail {

// Puts a value in double quotes on one log line: line breaks, quotes and control bytes are
// escaped, while valid UTF-8 stays readable.
std::string quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  auto byteEscape = [&](unsigned char c) {
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
  };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            byteEscape(c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A well-formed UTF-8 sequence is kept; every byte of a broken one is escaped.
    size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    // Fails for a byte that cannot start a sequence (n is 0) and for a sequence cut off by the end
    // of the text, before any later byte is read.
    bool ok = n > 0 && i + n <= s.size();
    // The mask keeps the payload bits of the lead byte. For C3 A9, n is 2 and the mask 0x1F,
    // giving 3; the loop then makes (3 << 6) | 0x29 = 0xE9.
    uint32_t cp = ok ? (c & (0x7F >> n)) : 0;
    for (size_t k = 1; ok && k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past U+10FFFF. Two-byte forms need no check,
    // as C0 and C1 were not accepted as leads.
    if (ok && ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
      ok = false;
    }
    // Only the lead is escaped and the scan moves one byte, so the bytes after it are judged
    // afresh.
    if (!ok) {
      byteEscape(c);
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  out += "\"";
  return out;
}

}  // namespace detail

// The hook stays installed across commits until it is replaced; an empty function turns it off.
void TEST_SetPracticeWriteHook(std::function<void(const std::string&, int)> hook) {
  std::lock_guard<std::mutex> lock(hookMu);
  hookSlot() = std::move(hook);
}

// Validates and binds the statements once, before the loop, so bad mistakes or statistics are
// refused before the history is read.
Result<ReviewState> CommitPractice(const Context& ctx, Store& s, const Attempt& attempt,
                                   const std::vector<Mistake>& mistakes, const std::vector<WordStat>& stats,
                                   const ProjectReview& project, const std::optional<SessionProgress>& progress) {
  if (progress && !attempt.SessionID) return ErrInvalidSessionProgress;
  DV_ASSIGN_OR_RETURN(std::vector<Statement> change, attemptStatements(attempt, mistakes));
  DV_ASSIGN_OR_RETURN(std::vector<Statement> statStmts, wordStatStatements(stats));
  change.insert(change.end(), std::make_move_iterator(statStmts.begin()), std::make_move_iterator(statStmts.end()));
  Build build = [&](const std::vector<Attempt>& history) -> Result<Change> {
    // `change` is copied, not moved, because a retry needs the same statements again.
    Change c{history, change};
    c.history.push_back(attempt);
    return c;
  };
  return changePractice(ctx, s, attempt.SegmentID, project, build, attempt.SessionID, progress);
}

Result<ReviewState> GradePractice(const Context& ctx, Store& s, const std::string& attemptID, int64_t grade,
                                  const ProjectReview& project) {
  if (grade < 1 || grade > 4) return ErrInvalidGrade;
  // Read only to learn the segment; the grade is applied to the history that each pass reads.
  DV_ASSIGN_OR_RETURN(Attempt attempt, GetAttempt(ctx, s, attemptID));
  Build build = [&](const std::vector<Attempt>& history) -> Result<Change> {
    Change c{history, {}};
    bool found = false;
    for (auto& a : c.history) {
      if (a.ID == attemptID) {
        a.FinalGrade = grade;
        found = true;
      }
    }
    // The attempt can be deleted after the lookup or between passes; the error then ends the loop
    // with nothing written.
    if (!found) return ErrNotFound;
    c.statements.push_back({"UPDATE attempt SET final_grade=? WHERE id=?", {grade, attemptID}});
    return c;
  };
  return changePractice(ctx, s, attempt.SegmentID, project, build, std::nullopt, std::nullopt);
}

// Handles segments that have attempts but no review state, or one still marked 'new'. Each is
// repaired in its own transaction, so an error part way keeps the repairs already made.
Error ScheduleLegacyPractice(const Context& ctx, Store& s, const ProjectReview& project) {
  auto segments = queryMany(
      ctx, s, [](Row& r) { return r.text(); },
      "SELECT DISTINCT a.segment_id FROM attempt a LEFT JOIN review_state r ON r.segment_id=a.segment_id "
      "WHERE r.segment_id IS NULL OR r.state='new' ORDER BY a.segment_id");
  if (!segments) return segments.error();
  Build build = [](const std::vector<Attempt>& history) -> Result<Change> {
    // The attempts may have gone since the query listed the segment; the projection is not called
    // with an empty history.
    if (history.empty()) return ErrNotFound;
    return Change{history, {}};
  };
  for (const auto& id : *segments) {
    auto r = changePractice(ctx, s, id, project, build, std::nullopt, std::nullopt);
    if (r) continue;
    // A history the projection refuses is logged and skipped, so it does not keep the segments
    // after it from being repaired.
    if (!is(r.error(), ErrUnprojectableHistory)) return r.error();
    std::string line = "reason=review_history_invalid segment_id=" + detail::quote(id) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return {};
}

}  // namespace dovira::store

/*
 * Turns a typed dictation answer into a stored, graded attempt, and serves cloze layouts, hints
 * and later grade changes. The functions bound at the end unpack positional JSON arguments and
 * call one shared object. For a submission, control runs from decoding through range checks and
 * two gradings to a list of alignment steps, from which the mistakes and word counts are built. A
 * last stage decides whether the attempt belongs to the day's session and commits it together with
 * them. Nothing of the attempt is written before that stage, so an earlier failure leaves no trace
 * of it.
 */
#include "service/practice_service.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>

#include "base/id.h"
#include "practice/analyze.h"
#include "practice/classify.h"
#include "practice/cloze.h"
#include "practice/grading_text.h"
#include "practice/hint.h"
#include "scheduler/learning_day.h"
#include "service/errors.h"
#include "service/method_args.h"
#include "service/review_projection.h"
#include "service/session_draft.h"
#include "store/attempts.h"
#include "store/practice.h"
#include "store/sessions.h"
#include "store/sources.h"
#include "vocab/identity.h"

namespace dovira::service {

namespace {

// Counted in bytes and inclusive: 65536 passes, 65537 is refused. For a cloze answer the limit
// covers the JSON text, brackets and quotes included.
constexpr size_t kMaxInputBytes = 65536;
// Tries at joining a session that keeps changing before commitSessionPractice gives up.
constexpr int kSessionRounds = 8;
// A page shorter than this ends the read in wordStats, so the value must not exceed any limit the
// store itself puts on a page; otherwise the first page would look like the last.
constexpr int64_t kWordStatPage = 1000;

// Holds decoded but unchecked values; submit applies the ranges. The zero defaults matter there:
// missing counters pass as 0, while a missing rate (0 is below 0.5) or a missing mode (empty
// string) is refused.
struct SubmitInput {
  std::string Mode;
  std::string Input;
  int64_t Replays = 0;
  int64_t HintsUsed = 0;
  double Rate = 0;
  int64_t DurationMs = 0;
  std::vector<int64_t> ClozeMask;
};

// Members match without regard to case, unknown ones are ignored, missing and null ones stay
// zero; a member of the wrong type refuses the call.
Result<SubmitInput> decodeSubmitInput(const json::Value& v) {
  if (!v.is_object()) return publicError("invalid.argument");
  SubmitInput in;
  auto get = [&](std::string_view name) -> const json::Value* {
    const json::Value* f = json::field(v, name);
    return f && !f->is_null() ? f : nullptr;
  };
  if (auto* f = get("mode")) {
    DV_ASSIGN_OR_RETURN(in.Mode, args::string(*f));
  }
  if (auto* f = get("input")) {
    DV_ASSIGN_OR_RETURN(in.Input, args::string(*f));
  }
  if (auto* f = get("replays")) {
    DV_ASSIGN_OR_RETURN(in.Replays, args::integer(*f));
  }
  if (auto* f = get("hintsUsed")) {
    DV_ASSIGN_OR_RETURN(in.HintsUsed, args::integer(*f));
  }
  if (auto* f = get("rate")) {
    DV_ASSIGN_OR_RETURN(in.Rate, args::number(*f));
  }
  if (auto* f = get("durationMs")) {
    DV_ASSIGN_OR_RETURN(in.DurationMs, args::integer(*f));
  }
  if (auto* f = get("clozeMask")) {
    // One bad index refuses the call instead of being dropped, since a mask with fewer entries
    // than typed answers could not be graded.
    if (!f->is_array()) return publicError("invalid.argument");
    for (const auto& m : *f) {
      DV_ASSIGN_OR_RETURN(int64_t idx, args::integer(m));
      in.ClozeMask.push_back(idx);
    }
  }
  return in;
}

// Exact and case-sensitive. "progressive" is graded just like "full": submit branches on "cloze"
// alone.
bool validMode(std::string_view mode) { return mode == "full" || mode == "cloze" || mode == "progressive"; }

// The offset moves a blank's expected index to its place in the sentence, while GotIdx stays
// relative to what was typed. A negative ExpectedIdx means no expected word and must stay
// unshifted: with offset 4, -1 would become 3 and point at a real word.
json::Value opJSON(const practice::ClassifiedOp& op, int offset) {
  json::Value o = json::Value::object();
  o["kind"] = practice::kindName(op.Kind);
  o["expected"] = op.Expected;
  o["got"] = op.Got;
  o["expectedIdx"] = op.ExpectedIdx >= 0 ? op.ExpectedIdx + offset : op.ExpectedIdx;
  o["gotIdx"] = op.GotIdx;
  o["mistakeType"] = op.MistakeType;
  return o;
}

// Keeps no state between calls besides its dependencies, so one instance can serve all four bound
// methods.
class Practice : public std::enable_shared_from_this<Practice> {
 public:
  explicit Practice(PracticeDeps deps) : d(std::move(deps)) {}

  Result<json::Value> submit(const Context& ctx, const std::string& segmentID, const SubmitInput& in);
  Result<json::Value> setGrade(const Context& ctx, const std::string& attemptID, int64_t grade);
  Result<json::Value> cloze(const Context& ctx, const std::string& segmentID, double ratio);
  Result<json::Value> hint(const Context& ctx, const std::string& segmentID, int64_t level);

 private:
  Result<practice::WordStatsTable> wordStats(const Context& ctx);
  // Only the statistics of these words.
  Result<practice::WordStatsTable> wordStats(const Context& ctx, const std::vector<std::string>& words);
  // Takes the attempt by value because it fills in SessionID on its own copy. The session's ID
  // comes back through `joined`, which stays empty when the attempt is stored outside a session or
  // the commit fails.
  Result<store::ReviewState> commitSessionPractice(const Context& ctx, store::Attempt attempt,
                                                   const std::vector<store::Mistake>& mistakes,
                                                   const std::vector<store::WordStat>& stats,
                                                   const std::string& day, int dayStartHour,
                                                   std::optional<std::string>& joined);
  Result<std::vector<int>> selectBlankable(const std::string& sentence, const practice::WordStatsTable& table,
                                           double ratio, const std::vector<vocab::Token>& words);

  PracticeDeps d;
};

// Words the store has no row for are simply absent from the table.
Result<practice::WordStatsTable> Practice::wordStats(const Context& ctx, const std::vector<std::string>& words) {
  practice::WordStatsTable table;
  DV_ASSIGN_OR_RETURN(auto rows, store::WordStatsOf(ctx, d.db, words));
  for (const auto& w : rows) table[w.Word] = {w.Seen, w.Errors, false};
  return table;
}

// Reads page by page until one comes back short. With 2500 rows the offsets are 0, 1000 and 2000,
// and the last page of 500 ends the loop; with exactly 2000 rows a third, empty page does.
Result<practice::WordStatsTable> Practice::wordStats(const Context& ctx) {
  practice::WordStatsTable table;
  for (int64_t offset = 0;; offset += kWordStatPage) {
    DV_ASSIGN_OR_RETURN(auto page, store::ListWordStats(ctx, d.db, {kWordStatPage, offset}));
    for (const auto& w : page) table[w.Word] = {w.Seen, w.Errors, false};
    if (static_cast<int64_t>(page.size()) < kWordStatPage) break;
  }
  return table;
}

Result<json::Value> Practice::submit(const Context& ctx, const std::string& segmentID, const SubmitInput& in) {
  std::lock_guard<std::mutex> lock(d.domain);
  // The finiteness test is needed besides the range: NaN compares false with both 0.5 and 1.5 and
  // would slip through. These checks come before the first database read, so bad input costs none.
  if (in.Input.size() > kMaxInputBytes || !validMode(in.Mode) || !std::isfinite(in.Rate) || in.Rate < 0.5 ||
      in.Rate > 1.5 || in.Replays < 0 || in.HintsUsed < 0 || in.DurationMs < 0) {
    return publicError("invalid.argument");
  }
  auto segment = store::GetSegment(ctx, d.db, segmentID);
  if (!segment) return mapError(segment.error());
  auto source = store::GetSource(ctx, d.db, segment->SourceID);
  if (!source) return mapError(source.error());
  if (source->Status != "ready") return publicError("invalid.argument");
  // Taken once, so that both gradings, the tokenising of the sentence and the learning day follow
  // the same settings even if they change during the call.
  const settings::Config cfg = d.settings();
  practice::NormalizeFlags flags;
  // Case, punctuation and NFKC folding are fixed; the three flags below follow the user's
  // settings.
  flags.foldCase = flags.dropPunctuation = flags.nfkc = true;
  flags.numbers = cfg.numberEquivalence;
  flags.british = cfg.britishAmericanEquivalence;
  flags.contractions = cfg.contractions;

  const std::string& text = segment->Text;
  std::vector<practice::Analysis> analyses;
  double accuracy = 0;
  std::string storedInput = in.Input;
  const bool clozeMode = in.Mode == "cloze";
  // Runs twice, so it starts by clearing `analyses` and overwrites `accuracy` and `storedInput`;
  // the values of the second run are the ones used. An empty Error means success.
  auto grade = [&](const practice::WordStatsTable& table) -> Error {
    analyses.clear();
    if (clozeMode) {
      auto answers = json::read(in.Input);
      // In cloze mode the input string is itself a JSON list with the typed words. An empty mask
      // leaves nothing to grade and is refused.
      if (!answers || !answers->is_array() || in.ClozeMask.empty()) return publicError("invalid.argument");
      std::vector<std::string> typed;
      for (const auto& a : *answers) {
        if (!a.is_string()) return publicError("invalid.argument");
        typed.push_back(a.get<std::string>());
      }
      std::vector<int> mask;
      for (int64_t m : in.ClozeMask) {
        // Checked before narrowing: 4294967299 would otherwise wrap to 3 in an int and grade the
        // wrong blank.
        if (m < INT32_MIN || m > INT32_MAX) return publicError("invalid.argument");
        mask.push_back(static_cast<int>(m));
      }
      auto graded = practice::AnalyzeCloze(text, mask, typed, table, flags);
      if (!graded) return mapError(graded.error());
      analyses = std::move(graded->Blanks);
      accuracy = graded->Accuracy;
      // Stores the parsed list written anew, so spacing the page put between the elements does not
      // reach the database.
      auto encoded = json::write(json::Value(typed));
      if (!encoded) return publicError("internal");
      storedInput = std::move(*encoded);
    } else {
      // The whole sentence gives a single analysis, whose indices already count in the sentence.
      // Accuracy has to be read before the result is moved into the list.
      auto graded = practice::Analyze(text, in.Input, table, flags);
      if (!graded) return mapError(graded.error());
      accuracy = graded->Accuracy;
      analyses.push_back(std::move(*graded));
    }
    return {};
  };
  // The words' statistics only name a mistake's kind; which words the sentence holds and how they
  // align do not depend on them. A first grading finds the expected words, whose statistics alone
  // are read for the one that counts.
  DV_RETURN_IF_ERROR(grade({}));
  // Holds normalised words, the form the statistics are keyed by: "21" is looked up as "twenty"
  // and "one". A word that occurs twice is looked up once.
  std::set<std::string> expectedWords;
  for (const auto& a : analyses) {
    for (const auto& t : a.Expected) expectedWords.insert(t.Text);
  }
  auto table = wordStats(ctx, {expectedWords.begin(), expectedWords.end()});
  if (!table) return mapError(table.error());
  DV_RETURN_IF_ERROR(grade(*table));

  auto suggested = practice::SuggestedGrade(accuracy, in.Replays, in.HintsUsed, in.Rate, in.DurationMs);
  if (!suggested) return mapError(suggested.error());
  auto attemptID = newID(d.clock);
  if (!attemptID) return mapError(attemptID.error());
  // One reading of the clock serves the attempt, the words' last error time, the learning day and
  // the session's finish, so they agree with each other.
  const int64_t createdAt = d.clock.nowMs();

  // Blanks report indices within themselves; the page and the mistakes count in the sentence.
  std::vector<practice::Token> sentence;
  // Must use the same flags as the grading, or the search below would not find a blank's tokens.
  if (clozeMode) sentence = practice::NormalizeTokens(text, flags);
  json::Value ops = json::Value::array();
  // Keyed by word, so a repeated word gives one increment with a count: "the" twice in a sentence
  // is Seen 2.
  std::map<std::string, store::WordStat> stats;
  std::vector<store::Mistake> mistakes;
  for (const auto& a : analyses) {
    int offset = 0;
    if (clozeMode && !a.Expected.empty()) {
      const auto& first = a.Expected.front();
      // Position and text are both compared, because text alone would find the first "the" when
      // the second one is blanked. In "21 dogs and 30 cats" the sentence normalises to twenty,
      // one, dogs, and, thirty, cats; a blank on "30" gets offset 4, and its index 0 is reported
      // as 4.
      auto it = std::find_if(sentence.begin(), sentence.end(), [&](const practice::Token& t) {
        return t.Start == first.Start && t.End == first.End && t.Text == first.Text;
      });
      if (it == sentence.end()) return publicError("invalid.argument");
      offset = static_cast<int>(it - sentence.begin());
    }
    for (size_t i = 0; i < a.Ops.size(); ++i) {
      const auto& op = a.Ops[i];
      ops.push_back(opJSON(op, offset));

      // An error is charged to the word that was expected; the typed word is charged only when it
      // was extra. "shp" for "ship" counts against "ship" and leaves no entry for "shp".
      const std::string& word = op.Expected.empty() ? op.Got : op.Expected;
      store::WordStat& st = stats[word];
      st.Word = word;
      st.Seen += 1;
      // A correct step adds to the ops and the seen count and makes no mistake. The counting
      // stands above the split check, so each step of a split run is counted although the run
      // yields one mistake.
      if (op.Kind == practice::OpKind::Equal) continue;
      st.Errors += 1;
      st.LastErrorAt = createdAt;

      const int step = static_cast<int>(i);
      // A span covers steps Start up to but not including End. When "into" is typed as "in to"
      // after three right words, the span is 3 to 5: step 3 records the mistake for the run and
      // step 4 is skipped.
      auto span = std::find_if(a.Splits.begin(), a.Splits.end(),
                               [&](const practice::SplitSpan& s) { return step >= s.Start && step < s.End; });
      if (span != a.Splits.end() && step != span->Start) continue;
      auto mistakeID = newID(d.clock);
      if (!mistakeID) return mapError(mistakeID.error());
      store::Mistake m;
      m.ID = *mistakeID;
      m.AttemptID = *attemptID;
      m.Type = op.MistakeType;
      if (span != a.Splits.end()) {
        // One mistake for the whole run of split or joined words.
        std::vector<std::string> expected, got;
        // Becomes the sentence position of the first expected word in the run, or stays -1 if the
        // run has none.
        int64_t pos = -1;
        for (int k = span->Start; k < span->End; ++k) {
          const auto& s = a.Ops[static_cast<size_t>(k)];
          if (!s.Expected.empty()) expected.push_back(s.Expected);
          if (!s.Got.empty()) got.push_back(s.Got);
          if (pos < 0 && s.ExpectedIdx >= 0) pos = s.ExpectedIdx + offset;
        }
        m.Pos = pos;
        if (!expected.empty()) m.Expected = practice::joinWords(expected, " ");
        if (!got.empty()) m.Got = practice::joinWords(got, " ");
      } else {
        // An extra word has no place in the sentence and keeps -1, without the offset.
        m.Pos = op.ExpectedIdx >= 0 ? op.ExpectedIdx + offset : -1;
        // An extra word has no expected text and a missing word no typed one: stored absent.
        if (!op.Expected.empty()) m.Expected = op.Expected;
        if (!op.Got.empty()) m.Got = op.Got;
      }
      mistakes.push_back(std::move(m));
    }
  }

  store::Attempt attempt;
  attempt.ID = *attemptID;
  attempt.SegmentID = segmentID;
  attempt.Mode = in.Mode;
  attempt.Input = storedInput;
  attempt.Accuracy = accuracy;
  attempt.Replays = in.Replays;
  attempt.HintsUsed = in.HintsUsed;
  attempt.Rate = in.Rate;
  attempt.DurationMs = in.DurationMs;
  attempt.SuggestedGrade = *suggested;
  // The suggestion counts as the grade until setGrade changes it.
  attempt.FinalGrade = *suggested;
  attempt.CreatedAt = createdAt;
  // Hashes the segment's text as stored, not its normalised tokens.
  attempt.SegmentTextHash = vocab::TextHash(text);
  attempt.SegmentTextHashVersion = vocab::kTextHashVersion;

  std::vector<store::WordStat> increments;
  increments.reserve(stats.size());
  // Moves the entries out of the map, so `stats` must not be read after this.
  for (auto& [word, st] : stats) increments.push_back(std::move(st));  // std::map: byte order

  const int hour = static_cast<int>(cfg.dayStartHour);
  const scheduler::Day day = scheduler::LearningDay(createdAt, hour);
  std::optional<std::string> joined;
  auto state = commitSessionPractice(ctx, attempt, mistakes, increments, day.Label, hour, joined);
  if (!state) return mapError(state.error());

  json::Value out = json::Value::object();
  out["dueAt"] = state->DueAt;
  out["attemptId"] = *attemptID;
  // Where the attempt counts, as the program decided it: the page's own clock and time zone may
  // place the check on another day than the one it was stored under.
  out["sessionId"] = joined ? json::Value(*joined) : json::Value(nullptr);
  out["day"] = day.Label;
  out["accuracy"] = accuracy;
  out["suggestedGrade"] = *suggested;
  out["ops"] = std::move(ops);
  return out;
}

// Works optimistically: read the session, compute its next draft, then commit with the values that
// were read. If the session changed in between, the round starts over from a fresh read, so
// another writer's change is kept.
Result<store::ReviewState> Practice::commitSessionPractice(const Context& ctx, store::Attempt attempt,
                                                           const std::vector<store::Mistake>& mistakes,
                                                           const std::vector<store::WordStat>& stats,
                                                           const std::string& day, int dayStartHour,
                                                           std::optional<std::string>& joined) {
  joined.reset();
  // Clears SessionID on a copy, because an earlier round may have set it before a later one finds
  // the session expired or the segment gone from its queue.
  auto withoutSession = [&]() {
    store::Attempt alone = attempt;
    alone.SessionID.reset();
    return store::CommitPractice(ctx, d.db, alone, mistakes, stats, projectPracticeReview);
  };
  for (int round = 0; round < kSessionRounds; ++round) {
    auto session = store::GetDailySessionByDay(ctx, d.db, day);
    if (!session) {
      // A day without a session is an ordinary case: the answer is stored on its own.
      if (is(session.error(), store::ErrNotFound)) return withoutSession();
      return session.error();
    }
    DV_ASSIGN_OR_RETURN(SessionDraft draft, decodeSessionDraft(session->Draft));
    // Judged by the attempt's time. A session whose day is over is closed at its stored end, and
    // the answer is kept outside it.
    auto expired = expireSession(ctx, d.db, attempt.CreatedAt, *session, draft, dayStartHour);
    if (!expired) {
      if (is(expired.error(), store::ErrSessionChanged)) continue;
      return expired.error();
    }
    if (*expired) return withoutSession();
    // A draft without a queue is treated as an empty one, so the answer does not join.
    const std::vector<std::string> queue = draft.Queue.value_or(std::vector<std::string>{});
    if (std::find(queue.begin(), queue.end(), attempt.SegmentID) == queue.end()) return withoutSession();

    attempt.SessionID = session->ID;
    DV_ASSIGN_OR_RETURN(int64_t completed, store::SessionCompletedCount(ctx, d.db, session->ID));
    DV_ASSIGN_OR_RETURN(std::set<std::string> pending,
                        store::PendingSessionSegments(ctx, d.db, session->ID, queue, answeredBefore(draft)));
    // This attempt is not stored yet, so its segment may still be listed as pending. With "ship"
    // answered and "stop" being submitted, the set is {stop}; without the erase it would not
    // become empty and the session would not finish.
    pending.erase(attempt.SegmentID);
    // Drops the unfinished answer of this sentence only; one begun for another sentence stays in
    // the draft.
    if (draft.Draft.SegmentID == attempt.SegmentID) draft.Draft = AnswerDraft{};
    auto encoded = encodeSessionDraft(draft);
    if (!encoded) return publicError("internal");

    store::SessionProgress progress;
    // The draft exactly as read, not as re-encoded, so the commit can tell whether someone
    // replaced it meanwhile.
    progress.Before = session->Draft;
    progress.Draft = std::move(*encoded);
    progress.CompletedBefore = completed;
    if (pending.empty()) progress.FinishedAt = attempt.CreatedAt;
    auto state = store::CommitPractice(ctx, d.db, attempt, mistakes, stats, projectPracticeReview, progress);
    // Only a changed session is worth another round; other errors are returned as they are.
    // `joined` is set after the commit has succeeded.
    if (!state && is(state.error(), store::ErrSessionChanged)) continue;
    if (state) joined = session->ID;
    return state;
  }
  // Reached when each of the rounds met a change; the answer has not been stored then.
  return store::ErrSessionChanged;
}

// Stores the new grade and has the segment's review state projected again, so the returned due
// time replaces the one submit gave. Grades run from 1 to 4.
Result<json::Value> Practice::setGrade(const Context& ctx, const std::string& attemptID, int64_t grade) {
  std::lock_guard<std::mutex> lock(d.domain);
  if (grade < 1 || grade > 4) return publicError("invalid.argument");
  auto state = store::GradePractice(ctx, d.db, attemptID, grade, projectPracticeReview);
  if (!state) return mapError(state.error());
  json::Value out = json::Value::object();
  out["dueAt"] = state->DueAt;
  return out;
}

// Only a word alone in its group of lexical tokens can be blanked: the later members of a group
// ("do" "n't" of one written word) have no text of their own.
Result<std::vector<int>> Practice::selectBlankable(const std::string& sentence, const practice::WordStatsTable& table,
                                                   double ratio, const std::vector<vocab::Token>& words) {
  const int n = static_cast<int>(words.size());
  // A word followed by one with empty text starts a group and is ruled out along with the group's
  // later members. In "½ cup of tea" tokens 0 to 2 form one written word, so only 3, 4 and 5
  // qualify. The bounds test must come first, as the index is used right after.
  auto blankable = [&](int a) {
    return a >= 0 && a < n && !words[a].Text.empty() && (a == n - 1 || !words[a + 1].Text.empty());
  };
  auto keep = [&](const std::vector<int>& selected) {
    std::vector<int> kept;
    for (int a : selected) {
      if (blankable(a)) kept.push_back(a);
    }
    return kept;
  };
  DV_ASSIGN_OR_RETURN(std::vector<int> selected, practice::SelectCloze(sentence, table, ratio));
  std::vector<int> kept = keep(selected);
  // Nothing was dropped, so the first choice stands; this also covers an empty selection.
  if (kept.size() == selected.size()) return kept;
  int possible = 0;
  for (int a = 0; a < n; ++a) possible += blankable(a) ? 1 : 0;
  // As many words as first asked for, but no more than the sentence can offer.
  const size_t target = std::min<size_t>(selected.size(), static_cast<size_t>(possible));
  // Asks for one word more each time and filters afresh, replacing the earlier result. For six
  // tokens and two wanted words k starts at 3, a ratio of 2.5 / 6 or about 0.417. The half keeps
  // the requested count midway between whole numbers, where a small floating-point error cannot
  // tip it.
  for (int k = static_cast<int>(selected.size()) + 1; k <= n && kept.size() < target; ++k) {
    DV_ASSIGN_OR_RETURN(selected, practice::SelectCloze(sentence, table, (k - 0.5) / n));
    kept = keep(selected);
  }
  return kept;
}

// Mask entries are indices into `words`, and submit takes them back as ClozeMask. Joining each
// word's `before` and `text` and then `tail` gives the sentence again. The ratio is checked during
// the selection, so an unknown segment is reported first.
Result<json::Value> Practice::cloze(const Context& ctx, const std::string& segmentID, double ratio) {
  auto segment = store::GetSegment(ctx, d.db, segmentID);
  if (!segment) return mapError(segment.error());
  auto table = wordStats(ctx);
  if (!table) return mapError(table.error());
  auto lexical = vocab::Lexical(segment->Text);
  if (!lexical) return publicError("internal");
  auto mask = selectBlankable(segment->Text, *table, ratio, lexical->Tokens);
  if (!mask) return mapError(mask.error());
  json::Value words = json::Value::array();
  // Tokens with empty text are sent too; leaving them out would shift the indices the mask refers
  // to.
  for (const auto& t : lexical->Tokens) {
    json::Value w = json::Value::object();
    w["before"] = t.Before;
    w["text"] = t.Text;
    words.push_back(std::move(w));
  }
  json::Value out = json::Value::object();
  out["mask"] = *mask;
  out["words"] = std::move(words);
  out["tail"] = lexical->Trailing;
  return out;
}

Result<json::Value> Practice::hint(const Context& ctx, const std::string& segmentID, int64_t level) {
  auto segment = store::GetSegment(ctx, d.db, segmentID);
  if (!segment) return mapError(segment.error());
  // Tested on the 64-bit value before the cast: 4294967297 would otherwise turn into level 1.
  if (level < 1 || level > 3) return publicError("invalid.argument");
  auto h = practice::Hint(segment->Text, static_cast<int>(level));
  if (!h) return mapError(h.error());
  // Each level answers with a string, even the word count ("7"). After the range check the default
  // case is level 3, the full text.
  switch (level) {
    case 1: return json::Value(std::to_string(h->WordCount));
    case 2: return json::Value(practice::joinWords(h->FirstLetters, " "));
    default: return json::Value(h->Text);
  }
}

}  // namespace

// Each bound function holds a shared pointer to the same object, which therefore lives as long as
// any of them does.
ServiceObject NewPracticeService(PracticeDeps deps) {
  auto p = std::make_shared<Practice>(std::move(deps));
  ServiceObject obj{"Practice", {}};
  obj.methods.push_back({"Cloze", [p](const Context& ctx, const json::Value& a) -> Result<json::Value> {
                           // The count is checked before a[0] and a[1] are read; the other methods
                           // follow the same order.
                           DV_RETURN_IF_ERROR(args::expect(a, 2));
                           DV_ASSIGN_OR_RETURN(std::string id, args::string(a[0]));
                           DV_ASSIGN_OR_RETURN(double ratio, args::number(a[1]));
                           return p->cloze(ctx, id, ratio);
                         }});
  obj.methods.push_back({"Hint", [p](const Context& ctx, const json::Value& a) -> Result<json::Value> {
                           DV_RETURN_IF_ERROR(args::expect(a, 2));
                           DV_ASSIGN_OR_RETURN(std::string id, args::string(a[0]));
                           DV_ASSIGN_OR_RETURN(int64_t level, args::integer(a[1]));
                           return p->hint(ctx, id, level);
                         }});
  obj.methods.push_back({"SetGrade", [p](const Context& ctx, const json::Value& a) -> Result<json::Value> {
                           DV_RETURN_IF_ERROR(args::expect(a, 2));
                           DV_ASSIGN_OR_RETURN(std::string id, args::string(a[0]));
                           DV_ASSIGN_OR_RETURN(int64_t grade, args::integer(a[1]));
                           return p->setGrade(ctx, id, grade);
                         }});
  obj.methods.push_back({"Submit", [p](const Context& ctx, const json::Value& a) -> Result<json::Value> {
                           DV_RETURN_IF_ERROR(args::expect(a, 2));
                           DV_ASSIGN_OR_RETURN(std::string id, args::string(a[0]));
                           // Decoding happens before submit takes the domain mutex, so a malformed
                           // input is refused without waiting for it.
                           DV_ASSIGN_OR_RETURN(SubmitInput in, decodeSubmitInput(a[1]));
                           return p->submit(ctx, id, in);
                         }});
  return obj;
}

}  // namespace dovira::service

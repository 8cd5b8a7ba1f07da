// Test fixture of the store's record operations: a fresh database per test, record makers and
// stand-in review projections.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "store/attempts.h"
#include "store/db.h"
#include "store/practice.h"
#include "store/sessions.h"
#include "store/sources.h"
#include "store/testutil.h"

namespace dovira::store::testing {

inline Source makeSource(const std::string& id, int64_t createdAt = 1000, const std::string& status = "ready") {
  Source s;
  s.ID = id;
  s.Kind = "local";
  s.Title = "Title of " + id;
  s.Language = "en";
  s.AudioPath = "/audio/" + id + ".ogg";
  s.AudioFormat = "ogg";
  s.TranscriptOrigin = "file";
  s.Status = status;
  s.DurationMs = 60000;
  s.CreatedAt = createdAt;
  return s;
}

// Index 2 spans 2000 to 2800, which leaves a gap of 200 before index 3. An empty text is replaced
// by a sentence made from the id, so a test that needs an empty text has to set it afterwards.
inline Segment makeSegment(const std::string& id, const std::string& source, int64_t idx,
                           const std::string& text = "") {
  Segment g;
  g.ID = id;
  g.SourceID = source;
  g.Index = idx;
  g.StartMs = idx * 1000;
  g.EndMs = idx * 1000 + 800;
  g.Text = text.empty() ? "Sentence " + id + "." : text;
  return g;
}

inline Attempt makeAttempt(const std::string& id, const std::string& segment, int64_t createdAt, int64_t grade = 3) {
  Attempt a;
  a.ID = id;
  a.SegmentID = segment;
  a.Mode = "full";
  a.Input = "typed " + id;
  a.Accuracy = 0.75;
  a.Rate = 1;
  a.DurationMs = 4000;
  a.SuggestedGrade = grade;
  a.FinalGrade = grade;
  a.CreatedAt = createdAt;
  // The hash is taken over the segment id, not over the text makeSegment gives it. The version is
  // set with it because the schema refuses a hash without one.
  a.SegmentTextHash = sha256Hex(segment);
  a.SegmentTextHashVersion = 1;
  return a;
}

// A stand-in for the FSRS projection that still depends on every attempt it is given: reps is
// the history's length, lapses the number of grade-1 answers, the due time follows the last one.
inline ProjectReview historyProjection(std::vector<std::vector<Attempt>>* seen = nullptr) {
  // The pointer is copied into the returned function, so the vector must outlive the projection.
  // Each call adds its history, even an empty one, so a retried pass shows up as a further entry.
  return [seen](const std::vector<Attempt>& history) -> Result<ReviewState> {
    if (seen) seen->push_back(history);
    if (history.empty()) return wrap(ErrUnprojectableHistory, "empty history");
    ReviewState st;
    st.SegmentID = history.back().SegmentID;
    st.Reps = static_cast<int64_t>(history.size());
    for (const auto& a : history) st.Lapses += a.FinalGrade == 1 ? 1 : 0;
    // Relies on the oldest-first order. Grades 1 then 3, the last at 2000, give two reps, one
    // lapse, the state "review" and a due time of 2000 + 3 * 86400000 = 259202000.
    const Attempt& last = history.back();
    st.State = last.FinalGrade == 1 ? "relearning" : "review";
    st.DueAt = last.CreatedAt + 86400000 * last.FinalGrade;
    st.Stability = 1.5 * static_cast<double>(st.Reps);
    st.Difficulty = 5;
    st.LastReviewAt = last.CreatedAt;
    return st;
  };
}

// Refuses every history, as the projection does for one it cannot replay.
inline ProjectReview failingProjection() {
  return [](const std::vector<Attempt>&) -> Result<ReviewState> {
    return wrap(ErrUnprojectableHistory, "fsrs: invalid card");
  };
}

class RecordsTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body but not TearDown, which is why TearDown checks db
  // before closing it.
  void SetUp() override {
    auto s = Store::Open(ctx, dir / "dovira.db");
    ASSERT_TRUE(s.ok()) << s.error().text();
    db = std::make_unique<Store>(std::move(*s));
  }
  void TearDown() override {
    // The hook is set through a free function and would outlive this fixture, so it is removed
    // even when the store did not open.
    TEST_SetPracticeWriteHook({});
    if (db) {
      EXPECT_FALSE(db->Close());
    }
  }

  // ASSERT leaves only this helper, so the calling test goes on after a failed put.
  void put(const Source& src) { ASSERT_FALSE(PutSource(ctx, *db, src)) << src.ID; }
  void put(const std::vector<Segment>& segs) {
    Error e = PutSegments(ctx, *db, segs);
    ASSERT_FALSE(e) << e.text();
  }
  void put(const Attempt& a, const std::vector<Mistake>& mistakes = {}) {
    Error e = CreateAttempt(ctx, *db, a, mistakes);
    ASSERT_FALSE(e) << e.text();
  }
  // A ready source "src" with `n` segments "g0".."g<n-1>".
  void seedSource(const std::string& src, int n, int64_t createdAt = 1000) {
    put(makeSource(src, createdAt));
    std::vector<Segment> segs;
    // The ids carry the source's id: seedSource("s1", 2) makes "s1-g0" and "s1-g1", so several
    // sources can be seeded in one test.
    for (int i = 0; i < n; ++i) segs.push_back(makeSegment(src + "-g" + std::to_string(i), src, i));
    put(segs);
  }

  // Gives -1 for a failed query or no row, and -2 when the first value is not an integer, NULL
  // included.
  int64_t scalar(const std::string& sql, const std::vector<Arg>& args = {}) {
    auto r = db->query(ctx, sql, args);
    EXPECT_TRUE(r.ok()) << sql << ": " << r.error().text();
    if (!r.ok() || r->rows.empty()) return -1;
    if (auto* i = std::get_if<int64_t>(&r->rows[0][0])) return *i;
    return -2;
  }
  std::string text(const std::string& sql, const std::vector<Arg>& args = {}) {
    auto r = db->query(ctx, sql, args);
    EXPECT_TRUE(r.ok()) << sql << ": " << r.error().text();
    if (!r.ok() || r->rows.empty()) return "<no row>";
    if (auto* s = std::get_if<std::string>(&r->rows[0][0])) return *s;
    return "<not text>";
  }

  TempDir dir;
  Context ctx = Context::background();
  // Declared last, so it is destroyed before the directory that holds its file.
  std::unique_ptr<Store> db;
};

}  // namespace dovira::store::testing

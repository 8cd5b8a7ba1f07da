/*
 * Checks the job transitions row by row against literal strings, and the conversion of errors into
 * the import's own error form. The literals repeat the stage and state names instead of using the
 * constants, so renaming a constant's value, which job manifests also store, makes a row fail.
 * Neither test needs a manager, a folder or a database.
 */
#include "ingest/job.h"

#include <gtest/gtest.h>

#include "base/context.h"

namespace dovira::ingest {
namespace {

// One call of Transition and its expected result. With a null wantStage the row expects a refusal,
// and wantState is then not read.
struct Case {
  const char* stage;
  const char* state;
  const char* event;
  bool retryable;
  const char* wantStage;  // null: refused
  const char* wantState;
};

// The rows with "Retry", "Queued" and "Running" hold the comparison to exact case, and the one
// with an empty event shows that nothing is assumed for it.
TEST(Transition, Table) {
  const Case cases[] = {
      {"queued", "running", "begin", false, "probing", "running"},
      {"queued", "running", "succeed", false, nullptr, nullptr},
      {"probing", "running", "succeed", false, "fetching_audio", "running"},
      {"probing", "running", "begin", false, nullptr, nullptr},
      {"fetching_audio", "running", "succeed", false, "fetching_transcript", "running"},
      {"fetching_transcript", "running", "succeed", false, "segmenting", "running"},
      {"fetching_transcript", "running", "no_transcript", false, "asr", "running"},
      {"asr", "running", "no_transcript", false, nullptr, nullptr},
      {"asr", "running", "succeed", false, "segmenting", "running"},
      {"segmenting", "running", "succeed", false, "ready", "done"},
      {"segmenting", "running", "fail", false, "segmenting", "failed"},
      {"queued", "running", "cancel", false, "queued", "cancelled"},
      {"asr", "failed", "retry", false, nullptr, nullptr},
      {"asr", "failed", "retry", true, "asr", "running"},
      {"asr", "cancelled", "retry", false, "asr", "running"},
      {"probing", "running", "retry", true, nullptr, nullptr},
      {"probing", "failed", "succeed", true, nullptr, nullptr},
      {"probing", "cancelled", "cancel", true, nullptr, nullptr},
      {"ready", "done", "retry", true, nullptr, nullptr},
      {"ready", "done", "fail", false, nullptr, nullptr},
      {"ready", "running", "succeed", false, nullptr, nullptr},
      {"asr", "cancelled", "Retry", true, nullptr, nullptr},
      {"Queued", "running", "begin", false, nullptr, nullptr},
      {"queued", "Running", "begin", false, nullptr, nullptr},
      {"queued", "running", "", false, nullptr, nullptr},
      {"asr", "done", "retry", true, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stage) + "/" + c.state + "/" + c.event);
    auto r = Transition(c.stage, c.state, c.event, c.retryable);
    if (c.wantStage) {
      EXPECT_FALSE(r.Err);
      EXPECT_EQ(r.Stage, c.wantStage);
      EXPECT_EQ(r.State, c.wantState);
    } else {
      // ASSERT here, because the lines below look inside the error; a refusal must also hand back
      // the stage and state it was given.
      ASSERT_TRUE(r.Err);
      EXPECT_EQ(r.Err.text(), "invalid.argument: transition");
      const Error* e = asIngest(r.Err);
      ASSERT_TRUE(e);
      EXPECT_FALSE(e->Retryable);
      EXPECT_EQ(e->ExitCode, -1);
      EXPECT_EQ(r.Stage, c.stage);
      EXPECT_EQ(r.State, c.state);
    }
  }
}

// A code or reason with spaces is replaced by "internal" and "operation", while the retryable flag
// and exit code 3 pass through unchanged.
TEST(ErrorConversion, SanitizeKeepsImportErrorsAndClassifiesOthers) {
  EXPECT_FALSE(sanitize({}));
  Error coded("Bad Code", "two words", true, 3, "see https://x.example/a?sig=1 in /home/u/f token=abc");
  auto s = sanitizeValue(fromValue(coded));
  EXPECT_EQ(s.Code, "internal");
  EXPECT_EQ(s.Reason, "operation");
  EXPECT_TRUE(s.Retryable);
  EXPECT_EQ(s.ExitCode, 3);
  EXPECT_EQ(s.Diagnostic, "see [url] in [path] [credential]");
  // The deadline is still recognised beneath the added "stage" text. An error of no known kind,
  // such as "disk on fire", becomes a retryable store.io instead.
  EXPECT_EQ(sanitize(wrap(ErrDeadlineExceeded, "stage")).text(), "fetch.failed: timeout");
  EXPECT_EQ(sanitize(ErrCanceled).text(), "fetch.cancelled: interrupted");
  EXPECT_EQ(sanitize(newError("disk on fire")).text(), "store.io: operation");
  EXPECT_TRUE(sanitizeValue(newError("x")).Retryable);
  EXPECT_EQ(Error("store.io", "write").text(), "store.io: write");
  // Long diagnostics are cut: 5000 characters come back as 2048.
  EXPECT_EQ(scrub(std::string(5000, 'a')).size(), 2048u);
  EXPECT_EQ(scrub("key is hunter2", {"hunter2"}), "key is [redacted]");
}

}  // namespace
}  // namespace dovira::ingest

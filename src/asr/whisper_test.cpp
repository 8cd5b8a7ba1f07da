/*
 * Tests for the path from whisper-cli's raw output to cues: parsing its JSON into words, following
 * its progress lines, grouping words, then whole runs against a fake program. The first tests call
 * the parsing and grouping functions directly with hand-built input. The later ones go through a
 * fixture that lays out a scratch folder with a program, a model, a WAV and canned JSON, and
 * steers the fake by environment variables. Errors are compared as "code/reason" strings
 * throughout, and the run tests often check that the work folder is empty again.
 */
#include "asr/whisper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "asr/asr_testutil.h"

namespace dovira::asr {
namespace {

using testing::Scratch;

// Gives "Code/Reason" for an `asr::Error`. Another error type comes back as "other:" with its
// text, so a mismatch in a table shows what really happened.
std::string codeOf(const dovira::Error& e) {
  const auto* a = as<asr::Error>(e);
  return a ? a->Code + "/" + a->Reason : "other:" + e.text();
}

// One whisper segment: a word with its offsets and one token of the same text, unless given.
std::string seg(const std::string& text, int64_t from, int64_t to, const std::string& tokens = "") {
  // The default token repeats the word's text and offsets, so it passes the parser's interval and
  // text checks. The text is pasted in without JSON escaping, so it must not hold quotes or
  // backslashes.
  std::string toks = tokens.empty() ? R"([{"text":")" + text + R"(","offsets":{"from":)" + std::to_string(from) +
                                          R"(,"to":)" + std::to_string(to) + "}}]"
                                    : tokens;
  return R"({"text":")" + text + R"(","offsets":{"from":)" + std::to_string(from) + R"(,"to":)" +
         std::to_string(to) + R"(},"tokens":)" + toks + "}";
}

// Wraps the segments in the top-level object the parser expects, with commas only between them.
// With no segments it gives an empty list, which is valid input.
std::string doc(std::initializer_list<std::string> segs) {
  std::string out = R"({"transcription":[)";
  bool first = true;
  for (const auto& s : segs) {
    if (!first) out += ",";
    out += s;
    first = false;
  }
  return out + "]}";
}

std::vector<std::string> texts(const std::vector<Segment>& s) {
  std::vector<std::string> out;
  for (const auto& x : s) out.push_back(x.Text);
  return out;
}

// Each row is one document and either its words or its error. Labels vanish only when they are
// known and closed: "(soft" followed by "music)" is dropped across two segments, while "(laughs)"
// and a lone "(soft" stay as words.
TEST(ParseWords, Table) {
  struct Case {
    const char* name;
    std::string json;
    int64_t duration;
    std::string err;  // empty: success
    std::vector<std::string> words;
  };
  // This special segment has an empty token list, which for an ordinary word is the error
  // word_offsets_missing. The first row therefore also requires that special segments are skipped
  // before their tokens are checked.
  const std::string beg = R"({"text":"[_BEG_]","offsets":{"from":0,"to":0},"tokens":[]})";
  // The failing rows miss by little. In "backwards word", b starts at 150 although a ends at 200;
  // in "token outside word", the token ends at 101 and the word at 100. In "tokens joined",
  // [_TT_1] is left out and " a" plus "b" must give "ab".
  const std::vector<Case> cases = {
      {"plain words, special skipped", doc({beg, seg(" Hello", 0, 400), seg(" world.", 450, 900)}), 1000, "",
       {"Hello", "world."}},
      {"bracketed label", doc({seg("[BLANK_AUDIO]", 0, 100), seg("Hi", 100, 200)}), 1000, "", {"Hi"}},
      {"label over two segments", doc({seg("(soft", 0, 100), seg("music)", 100, 200), seg("Hi", 200, 300)}), 1000,
       "", {"Hi"}},
      {"unknown label is a word", doc({seg("(laughs)", 0, 100)}), 1000, "", {"(laughs)"}},
      {"unclosed bracket is a word", doc({seg("(soft", 0, 100)}), 1000, "", {"(soft"}},
      {"empty list", R"({"transcription":[]})", 1000, "", {}},
      {"missing list", R"({"other":[]})", 1000, "asr.invalid_output/json", {}},
      {"null list", R"({"transcription":null})", 1000, "asr.invalid_output/json", {}},
      {"not utf-8", "{\"transcription\":[{\"text\":\"\xff\"}]}", 1000, "asr.invalid_output/json", {}},
      {"null text", R"({"transcription":[{"text":null}]})", 1000, "asr.invalid_output/text", {}},
      {"no offsets", R"({"transcription":[{"text":"a","tokens":[{"text":"a"}]}]})", 1000,
       "asr.version_unsupported/word_offsets_missing", {}},
      {"no tokens", R"({"transcription":[{"text":"a","offsets":{"from":0,"to":5},"tokens":[]}]})", 1000,
       "asr.version_unsupported/word_offsets_missing", {}},
      {"two words", doc({seg("a b", 0, 100, R"([{"text":"a b","offsets":{"from":0,"to":100}}])")}), 1000,
       "asr.version_unsupported/word_split_missing", {}},
      {"backwards word", doc({seg("a", 100, 200), seg("b", 150, 250)}), 1000, "asr.invalid_output/word_interval", {}},
      {"negative from", doc({seg("a", -1, 200)}), 1000, "asr.invalid_output/word_interval", {}},
      {"token without offsets", doc({seg("a", 0, 100, R"([{"text":"a"}])")}), 1000,
       "asr.version_unsupported/token_offsets_missing", {}},
      {"token outside word", doc({seg("a", 0, 100, R"([{"text":"a","offsets":{"from":0,"to":101}}])")}), 1000,
       "asr.invalid_output/token_interval", {}},
      {"token text differs", doc({seg("ab", 0, 100, R"([{"text":"a","offsets":{"from":0,"to":50}}])")}), 1000,
       "asr.invalid_output/token_text", {}},
      {"tokens joined", doc({seg("ab", 0, 100,
                                 R"([{"text":"[_TT_1]","offsets":{"from":0,"to":0}},{"text":" a","offsets":{"from":0,"to":50}},{"text":"b","offsets":{"from":50,"to":100}}])")}),
       1000, "", {"ab"}},
  };
  for (const auto& c : cases) {
    auto got = parseWords(c.json, c.duration);
    if (c.err.empty()) {
      // ASSERT leaves the whole test function, so the first row with the wrong outcome ends the
      // table. It also keeps the next line from reading a value that is not there.
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(texts(*got), c.words) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(codeOf(got.error()), c.err) << c.name;
    }
  }
}

TEST(ParseWords, TimesClampToTheDurationAndWordsMirrorSegments) {
  auto got = parseWords(doc({seg("a", 100, 400), seg("b", 900, 1500)}), 1000);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[1].StartMs, 900);
  EXPECT_EQ((*got)[1].EndMs, 1000);
  ASSERT_EQ((*got)[1].Words.size(), 1u);
  // The word inside the segment must carry the clamped end too: 1500 becomes 1000 in both places.
  EXPECT_EQ((*got)[1].Words[0], (Word{"b", 900, 1000}));
}

TEST(Progress, ReportsOnlyRisingClampedValues) {
  std::vector<int> seen;
  ProgressFollower f([&](Progress p) { seen.push_back(p.Percent); });
  // Only two of these lines report. 5 is the first value, 3 is lower and the second 5 is not above
  // the last. 150 is clamped to 100, after which nothing can rise further, so the last number, too
  // large for 64 bits, adds nothing either way.
  for (const char* l : {"progress = 5%", "progress = 3%", "x progress =5% y", "progress = 150%", "no number",
                        "progress = 99999999999999999999%"}) {
    f.line(l);
  }
  EXPECT_EQ(seen, (std::vector<int>{5, 100}));
}

TEST(Progress, WhichLinesCount) {
  const std::string mib(1 << 20, ' ');
  struct Case {
    std::string line;
    int percent;  // -1: no report
  };
  // A number counts only with its percent sign directly after it, so "4 %" gives nothing. The
  // first complete match wins: "9% then 12%" gives 9, but "x% then 12%" goes on to 12. A million
  // leading zeros still read as 43, while a million nines are no number at all.
  const std::vector<Case> cases = {
      {"whisper_print_progress_callback: progress =  45%", 45},
      {"progress=7%", 7},
      {"progress \t\v\f\r\n= \v8%", 8},
      {"progress = -3%", 0},
      {"progress = 4 %", -1},
      {"progress: 5%", -1},
      {"Progress = 5%", -1},
      {"progress = +5%", -1},
      {"progress = 0x5%", -1},
      {"progress = \xd9\xa5%", -1},  // a digit of another script
      {"progress = 9% then progress = 12%", 9},
      {"progress = x% then progress = 12%", 12},
      {"progresses = 5%", -1},
      {"progressprogress = 6%", 6},
      // Lines far longer than any a runner hands over; the whole program used to die on them.
      {"progress" + mib + "= 42%", 42},
      {"progress = " + std::string(1 << 20, '0') + "43%", 43},
      {"progress = " + std::string(1 << 20, '9') + "%", -1},
      {std::string(1 << 20, 'p') + "progress = 44%", 44},
  };
  for (const auto& c : cases) {
    // -1 can stand for "no report" because reported values are clamped to 0..100; even "-3%"
    // arrives as 0.
    int got = -1;
    // Each row needs a new follower. One that had already reported 45 would stay silent on the 7
    // of the next row.
    ProgressFollower f([&](Progress p) { got = p.Percent; });
    f.line(c.line);
    // The cut at 60 characters keeps a failure message from printing a line of a megabyte.
    EXPECT_EQ(got, c.percent) << c.line.substr(0, 60);
  }
}

TEST(GroupCues, Table) {
  // Builds segments as the parser does, with the segment's text and times repeated in its single
  // word. `GroupCues` relies on that match.
  auto words = [](std::initializer_list<Word> ws) {
    TranscribeResult r;
    for (const auto& w : ws) r.Segments.push_back({w.StartMs, w.EndMs, w.Text, {w}});
    return r;
  };
  // A sentence of two words becomes one cue with exactly those words.
  auto one = GroupCues(words({{"Hello", 0, 400}, {"world.", 450, 900}}), 1000);
  ASSERT_TRUE(one.ok()) << one.error().text();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Text, "Hello world.");
  EXPECT_EQ((*one)[0].StartMs, 0);
  EXPECT_EQ((*one)[0].EndMs, 900);
  ASSERT_EQ((*one)[0].Words.size(), 2u);
  EXPECT_EQ((*one)[0].Words[1].Text, "world.");
  EXPECT_FALSE((*one)[0].Words[1].Estimated);

  // Every word at one instant: one cue over the whole duration.
  auto instant = GroupCues(words({{"Hi", 500, 500}}), 1000);
  ASSERT_TRUE(instant.ok());
  ASSERT_EQ(instant->size(), 1u);
  EXPECT_EQ((*instant)[0].StartMs, 0);
  EXPECT_EQ((*instant)[0].EndMs, 1000);

  // No words is a success with no cues, not an error.
  EXPECT_TRUE(GroupCues(words({}), 1000)->empty());

  struct Bad {
    const char* name;
    TranscribeResult r;
    int64_t duration;
    std::string err;
  };
  // The helper always makes text and word agree, so the mismatch has to be made by hand: the
  // segment says "b" while its word still says "a".
  TranscribeResult textMismatch = words({{"a", 0, 10}});
  textMismatch.Segments[0].Text = "b";
  // `GroupCues` refuses what `parseWords` would clamp: a word ending at 1001 in 1000 ms is an
  // error here, so times must be clamped before grouping. The zero-duration row uses a word at
  // 0..0, which lies within that duration, so the duration itself is what is refused.
  const std::vector<Bad> bad = {
      {"zero duration", words({{"a", 0, 0}}), 0, "asr.invalid_output/cue_duration"},
      {"overlap", words({{"a", 0, 350}, {"b", 300, 400}}), 1000, "asr.invalid_output/cue_word"},
      {"blank in word", words({{"a b", 0, 350}}), 1000, "asr.invalid_output/cue_word"},
      {"past duration", words({{"a", 0, 1001}}), 1000, "asr.invalid_output/cue_word"},
      {"negative length", words({{"a", 10, 5}}), 1000, "asr.invalid_output/cue_word"},
      {"segment text", textMismatch, 1000, "asr.invalid_output/cue_text"},
  };
  for (const auto& b : bad) {
    auto got = GroupCues(b.r, b.duration);
    ASSERT_FALSE(got.ok()) << b.name;
    EXPECT_EQ(codeOf(got.error()), b.err) << b.name;
  }
}

TEST(GroupCues, LongSpeechBecomesSeveralSentencesKeepingEveryWord) {
  TranscribeResult r;
  int64_t t = 0;
  const char* text[] = {"This", "is", "the", "first", "sentence.", "And", "here", "is", "another", "one."};
  for (const char* w : text) {
    r.Segments.push_back({t, t + 300, w, {{w, t, t + 300}}});
    // Each word lasts 300 ms and is followed by a 100 ms gap, so word n, counted from 0, starts at
    // n * 400. "And" is word 5 and starts at 2000, the start expected of the second cue. After the
    // loop `t` is 4000, past the last word's end at 3900.
    t += 400;
  }
  auto cues = GroupCues(r, t);
  ASSERT_TRUE(cues.ok()) << cues.error().text();
  ASSERT_EQ(cues->size(), 2u);
  EXPECT_EQ((*cues)[0].Text, "This is the first sentence.");
  EXPECT_EQ((*cues)[1].StartMs, 2000);
  size_t n = 0;
  for (const auto& c : *cues) n += c.Words.size();
  EXPECT_EQ(n, 10u);
}

// ---- Runs of a fake whisper-cli ----

class WhisperRun : public ::testing::Test {
 protected:
  void SetUp() override {
    exe = testing::fakeWhisper(scratch.dir("bin"));
    work = scratch.dir("work");
    wav = testing::writeWav(scratch.file("in.wav"), 1000);
    const std::string bytes = testing::modelBytes(4096);
    // The model entry and the file on disk are made from the same bytes, so the model check passes
    // until a test overwrites the file.
    model = testing::testModel("tiny", "ggml-tiny.bin", bytes);
    modelPath = scratch.file("ggml-tiny.bin");
    testing::writeAll(modelPath, bytes);
    jsonPath = scratch.file("canned.json");
    // The last word ends at 1200 although the WAV lasts 1000 ms, so a successful run also shows
    // the clamping to the WAV's length.
    testing::writeAll(jsonPath, doc({seg(" Hello", 0, 400), seg(" world.", 450, 1200)}));
  }

  // Builds a new `Whisper` from the fixture's fields on each call, so a test can change `exe`,
  // `maxStderr` or the files between runs. A refused configuration comes back through the same
  // result as a failed run.
  Result<TranscribeResult> run(std::map<std::string, std::string> env, const Context& ctx = Context::background(),
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(0),
                               ProgressFunc progress = nullptr, std::shared_ptr<const Executor> runner = nullptr) {
    env["FAKE_JSON"] = jsonPath;
    Config c;
    c.Runner = std::move(runner);
    c.Executable = exe;
    c.Dir = work;
    c.Environment = env;
    c.Timeout = timeout;
    // Far below the default of 8 MiB, so the fake's growing output meets the limit early, while
    // the canned JSON still fits.
    c.MaxJSONBytes = 64 * 1024;
    c.MaxStderr = maxStderr;
    auto w = NewWhisper(c);
    if (!w) return w.error();
    TranscribeRequest req;
    req.Input = wav;
    req.ModelPath = modelPath;
    req.Model = model;
    // Fixed, because the default depends on the machine's processors and the argument test expects
    // exactly "2".
    req.Threads = 2;
    return w->Transcribe(ctx, progress, req);
  }

  // Each call makes its own folder in `work` and removes it on return, so anything found here was
  // left behind by a run.
  bool workEmpty() { return std::filesystem::is_empty(work); }

  Scratch scratch;
  std::string exe, work, wav, modelPath, jsonPath;
  Model model;
  int64_t maxStderr = 0;
};

TEST_F(WhisperRun, VersionTable) {
  struct Case {
    std::string line;
    std::string err;
    std::string version;
  };
  // 1.9.5 is the lowest version accepted and 2.0.0 is already too high. The parts compare as
  // numbers, so 1.10.0 is above 1.9.5. A suffix after "-" or "+" is dropped, but letters or "_"
  // directly after the number make the version unknown. When the first version line cannot be
  // read, a later one counts, as with 1.9.x followed by 1.10.2.
  const std::vector<Case> cases = {
      {"whisper.cpp version: 1.9.5", "", "1.9.5"},
      {"whisper.cpp version: v1.10.0", "", "1.10.0"},
      {"whisper.cpp version: 1.9.5-rc1", "", "1.9.5"},
      {"whisper.cpp version: 1.9.4", "asr.version_unsupported/requires_1_9_5_profile", ""},
      {"whisper.cpp version: 2.0.0", "asr.version_unsupported/requires_1_9_5_profile", ""},
      {"whisper.cpp version: 1.9.5rc", "asr.version_unsupported/version_unknown", ""},
      {"some other program 1.9.5", "asr.version_unsupported/version_unknown", ""},
      {"whisper.cpp version:1.9.6+cuda", "", "1.9.6"},
      {"whisper.cpp version: \t\v\f\nv1.9.7_x", "asr.version_unsupported/version_unknown", ""},
      {"whisper.cpp version: \t\v\f\nv1.9.7 x", "", "1.9.7"},
      {"whisper.cpp version: 1.9", "asr.version_unsupported/version_unknown", ""},
      {"build: whisper.cpp version: 1.9.8.", "", "1.9.8"},
      {"whisper.cpp version: 1.9.x\nwhisper.cpp version: 1.10.2", "", "1.10.2"},
      {"whisper.cpp version:" + std::string(6000, ' ') + "1.9.5", "", "1.9.5"},
  };
  for (const auto& c : cases) {
    auto got = run({{"FAKE_VERSION", c.line}});
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.line << ": " << got.error().text();
      EXPECT_EQ(got->Version, c.version);
    } else {
      ASSERT_FALSE(got.ok()) << c.line;
      EXPECT_EQ(codeOf(got.error()), c.err) << c.line;
    }
  }
  auto probeFails = run({{"FAKE_VERSION_EXIT", "1"}});
  EXPECT_EQ(codeOf(probeFails.error()), "asr.version_unsupported/version_probe");
  EXPECT_TRUE(workEmpty());
}

// A version probe that runs out of time (a busy machine) says nothing of the version: it is run
// once more, and twice out of time is said as slow, never as an unsupported version.
TEST_F(WhisperRun, AVersionProbeOutOfTimeIsRetriedThenSaidAsSlow) {
  // Runs everything for real, but the first `slow` version probes end as out of time.
  struct SlowProbe final : Executor {
    // The counters are mutable because `Run` is const, and atomic because an `Executor` may be
    // shared between calls.
    mutable std::atomic<int> slow;
    mutable std::atomic<int> probes{0};
    explicit SlowProbe(int n) : slow(n) {}
    toolchain::Result Run(const Context& ctx, const toolchain::Request& req) const override {
      // Only the version check is counted and slowed; the recognition itself goes straight to the
      // real runner.
      if (req.Args == std::vector<std::string>{"--version"}) {
        ++probes;
        // The old value decides. Starting from 1, the first probe sees 1 and times out, and the
        // second sees 0 and runs for real. Starting from 2, both time out.
        if (slow-- > 0) {
          toolchain::Result r;
          r.Kind = std::string(toolchain::kind::TimedOut);
          r.Err = ErrDeadlineExceeded;
          return r;
        }
      }
      return toolchain::Runner().Run(ctx, req);
    }
  };
  auto once = std::make_shared<SlowProbe>(1);
  auto got = run({}, Context::background(), std::chrono::milliseconds(0), nullptr, once);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(once->probes.load(), 2);
  auto twice = std::make_shared<SlowProbe>(2);
  got = run({}, Context::background(), std::chrono::milliseconds(0), nullptr, twice);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(codeOf(got.error()), "toolchain.slow/version_probe");
  // Two and not three: after the second timeout the call gives up.
  EXPECT_EQ(twice->probes.load(), 2);
  EXPECT_TRUE(workEmpty());
}

TEST_F(WhisperRun, SuccessPassesTheArgumentsAndReportsProgress) {
  const std::string args = scratch.file("args.txt");
  std::vector<int> seen;
  auto got = run({{"FAKE_ARGS", args}, {"FAKE_PROGRESS", "5 3 5 150"}}, Context::background(),
                 std::chrono::milliseconds(0), [&](Progress p) { seen.push_back(p.Percent); });
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(texts(got->Segments), (std::vector<std::string>{"Hello", "world."}));
  EXPECT_EQ(got->Segments[1].EndMs, 1000);  // clamped to the WAV's one second
  EXPECT_EQ(got->Language, "en");
  EXPECT_EQ(seen, (std::vector<int>{5, 100}));
  std::string a = testing::readAll(args);
  std::vector<std::string> lines;
  std::stringstream ss(a);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  // The fake writes one argument per line. Up to index 9 options and their values alternate, so
  // the odd indexes hold values; from 10 on come flags, except the output path at 13.
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[0], "--model");
  EXPECT_EQ(lines[1], modelPath);
  EXPECT_EQ(lines[3], wav);
  EXPECT_EQ(lines[5], "en");
  EXPECT_EQ(lines[7], "2");
  EXPECT_EQ(lines[9], "1");
  EXPECT_EQ(lines[10], "--split-on-word");
  EXPECT_EQ(lines[11], "--output-json-full");
  // The folder's name differs from run to run, so only its fixed prefix and the output name at the
  // end are compared.
  EXPECT_TRUE(lines[13].starts_with(work + "/asr-")) << lines[13];
  EXPECT_TRUE(lines[13].ends_with("/words"));
  EXPECT_EQ(lines[14], "--print-progress");
  // `UseGPU` is false by default, and this has to be passed on as an explicit flag.
  EXPECT_EQ(lines[15], "--no-gpu");
  EXPECT_TRUE(workEmpty());
}

TEST_F(WhisperRun, AMegabyteLineOfOutputIsSurvived) {
  // The long line alone is 1 MiB, as much as the default limit, so the limit is raised to let the
  // run finish.
  maxStderr = 4 << 20;
  std::vector<int> seen;
  auto got = run({{"FAKE_PROGRESS", "5"}, {"FAKE_LONG_LINE", std::to_string(1 << 20)}}, Context::background(),
                 std::chrono::milliseconds(0), [&](Progress p) { seen.push_back(p.Percent); });
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(texts(got->Segments), (std::vector<std::string>{"Hello", "world."}));
  // The long line reaches the parser cut short of its number; the next one counts.
  EXPECT_EQ(seen, (std::vector<int>{5, 60}));
}

TEST_F(WhisperRun, EachWayARunEnds) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string err;
  };
  // The four ways differ in what is left to read: a failing exit code, success without a JSON
  // file, a file growing past `MaxJSONBytes`, and a folder where the file should be.
  const std::vector<Case> cases = {
      {{{"FAKE_MODE", "exit3"}}, "asr.failed/exited"},
      {{{"FAKE_MODE", "nojson"}}, "asr.invalid_output/missing_json"},
      {{{"FAKE_MODE", "grow"}}, "asr.output_limit/output_limit"},
      {{{"FAKE_MODE", "dir"}}, "asr.invalid_output/output_file"},
  };
  for (const auto& c : cases) {
    auto got = run(c.env);
    ASSERT_FALSE(got.ok()) << c.err;
    EXPECT_EQ(codeOf(got.error()), c.err);
    EXPECT_TRUE(workEmpty()) << c.err;
  }
  // The call's own limit.
  auto late = run({{"FAKE_MODE", "sleep"}}, Context::background(), std::chrono::milliseconds(1500));
  EXPECT_EQ(codeOf(late.error()), "asr.timed_out/deadline");
  // Cancelled by the caller while it runs.
  Context ctx = Context::background().withCancel();
  // `run` blocks this thread, so the cancel has to come from another one. That thread holds `ctx`
  // by reference and must be joined before `ctx` goes out of scope.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.cancel();
  });
  // No timeout is passed, so the default of 30 minutes applies and the cancel is what ends the
  // run. The reason must be "cancelled", distinct from the "deadline" above.
  auto cancelled = run({{"FAKE_MODE", "sleep"}}, ctx);
  stopper.join();
  EXPECT_EQ(codeOf(cancelled.error()), "asr.cancelled/cancelled");
  EXPECT_TRUE(workEmpty());
}

// A failed run keeps what whisper-cli said last, so the user learns why (a model it cannot load,
// a cut model) rather than only that it failed; its progress lines are not that.
TEST_F(WhisperRun, AFailedRunKeepsItsLastErrorLine) {
  struct Case {
    std::map<std::string, std::string> env;
    // -1 when a signal ended the program, as there is no exit code then.
    int exitCode;
    std::string reason;
    std::string line;
  } cases[] = {
      {{{"FAKE_MODE", "exit3"}}, 3, "exited", "error: failed to initialize whisper context"},
      // An abort writes its error first: the signal and that line.
      {{{"FAKE_MODE", "abort"}, {"FAKE_PROGRESS", "0 5"}},
       -1,
       "signal",
       "SIGABRT\nwhisper_model_load: tensor data is not within the file bounds, model is corrupted or incomplete"},
      // A crash in the middle of its work: its last line is only progress, the signal says why.
      {{{"FAKE_MODE", "segv"}, {"FAKE_PROGRESS", "0 5"}}, -1, "signal", "SIGSEGV"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.at("FAKE_MODE"));
    auto got = run(c.env);
    ASSERT_FALSE(got.ok());
    const auto* e = as<asr::Error>(got.error());
    // The lines below read through this pointer, so an error of another type has to stop the test
    // here.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, "asr.failed");
    EXPECT_EQ(e->Reason, c.reason);
    EXPECT_EQ(e->ExitCode, c.exitCode) << c.line;
    EXPECT_EQ(e->Diagnostic, c.line);
  }
}

// ggml prints a backtrace after the error it aborts on; the run asks it not to, so that the last
// line is the error.
TEST_F(WhisperRun, TheRunAsksForNoBacktrace) {
  const std::string env = scratch.file("env.txt");
  auto got = run({{"FAKE_ENV", env}});
  ASSERT_TRUE(got.ok()) << got.error().text();
  // The added line break lets the variable be found even on the first line. With a break on both
  // sides, only a whole line matches, not a longer name or value.
  EXPECT_NE(("\n" + testing::readAll(env)).find("\nGGML_NO_BACKTRACE=1\n"), std::string::npos) << testing::readAll(env);
}

// The steps build on each other: the model is repaired before the WAV is broken, and the WAV stays
// broken for the step after it.
TEST_F(WhisperRun, RefusalsBeforeTheRun) {
  // A damaged model.
  testing::writeAll(modelPath, testing::modelBytes(4096, 'x'));
  EXPECT_EQ(codeOf(run({}).error()), "asr.model_corrupt/sha256");
  testing::writeAll(modelPath, testing::modelBytes(4096));
  // Not 16 kHz mono.
  testing::writeAll(wav, "RIFF....WAVEjunk");
  EXPECT_EQ(codeOf(run({}).error()), "audio.decode/input_wav");
  // A program that is not there.
  exe = scratch.file("bin/none");
  // The WAV is still unreadable here, yet the missing program is what gets reported, so the
  // program must be tried before the WAV is judged.
  EXPECT_EQ(codeOf(run({}).error()), "asr.executable_missing/start");
  // Bad configuration.
  Config c;
  // A bare name is refused because the path must be absolute, although the folder is valid.
  c.Executable = "whisper-cli";
  c.Dir = work;
  EXPECT_EQ(codeOf(NewWhisper(c).error()), "invalid.argument/provider_config");
  // An absolute path gets past the first check, so the missing folder is now the reason for the
  // refusal.
  c.Executable = "/bin/true";
  c.Dir = scratch.file("missing");
  EXPECT_EQ(codeOf(NewWhisper(c).error()), "asr.io/job_directory");
}

}  // namespace
}  // namespace dovira::asr

/*
 * Runs the export from its command line down to its page contents against real files and SQLite
 * databases in temporary directories. Command-line tests pass arguments to Run and compare the
 * exit code and both output streams; protocol tests call the encoder, cursor and item checks
 * directly. Page tests fill a database through Data, then open a Reader and call Export, often
 * feeding one page's cursor into the next. The open tests also compare file contents and
 * modification times before and after, to show that a refusal or a successful open changes
 * nothing. The deadline, the TZ variable and the hook between data version reads are process-wide,
 * so tests that change them share that state.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "skillexport/internal.h"
#include "skillexport/skillexport.h"
#include "store/db.h"
#include "store/testutil.h"

namespace dovira::skillexport {
namespace {

// The export's 5 s limit is the agent's; on a loaded test machine a page of megabytes can take
// longer, and no test here means that limit.
class RoomyDeadline : public ::testing::Environment {
 public:
  void SetUp() override { TEST_SetDeadline(std::chrono::minutes(5)); }
  void TearDown() override { TEST_SetDeadline(std::chrono::milliseconds(0)); }
};
// GoogleTest takes ownership of the environment, hence the bare `new`. The variable exists only so
// that registration happens during static initialisation, before the tests run.
[[maybe_unused]] ::testing::Environment* const roomyDeadline = ::testing::AddGlobalTestEnvironment(new RoomyDeadline);

using store::sqlite::Arg;
using store::testing::TempDir;

// An error that is not an export error comes back as its text in parentheses, so it can't be
// mistaken for a code and a failed comparison shows what really happened.
std::string codeOf(const Error& e) {
  const auto* x = as<ExportError>(e);
  return x ? x->code : "(" + e.text() + ")";
}

struct Captured {
  int exitCode = -1;
  bool handled = false;
  std::string out, err;
};

// A file that can't be opened reads as an empty string, so a missing file and an empty one look
// the same here.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives Run two real descriptors and reads the files back once they are closed. O_TRUNC matters
// because a table of cases reuses the same directory: without it, a short output could be followed
// by the tail of a longer earlier one.
Captured runArgs(const std::vector<std::string>& args, const TempDir& tmp) {
  std::string o = tmp / "stdout", e = tmp / "stderr";
  int ofd = ::open(o.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int efd = ::open(e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  RunResult r = skillexport::Run(Context::background(), args, ofd, efd);
  ::close(ofd);
  ::close(efd);
  return {r.exitCode, r.handled, slurp(o), slurp(e)};
}

// A learning database made by the store's own migrations, filled by plain SQL.
class Data {
 public:
  // Opening the store creates the schema; it is then closed, and the test keeps a plain connection
  // of its own. EXPECT is used because a fatal ASSERT returns from the function, which GoogleTest
  // does not allow in a constructor.
  Data() {
    auto s = store::Store::Open(Context::background(), db());
    EXPECT_TRUE(s) << s.error().text();
    if (s) s->Close();
    auto c = store::sqlite::Connection::open(Context::background(), db());
    EXPECT_TRUE(c);
    conn = std::move(*c);
  }
  ~Data() {
    // Tests that need the file closed reset the connection themselves, so it may already be null.
    if (conn) conn->close();
  }
  std::string db() const { return dir.path() + "/dovira.db"; }
  // A failed ASSERT leaves only this helper; the test that called it carries on.
  void exec(const std::string& sql, std::vector<Arg> args = {}) {
    auto r = conn->execute(Context::background(), sql, args);
    ASSERT_TRUE(r) << r.error().text() << "\n" << sql;
  }
  // The title contains markup characters on purpose: the paging test expects them back unchanged.
  void source(const std::string& id) {
    exec("INSERT INTO source(id,kind,title,duration_ms,language,audio_path,audio_format,transcript_origin,status,"
         "created_at) VALUES(?,'local','Title <b>&',1000,'en','a.ogg','ogg','file','ready',1)",
         {id});
  }
  // Times follow from the index, so segments never overlap: index 2 runs from 2000 to 2900 ms.
  void segment(const std::string& id, const std::string& src, int idx, const std::string& text = "Some words here.") {
    exec("INSERT INTO segment(id,source_id,idx,start_ms,end_ms,text) VALUES(?,?,?,?,?,?)",
         {id, src, idx, idx * 1000, idx * 1000 + 900, text});
  }
  // Adds the attempt and then `mistakes` rows at positions 0, 1, 2 and so on, with ids such as
  // "a64-m0". With 0 the attempt has no mistakes at all. The segment need not exist, which the
  // omissions test uses for its orphan.
  void attempt(const std::string& id, const std::string& seg, int64_t at, int mistakes = 1,
               const std::string& mode = "full", const std::string& input = "some word here") {
    exec("INSERT INTO attempt(id,segment_id,mode,input,accuracy,replays,hints_used,rate,duration_ms,suggested_grade,"
         "final_grade,created_at) VALUES(?,?,?,?,0.5,1,0,1.0,1000,2,2,?)",
         {id, seg, mode, input, at});
    for (int k = 0; k < mistakes; ++k) {
      exec("INSERT INTO mistake(id,attempt_id,pos,expected,got,type) VALUES(?,?,?,'words','word','spelling')",
           {id + "-m" + std::to_string(k), id, k});
    }
  }
  // Declared before the connection, so it is destroyed after it and the directory outlives the
  // open database.
  TempDir dir;
  std::unique_ptr<store::sqlite::Connection> conn;
};

// Opens a new Reader for each page, as separate commands would, while the test's own connection
// may still be open. A failure is recorded and null is returned, so the caller's later checks work
// on a null document.
json::Value exportPage(Data& d, Query q) {
  auto r = Open(Context::background(), d.dir.path());
  EXPECT_TRUE(r) << codeOf(r.error());
  if (!r) return nullptr;
  auto doc = Export(Context::background(), **r, q, 1'000'000);
  EXPECT_TRUE(doc) << codeOf(doc.error());
  if (!doc) return nullptr;
  EXPECT_EQ(doc->back(), '\n');
  auto v = json::read(*doc);
  EXPECT_TRUE(v);
  return v ? *v : nullptr;
}

// The default window covers 0 up to, but not including, 1'000'000, which is also the time
// exportPage passes to Export. Fields not set here keep the defaults of Query.
Query window(int64_t since = 0, int64_t until = 1'000'000, int64_t limit = 20) {
  Query q;
  q.sinceMs = since;
  q.untilMs = until;
  q.timeZoneLabel = kLocalZoneLabel;
  q.limit = limit;
  return q;
}

// Keeps the order of the page, so comparing the list checks the sorting as well as the selection.
std::vector<std::string> ids(const json::Value& doc) {
  std::vector<std::string> out;
  for (const auto& it : doc["items"]) out.push_back(it["attempt"]["id"].get<std::string>());
  return out;
}

TEST(SkillExportCommandLine, ArgumentTable) {
  TempDir tmp;
  // This directory is never created. A case that names it and still expects exit 2 shows that the
  // arguments were refused before the directory was looked at; only a fully valid export gets as
  // far as exit 3.
  std::string missing = tmp / "nowhere";
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string outPrefix;
    std::string err = "Dovira read-only command failed.\n";  // when exit is not 0
  };
  // The one refusal a person meets first says what is missing; code and exit code stay.
  const std::string needsJson = "Dovira read-only command failed: --json is required; add it to the command.\n";
  const std::string invalid = R"({"schemaVersion":1,"error":{"code":"invalid_argument","retryable":false}})";
  const std::string version = R"({"schemaVersion":1,"appVersion":"0.1.0","storeSchemaVersion":7})";
  const Case cases[] = {
      {{"version"}, 0, version},
      {{"--version", "--json"}, 0, version},
      {{"version", "--json", "--json"}, 2, invalid},
      {{"version", "-json"}, 2, invalid},
      {{"version", "now"}, 2, invalid},
      {{"help"}, 0, R"({"schemaVersion":1,"commands":["export mistakes --since today)"},
      {{"--help"}, 0, R"({"schemaVersion":1,"commands":)"},
      {{"help", "--json"}, 2, invalid},
      {{"paths", "--data-dir", missing}, 2, invalid, needsJson},
      {{"paths", "--json=false", "--data-dir", missing}, 2, invalid, needsJson},
      {{"paths", "--json", "stray", "--data-dir", missing}, 2, invalid},
      {{"paths", "--json", "-json", "--data-dir", missing}, 2, invalid},
      {{"paths", "--json", "--data-dir="}, 2, invalid},
      {{"paths", "--json", "--data-dir", "relative/dir"}, 2, invalid},
      {{"paths", "--json", "--data-dir", "//server/share"}, 2, invalid},
      {{"paths", "--json", "--data-dir", "file:/tmp"}, 2, invalid},
      {{"paths", "--json", "--data-dir"}, 2, invalid},
      {{"paths", "--json", "--nope", "x"}, 2, invalid},
      {{"paths", "--json", "--data-dir", missing},
       0,
       R"({"schemaVersion":1,"root":")" + missing + R"(","database":")" + missing +
           R"(/dovira.db","source":"explicit","rootExists":false,"databaseExists":false})"},
      {{"export"}, 2, invalid},
      {{"export", "errors", "--json"}, 2, invalid},
      {{"export", "mistakes"}, 2, invalid, needsJson},
      {{"export", "mistakes", "--since", "today", "--limit", "20", "--data-dir", missing}, 2, invalid, needsJson},
      {{"export", "mistakes", "stray", "--json", "--data-dir", missing}, 2, invalid},
      {{"export", "mistakes", "--json", "--limit", "5", "-limit", "5", "--data-dir", missing}, 2, invalid},
      {{"export", "mistakes", "--json", "--source-id=", "--data-dir", missing}, 2, invalid},
      {{"export", "mistakes", "--json", "--limit", "0", "--data-dir", missing}, 2, invalid},
      {{"export", "mistakes", "--json", "--context", "2", "--data-dir", missing}, 2, invalid},
      {{"export", "mistakes", "--json", "--source-id", "-abc", "--data-dir", missing}, 2, invalid},
      {{"export", "mistakes", "--json", "--since", "2999-01-01T00:00:00Z", "--data-dir", missing}, 2, invalid},
      {{"export", "mistakes", "--json", "--since", "yesterday", "--data-dir", missing}, 2, invalid},
      {{"export", "mistakes", "--json", "--data-dir", missing},
       3,
       R"({"schemaVersion":1,"error":{"code":"data_directory_missing","retryable":false}})"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    Captured r = runArgs(c.args, tmp);
    EXPECT_TRUE(r.handled);
    EXPECT_EQ(r.exitCode, c.exit);
    // Only the beginning is compared, so the help cases need not repeat the whole command list.
    EXPECT_EQ(r.out.substr(0, c.outPrefix.size()), c.outPrefix);
    EXPECT_EQ(r.out.back(), '\n');
    // The first newline must also be the last character, which means exactly one line was written.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
    EXPECT_EQ(r.err, c.exit == 0 ? "" : c.err);
  }
  // The first word must match exactly, including case. No arguments at all, or a flag that is not
  // a command, is left to the normal program start.
  for (const auto& notOurs : std::vector<std::vector<std::string>>{{}, {"Export"}, {"--data-dir"}, {"VERSION"}}) {
    EXPECT_FALSE(runArgs(notOurs, tmp).handled);
  }
}

TEST(SkillExportCommandLine, CursorWithOtherFlagsAndClosedStdout) {
  TempDir tmp;
  Query q = window(0, 100);
  q.after = Key{5, "a1"};
  auto cursor = EncodeCursor(q);
  ASSERT_TRUE(cursor);
  // The cursor is valid by itself, so the refusal comes from combining it with --limit. Were the
  // pair accepted, the directory, which exists but holds no database, would give exit 3 instead of
  // 2.
  Captured r = runArgs({"export", "mistakes", "--json", "--cursor", *cursor, "--limit", "5", "--data-dir", tmp.path()}, tmp);
  EXPECT_EQ(r.exitCode, 2);

  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  ::close(pipefd[0]);  // nobody reads: the write must fail without killing the test
  std::string e = tmp / "stderr";
  int efd = ::open(e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  RunResult res = skillexport::Run(Context::background(), {"version"}, pipefd[1], efd);
  ::close(pipefd[1]);
  ::close(efd);
  // With standard output gone, the error can't be reported as a JSON document; the fixed line on
  // standard error and exit code 10 are all that remain.
  EXPECT_EQ(res.exitCode, 10);
  EXPECT_EQ(slurp(e), "Dovira stdout unavailable.\n");
}

TEST(SkillExportCommandLine, DayStartFromConfig) {
  struct Case {
    std::string config;  // empty: no file
    std::string want;    // hour, or an error code
  };
  // Only the top level is strict about duplicates: the repeated "a" nested under "other" is
  // accepted, while a repeated dayStartHour is refused. Numbers must be written as integers, so
  // 4.0 and 3.0 fail, and a missing hour or a missing file gives 4.
  const Case cases[] = {
      {"", "4"},
      {R"({"version":3,"dayStartHour":6})", "6"},
      {R"({"version":3})", "4"},
      {R"({"dayStartHour":0,"other":{"dayStartHour":99,"x":[1,{"a":1,"a":2}]}})", "0"},
      {R"({"version":3,"dayStartHour":23}  )", "23"},
      {R"({"dayStartHour":24})", "config_invalid"},
      {R"({"dayStartHour":null})", "config_invalid"},
      {R"({"dayStartHour":4.0})", "config_invalid"},
      {R"({"dayStartHour":"4"})", "config_invalid"},
      {R"({"dayStartHour":-1})", "config_invalid"},
      {R"({"dayStartHour":4,"dayStartHour":5})", "config_invalid"},
      {R"({"version":3.0})", "config_invalid"},
      {R"({"version":4})", "config_invalid"},
      {R"({"version":"3"})", "config_invalid"},
      {R"({"version":3} x)", "config_invalid"},
      {R"([1,2])", "config_invalid"},
      {R"({"version":3)", "config_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    TempDir tmp;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before dayStart reads it.
    if (!c.config.empty()) std::ofstream(tmp / "config.json") << c.config;
    auto h = dayStart(tmp.path());
    EXPECT_EQ(h ? std::to_string(*h) : codeOf(h.error()), c.want);
  }
  TempDir tmp;
  // One byte more than 1 MiB. The text is a valid empty object padded with spaces, so its size is
  // the only reason left to refuse it.
  std::string big(1048577, ' ');
  big[0] = '{';
  big[big.size() - 1] = '}';
  std::ofstream(tmp / "config.json") << big;
  EXPECT_EQ(codeOf(dayStart(tmp.path()).error()), "config_invalid");
  TempDir linked;
  // The target would be acceptable as a configuration, so the refusal below is due to the symbolic
  // link alone.
  std::ofstream(linked / "real.json") << "{}";
  ASSERT_EQ(::symlink((linked / "real.json").c_str(), (linked / "config.json").c_str()), 0);
  EXPECT_EQ(codeOf(dayStart(linked.path()).error()), "config_invalid");
}

// Changes the time zone of the whole process for one scope. The destructor restores it even when
// an ASSERT leaves the test early, so later tests see the zone they started with.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    const char* old = std::getenv("TZ");
    // The old value is copied because setenv may invalidate the pointer that getenv returned.
    // `had_` then tells an unset variable from one set to an empty string.
    if (old) old_ = old;
    had_ = old != nullptr;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(SkillExportCommandLine, TodayStartsAtTheDayStartHour) {
  LocalZone zone("Europe/Berlin");
  // The result is dereferenced without a check, so only valid timestamps may be passed in.
  auto ms = [](const char* s) { return *parseRFC3339(s); };
  TempDir tmp;
  // 03:30 local (UTC+1 in January) is still the previous learning day.
  auto q = initialQuery(tmp.path(), "today", 20, 1, "", ms("2026-01-15T02:30:00Z"));
  ASSERT_TRUE(q);
  // The directory has no configuration, so the day starts at 4: 04:00 on the 14th at UTC+1 is
  // 03:00Z. The window ends at the given current time, not at the end of the day.
  EXPECT_EQ(q->sinceMs, ms("2026-01-14T03:00:00Z"));
  EXPECT_EQ(q->untilMs, ms("2026-01-15T02:30:00Z"));
  EXPECT_EQ(q->timeZoneLabel, "Local (OS rules)");
  // The night after the clocks go forward (29 March 2026): the day began at 04:00 local, UTC+2.
  auto spring = initialQuery(tmp.path(), "today", 20, 1, "", ms("2026-03-30T01:30:00Z"));
  ASSERT_TRUE(spring);
  // 01:30Z on the 30th is 03:30 local, still before 4, so the day is the 29th. Its 04:00 at UTC+2
  // is 02:00Z; the winter offset would wrongly give 03:00Z.
  EXPECT_EQ(spring->sinceMs, ms("2026-03-29T02:00:00Z"));
}

TEST(SkillExportProtocol, RFC3339) {
  EXPECT_EQ(parseRFC3339("1970-01-01T00:00:00Z"), 0);
  // 01:00 at +01:00 is midnight UTC, and the fraction .25 is a quarter of a second, which leaves
  // 250 ms.
  EXPECT_EQ(parseRFC3339("1970-01-01T01:00:00.25+01:00"), 250);
  // A negative offset is added to reach UTC: midnight at -00:30 is 00:30Z, 1,800 seconds into the
  // leap day.
  EXPECT_EQ(parseRFC3339("2024-02-29T00:00:00-00:30"), int64_t{1709166600000});
  // One defect each: a day that does not exist, no zone, a space for the T, hour 24, a point
  // without digits, an offset without its colon, and two texts that are no timestamp.
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-01-01T00:00:00", "2024-01-01 00:00:00Z", "2024-01-01T24:00:00Z",
                          "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00+0100", "today", ""}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
}

TEST(SkillExportProtocol, CursorRoundTripAndRefusals) {
  Query q = window(100, 200, 20);
  q.sourceId = "src_1";
  q.after = Key{150, "att-1"};
  auto c = EncodeCursor(q);
  ASSERT_TRUE(c);
  auto back = DecodeCursor(*c);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->after->attemptId, "att-1");
  EXPECT_EQ(back->sourceId, "src_1");

  // Encodes hand-written JSON directly, bypassing EncodeCursor, which could not produce most of
  // the malformed documents below.
  auto cursorOf = [](const std::string& jsonText) { return base64UrlEncode(jsonText); };
  const std::string good =
      R"j({"version":1,"query":{"sinceMs":100,"untilMs":200,"dayStartHour":4,"timeZoneLabel":"Local (OS rules)","sourceId":null,"context":1,"limit":20,"after":{"createdAtMs":150,"attemptId":"a"}}})j";
  // Confirms that the unmodified text is accepted, so the refusals below come from the changes
  // made to it.
  ASSERT_TRUE(DecodeCursor(cursorOf(good + "\n")));
  // `from` must occur in the good text exactly as written; if it does not, replace throws
  // std::out_of_range.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Covers each stage of decoding: extra members, trailing text, a wrong version, a null key,
  // values out of range, base64 padding, and length. A createdAtMs of 250 lies outside the window
  // of 100 to 200, and 2,049 characters is one over the limit.
  const std::string bad[] = {
      cursorOf(replace("\"limit\":20", "\"limit\":20,\"x\":1")),
      cursorOf(replace("\"attemptId\":\"a\"", "\"attemptId\":\"a\",\"y\":2")),
      cursorOf(good + "x"),
      cursorOf(replace("\"version\":1", "\"version\":2")),
      cursorOf(replace("{\"createdAtMs\":150,\"attemptId\":\"a\"}", "null")),
      cursorOf(replace("\"createdAtMs\":150", "\"createdAtMs\":250")),
      cursorOf(replace("\"limit\":20", "\"limit\":0")),
      cursorOf(replace("\"context\":1", "\"context\":2")),
      cursorOf(good + "\n") + "=",
      "",
      std::string(2049, 'A'),
      "!!!",
  };
  for (const std::string& b : bad) {
    auto r = DecodeCursor(b);
    ASSERT_FALSE(r) << b;
    EXPECT_EQ(codeOf(r.error()), "invalid_cursor");
  }
  Query huge = window();
  huge.timeZoneLabel = std::string(128, 'x');
  huge.sourceId = std::string(64, 'a');
  huge.after = Key{5, std::string(64, 'b')};
  EXPECT_TRUE(EncodeCursor(huge));  // well within 2,048 characters even at every field's limit
  Query neg = window();
  neg.sourceId = std::string(65, 'a');
  EXPECT_EQ(codeOf(validateQuery(neg)), "invalid_argument");
  neg.sourceId = "a-_b";
  EXPECT_FALSE(validateQuery(neg));
}

TEST(SkillExportProtocol, ItemChecks) {
  Item base;
  base.sourceId = "s1";
  base.sourceKind = "local";
  base.sourceTitle = "t";
  base.sourceLanguage = "en";
  base.sourceOrigin = "file";
  base.segmentId = "g1";
  base.segmentText = "text";
  base.attemptId = "a1";
  base.mode = "full";
  base.accuracy = 1;
  base.rate = 1;
  // The mistake sits at the lowest permitted position and has no expected text, so the base item
  // also proves that both are allowed.
  base.mistakes.push_back({"m1", "spelling", -1, std::nullopt, std::string("x")});
  // Must hold before the table means anything: each case changes this item in one respect, so a
  // refusal can be traced to that change.
  ASSERT_TRUE(validItem(base));
  struct Case {
    const char* what;
    std::function<void(Item&)> change;
    bool valid;
  };
  // Limits are tested from both sides where it matters: 64 mistakes pass and 65 fail, a
  // neighbour's text of 4,096 bytes passes and 4,097 fails.
  const Case cases[] = {
      {"pos -2", [](Item& i) { i.mistakes[0].pos = -2; }, false},
      {"rate 0", [](Item& i) { i.rate = 0; }, false},
      {"accuracy above 1", [](Item& i) { i.accuracy = 1.0001; }, false},
      {"kind", [](Item& i) { i.sourceKind = "web"; }, false},
      {"origin", [](Item& i) { i.sourceOrigin = "typed"; }, false},
      {"no mistakes", [](Item& i) { i.mistakes.clear(); }, false},
      {"65 mistakes", [](Item& i) { i.mistakes.resize(65, i.mistakes[0]); }, false},
      {"64 mistakes", [](Item& i) { i.mistakes.resize(64, i.mistakes[0]); }, true},
      {"cloze []", [](Item& i) { i.mode = "cloze"; i.inputRaw = "[]"; }, true},
      {"cloze null", [](Item& i) { i.mode = "cloze"; i.inputRaw = "null"; }, false},
      {"cloze numbers", [](Item& i) { i.mode = "cloze"; i.inputRaw = "[\"a\",1]"; }, false},
      {"end before start", [](Item& i) { i.startMs = 5; i.endMs = 4; }, false},
      {"broken UTF-8 title", [](Item& i) { i.sourceTitle = "\xC3"; }, false},
      {"unknown mistake type", [](Item& i) { i.mistakes[0].type = "typo"; }, false},
      {"neighbour text 4,097", [](Item& i) { i.next = Neighbor{"n1", 2, std::string(4097, 'x')}; }, false},
      {"neighbour text 4,096", [](Item& i) { i.next = Neighbor{"n1", 2, std::string(4096, 'x')}; }, true},
  };
  for (const Case& c : cases) {
    // Each case works on its own copy, so one change can't leak into the next.
    Item it = base;
    c.change(it);
    EXPECT_EQ(validItem(it), c.valid) << c.what;
  }
}

TEST(SkillExportProtocol, EncoderKeepsMarkupCharacters) {
  json::Value v = json::Value::object();
  // The value holds real markup characters, a literal backslash followed by u003c, and the
  // character U+2028 as UTF-8 bytes.
  v["t"] = "<b>&amp;\\u003c\xE2\x80\xA8";
  auto e = encode(v);
  ASSERT_TRUE(e);
  // The markup comes back as itself. The literal backslash stays doubled, and the u003c after it
  // is not turned into "<"; U+2028 keeps its escape, because only three escapes are undone.
  EXPECT_EQ(*e, "{\"t\":\"<b>&amp;\\\\u003c\\u2028\"}\n");
}

TEST(SkillExportPage, PagingOrderAndCursors) {
  Data d;
  d.source("src1");
  d.segment("seg0", "src1", 0);
  d.segment("seg1", "src1", 1);
  d.segment("seg2", "src1", 2);
  // Creates a100 to a120 at times 1000 to 1020. With the two attempts at 5000 that makes 23
  // exportable attempts, three more than a page of 20 holds.
  for (int k = 0; k < 21; ++k) d.attempt("a" + std::to_string(100 + k), "seg1", 1000 + k);
  d.attempt("z-same", "seg0", 5000);
  d.attempt("y-same", "seg2", 5000);
  d.attempt("clean", "seg1", 6000, 0);  // no mistakes: never exported

  auto first = exportPage(d, window());
  ASSERT_FALSE(first.is_null());
  auto got = ids(first);
  ASSERT_EQ(got.size(), 20u);
  // Newest first. The two attempts at 5000 share a time, so the id decides, in descending order:
  // "z-same" before "y-same".
  EXPECT_EQ(got[0], "z-same");
  EXPECT_EQ(got[1], "y-same");
  EXPECT_EQ(got[2], "a120");
  EXPECT_TRUE(first["page"]["hasMore"].get<bool>());
  EXPECT_EQ(first["page"]["returnedItems"], 20);
  EXPECT_EQ(first["warnings"], json::Value::array({"current_text_only"}));
  EXPECT_EQ(first["items"][0]["source"]["title"], "Title <b>&");
  EXPECT_EQ(first["items"][0]["context"]["prev"], nullptr);  // first sentence of its source
  EXPECT_EQ(first["items"][0]["context"]["next"]["id"], "seg1");
  EXPECT_EQ(first["items"][1]["context"]["prev"]["index"], 1);

  auto next = DecodeCursor(first["page"]["nextCursor"].get<std::string>());
  ASSERT_TRUE(next);
  auto second = exportPage(d, *next);
  // The first page took the two attempts at 5000 and a120 down to a103, so these three are left.
  // Nothing is repeated or skipped at the boundary.
  EXPECT_EQ(ids(second), (std::vector<std::string>{"a102", "a101", "a100"}));
  EXPECT_FALSE(second["page"]["hasMore"].get<bool>());
  EXPECT_EQ(second["page"]["nextCursor"], nullptr);

  Query noContext = window(0, 1'000'000, 1);
  noContext.context = 0;
  auto one = exportPage(d, noContext);
  // The same item had "seg1" as its next neighbour above, so the null here comes from context 0.
  EXPECT_EQ(one["items"][0]["context"]["next"], nullptr);

  Query bySource = window();
  bySource.sourceId = "other";
  // A source that matches nothing gives an empty page, not an error.
  EXPECT_TRUE(exportPage(d, bySource)["items"].empty());
}

TEST(SkillExportPage, OmissionsAndWarnings) {
  Data d;
  d.source("src1");
  d.segment("seg1", "src1", 0);
  d.attempt("a64", "seg1", 100, 64);
  d.attempt("a65", "seg1", 200, 65);
  d.attempt("orphan", "gone", 300);
  d.attempt("cloze1", "seg1", 400, 1, "cloze", "[\"word\"]");
  d.attempt("badcloze", "seg1", 500, 1, "cloze", "not json");
  auto doc = exportPage(d, window());
  EXPECT_EQ(ids(doc), (std::vector<std::string>{"cloze1", "a64"}));
  // Only a65 counts as oversize, with one mistake more than an item may have. The invalid two are
  // the orphan, whose segment does not exist, and the cloze attempt whose input is not JSON.
  EXPECT_EQ(doc["omissions"]["oversizeItems"], 1);
  EXPECT_EQ(doc["omissions"]["invalidItems"], 2);
  // The paging test, with no cloze attempt and nothing left out, got only the first of these
  // warnings.
  EXPECT_EQ(doc["warnings"], json::Value::array({"current_text_only", "cloze_layout_unavailable", "items_omitted"}));
  EXPECT_EQ(doc["items"][0]["attempt"]["inputFormat"], "cloze_answers_json");
  EXPECT_EQ(doc["items"][1]["mistakes"].size(), 64u);

  // An attempt id that is no text anywhere in the window spoils the whole page, mistakes or not.
  d.exec("INSERT INTO attempt(id,segment_id,mode,input,accuracy,replays,hints_used,rate,duration_ms,"
         "suggested_grade,final_grade,created_at) VALUES(X'3432','seg1','full','x',1,0,0,1,1,3,3,600)");
  auto r = Open(Context::background(), d.dir.path());
  ASSERT_TRUE(r);
  auto bad = Export(Context::background(), **r, window(), 1'000'000);
  ASSERT_FALSE(bad);
  EXPECT_EQ(codeOf(bad.error()), "database_corrupt");
}

TEST(SkillExportPage, PageBudgetCarriesTheItemToTheNextPage) {
  Data d;
  d.source("src1");
  d.segment("seg1", "src1", 0, std::string(8000, 'w'));
  // Each item is a little over 60 KB: eight fit into a page, the ninth starts the next one.
  for (int k = 0; k < 12; ++k) {
    // Ids run from big10 to big21 and the times rise with them, so big21 comes first on the page.
    std::string id = "big" + std::to_string(10 + k);
    // The attempt is created without mistakes because the loop below adds its own with long texts.
    // Segment text, input and 44 pairs of 500 characters make 60,000 characters before any JSON
    // keys.
    d.attempt(id, "seg1", 1000 + k, 0, "full", std::string(8000, 'i'));
    for (int m = 0; m < 44; ++m) {
      d.exec("INSERT INTO mistake(id,attempt_id,pos,expected,got,type) VALUES(?,?,?,?,?,'spelling')",
             {id + "m" + std::to_string(m), id, m, std::string(500, 'e'), std::string(500, 'g')});
    }
  }
  auto first = exportPage(d, window());
  size_t taken = first["items"].size();
  EXPECT_GT(taken, 0u);
  EXPECT_LT(taken, 12u);
  EXPECT_TRUE(first["page"]["hasMore"].get<bool>());
  // Encoding the parsed page again gives its size with the final newline, which must stay within
  // 512 KiB.
  auto dumped = encode(first);
  EXPECT_LE(dumped->size(), 524288u);
  auto second = exportPage(d, *DecodeCursor(first["page"]["nextCursor"].get<std::string>()));
  // The first page holds big21 down to big(22 - taken), so the next must start at big(21 - taken);
  // with eight taken, that is big13. The item that did not fit is neither lost nor counted as
  // sent.
  EXPECT_EQ(second["items"][0]["attempt"]["id"], "big" + std::to_string(21 - taken));
}

// Combines a content hash with the modification time in nanoseconds, so even rewriting the same
// bytes shows up. For a symbolic link, the time is the link's own while the bytes are those of its
// target.
std::string fileState(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  return sha256Hex(bytes) + "@" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

TEST(SkillExportOpen, FixturesAreRefusedAndLeftUntouched) {
  struct Case {
    const char* name;
    std::function<void(Data&)> alter;
    const char* code;
  };
  // The connection is closed first so that SQLite is no longer using the file when a header byte
  // is overwritten. Resetting it also tells the loop below that there is nothing left to close.
  auto setByte = [](Data& d, long at, unsigned char v) {
    if (d.conn) d.conn->close();
    d.conn.reset();
    int fd = ::open(d.db().c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, &v, 1, at), 1);
    ::close(fd);
  };
  // Each case breaks one thing that Open checks, and the expected code names the check that must
  // catch it. The file of 99 bytes is one short of the header Open reads, and byte 18 alone set to
  // 2 is enough to refuse the journal mode. The linked database points to a perfectly good file,
  // so it is the link that is refused.
  const Case cases[] = {
      {"ok", [](Data&) {}, ""},
      {"99 bytes", [](Data& d) { d.conn->close(); d.conn.reset(); ASSERT_EQ(::truncate(d.db().c_str(), 99), 0); }, "database_corrupt"},
      {"header", [&](Data& d) { setByte(d, 0, 'X'); }, "database_corrupt"},
      {"wal byte 18", [&](Data& d) { setByte(d, 18, 2); }, "unsupported_journal_mode"},
      {"bytes 18/19 = 3", [&](Data& d) { setByte(d, 18, 3); setByte(d, 19, 3); }, "database_corrupt"},
      {"utf-16", [&](Data& d) { setByte(d, 59, 2); }, "unsupported_encoding"},
      {"user_version 5", [](Data& d) { d.exec("PRAGMA user_version=5"); }, "unsupported_store_schema"},
      {"user_version 6", [](Data& d) { d.exec("PRAGMA user_version=6"); }, "unsupported_store_schema"},
      {"user_version 8", [](Data& d) { d.exec("PRAGMA user_version=8"); }, "unsupported_store_schema"},
      {"no database", [](Data& d) { d.conn->close(); d.conn.reset(); ::rename(d.db().c_str(), (d.db() + ".x").c_str()); }, "database_missing"},
      {"linked database",
       [](Data& d) {
         d.conn->close();
         d.conn.reset();
         ::rename(d.db().c_str(), (d.db() + ".real").c_str());
         ASSERT_EQ(::symlink((d.db() + ".real").c_str(), d.db().c_str()), 0);
       },
       "read_only_open_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Data d;
    c.alter(d);
    // Closes the test's connection before the state is recorded, so any difference found
    // afterwards can't come from it.
    if (d.conn) {
      d.conn->close();
      d.conn.reset();
    }
    std::string before = fileState(d.db());
    auto r = Open(Context::background(), d.dir.path());
    if (*c.code == 0) {
      EXPECT_TRUE(r) << codeOf(r.error());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(codeOf(r.error()), c.code);
    }
    if (r) (*r)->Close();
    // Checked for the successful open as well as for the refusals.
    EXPECT_EQ(fileState(d.db()), before);
  }
  TempDir none;
  EXPECT_EQ(codeOf(Open(Context::background(), none / "missing").error()), "data_directory_missing");
}

TEST(SkillExportOpen, HotJournalIsNotRolledBack) {
  Data d;
  d.source("src1");
  // Closed before the fork, because a SQLite connection must not be carried into a child process.
  d.conn->close();
  d.conn.reset();
  // A writer killed mid-transaction after its cache spilled: a hot journal beside the file.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto c = store::sqlite::Connection::open(Context::background(), d.db());
    if (!c) ::_exit(2);
    (void)(*c)->execute(Context::background(), "PRAGMA cache_size=1");
    (void)(*c)->execute(Context::background(), "BEGIN");
    // About 360 KB of text in one open transaction with a cache of one page, so changed pages have
    // to be written to the database file before any commit. Leaving through _exit then skips the
    // destructors, and the journal stays behind without a rollback.
    for (int k = 0; k < 400; ++k) {
      (void)(*c)->execute(Context::background(), "INSERT INTO segment(id,source_id,idx,start_ms,end_ms,text) "
                                                 "VALUES(?,'src1',?,0,1,?)",
                          std::vector<Arg>{"s" + std::to_string(k), k, std::string(900, 'x')});
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string journal = d.db() + "-journal";
  // Without a journal left behind, the rest of the test would prove nothing.
  ASSERT_NE(fileState(journal), "missing");
  std::string before = fileState(d.db()), journalBefore = fileState(journal);
  auto r = Open(Context::background(), d.dir.path());
  ASSERT_FALSE(r);
  // Recovering the database would mean writing to it, which a read-only connection can't do, so
  // opening is refused and both files must stay as they were.
  EXPECT_EQ(codeOf(r.error()), "read_only_open_failed");
  EXPECT_EQ(fileState(d.db()), before);
  EXPECT_EQ(fileState(journal), journalBefore);
}

TEST(SkillExportOpen, HistoryAndBusyAndChangingDatabase) {
  {
    Data d;
    // The user_version is still right, so Open succeeds; it is Export that compares the migration
    // history and finds the altered checksum.
    d.exec("UPDATE schema_migration SET checksum='0000' WHERE version=3");
    auto r = Open(Context::background(), d.dir.path());
    ASSERT_TRUE(r);
    EXPECT_EQ(codeOf(Export(Context::background(), **r, window(), 10).error()), "unsupported_store_schema");
  }
  {
    Data d;
    // A migration beyond the known schema, again with an unchanged user_version, so only the
    // history gives it away.
    d.exec("INSERT INTO schema_migration(version,name,checksum,applied_at) VALUES(8,'008_x.sql','abc',1)");
    auto r = Open(Context::background(), d.dir.path());
    ASSERT_TRUE(r);
    EXPECT_EQ(codeOf(Export(Context::background(), **r, window(), 10).error()), "unsupported_store_schema");
  }
  {
    Data d;
    d.source("src1");
    d.segment("seg1", "src1", 0);
    auto r = Open(Context::background(), d.dir.path());
    ASSERT_TRUE(r);
    int n = 0;
    // Commits a new attempt each time Export is between its two data version reads, so the
    // database never appears stable. The counter gives each row its own id and records how often
    // the hook ran.
    TEST_SetBetweenDataVersionReads([&] { d.attempt("w" + std::to_string(10 + n++), "seg1", 5); });
    auto res = Export(Context::background(), **r, window(), 10);
    // Removed before the next ASSERT, which could leave the block early: the hook refers to `d`
    // and `n`, and both end with it.
    TEST_SetBetweenDataVersionReads(nullptr);
    ASSERT_FALSE(res);
    EXPECT_EQ(codeOf(res.error()), "database_busy");
    EXPECT_TRUE(exportErrorOf(classify(res.error())).retryable);
    // The hook ran three times, so Export tried three times before it gave up with a retryable
    // error.
    EXPECT_EQ(n, 3);
  }
  {
    Data d;
    d.exec("PRAGMA locking_mode=EXCLUSIVE");
    // Holds an exclusive lock from another connection, so Open's first reads of the database can't
    // proceed and it reports "database_busy" after its short wait.
    d.exec("BEGIN EXCLUSIVE");
    auto r = Open(Context::background(), d.dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(codeOf(r.error()), "database_busy");
    d.exec("COMMIT");
  }
}

}  // namespace
}  // namespace dovira::skillexport

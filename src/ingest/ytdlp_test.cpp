// The yt-dlp fetcher against a fake yt-dlp written by the test: it answers the detector's
// probes, checks the fixed leading arguments and the "--" before the address, and picks its
// behaviour from the address path.
#include "ingest/ytdlp.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "ingest/errors.h"

namespace dovira::ingest {
namespace {

namespace fsys = std::filesystem;

// The stream closes on return, so a script written here is complete before anything runs it.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

// The detector's two checks exit before the log line is written, so args.log holds one line per
// real run and the tests can count runs. Wrong leading arguments or a missing "--" exit with 9,
// and an address without a branch of its own ends in the last exit 1. The extension is filled in
// as jpg for every request, which suits the thumbnail; for subtitles the tests look at the
// arguments and the returned name, not at a file.
const char* kFake = R"SH(#!/bin/sh
log=__LOG__
case "$*" in
  "--ignore-config --no-plugin-dirs --version") echo 2025.11.12; exit 0;;
  "--ignore-config --no-plugin-dirs --verbose --simulate --no-cache-dir")
    echo "[debug] JS runtimes: deno-2.1.0" >&2; exit 2;;
esac
echo "$@" >> "$log"
fixed="--ignore-config --no-plugin-dirs --no-playlist --fixup never --no-cache-dir --newline --progress-template download:dovira:%(progress._percent_str)s"
case "$*" in
  "$fixed "*) ;;
  *) echo "leading arguments wrong" >&2; exit 9;;
esac
prev=""; out=""; url=""; for a; do
  if [ "$prev" = "-o" ]; then out="$a"; fi
  url="$a"; last_prev="$prev"; prev="$a"
done
if [ "$last_prev" != "--" ]; then echo "no -- before the address" >&2; exit 9; fi
# The output template: the folder's %% back to %, the extension filled in.
file=$(printf '%s' "$out" | /usr/bin/sed -e 's/%%/%/g' -e 's/%(ext)s/jpg/')
case "$url" in
  */ok)
    case "$*" in
      *--dump-single-json*) echo '{"id":"abc","title":"A talk","channel":"Ch","subtitles":{"fr":[],"en-US":[],"en":[]},"automatic_captions":{"de":[]}}';;
      *) echo "dovira:  42.5%"; echo "dovira: N/A"; echo "download:50%"; printf 'data' > "$file"; : > "$file.part"; : > "$file.ytdl";;
    esac; exit 0;;
  */private) echo "ERROR: [youtube] x: Private Video. Sign in" >&2; exit 1;;
  */format) echo "ERROR: REQUESTED FORMAT IS NOT AVAILABLE" >&2; exit 1;;
  */mixed) echo "ERROR: This video is unavailable; requested format is not available" >&2; exit 1;;
  */plain) echo "ERROR: HTTP Error 503 at $url" >&2; exit 1;;
  */nodns) echo "ERROR: [generic] Unable to download webpage: <urlopen error [Errno -3] Temporary failure in name resolution> (caused by TransportError('<urlopen error [Errno -3] Temporary failure in name resolution>'))" >&2; exit 1;;
  */noroute) echo "ERROR: [youtube] abc: Unable to download API page: [Errno 101] Network is unreachable (caused by TransportError('[Errno 101] Network is unreachable'))" >&2; exit 1;;
  */noanswer) echo "ERROR: [generic] Unable to download webpage: The read operation timed out (caused by TransportError('The read operation timed out'))" >&2; exit 1;;
  */noname) echo "ERROR: [generic] Unable to download webpage: <urlopen error [Errno -2] Name or service not known> (caused by TransportError('<urlopen error [Errno -2] Name or service not known>'))" >&2; exit 1;;
  */unsupported) echo "ERROR: Unsupported URL: $url" >&2; exit 1;;
  */sleep) /usr/bin/sleep 30; exit 0;;
  */nofile) exit 0;;
  */badjson) echo 'not json'; exit 0;;
  */symlink) /usr/bin/ln -s "$log" "$file"; exit 0;;
  */grandchild)
    # A child in its own session keeps the output pipe open after yt-dlp itself has ended.
    /usr/bin/setsid /bin/sh -c "echo \$\$ > '$log.grandchild'; exec /usr/bin/sleep 60" &
    while [ ! -s "$log.grandchild" ]; do /usr/bin/sleep 0.01; done
    printf 'data' > "$file"; exit 0;;
  */noid) echo '{"id":""}'; exit 0;;
esac
exit 1
)SH";

// Gives each test a folder of its own: bin/ holds the fake programs, job/ is the output folder and
// args.log records the runs. The detector gets bin/ as its search folder, so ffmpeg is missing
// unless a test writes one there.
class YtDlpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The percent sign puts the template escaping to work in every test: the job folder must reach
    // yt-dlp with "%%", and the fake turns it back into "%" before writing.
    std::string t = (fsys::temp_directory_path() / "ytdlp-%-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, so it needs the string's own
    // buffer.
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    base = t;
    job = base + "/job";
    fsys::create_directories(job);
    fsys::create_directories(base + "/bin");
    std::string script = kFake;
    // 7 is the length of "__LOG__", which occurs once in the script.
    script.replace(script.find("__LOG__"), 7, base + "/args.log");
    writeText(base + "/bin/yt-dlp", script);
    ::chmod((base + "/bin/yt-dlp").c_str(), 0755);
    tools = toolchain::NewDetector(toolchain::ProbeOptions{.SearchDirs = std::vector<std::string>{base + "/bin"}});
    // The fetcher keeps a plain pointer, so the detector must outlive its use; here both are
    // members of the fixture.
    f.Tools = &tools;
  }
  void TearDown() override {
    // The error_code form keeps a failed clean-up from throwing out of TearDown().
    std::error_code ec;
    fsys::remove_all(base, ec);
  }
  // Arguments are joined by single blanks in the log, so a test can search for several
  // neighbouring arguments as one text. Without a log file the list is empty.
  std::vector<std::string> logged() {
    std::ifstream in(base + "/args.log");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::string base, job;
  toolchain::Detector tools;
  YtDlpFetcher f;
};

// Null when the error is not an ingest error, which is why tests check the pointer before reading
// through it.
const Error* ingestOf(const dovira::Error& e) { return asIngest(e); }

// Starts yt-dlp five times: Probe, Audio, Transcript with manual and then with automatic
// subtitles, and Thumbnail. The indexes into the log at the end rely on this order.
TEST_F(YtDlpTest, ProbeAudioAndTranscriptOfAWorkingAddress) {
  auto meta = f.Probe(Context::background(), "https://video.example/ok");
  ASSERT_TRUE(meta) << meta.error().text();
  EXPECT_EQ(meta->ExternalID, "abc");
  EXPECT_EQ(meta->Title, "A talk");
  // The fake lists "fr", "en-US" and "en": the first is dropped and "en" moves to the front.
  EXPECT_EQ(meta->ManualLanguages, (std::vector<std::string>{"en", "en-US"}));
  EXPECT_TRUE(meta->AutoLanguages.empty());

  // Guards the list in case the callback arrives on another thread than the test's.
  std::mutex mu;
  std::vector<double> seen;
  auto audio = f.Audio(Context::background(), "https://video.example/ok", job, false, [&](double v) {
    std::lock_guard g(mu);
    seen.push_back(v);
  });
  ASSERT_TRUE(audio) << audio.error().text();
  EXPECT_EQ(*audio, "download.audio");
  // The fake prints three lines, but "N/A" is no number and "download:50%" lacks the prefix, so
  // one value is left: 42.5 / 100.
  EXPECT_EQ(seen, std::vector<double>{0.425});

  auto sub = f.Transcript(Context::background(), "https://video.example/ok", job, *meta);
  ASSERT_TRUE(sub) << sub.error().text();
  EXPECT_EQ(*sub, (Subtitle{"subtitle.en.vtt", "vtt", "manual"}));
  // No manual languages here, so Transcript() has to fall back to the automatic list.
  Metadata autoOnly;
  autoOnly.AutoLanguages = english({"en-orig", "de"});
  ASSERT_EQ(autoOnly.AutoLanguages, std::vector<std::string>{"en-orig"});
  auto autoSub = f.Transcript(Context::background(), "https://video.example/ok", job, autoOnly);
  ASSERT_TRUE(autoSub);
  EXPECT_EQ(autoSub->Origin, "auto");
  // Empty metadata succeeds with an empty Subtitle and starts nothing, so it adds no line to the
  // log.
  EXPECT_EQ(f.Transcript(Context::background(), "https://video.example/ok", job, Metadata{}).value(), Subtitle{});

  auto thumb = f.Thumbnail(Context::background(), "https://video.example/ok", job);
  ASSERT_TRUE(thumb) << thumb.error().text();
  EXPECT_EQ(*thumb, "thumb.jpg");

  auto lines = logged();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("--dump-single-json --skip-download -- https://video.example/ok"), std::string::npos);
  // No ffmpeg in the search folders: the natively playable selector.
  std::string folderTemplate;
  // Escaped by hand instead of through outputTemplate(), so that an error in that function cannot
  // cancel itself out in the comparison.
  for (char c : job) {
    folderTemplate.push_back(c);
    if (c == '%') folderTemplate.push_back('%');
  }
  // MaxBytes is 0 in this fixture, so the default of 1073741824 bytes must show up.
  EXPECT_NE(lines[1].find("-f bestaudio[ext=m4a][acodec=mp4a.40.2] --max-filesize 1073741824 -o " + folderTemplate +
                          "/download.audio -- "),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("--write-subs --sub-langs en --sub-format vtt -o " + folderTemplate + "/subtitle.%(ext)s"),
            std::string::npos)
      << lines[2];
  // The blank after the tag shows that nothing follows it and that its hyphen was not escaped.
  EXPECT_NE(lines[3].find("--write-auto-subs --sub-langs en-orig "), std::string::npos) << lines[3];
}

// The path of each row selects a branch of the fake. "private" and "format" print their phrases in
// mixed and upper case, so they also cover the lower-casing; "mixed" prints phrases of both kinds,
// and the format must win.
TEST_F(YtDlpTest, FailuresAreClassified) {
  struct Case {
    std::string path, code, reason;
    bool retryable;
  } cases[] = {
      {"private", "fetch.unavailable", "unavailable", false},
      {"format", "audio.unsupported_format", "format_unavailable", false},
      {"mixed", "audio.unsupported_format", "format_unavailable", false},
      {"plain", "fetch.failed", "download", true},
      // No network: the address is not what is wrong.
      {"nodns", "fetch.failed", "network", true},
      {"noroute", "fetch.failed", "network", true},
      {"noanswer", "fetch.failed", "network", true},
      // A name that does not exist, an address no extractor takes: the address is.
      {"noname", "fetch.failed", "download", true},
      {"unsupported", "fetch.failed", "download", true},
      {"nofile", "store.io", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = f.Audio(Context::background(), "https://video.example/" + c.path, job, true, nullptr);
    ASSERT_FALSE(got);
    const Error* e = ingestOf(got.error());
    ASSERT_NE(e, nullptr) << got.error().text();
    EXPECT_EQ(e->Code, c.code);
    // An empty reason in a row means that it is not compared. "nofile" is such a row: yt-dlp exits
    // with 0 and the error comes from inspecting the output.
    if (!c.reason.empty()) {
      EXPECT_EQ(e->Reason, c.reason);
    }
    EXPECT_EQ(e->Retryable, c.retryable);
    // The exit code and message are kept in the error, while the address inside the message is
    // replaced.
    if (c.path == "plain") {
      EXPECT_EQ(e->ExitCode, 1);
      EXPECT_EQ(e->Diagnostic, "ERROR: HTTP Error 503 at [redacted]\n");
    }
  }
  // One answer is not JSON, the other is an object with an empty id; both must end in the same
  // error, without a retry.
  for (std::string path : {"badjson", "noid"}) {
    auto m = f.Probe(Context::background(), "https://video.example/" + path);
    ASSERT_FALSE(m);
    const Error* e = ingestOf(m.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code + "/" + e->Reason, "fetch.failed/metadata");
    EXPECT_FALSE(e->Retryable);
  }
  // The run itself succeeds here, so the failure comes from the search for the picture afterwards.
  auto noThumb = f.Thumbnail(Context::background(), "https://video.example/nofile", job);
  ASSERT_FALSE(noThumb);
  EXPECT_EQ(ingestOf(noThumb.error())->Reason, "thumbnail_missing");
  // The address would work; the height of 0 alone has to cause the refusal.
  auto video = f.Video(Context::background(), "https://video.example/ok", job, 0, nullptr);
  ASSERT_FALSE(video);
  EXPECT_EQ(ingestOf(video.error())->Code + "/" + ingestOf(video.error())->Reason, "invalid.argument/height");
  Metadata bad;
  // Set by hand, so the tag has not been filtered by english() and must be caught by Transcript()
  // itself.
  bad.ManualLanguages = {"en;rm"};
  auto lang = f.Transcript(Context::background(), "https://video.example/ok", job, bad);
  ASSERT_FALSE(lang);
  EXPECT_EQ(ingestOf(lang.error())->Reason, "language");
  // An address that is not a web address must be refused by the check in run().
  auto refused = f.Probe(Context::background(), "file:///etc/passwd");
  ASSERT_FALSE(refused);
  EXPECT_EQ(ingestOf(refused.error())->Code, "invalid.argument");
  EXPECT_TRUE(logged().size() >= 1);
}

// A link in the output folder, planted before the run or by yt-dlp itself as its output, is
// never taken for the download: the folder is refused before yt-dlp runs, and a linked output
// is refused as an unsafe file (the file it points to is left alone).
TEST_F(YtDlpTest, APlantedLinkIsNeverTakenForTheDownload) {
  // The fake links download.audio to this log. It is an existing file with content, so a check
  // that followed the link would find nothing missing.
  const std::string target = base + "/args.log";
  auto byYtDlp = f.Audio(Context::background(), "https://video.example/symlink", job, true, nullptr);
  ASSERT_FALSE(byYtDlp);
  const Error* e = ingestOf(byYtDlp.error());
  ASSERT_NE(e, nullptr) << byYtDlp.error().text();
  EXPECT_EQ(e->Code + "/" + e->Reason, "store.io/unsafe_artifact");
  // Refusing the output leaves the link in place, and the runs below depend on it.
  EXPECT_TRUE(fsys::is_symlink(job + "/download.audio"));
  // One run so far; this count must not change for the rest of the test, which shows that the
  // later refusals come before yt-dlp starts.
  const size_t runs = logged().size();
  EXPECT_EQ(runs, 1u);

  // The link is still there: the next run refuses the folder and does not start yt-dlp.
  for (const char* path : {"ok", "symlink"}) {
    auto again = f.Audio(Context::background(), std::string("https://video.example/") + path, job, true, nullptr);
    ASSERT_FALSE(again);
    EXPECT_EQ(ingestOf(again.error())->Code + "/" + ingestOf(again.error())->Reason, "store.io/unsafe_artifact");
  }
  EXPECT_EQ(logged().size(), runs);
  // The old link goes first, so that the new one is the only reason left to refuse the folder.
  fsys::remove(job + "/download.audio");
  fsys::create_symlink("/etc", job + "/thumb.jpg");
  auto thumb = f.Thumbnail(Context::background(), "https://video.example/ok", job);
  ASSERT_FALSE(thumb);
  EXPECT_EQ(ingestOf(thumb.error())->Reason, "unsafe_artifact");
  EXPECT_EQ(logged().size(), runs);
}

// yt-dlp ends but a process it started in its own session still holds the output pipe: the
// call ends anyway, and yt-dlp's own success decides (a busy machine closes pipes late too).
TEST_F(YtDlpTest, AGrandchildThatKeepsThePipeDoesNotHoldTheCall) {
  auto got = f.Audio(Context::background(), "https://video.example/grandchild", job, true, nullptr);
  // The shell writes its process id and then turns into sleep by exec, which keeps the id, so this
  // number names the sleeping process. The fake waits for the file to have content before it
  // exits.
  pid_t grandchild = 0;
  {
    std::ifstream in(base + "/args.log.grandchild");
    in >> grandchild;
  }
  // Killed before the first ASSERT, because a failing one leaves the test at once and the process
  // would sleep on for up to a minute. The test for a positive id matters too: kill() with 0 would
  // signal the test's own process group.
  if (grandchild > 0) ::kill(grandchild, SIGKILL);
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "download.audio");
  // Reads the content to show that the file the fake wrote before exiting is the one returned.
  std::ifstream in(job + "/" + *got);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(data, "data");
}

// The audio format asked of yt-dlp: any audio when ffmpeg can convert it, only what the built-in
// decoder plays when ffmpeg is missing or cannot run. An ffmpeg whose check ran out of time is
// there, on a busy machine: it gets any audio too.
TEST_F(YtDlpTest, TheAudioFormatFollowsWhetherFfmpegCanRun) {
  // The next option is part of the text, because "-f bestaudio" alone would also match the start
  // of the native selector.
  const std::string anyAudio = "-f bestaudio --max-filesize";
  const std::string nativeOnly = "-f bestaudio[ext=m4a][acodec=mp4a.40.2] --max-filesize";
  struct Case {
    std::string name;
    std::string ffmpeg;  // the fake's script; empty: none in the search folders
    bool builtin;
    std::string expected;
  } cases[] = {
      {"missing", "", false, nativeOnly},
      {"working", "echo 'ffmpeg version 6.1.1 Copyright (c) 2000-2023'", false, anyAudio},
      {"too slow to answer its check", "exec /usr/bin/sleep 60", false, anyAudio},
      {"fails its check", "echo broken >&2; exit 1", false, nativeOnly},
      {"working, built-in decoder asked", "echo 'ffmpeg version 6.1.1 Copyright (c) 2000-2023'", true, nativeOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ffmpeg = base + "/bin/ffmpeg";
    // Takes away the program of the row before; removing a file that is not there is no error.
    fsys::remove(ffmpeg);
    if (!c.ffmpeg.empty()) {
      writeText(ffmpeg, "#!/bin/sh\n" + c.ffmpeg + "\n");
      ::chmod(ffmpeg.c_str(), 0755);
    }
    // A short check limit makes the hanging ffmpeg slow soon; the fake yt-dlp answers at once.
    toolchain::Detector caseTools = toolchain::NewDetector(toolchain::ProbeOptions{
        .SearchDirs = std::vector<std::string>{base + "/bin"}, .Timeout = std::chrono::milliseconds(1000)});
    // Each row has a detector of its own, so nothing found out about ffmpeg in one row can carry
    // over to the next.
    f.Tools = &caseTools;
    // Removed so that the file inspected in this row comes from this row's run.
    fsys::remove(job + "/download.audio");
    auto got = f.Audio(Context::background(), "https://video.example/ok", job, c.builtin, nullptr);
    ASSERT_TRUE(got) << got.error().text();
    auto lines = logged();
    ASSERT_FALSE(lines.empty());
    // The log grows across the rows, so the last line belongs to the run just made.
    EXPECT_NE(lines.back().find(c.expected), std::string::npos) << lines.back();
  }
  // The detector of each row ends with its pass through the loop, so the fetcher must not keep
  // pointing at it.
  f.Tools = &tools;
}

// The fake sleeps for 30 seconds against a limit of 300 milliseconds and prints no error text. The
// phrase search in run() therefore finds nothing, and the reason "timeout" has to come from the
// way the process ended.
TEST_F(YtDlpTest, TimeLimitGivesTimeoutAndStaysRetryable) {
  f.Timeout = std::chrono::milliseconds(300);
  auto got = f.Audio(Context::background(), "https://video.example/sleep", job, true, nullptr);
  ASSERT_FALSE(got);
  const Error* e = ingestOf(got.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code + "/" + e->Reason, "fetch.failed/timeout");
  EXPECT_TRUE(e->Retryable);
}

TEST(YtDlpText, ProgressLinesLanguagesAndLiterals) {
  EXPECT_EQ(progressLine("dovira:  42.5%"), 0.425);
  // Blanks on both sides of the sign need trimming before and after it is removed.
  EXPECT_EQ(progressLine("dovira: 100 % "), 1.0);
  EXPECT_EQ(progressLine("dovira: N/A"), std::nullopt);
  EXPECT_EQ(progressLine("download:50%"), std::nullopt);
  // After "en" the order is by bytes, where capitals come before small letters: "en-GB", "en-US",
  // then "en-en-orig". "eng" and "EN" are not accepted as English tags.
  EXPECT_EQ(english({"en-US", "fr", "en", "en-GB", "en-en-orig", "eng", "EN"}),
            (std::vector<std::string>{"en", "en-GB", "en-US", "en-en-orig"}));
  EXPECT_EQ(regexLiteral("en-US"), "en-US");
  // The dot and the plus each get a backslash; the hyphen in the line above needs none.
  EXPECT_EQ(regexLiteral("a.b+c"), "a\\.b\\+c");
  // Only the folder's percent sign is doubled; the %(ext)s field in the name must stay usable for
  // yt-dlp.
  EXPECT_EQ(outputTemplate("/data/100%/ingest/J", "thumb.%(ext)s"), "/data/100%%/ingest/J/thumb.%(ext)s");
}

}  // namespace
}  // namespace dovira::ingest

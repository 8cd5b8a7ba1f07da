/*
 * Runs the whisper.cpp command-line program on a WAV file and turns its JSON into timed words and
 * then cues. NewWhisper fills in defaults and checks the settings. Transcribe probes the version,
 * checks model and input, runs the program in a work folder of its own while a second thread
 * watches the output file, and hands the bytes to parseWords. GroupCues is a separate step on that
 * result. The program's output is checked at each stage, and a run that cannot be relied on ends
 * in an error instead of a partial transcript.
 */
#include "asr/whisper.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <optional>
#include <thread>

#include <re2/re2.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/utf8.h"
#include "codec/stream.h"

namespace dovira::asr {

namespace {

constexpr int64_t kMiB = 1 << 20;

dovira::Error fail(std::string code, std::string reason) {
  return makeError<asr::Error>(std::move(code), std::move(reason));
}

// To be called once the context is done; a deadline that has passed is told apart from a
// cancellation.
dovira::Error tokenError(const Context& ctx) {
  if (is(ctx.err(), ErrDeadlineExceeded)) return fail("asr.timed_out", "deadline");
  return fail("asr.cancelled", "cancelled");
}

bool absolute(const std::string& p) { return !p.empty() && p[0] == '/'; }

// The whole text has to be one number: "12x" stops early, an empty text has no digits and
// 9223372036854775808 is out of range, and all three give nullopt.
std::optional<int64_t> toInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A fixed set, whatever the locale. Bytes from 0x80 up never match, so trimming cannot cut into a
// multi-byte character.
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// One white-space-separated field with nothing around it.
bool oneField(std::string_view s) {
  if (s.empty()) return false;
  return std::none_of(s.begin(), s.end(), [](char c) { return isSpace(static_cast<unsigned char>(c)); });
}

// Markers such as "[_BEG_]", which stand among the words and tokens but are not speech.
// "[BLANK_AUDIO]" does not match, as its second character is no underscore; nonSpeechEnd deals
// with that kind.
bool special(std::string_view s) { return s.size() >= 2 && s.starts_with("[_") && s.ends_with("]"); }

// Leaves one processor free and stays within 1 to 8: 4 give 3 threads, 16 give 8. The -1 that
// sysconf returns on failure ends up as 1.
int defaultThreads() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<int>(std::clamp<long>(n - 1, 1, 8));
}

// What a failed run said last: the last line with text of its error output, else of its standard
// output; progress lines say nothing of the failure and are passed over. At most 300 bytes, cut
// at a character boundary.
std::string lastErrorLine(const toolchain::Result& r) {
  for (const std::string* text : {&r.Stderr, &r.Stdout}) {
    std::string_view rest(*text);
    // Walks from the end to the start, taking off one line per round. A final newline only yields
    // an empty line, which is passed over.
    while (!rest.empty()) {
      size_t nl = rest.find_last_of('\n', rest.size() - 1);
      std::string_view line = trim(nl == std::string_view::npos ? rest : rest.substr(nl + 1));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
      if (line.empty() || (line.ends_with('%') && line.find("progress") != std::string_view::npos)) continue;
      constexpr size_t kMax = 300;
      if (line.size() > kMax) {
        // Steps back while the byte at the cut continues a character. If a three-byte character
        // starts at 299, byte 300 is a continuation and the cut moves to 299, leaving the
        // character out.
        size_t cut = kMax;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
        line = line.substr(0, cut);
      }
      return std::string(line);
    }
  }
  return "";
}

// "auto", or two or three lower-case letters. The value becomes a program argument, so nothing
// that looks like an option gets through.
bool validLanguage(const std::string& l) {
  if (l == "auto") return true;
  if (l.size() < 2 || l.size() > 3) return false;
  return std::all_of(l.begin(), l.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// ---- JSON output ----

struct rawOffsets {
  std::optional<int64_t> from, to;
};
struct rawToken {
  std::string text;
  rawOffsets offsets;
};
struct rawSegment {
  std::optional<std::string> text;
  rawOffsets offsets;
  std::vector<rawToken> tokens;
};

// An absent or null object, or an absent or null field, is no error here and leaves the value
// unset; false means a value of the wrong type.
bool readOffsets(const json::Value* v, rawOffsets& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_object()) return false;
  for (auto [name, dst] : {std::pair{"from", &out.from}, std::pair{"to", &out.to}}) {
    const json::Value* f = json::field(*v, name);
    if (!f || f->is_null()) continue;
    if (!f->is_number_integer()) return false;
    *dst = f->get<int64_t>();
  }
  return true;
}

// Checks only the shape: valid UTF-8, an object with a "transcription" array, and the expected
// type for each field that is there. What must be present is left to parseWords, which can skip a
// non-speech segment without offsets. One value of the wrong type rejects the whole document.
std::optional<std::vector<rawSegment>> decode(std::string_view bytes) {
  if (!validUtf8(bytes)) return std::nullopt;
  auto doc = json::read(bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value* list = json::field(*doc, "transcription");
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<rawSegment> out;
  out.reserve(list->size());
  for (const auto& s : *list) {
    if (!s.is_object()) return std::nullopt;
    rawSegment seg;
    if (const json::Value* t = json::field(s, "text"); t && !t->is_null()) {
      if (!t->is_string()) return std::nullopt;
      seg.text = t->get<std::string>();
    }
    if (!readOffsets(json::field(s, "offsets"), seg.offsets)) return std::nullopt;
    if (const json::Value* toks = json::field(s, "tokens"); toks && !toks->is_null()) {
      if (!toks->is_array()) return std::nullopt;
      for (const auto& t : *toks) {
        if (!t.is_object()) return std::nullopt;
        rawToken tok;
        if (const json::Value* tt = json::field(t, "text"); tt && !tt->is_null()) {
          if (!tt->is_string()) return std::nullopt;
          tok.text = tt->get<std::string>();
        }
        if (!readOffsets(json::field(t, "offsets"), tok.offsets)) return std::nullopt;
        seg.tokens.push_back(std::move(tok));
      }
    }
    out.push_back(std::move(seg));
  }
  return out;
}

constexpr std::string_view kLabels[] = {
    "music",          "noise",       "sighs",         "silence",      "applause",       "clapping",
    "coughing",       "laughing",    "laughter",      "cheering",     "chuckles",       "crosstalk",
    "inaudible",      "no speech",   "soft music",    "blank audio",  "speaker turn",   "upbeat music",
    "dramatic music", "unintelligible", "background music", "instrumental music"};

// A blank is written only when another character follows, so runs shrink to one and the ends stay
// bare: " BLANK_AUDIO " becomes "blank audio", the form used in kLabels.
std::string normaliseLabel(std::string_view inner) {
  std::string out;
  bool blank = false;
  for (char c : inner) {
    if (c == '_') c = ' ';
    if (isSpace(static_cast<unsigned char>(c))) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return out;
}

// The index of the last segment of a bracketed non-speech label starting at `start`, or -1.
ptrdiff_t nonSpeechEnd(const std::vector<rawSegment>& segs, size_t start) {
  if (!segs[start].text) return -1;
  std::string_view first = trim(*segs[start].text);
  if (first.size() < 2 || (first[0] != '[' && first[0] != '(')) return -1;
  const char close = first[0] == '(' ? ')' : ']';
  std::string joined;
  // The program gives one word per segment, so a label may be spread over several: "(upbeat" and
  // "music)" are joined to "(upbeat music)" and the second index is returned. Eight segments and
  // 160 bytes bound the search, so that an opening bracket in real speech cannot swallow much
  // text.
  for (size_t i = start; i < segs.size() && i < start + 8; ++i) {
    if (!segs[i].text) return -1;
    if (i > start) joined.push_back(' ');
    joined += trim(*segs[i].text);
    if (joined.size() > 160) return -1;
    if (joined.find(close) == std::string::npos) continue;
    // Text after the closing bracket means this is not a bare label, and it is then kept as
    // speech.
    if (joined.back() != close) return -1;
    std::string label = normaliseLabel(std::string_view(joined).substr(1, joined.size() - 2));
    for (auto l : kLabels)
      if (l == label) return static_cast<ptrdiff_t>(i);
    return -1;
  }
  return -1;
}

}  // namespace

// Expects one word per segment and keeps the words in order of time. Markers and non-speech labels
// are skipped before their offsets are looked at. Missing offsets or tokens, or a segment with
// several words, point to a program that ignored the options and give asr.version_unsupported;
// contradictory times or texts give asr.invalid_output.
Result<std::vector<Segment>> parseWords(std::string_view bytes, int64_t durationMs) {
  auto decoded = decode(bytes);
  if (!decoded) return fail("asr.invalid_output", "json");
  const auto& segs = *decoded;
  std::vector<Segment> out;
  int64_t lastEnd = 0;
  for (size_t i = 0; i < segs.size(); ++i) {
    const rawSegment& s = segs[i];
    if (!s.text) return fail("asr.invalid_output", "text");
    std::string_view text = trim(*s.text);
    if (text.empty() || special(text)) continue;
    if (ptrdiff_t end = nonSpeechEnd(segs, i); end >= static_cast<ptrdiff_t>(i)) {
      // Jumps to the last segment of the label; the loop's own increment then moves past it.
      i = static_cast<size_t>(end);
      continue;
    }
    if (!s.offsets.from || !s.offsets.to || s.tokens.empty()) return fail("asr.version_unsupported", "word_offsets_missing");
    const int64_t from = *s.offsets.from, to = *s.offsets.to;
    // Words may touch but not overlap. The comparison uses the program's own times, before they
    // are cut to the duration.
    if (from < 0 || from < lastEnd || to < from) return fail("asr.invalid_output", "word_interval");
    if (!oneField(text)) return fail("asr.version_unsupported", "word_split_missing");
    int64_t running = from;
    std::string joined;
    for (const rawToken& t : s.tokens) {
      if (special(t.text)) continue;
      if (!t.offsets.from || !t.offsets.to) return fail("asr.version_unsupported", "token_offsets_missing");
      const int64_t tf = *t.offsets.from, tt = *t.offsets.to;
      // Tokens have to lie inside their word and follow each other: in a word from 100 to 300, a
      // token from 100 to 180 rules out a next one starting at 170. A token of no length is fine.
      if (tf < from || tf < running || tt < tf || tt > to) return fail("asr.invalid_output", "token_interval");
      running = tt;
      joined += t.text;
    }
    // The tokens must spell the word. A token may carry the blank before the word, hence the trim.
    if (trim(joined) != text) return fail("asr.invalid_output", "token_text");
    Segment seg;
    // The last word may run past the end of the audio. With 1000 ms of sound, 980 to 1040 becomes
    // 980 to 1000, which GroupCues needs, as it refuses an end beyond the duration.
    seg.StartMs = std::min(from, durationMs);
    seg.EndMs = std::min(to, durationMs);
    seg.Text = std::string(text);
    seg.Words.push_back({seg.Text, seg.StartMs, seg.EndMs});
    out.push_back(std::move(seg));
    lastEnd = to;
  }
  return out;
}

// Accepts 1.9.5 and later within major version 1: 1.10.0 passes, 1.9.4 and 2.0.0 do not.
bool versionSupported(int64_t major, int64_t minor, int64_t patch) {
  return major == 1 && (minor > 9 || (minor == 9 && patch >= 5));
}

namespace {

// The program's output is outside input: its patterns run on RE2, which needs no stack in
// proportion to the text (a backtracking matcher recursed once per blank of a long line and
// overflowed). Byte semantics, and blanks as before: space, tab, LF, CR, FF and VT.
RE2::Options bytePattern() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

}  // namespace

// Picks a percentage out of a line and reports it only if it is higher than the last one, so the
// caller never sees progress go back. After 10, another 10 or a 5 is dropped and 20 goes through;
// values outside 0 to 100 are clamped first.
void ProgressFollower::line(std::string_view text) {
  if (!f_) return;
  static const RE2 re(R"(progress[ \t\n\r\f\v]*=[ \t\n\r\f\v]*(-?[0-9]+)%)", bytePattern());
  re2::StringPiece number;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &number)) return;
  auto v = toInt(std::string_view(number.data(), number.size()));
  if (!v) return;
  const int p = static_cast<int>(std::clamp<int64_t>(*v, 0, 100));
  if (p <= last_) return;
  last_ = p;
  f_(Progress{p});
}

Result<Whisper> NewWhisper(Config c) {
  // Zero means "not set" for the limits and is replaced before the check, so only negative or too
  // large values are left to be refused.
  if (c.Timeout.count() == 0) c.Timeout = std::chrono::minutes(30);
  if (c.VersionTimeout.count() == 0) c.VersionTimeout = std::chrono::seconds(5);
  if (c.MaxJSONBytes == 0) c.MaxJSONBytes = 8 * kMiB;
  if (c.MaxWAVBytes == 0) c.MaxWAVBytes = 128 * kMiB;
  if (c.MaxStdout == 0) c.MaxStdout = kMiB;
  if (c.MaxStderr == 0) c.MaxStderr = kMiB;
  if (!absolute(c.Executable) || !absolute(c.Dir) || c.Timeout.count() < 0 || c.VersionTimeout.count() < 0 || c.MaxJSONBytes < 1 ||
      c.MaxJSONBytes > 64 * kMiB || c.MaxWAVBytes < 1 || c.MaxWAVBytes > 1024 * kMiB || c.MaxStdout <= 0 ||
      c.MaxStderr <= 0) {
    return fail("invalid.argument", "provider_config");
  }
  struct stat st {};
  if (::lstat(c.Dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("asr.io", "job_directory");
  if (!c.Runner) c.Runner = std::make_shared<toolchain::Runner>();
  return Whisper(std::move(c));
}

// The steps run from cheap to costly, so a wrong version, model or input is found before the long
// run starts. After each step that can take time the context is asked first: a deadline or
// cancellation would otherwise be reported as the failure it caused.
Result<TranscribeResult> Whisper::Transcribe(const Context& parent, const ProgressFunc& progress,
                                             const TranscribeRequest& in) const {
  // 1. The call's own limit.
  const Context ctx = parent.withTimeout(cfg_.Timeout);
  if (ctx.done()) return tokenError(ctx);
  // 2-3. Defaults and the request.
  TranscribeRequest req = in;
  if (req.Language.empty()) req.Language = "en";
  if (req.Threads == 0) req.Threads = defaultThreads();
  if (!absolute(req.Input) || !absolute(req.ModelPath) || !validLanguage(req.Language) || req.Threads < 1 ||
      req.Threads > 64) {
    return fail("invalid.argument", "transcription_request");
  }
  // 4. The work folder, removed on every way out.
  std::string tmpl = cfg_.Dir + "/asr-XXXXXX";
  // mkdtemp fills in the six X characters in place, so the path is copied only afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return fail("asr.io", "job_create");
  const std::string work = tmpl;
  struct Remover {
    std::string dir, name;
    ~Remover() {
      // The name is removed through a handle on the parent folder. For a Dir of "/jobs" and a work
      // folder "/jobs/asr-ab12cd" the name is "asr-ab12cd". Every return below relies on this
      // guard, including the failed ones.
      if (auto d = fs::Dir::open(dir)) d->removeAll(name);
    }
  } remover{cfg_.Dir, work.substr(cfg_.Dir.size() + 1)};

  // 5. The version probe.
  TranscribeResult result;
  result.Language = req.Language;
  {
    toolchain::Request probe;
    probe.Path = cfg_.Executable;
    probe.Args = {"--version"};
    probe.Dir = work;
    probe.Env = cfg_.Environment;
    probe.Timeout = cfg_.VersionTimeout;
    probe.MaxStdout = 8192;
    probe.MaxStderr = 8192;
    toolchain::Result r = cfg_.Runner->Run(ctx, probe);
    // Out of time says the machine is busy, not that the version is wrong: once more, then it
    // is said as slow.
    if (r.Kind == toolchain::kind::TimedOut && !ctx.done()) r = cfg_.Runner->Run(ctx, probe);
    if (ctx.done()) return tokenError(ctx);
    if (r.Kind == toolchain::kind::TimedOut) return fail(std::string(toolchain::SlowCode), "version_probe");
    if (r.Kind == toolchain::kind::StartFailed) return fail("asr.executable_missing", "start");
    if (r.Kind != toolchain::kind::Exited || r.ExitCode != 0) return fail("asr.version_unsupported", "version_probe");
    static const RE2 re(R"(whisper\.cpp version:[ \t\n\r\f\v]*v?([0-9]+)\.([0-9]+)\.([0-9]+)(?:\b|[-+]))",
                        bytePattern());
    // The version may be on either stream. The newline keeps the end of one from running into the
    // start of the other.
    const std::string text = r.Stdout + "\n" + r.Stderr;
    std::string major, minor, patch;
    if (!RE2::PartialMatch(text, re, &major, &minor, &patch)) {
      return fail("asr.version_unsupported", "version_unknown");
    }
    // The pattern allows digits of any length; a number too large for 64 bits gives nullopt and
    // counts as unsupported.
    auto a = toInt(major), b = toInt(minor), c = toInt(patch);
    if (!a || !b || !c || !versionSupported(*a, *b, *c)) return fail("asr.version_unsupported", "requires_1_9_5_profile");
    result.Version = major + "." + minor + "." + patch;
  }
  // 6. The model file.
  DV_RETURN_IF_ERROR(ValidateModel(ctx, req.ModelPath, req.Model));
  // 7. The input's duration.
  int64_t durationMs = 0;
  {
    fs::UniqueFd fd(::open(req.Input.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fail("audio.decode", "input_open");
    auto stream = codec::Open(ctx, std::move(fd), "wav", cfg_.MaxWAVBytes);
    if (!stream) {
      if (ctx.done()) return tokenError(ctx);
      return fail("audio.decode", "input_wav");
    }
    const int rate = (*stream)->SampleRate();
    const int channels = (*stream)->Channels();
    // Fewer than 16 samples at 16 kHz come to 0 ms and are refused below, as is a rate of 0, which
    // leaves the duration at 0. The upper limit is one hour.
    if (rate > 0) durationMs = (*stream)->Len() * 1000 / rate;
    (*stream)->Close();
    if (rate != 16000 || channels != 1 || durationMs < 1 || durationMs > 3'600'000) {
      return fail("invalid.argument", "requires_16khz_mono");
    }
  }
  // 8. The output watcher.
  const std::string outputBase = work + "/words";
  const std::string output = outputBase + ".json";
  // A context of its own, so that the watcher can stop the run without cancelling the caller's.
  // Afterwards ctx.done() still tells whether the caller or the time limit ended it.
  const Context runCtx = ctx.withCancel();
  std::atomic<bool> sawLimit{false}, sawBadFile{false};
  const int64_t maxJSON = cfg_.MaxJSONBytes;
  // Looks at the output every 2 ms so that a file growing past the limit stops the run early
  // instead of filling the disk. It captures locals by reference and must be joined before they
  // go. A file that does not exist yet is normal and simply waited for.
  std::thread watcher([&] {
    while (!runCtx.waitFor(std::chrono::milliseconds(2))) {
      struct stat st {};
      if (::lstat(output.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;
        sawBadFile = true;
        runCtx.cancel();
        return;
      }
      if (!S_ISREG(st.st_mode)) {
        sawBadFile = true;
        runCtx.cancel();
        return;
      }
      if (st.st_size > maxJSON) {
        sawLimit = true;
        runCtx.cancel();
        return;
      }
    }
  });
  // 9. The recognition.
  toolchain::Request run;
  run.Path = cfg_.Executable;
  // A maximum length of 1 together with splitting on words makes each segment a single word, and
  // the full JSON carries the token offsets; parseWords refuses output that lacks either.
  run.Args = {"--model",    req.ModelPath,     "--file",           req.Input,       "--language", req.Language,
              "--threads",  std::to_string(req.Threads), "--max-len", "1",        "--split-on-word",
              "--output-json-full", "--output-file", outputBase, "--print-progress"};
  if (!cfg_.UseGPU) run.Args.push_back("--no-gpu");
  run.Dir = work;
  run.Env = cfg_.Environment;
  // ggml prints a backtrace when it aborts, after the error that made it abort: without it the
  // last line written is that error.
  run.Env["GGML_NO_BACKTRACE"] = "1";
  run.Timeout = cfg_.Timeout;
  run.MaxStdout = cfg_.MaxStdout;
  run.MaxStderr = cfg_.MaxStderr;
  auto follower = std::make_shared<ProgressFollower>(progress);
  // Holds the follower and the context by value, so the callback does not depend on this
  // function's locals. Once the context is done, no more progress is reported.
  run.OnLine = [follower, ctx](const Context&, std::string_view, std::string_view line) -> dovira::Error {
    if (!ctx.done()) follower->line(line);
    return {};
  };
  toolchain::Result r = cfg_.Runner->Run(runCtx, run);
  // 10.
  runCtx.cancel();
  watcher.join();
  // 11. How the run ended.
  if (ctx.done()) return tokenError(ctx);
  // The watcher's flags come before the way the run ended, because a run it stopped may also be
  // reported as cancelled, which would hide the real cause.
  if (sawLimit || r.Kind == toolchain::kind::OutputLimit) return fail("asr.output_limit", "output_limit");
  if (sawBadFile) return fail("asr.invalid_output", "output_file");
  if (r.Kind == toolchain::kind::TimedOut) return fail("asr.timed_out", "transcription");
  if (r.Kind == toolchain::kind::Cancelled) return fail("asr.cancelled", "transcription");
  if (r.Kind == toolchain::kind::StartFailed) return fail("asr.executable_missing", "start");
  if (r.Kind == toolchain::kind::Exited && !r.Signal.empty()) {
    // A crash's last line is whatever it was printing then (progress, most often), not why it
    // stopped. An abort is the program's own: it writes its error first.
    std::string said = r.Signal;
    if (r.Signal == "SIGABRT") {
      if (std::string line = lastErrorLine(r); !line.empty()) said += "\n" + line;
    }
    return makeError<asr::Error>("asr.failed", std::string(kSignalReason), -1, said);
  }
  if (r.Kind != toolchain::kind::Exited || r.ExitCode != 0) {
    return makeError<asr::Error>("asr.failed", r.Kind, r.ExitCode, lastErrorLine(r));
  }
  // 12. The output.
  std::string bytes;
  {
    struct stat st {};
    if (::lstat(output.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("asr.invalid_output", "missing_json");
    if (st.st_size > maxJSON) return fail("asr.output_limit", "json_limit");
    auto dir = fs::Dir::open(work);
    if (!dir) return fail("asr.io", "job_open");
    // O_NONBLOCK keeps the open from waiting for a writer, should the name turn out to be a pipe.
    auto fd = dir->openFile("words.json", O_RDONLY | O_NONBLOCK);
    if (!fd) return fail("asr.invalid_output", "json_open");
    // Room for one byte more than allowed. A file that grew after the size check fills it and is
    // refused, while one of exactly the limit leaves it empty and passes.
    const size_t want = static_cast<size_t>(maxJSON) + 1;
    bytes.resize(want);
    size_t got = 0;
    while (got < want) {
      ssize_t n = ::read(fd->get(), bytes.data() + got, want - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("asr.invalid_output", "json_read");
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    if (static_cast<int64_t>(got) > maxJSON) return fail("asr.output_limit", "json_limit");
  }
  // 13-14.
  if (ctx.done()) return tokenError(ctx);
  DV_ASSIGN_OR_RETURN(result.Segments, parseWords(bytes, durationMs));
  return result;
}

// ---- Cue grouping ----

Result<std::vector<transcript::Cue>> GroupCues(const TranscribeResult& result, int64_t durationMs) {
  if (durationMs < 1) return fail("asr.invalid_output", "cue_duration");
  std::vector<transcript::Word> words;
  int64_t prevEnd = 0;
  for (const Segment& s : result.Segments) {
    std::string joined;
    for (const Word& w : s.Words) {
      // The words must be in order, free of overlap and within the duration across all segments,
      // since they are laid end to end in one list below.
      if (!oneField(w.Text) || w.StartMs < prevEnd || w.EndMs < w.StartMs || w.EndMs > durationMs) {
        return fail("asr.invalid_output", "cue_word");
      }
      words.push_back({w.Text, w.StartMs, w.EndMs, false});
      prevEnd = w.EndMs;
      if (!joined.empty()) joined.push_back(' ');
      joined += w.Text;
    }
    // The segment's text has to be its words joined by single blanks; otherwise the cues, which
    // are built from the words alone, would read differently.
    if (joined != s.Text) return fail("asr.invalid_output", "cue_text");
  }
  if (words.empty()) return std::vector<transcript::Cue>{};
  // Needs at least one word, as the times come from the first and the last. They are read before
  // the list is moved into the cue.
  auto makeCue = [](std::vector<transcript::Word> ws) {
    transcript::Cue c;
    for (const auto& w : ws) {
      if (!c.Text.empty()) c.Text.push_back(' ');
      c.Text += w.Text;
    }
    c.StartMs = ws.front().StartMs;
    c.EndMs = ws.back().EndMs;
    c.Words = std::move(ws);
    return c;
  };
  transcript::Cue whole = makeCue(words);
  // All words sit on one instant, so there is nothing to divide by time. The text is shown over
  // the whole audio instead of for no time at all.
  if (whole.EndMs == whole.StartMs) {
    whole.StartMs = 0;
    whole.EndMs = durationMs;
    return std::vector<transcript::Cue>{std::move(whole)};
  }
  auto built = transcript::BuildSegments({whole});
  if (!built) return fail("asr.invalid_output", "cue_group");
  std::vector<transcript::Cue> cues;
  std::vector<transcript::Word> pending;
  for (const auto& seg : *built) {
    // A piece without length could not be shown. It joins the cue before it, or, with no cue yet,
    // waits in pending to open the next: "a" at 500 to 500 and "b" at 500 to 900 become "a b" at
    // 500 to 900.
    if (seg.EndMs == seg.StartMs) {
      if (!cues.empty()) {
        auto ws = std::move(cues.back().Words);
        ws.insert(ws.end(), seg.Words.begin(), seg.Words.end());
        cues.back() = makeCue(std::move(ws));
      } else {
        pending.insert(pending.end(), seg.Words.begin(), seg.Words.end());
      }
      continue;
    }
    pending.insert(pending.end(), seg.Words.begin(), seg.Words.end());
    cues.push_back(makeCue(std::move(pending)));
    // The list was moved from, which leaves its content unspecified; clearing makes it usable
    // again.
    pending.clear();
  }
  return cues;
}

}  // namespace dovira::asr

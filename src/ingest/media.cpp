/*
 * Produces audio the player can decode from an input file. Media::Prepare passes the request to
 * prepare, which sniffs the first bytes: natively playable input is only measured and keeps its
 * name, while other input goes through ffmpeg, found by resolve. The transcode is written under a
 * temporary name, checked, measured and only then renamed to "audio.ogg", so a failed run leaves
 * an earlier "audio.ogg" as it was. Failed ffmpeg runs become import errors in processError, which
 * scrubs what the program printed.
 */
#include "ingest/media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <re2/re2.h>

#include "base/fs.h"
#include "ingest/folder.h"
#include "ingest/mp4.h"

namespace dovira::ingest {

namespace {

using namespace std::chrono_literals;

constexpr int64_t kTranscodeLimit = 1'073'741'824;
// The length counts the byte 0x01 and the six letters. The hex escape ends by itself because 'v'
// is no hex digit.
constexpr std::string_view kVorbisHead("\x01vorbis", 7);

// Tells Vorbis from other codecs in an Ogg file, such as Opus, by the marker at the start of the
// Vorbis identification header. It may sit anywhere in the head.
bool nativeOgg(const std::string& head) {
  return head.size() >= 28 && head.find(kVorbisHead) != std::string::npos;
}

// Reads at offset 0 without using or moving the descriptor's position, so it also works after a
// decode. A file under 4096 bytes gives a shorter head, an empty one an empty string.
Result<std::string> readHead(int fd) {
  std::string head(4096, '\0');
  ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  if (n < 0) return fail("store.io", "audio_read", true);
  head.resize(static_cast<size_t>(n));
  return head;
}

// Removes the path on every way out of the scope. After a successful rename the name is gone and
// the unlink simply fails.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

Result<ingest::Audio> prepare(const Context& ctx, const Media& m, const std::string& input, const std::string& folder,
                              const std::string& decoder) {
  // Both paths must be absolute because ffmpeg runs with the folder as its working directory,
  // where a relative path would mean another file.
  if (input.empty() || input[0] != '/' || folder.empty() || folder[0] != '/' ||
      (decoder != "auto" && decoder != "builtin" && decoder != "ffmpeg")) {
    return fail("invalid.argument", "media_request");
  }
  int raw = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return fail("store.io", "audio_read", true);
  fs::UniqueFd in(raw);
  DV_ASSIGN_OR_RETURN(std::string head, readHead(in.get()));
  const std::string verdict = sniffNative(head);
  // Decided before the decoder setting is looked at: a WAV is kept even with "ffmpeg".
  if (!verdict.empty()) {
    DV_ASSIGN_OR_RETURN(int64_t ms, decodedDuration(ctx, in.get()));
    return ingest::Audio{baseName(input), verdict, ms};
  }
  // An MP4 has its box type in bytes 4 to 7, after the box size. Checking the track before looking
  // for ffmpeg reports a broken file as such even where the tool is missing.
  if (head.size() >= 8 && head.compare(4, 4, "ftyp") == 0) {
    const Mp4Track track = mp4SoundTrack(in.get());
    if (track == Mp4Track::TooManyBoxes) return fail("audio.decode", "mp4_box_limit");
    if (track != Mp4Track::Sound) return fail("audio.decode", "mp4_track");
  }
  in = fs::UniqueFd();
  if (decoder == "builtin") return fail("audio.unsupported_format", "ffmpeg_required");
  DV_ASSIGN_OR_RETURN(Resolved tool, resolve(ctx, m.Tools, "ffmpeg"));
  if (!tool.Status.OK) {
    // A check that ran out of time found ffmpeg; the file is not the problem.
    if (tool.Status.Code == toolchain::SlowCode) return fail(std::string(toolchain::SlowCode), "ffmpeg", true);
    // With "auto" a missing tool makes this a format that can't be played, not retryable; an
    // explicit "ffmpeg" reports the tool's own code as retryable.
    if (decoder == "auto") return fail("audio.unsupported_format", "ffmpeg_required");
    return fail(tool.Status.Code.empty() ? "toolchain.missing" : tool.Status.Code, "ffmpeg", true);
  }
  std::shared_ptr<const toolchain::Executor> runner = m.Runner;
  if (!runner) runner = std::make_shared<toolchain::Runner>();

  toolchain::Request probe;
  probe.Path = tool.Status.Path;
  probe.Args = {"-nostdin", "-hide_banner", "-encoders"};
  probe.Env = tool.Env;
  probe.MaxStdout = 512 * 1024;
  probe.MaxStderr = 128 * 1024;
  // Each run asks the detector, whose options may hold a test's limit for tool checks.
  auto check = [&] {
    probe.Timeout = m.Tools ? m.Tools->CheckLimit(10s) : std::chrono::milliseconds(10s);
    return runner->Run(ctx, probe);
  };
  toolchain::Result listed = check();
  // A check that ran out of time says the machine is busy, not that ffmpeg failed: once more,
  // then it is said as slow.
  if (listed.Kind == toolchain::kind::TimedOut && !ctx.done()) listed = check();
  // If the context has ended, the timeout is not put down to a slow tool but goes on to
  // processError.
  if (listed.Kind == toolchain::kind::TimedOut && !ctx.done()) return fail(std::string(toolchain::SlowCode), "ffmpeg", true);
  if (listed.Kind != "exited" || listed.ExitCode != 0) return processError("audio.decode", "encoder_probe", {input}, listed);
  std::string encoder;
  // The order matters: a listing line such as "libvorbis (codec vorbis)" matches both patterns.
  // "libvorbis" alone does not match the second, as there is no word boundary before its "vorbis".
  if (RE2::PartialMatch(listed.Stdout, R"(\blibvorbis\b)")) {
    encoder = "libvorbis";
  } else if (RE2::PartialMatch(listed.Stdout, R"(\bvorbis\b)")) {
    encoder = "vorbis";
  } else {
    return fail("audio.unsupported_format", "vorbis_encoder_missing");
  }
  DV_RETURN_IF_ERROR(safeOutputDir(folder));

  // Declared only after the folder check, so a refused folder has nothing deleted in it.
  TempFile tmp(joinPath(folder, "transcode.ogg.tmp"));
  toolchain::Request tr;
  tr.Path = tool.Status.Path;
  // ffmpeg picks its demuxer by content; a downloaded playlist must not make it open addresses.
  tr.Args = {"-nostdin", "-hide_banner", "-v", "error", "-xerror", "-protocol_whitelist", "file", "-i", input,
             "-map", "0:a:0", "-vn", "-c:a", encoder};
  if (encoder == "vorbis") {
    // ffmpeg's own Vorbis encoder writes stereo only; mono and surround input is mixed to two channels.
    for (const char* a : {"-strict", "experimental", "-ac", "2"}) tr.Args.push_back(a);
  }
  // A quality level rather than a bitrate: libvorbis refuses fixed bitrates outside the range its
  // tables hold for the input's rate and channel count (192k fails for mono and for 22.05 kHz stereo).
  for (const char* a : {"-q:a", "6", "-f", "ogg", "-y"}) tr.Args.push_back(a);
  // The output comes last, since ffmpeg applies options to the file named after them. Its ".tmp"
  // ending tells ffmpeg no container, hence the explicit "-f ogg" above.
  tr.Args.push_back(tmp.path());
  tr.Dir = folder;
  tr.Env = tool.Env;
  tr.Timeout = 30min;
  tr.MaxStdout = 128 * 1024;
  tr.MaxStderr = 1 << 20;
  toolchain::Result run = runner->Run(ctx, tr);
  if (run.Kind != "exited" || run.ExitCode != 0) return processError("audio.decode", "transcode", {input, folder}, run);

  DV_RETURN_IF_ERROR(inspect(ctx, folder, "transcode.ogg.tmp", kTranscodeLimit).error());
  int out = ::open(tmp.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (out < 0) return fail("store.io", "transcode_read", true);
  fs::UniqueFd outFd(out);
  DV_ASSIGN_OR_RETURN(int64_t ms, decodedDuration(ctx, outFd.get()));
  auto outHead = readHead(outFd.get());
  outFd = fs::UniqueFd();
  if (!outHead || !nativeOgg(*outHead)) return fail("audio.decode", "transcode_codec");
  // Both names are in one folder, so the rename replaces an older "audio.ogg" in a single step.
  if (::rename(tmp.path().c_str(), joinPath(folder, "audio.ogg").c_str()) != 0) {
    return fail("store.io", "transcode_commit", true);
  }
  return ingest::Audio{"audio.ogg", "ogg", ms};
}

}  // namespace

// A null detector is replaced by one that lives only for this call; the status and environment are
// returned by value.
Result<Resolved> resolve(const Context& ctx, const toolchain::Detector* tools, const std::string& name) {
  toolchain::Detector own;
  if (!tools) {
    own = toolchain::NewDetector();
    tools = &own;
  }
  auto statuses = tools->Status(ctx, false);
  if (!statuses) {
    if (is(statuses.error(), toolchain::ErrRegistryIO)) return fail("store.io", "registry_write", true);
    return fail("toolchain.missing", "probe", true);
  }
  // Stands as the answer when no status carries the name.
  Resolved r;
  r.Status.Name = name;
  r.Status.Code = "toolchain.missing";
  for (const auto& s : *statuses) {
    if (s.Name == name) r.Status = s;
  }
  r.Env = tools->Environment();
  return r;
}

// The caller's code and reason hold unless the run's kind says more: an exit with code 3 under
// "audio.decode" and "transcode" keeps both, while a timeout changes only the reason.
dovira::Error processError(const std::string& code, const std::string& reason, const std::vector<std::string>& hide,
                           const toolchain::Result& run) {
  if (run.Kind == "registry_failed") return fail("store.io", "registry_write", true);
  std::string c = code, why = reason;
  bool retryable = true;
  if (run.Kind == "cancelled") {
    c = "fetch.cancelled";
    retryable = false;
  } else if (run.Kind == "timed_out") {
    why = "timeout";
  } else if (run.Kind == "output_limit") {
    why = "output_limit";
  }
  // Catches a cancellation reported under another kind, such as "io_failed"; the error then stays
  // retryable, unlike for the kind "cancelled".
  if (run.Err && is(run.Err, ErrCanceled)) c = "fetch.cancelled";
  return makeError<Error>(c, why, retryable, run.ExitCode, scrub(run.Stderr, hide));
}

// An empty decoder means "auto". Exceptions end here as an error result, after unwinding has
// closed the files and removed the temporary one.
Result<ingest::Audio> Media::Prepare(const Context& ctx, const std::string& inputPath, const std::string& folder,
                                     const std::string& decoder) {
  try {
    return prepare(ctx, *this, inputPath, folder, decoder.empty() ? "auto" : decoder);
  } catch (...) {
    return fail("audio.decode", "decoder_panic");
  }
}

}  // namespace dovira::ingest

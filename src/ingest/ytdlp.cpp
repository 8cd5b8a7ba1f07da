/*
 * Fetches metadata, audio, video, a thumbnail or English subtitles for a web address by running
 * yt-dlp once per request. The fetch methods build their own arguments and hand them to run(),
 * which checks the folder and address, finds the program, adds the shared arguments and turns a
 * failed run into an ingest error. yt-dlp writes into the caller's folder, and the methods return
 * file names relative to it. Transcript() picks its language from the metadata that Probe() fills,
 * so Probe() normally comes first.
 */
#include "ingest/ytdlp.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include <re2/re2.h>

#include "base/json.h"
#include "ingest/folder.h"
#include "ingest/manager.h"
#include "ingest/media.h"

namespace dovira::ingest {

namespace {

using namespace std::chrono_literals;

// 1024 * 1024 * 1024 bytes, used by Audio() when MaxBytes is zero or negative.
constexpr int64_t kDefaultMaxBytes = 1'073'741'824;

// --newline puts each progress report on a line of its own, which progressLine() needs. In the
// template, the first "download:" tells yt-dlp which kind of progress is meant and is not printed,
// so the output lines begin with "dovira:".
const std::vector<std::string>& leading() {
  static const std::vector<std::string> args = {
      "--ignore-config", "--no-plugin-dirs", "--no-playlist", "--fixup", "never", "--no-cache-dir", "--newline",
      "--progress-template", "download:dovira:%(progress._percent_str)s"};
  return args;
}

// Must match the whole text, because the tag becomes part of an argument and a file name in
// Transcript(): "en-US" passes, "eng", "EN" and "en;rm" do not.
bool englishTag(std::string_view s) {
  static const RE2 re("^en(?:-[A-Za-z0-9]+)*$");
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values, which non-ASCII bytes have where char is
  // signed; hence the cast.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> memberNames(const json::Value* obj) {
  std::vector<std::string> out;
  // A missing or mistyped member counts as no languages, not as a failure.
  if (!obj || !obj->is_object()) return out;
  for (auto it = obj->begin(); it != obj->end(); ++it) out.push_back(it.key());
  return out;
}

// A missing member and one that is not a string both read as empty text.
std::string text(const json::Value& doc, std::string_view name) {
  const json::Value* v = json::field(doc, name);
  return v && v->is_string() ? v->get<std::string>() : "";
}

}  // namespace

std::vector<std::string> english(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (englishTag(n) && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    // "en" compared with itself must give false, since std::sort needs a strict order; the second
    // test sees to that.
    if (a == "en" || b == "en") return a == "en" && b != "en";
    return a < b;
  });
  return out;
}

// yt-dlp reads "%" in a template as the start of a field, so a literal one has to be doubled. The
// name is left as it is because callers put fields such as %(ext)s in it.
std::string outputTemplate(const std::string& folder, const std::string& name) {
  std::string out;
  for (char c : folder) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  return out + "/" + name;
}

std::optional<double> progressLine(std::string_view line) {
  static constexpr std::string_view prefix = "dovira:";
  if (!line.starts_with(prefix)) return std::nullopt;
  std::string_view rest = line.substr(prefix.size());
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  rest = trim(rest);
  if (rest.ends_with("%")) rest.remove_suffix(1);
  // "100 % " is "100 " once the sign is gone; the blank left over would fail the whole-text check
  // below.
  rest = trim(rest);
  if (rest.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  // The number must use up all the text, so "N/A" or a number with a tail is no progress value.
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return v / 100;
}

std::string regexLiteral(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\.^$|?*+()[]{}").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Returns a result only for a run that exited with 0; whether the expected file exists is for the
// caller to find out. An empty folder means that the request writes no files.
Result<toolchain::Result> YtDlpFetcher::run(const Context& ctx, const std::string& url, const std::string& folder,
                                            ProgressFunc progress, std::vector<std::string> args) {
  // Comes before the program is looked up, so a folder holding a planted link is refused without a
  // run.
  if (!folder.empty()) DV_RETURN_IF_ERROR(safeOutputDir(folder));
  DV_RETURN_IF_ERROR(ValidateURL(url));
  DV_ASSIGN_OR_RETURN(Resolved tool, resolve(ctx, Tools, "yt-dlp"));
  if (!tool.Status.OK) {
    return fail(tool.Status.Code.empty() ? "toolchain.missing" : tool.Status.Code, "yt-dlp", true);
  }
  toolchain::Request req;
  req.Path = tool.Status.Path;
  req.Args = leading();
  for (auto& a : args) req.Args.push_back(std::move(a));
  // "--" ends the options, so the address cannot be read as one. Nothing may be added after the
  // address.
  req.Args.push_back("--");
  req.Args.push_back(url);
  req.Dir = folder;
  req.Env = tool.Env;
  req.Timeout = Timeout.count() > 0 ? Timeout : std::chrono::milliseconds(15min);
  // 16 MiB, as Probe() reads a whole JSON document from stdout; stderr gets 1 MiB.
  req.MaxStdout = 16'777'216;
  req.MaxStderr = 1'048'576;
  if (progress) {
    req.OnLine = [progress](const Context&, std::string_view, std::string_view line) -> dovira::Error {
      if (auto v = progressLine(line)) progress(*v);
      return {};
    };
  }
  std::shared_ptr<const toolchain::Executor> runner = Runner;
  if (!runner) runner = std::make_shared<toolchain::Runner>();
  toolchain::Result res = runner->Run(ctx, req);
  if (res.Kind == "exited" && res.ExitCode == 0) return res;
  // Decided before the error text is searched, so a storage failure is not reported as a download
  // failure.
  if (res.Kind == "registry_failed") return fail("store.io", "registry_write", true);
  // The phrases below must be written in lower case to match.
  const std::string errText = lower(res.Stderr);
  std::string code = "fetch.failed", reason = "download";
  // What the system's network calls said when yt-dlp could reach no server at all: no name
  // server answering (the lookup failed for now, not because the name does not exist), no route,
  // no answer in time. A machine that is offline says these, whatever the address; a mistyped
  // address says that its name is not known, or what the site answered.
  auto unreachable = [&] {
    for (const char* phrase : {"temporary failure in name resolution", "network is unreachable", "no route to host",
                               "timed out"}) {
      if (errText.find(phrase) != std::string::npos) return true;
    }
    return false;
  };
  // Has to come before the general phrases: this one contains "not available" and would otherwise
  // be classed as fetch.unavailable.
  if (errText.find("requested format is not available") != std::string::npos) {
    code = "audio.unsupported_format";
    reason = "format_unavailable";
  } else {
    for (const char* phrase : {"private video", "video unavailable", "video is unavailable", "not available", "removed",
                               "sign in to confirm your age", "members-only", "copyright"}) {
      if (errText.find(phrase) != std::string::npos) {
        code = "fetch.unavailable";
        reason = "unavailable";
        break;
      }
    }
    if (code == "fetch.failed" && unreachable()) reason = "network";
  }
  // The address and folder are passed along so that they can be blanked out of the diagnostic. A
  // run that hit its time limit gets the reason "timeout" here instead of the one chosen above.
  dovira::Error err = processError(code, reason, {url, folder}, res);
  // Trying again does not help with a private video or a missing format, so the retry flag is
  // cleared for those codes; store.io keeps it.
  if (code != "fetch.failed") {
    if (const Error* e = asIngest(err); e && e->Retryable && e->Code != "store.io") {
      return makeError<Error>(e->Code, e->Reason, false, e->ExitCode, e->Diagnostic);
    }
  }
  return err;
}

Result<ingest::Metadata> YtDlpFetcher::Probe(const Context& ctx, const std::string& url) {
  DV_ASSIGN_OR_RETURN(auto res, run(ctx, url, "", nullptr, {"--dump-single-json", "--skip-download"}));
  auto doc = json::read(res.Stdout);
  if (!doc || !doc->is_object()) return fail("fetch.failed", "metadata");
  ingest::Metadata m;
  m.ExternalID = text(*doc, "id");
  // The id is the one required member; title and channel may be empty.
  if (m.ExternalID.empty()) return fail("fetch.failed", "metadata");
  m.Title = text(*doc, "title");
  m.Channel = text(*doc, "channel");
  m.ManualLanguages = english(memberNames(json::field(*doc, "subtitles")));
  m.AutoLanguages = english(memberNames(json::field(*doc, "automatic_captions")));
  return m;
}

Result<std::string> YtDlpFetcher::Audio(const Context& ctx, const std::string& url, const std::string& folder,
                                        bool builtin, ProgressFunc progress) {
  std::string selector = "bestaudio[ext=m4a][acodec=mp4a.40.2]";
  if (!builtin) {
    // A check that ran out of time found ffmpeg (the machine is busy): only an ffmpeg that is
    // missing or cannot run limits the download to what the built-in decoder plays.
    auto ff = resolve(ctx, Tools, "ffmpeg");
    if (ff && (ff->Status.OK || ff->Status.Code == toolchain::SlowCode)) selector = "bestaudio";
  }
  const int64_t limit = MaxBytes > 0 ? MaxBytes : kDefaultMaxBytes;
  DV_RETURN_IF_ERROR(run(ctx, url, folder, progress,
                         {"-f", selector, "--max-filesize", std::to_string(limit), "-o",
                          outputTemplate(folder, "download.audio")})
                         .error());
  // Exit code 0 does not prove a usable file: the output may be absent or a link, and both end
  // here as store.io. The limit is the one yt-dlp was given.
  DV_RETURN_IF_ERROR(inspect(ctx, folder, "download.audio", limit).error());
  return std::string("download.audio");
}

Result<std::string> YtDlpFetcher::Video(const Context& ctx, const std::string& url, const std::string& folder,
                                        int64_t maxHeight, ProgressFunc progress) {
  if (maxHeight <= 0) return fail("invalid.argument", "height");
  // With maxHeight 720 the filter ends in [height<=720]. The size limit is a fixed 2 GiB,
  // independent of MaxBytes.
  DV_RETURN_IF_ERROR(run(ctx, url, folder, progress,
                         {"-f", "bestvideo[vcodec^=avc1][ext=mp4][height<=" + std::to_string(maxHeight) + "]",
                          "--max-filesize", "2147483648", "-o", outputTemplate(folder, "video.mp4")})
                         .error());
  return std::string("video.mp4");
}

Result<std::string> YtDlpFetcher::Thumbnail(const Context& ctx, const std::string& url, const std::string& folder) {
  DV_RETURN_IF_ERROR(
      run(ctx, url, folder, nullptr, {"--skip-download", "--write-thumbnail", "-o", outputTemplate(folder, "thumb.%(ext)s")})
          .error());
  // yt-dlp fills in the extension itself, so the name is found by trying these in order.
  for (const char* ext : {"jpg", "webp", "png", "jpeg"}) {
    std::string name = std::string("thumb.") + ext;
    struct stat st{};
    if (::lstat(joinPath(folder, name).c_str(), &st) == 0) return name;
  }
  return fail("fetch.failed", "thumbnail_missing", true);
}

Result<ingest::Subtitle> YtDlpFetcher::Transcript(const Context& ctx, const std::string& url,
                                                  const std::string& folder, const ingest::Metadata& meta) {
  // Manual subtitles win over automatic ones, and only the first language is fetched. With
  // neither, an empty Subtitle is returned as success and nothing is run.
  const bool manual = !meta.ManualLanguages.empty();
  const auto& langs = manual ? meta.ManualLanguages : meta.AutoLanguages;
  if (langs.empty()) return ingest::Subtitle{};
  const std::string lang = langs.front();
  // The metadata comes from the caller and may not have passed through english(), so the tag is
  // checked again.
  if (!englishTag(lang)) return fail("transcript.parse", "language");
  DV_RETURN_IF_ERROR(run(ctx, url, folder, nullptr,
                         {"--skip-download", manual ? "--write-subs" : "--write-auto-subs", "--sub-langs",
                          regexLiteral(lang), "--sub-format", "vtt", "-o", outputTemplate(folder, "subtitle.%(ext)s")})
                         .error());
  // yt-dlp puts the language before the extension: "subtitle.%(ext)s" with "en" gives
  // "subtitle.en.vtt".
  return ingest::Subtitle{"subtitle." + lang + ".vtt", "vtt", manual ? "manual" : "auto"};
}

}  // namespace dovira::ingest

#include "service/import_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <set>
#include <thread>

#include "apperr/apperr.h"
#include "asr/errors.h"
#include "base/drive.h"
#include "base/fs.h"
#include "base/json.h"
#include "ingest/folder.h"
#include "ingest/manager.h"
#include "ingest/media.h"
#include "ingest/ytdlp.h"
#include "locales/locales.h"
#include "service/asr_service.h"
#include "service/errors.h"
#include "service/method_args.h"
#include "store/errors.h"
#include "store/sources.h"
#include "toolchain/toolchain.h"

namespace dovira::service {

namespace {

// "SIGSEGV" or "signal 40": how a run ended by a signal names it.
bool signalName(std::string_view s) {
  auto allOf = [](std::string_view t, auto pred) { return !t.empty() && std::all_of(t.begin(), t.end(), pred); };
  if (s.size() <= 16 && s.starts_with("SIG")) return allOf(s.substr(3), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-'; });
  if (s.size() <= 10 && s.starts_with("signal ")) return allOf(s.substr(7), [](char c) { return c >= '0' && c <= '9'; });
  return false;
}

bool modelJob(const std::string& id) { return id.size() >= 6 && id.compare(0, 6, "model:") == 0; }

class RealImports final : public ImportPart {
 public:
  RealImports(Runtime& r, std::unique_ptr<ingest::Manager> m) : r_(r), m_(std::move(m)) {
    auto channel = m_->Events();
    pump_ = std::thread([this, channel] {
      // The channel closes once the manager has closed and its last snapshot was taken.
      while (auto job = channel->Next(Context::background())) box_.push(jobDTO(r_, *job));
      box_.close();
    });
  }
  ~RealImports() override { close(); }

  void close() override {
    m_->Close();
    if (pump_.joinable()) pump_.join();
  }
  Mailbox<ImportJob>* events() override { return &box_; }
  bool visible(const std::string& jobId) const override { return m_->Visible(jobId); }
  ingest::Manager* manager() override { return m_.get(); }
  std::vector<std::string> jobIds() const override {
    std::vector<std::string> ids;
    for (const auto& j : m_->Jobs()) ids.push_back(j.ID);
    return ids;
  }
  Error awaitRead() override { return m_->AwaitRead(); }

 private:
  Runtime& r_;
  std::unique_ptr<ingest::Manager> m_;
  Mailbox<ImportJob> box_;
  std::thread pump_;
};

ingest::Manager* managerOf(Runtime& r) { return r.imports().manager(); }

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool webAddress(std::string_view s) { return s.starts_with("https://") || s.starts_with("http://"); }

// The last element of a slash-separated path, as a path library gives it.
std::string lastElement(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t at = p.rfind('/');
  return std::string(at == std::string_view::npos ? p : p.substr(at + 1));
}

// The request's ImportOptions; absent members keep their defaults.
Error readOptions(const json::Value& v, bool& downloadVideo, int64_t& maxHeight) {
  downloadVideo = false;
  maxHeight = 0;
  if (v.is_null()) return {};
  if (!v.is_object()) return publicError("invalid.argument");
  if (const auto* d = json::field(v, "downloadVideo"); d && !d->is_null()) {
    if (!d->is_boolean()) return publicError("invalid.argument");
    downloadVideo = d->get<bool>();
  }
  if (const auto* h = json::field(v, "maxHeight"); h && !h->is_null()) {
    auto n = args::integer(*h);
    if (!n) return n.error();
    maxHeight = *n;
  }
  return {};
}

Result<ingest::Options> optionsArg(Runtime& r, const json::Value& v) {
  bool video = false;
  int64_t height = 0;
  DV_RETURN_IF_ERROR(readOptions(v, video, height));
  return importOptions(r, video, height);
}

// The options are read under the domain mutex; the import starts without it, since its records
// lie on the media drive, which may stop answering.
Result<ingest::Options> optionsOf(Runtime& r, const json::Value& v) {
  std::lock_guard domain(r.domainMutex());
  return optionsArg(r, v);
}

json::Value jobsJSON(const std::vector<ImportJob>& jobs) {
  json::Value out = json::Value::array();
  for (const auto& j : jobs) out.push_back(toJSON(j));
  return out;
}

}  // namespace

Result<std::unique_ptr<ImportPart>> OpenImports(Runtime& r) {
  ingest::Config c;
  c.Root = r.ingestRoot();
  c.Decisions = r.root();
  // Beside the database: what the user was told of a refused change must not wait on the drive.
  c.Local = r.root() + "/refused-imports";
  c.Store = std::make_shared<ingest::StoreRepository>(r.store());
  auto media = std::make_shared<ingest::Media>();
  media->Tools = &r.tools();
  media->Runner = std::make_shared<toolchain::Runner>(r.processes());
  c.Processor = media;
  auto fetcher = std::make_shared<ingest::YtDlpFetcher>();
  fetcher->Tools = &r.tools();
  fetcher->Runner = media->Runner;
  c.Fetcher = fetcher;
  c.clock = &r.clock();
  c.Transcriber = NewRuntimeTranscriber(r);
  // A library of many imports is read after the address is given: its reading grows with them.
  c.ReadLater = true;
  DV_ASSIGN_OR_RETURN(auto m, ingest::Manager::Open(std::move(c)));
  return std::unique_ptr<ImportPart>(new RealImports(r, std::move(m)));
}

Result<ingest::Options> importOptions(Runtime& r, bool downloadVideo, int64_t maxHeight) {
  settings::Config cfg = r.settings().Get();
  int64_t height = maxHeight != 0 ? maxHeight : cfg.maxHeight;
  if (height <= 0) return publicError("invalid.argument");
  ingest::Options o;
  o.Decoder = cfg.audioDecoder;
  o.DownloadVideo = downloadVideo;
  o.MaxHeight = height;
  return o;
}

bool titlePath(std::string_view s) {
  if (s.starts_with("/") || s.starts_with("./") || s.starts_with("../")) return true;
  return s.size() > 2 && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')) && s[1] == ':' && s[2] == '/';
}

std::string safeTitle(std::string_view text) {
  // 1. Control characters of U+0000..U+00FF: C0, DEL and C1 (two bytes C2 80..C2 9F in UTF-8).
  std::string kept;
  kept.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) continue;
    if (c == 0xC2 && i + 1 < text.size()) {
      unsigned char n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) {
        ++i;
        continue;
      }
    }
    kept.push_back(static_cast<char>(c));
  }
  const std::string t(trim(kept));
  std::string s = t;
  std::replace(s.begin(), s.end(), '\\', '/');
  if (webAddress(s)) return "";
  std::string candidate;
  if (titlePath(s)) {
    std::string_view rest(s);
    rest = rest.substr(0, rest.find('?'));
    rest = rest.substr(0, rest.find('#'));
    candidate = lastElement(rest);
    if (candidate == "." || candidate == "/") return "";
  } else {
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && isSpace(static_cast<unsigned char>(s[i]))) ++i;
      size_t j = i;
      while (j < s.size() && !isSpace(static_cast<unsigned char>(s[j]))) ++j;
      std::string_view field(s.data() + i, j - i);
      while (!field.empty() && std::string_view("\"'([{").find(field.front()) != std::string_view::npos) {
        field.remove_prefix(1);
      }
      if (!field.empty() && (titlePath(field) || webAddress(field))) return "";
      i = j;
    }
    size_t q = t.find('?');
    candidate = (q != std::string::npos && t.find('=', q + 1) != std::string::npos) ? t.substr(0, q) : t;
  }
  return candidate.size() <= 512 ? candidate : "";
}

// A link import's address as the page may show it: a web address without user information or
// control characters, of a sane length; "" otherwise.
std::string shownAddress(std::string_view url) {
  if (!webAddress(url) || url.size() > 2048) return "";
  for (unsigned char c : url) {
    if (c < 0x21 || c == 0x7F) return "";
  }
  const size_t host = url.find("//") + 2;
  const std::string_view authority = url.substr(host, url.find_first_of("/?#", host) - host);
  if (authority.find('@') != std::string_view::npos) return "";
  return std::string(url);
}

std::string jobTitle(Runtime& r, const ingest::Job& job) { return jobNames(r, job).title; }

JobNames jobNames(Runtime& r, const ingest::Job& job) {
  if (!job.SourceID.empty()) {
    auto row = store::GetSource(r.context(), r.store(), job.SourceID);
    if (row) return {safeTitle(row->Title), ""};
  }
  if (!ingest::validID(job.ID)) return {};
  // The job's record as the manager holds it: the media drive is not read for a list. Only a job
  // the manager does not know is read from its folder, as a bounded call of the drive.
  ingest::Manager* m = r.imports().manager();
  std::optional<json::Value> doc = m ? m->Record(job.ID) : std::nullopt;
  if (!doc) {
    const std::string root = r.ingestRoot();
    auto read = drive::Call(r.context(), root + "/" + job.ID + "/job.json", [root, id = job.ID]() -> Result<json::Value> {
      const Error none = newError("no record");
      const std::string path = root + "/" + id + "/job.json";
      if (ingest::safeFile(root, path)) return none;
      // Opened through the rooted handle without following links; the opened file itself is checked.
      auto dir = fs::Dir::open(root);
      if (!dir) return none;
      auto fd = dir->openFile(id + "/job.json", O_RDONLY | O_NONBLOCK);
      if (!fd) return none;
      struct stat st{};
      if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > ingest::kMaxManifestBytes) return none;
      auto bytes = fs::readFile(fd->get(), static_cast<size_t>(ingest::kMaxManifestBytes));
      if (!bytes) return none;
      auto parsed = json::read(*bytes);
      if (!parsed || !parsed->is_object()) return none;
      return std::move(*parsed);
    });
    if (!read) return {};
    doc = std::move(*read);
  }
  auto text = [](const json::Value* obj, std::string_view name) -> std::string {
    if (!obj) return "";
    const json::Value* v = json::field(*obj, name);
    return v && v->is_string() ? v->get<std::string>() : "";
  };
  // The address names a link's job before its lookup gave a title, after a reload or in
  // another page as in the one that sent it.
  JobNames out;
  out.address = shownAddress(text(json::field(*doc, "Request"), "URL"));
  std::string title = text(json::field(*doc, "Metadata"), "Title");
  std::string audio = text(json::field(*doc, "Request"), "AudioPath");
  if (!title.empty()) {
    out.title = safeTitle(title);
  } else if (!audio.empty()) {
    out.title = safeTitle(audio);
  }
  return out;
}

namespace {

// Which external program a failed job lacks. The fetcher and the audio preparation name it as
// the reason of a tool-status code; the speech stage's tool is whisper-cli.
void toolOfFailure(const ingest::Job& job, ImportJob& v) {
  const ingest::Error& e = *job.Err;
  if (job.Stage == ingest::stage::ASR && (e.Reason == "asr.model_missing" || e.Reason == "asr.model_corrupt")) {
    v.modelProblem = e.Reason;
  }
  const bool toolCode = e.Code.rfind("toolchain.", 0) == 0;
  if (toolCode && (e.Reason == toolchain::ToolYtDlp || e.Reason == toolchain::ToolFFmpeg)) {
    v.tool = e.Reason;
  } else if (toolCode && job.Stage == ingest::stage::ASR) {
    v.tool = "whisper-cli";
  } else {
    return;
  }
  v.toolHint = e.Code;
  if (e.Code == "toolchain.outdated" && v.tool == toolchain::ToolYtDlp) v.toolMinimum = toolchain::YtDlpMinimum;
}

}  // namespace

ImportJob jobDTO(Runtime& r, const ingest::Job& job) {
  ImportJob v;
  v.id = job.ID;
  v.sourceId = job.SourceID;
  v.stage = job.Stage;
  v.state = job.State;
  v.progress = job.Progress;
  v.seq = job.Seq;
  ingest::Manager* m = managerOf(r);
  v.retryable = m ? m->CanRetry(job) : false;
  if (job.UsesASR) {
    if (job.Stage == ingest::stage::ASR) v.progress = 0.6 + 0.35 * job.Progress;
    if (job.Stage == ingest::stage::Segmenting) v.progress = 0.95 + 0.05 * job.Progress;
  }
  JobNames names = jobNames(r, job);
  v.title = std::move(names.title);
  v.address = std::move(names.address);
  if (job.UsesASR && job.State == ingest::state::Cancelled) return v;
  if (job.Err && job.Err->Code == "fetch.failed" && job.Err->Reason == "interrupted") {
    // The code's own text asks to check an address, which a local file never had: the job
    // was running when Dovira closed, and Retry goes on from where it stopped.
    v.error = apperr::New("fetch.failed", locales::Message("importInterrupted")).text();
  } else if (job.Err && job.Err->Reason == "artifact_missing" && !job.Err->Diagnostic.empty()) {
    // Gone since it was imported: most likely on a drive that is not plugged in. Brought back,
    // the next start makes the source ready again; importing it again would lose its reviews.
    v.file = job.Err->Diagnostic;
    v.fileProblem = "missing";
    const locales::Arg file{"file", v.file};
    v.error = apperr::New("store.io", locales::Message("importFileMissing", {&file, 1})).text();
  } else if (job.Err && job.Err->Reason == "input_not_answering") {
    ingest::Manager* mgr = managerOf(r);
    auto record = mgr ? mgr->Record(job.ID) : std::nullopt;
    const json::Value* request = record ? json::field(*record, "Request") : nullptr;
    const json::Value* audio = request ? json::field(*request, "AudioPath") : nullptr;
    v.file = audio && audio->is_string() ? audio->get<std::string>() : "";
    v.fileProblem = "not_answering";
    const locales::Arg file{"file", v.file};
    v.error = apperr::New("store.io", locales::Message("errorDriveNotAnswering", {&file, 1})).text();
  } else if (job.Err && job.Err->Code == "fetch.failed" && job.Err->Reason == "network") {
    // The code's own text asks to check the address; yt-dlp reached no server at all, which the
    // address does not mend.
    v.error = apperr::New("fetch.failed", locales::Message("importOffline")).text();
  } else if (job.Err) {
    v.error = publicError(job.Err->Code).text();
    toolOfFailure(job, v);
    if (job.Stage == ingest::stage::ASR) {
      // A signal's name is all a crash leaves; the job record is read back from disk, so only a
      // name of that form is passed on.
      const std::string& said = job.Err->Diagnostic;
      if (job.Err->Reason != asr::kSignalReason) {
        v.toolOutput = ingest::scrub(said);
      } else if (const size_t nl = said.find('\n'); signalName(std::string_view(said).substr(0, nl))) {
        v.toolSignal = said.substr(0, nl);
        if (nl != std::string::npos) v.toolOutput = ingest::scrub(said.substr(nl + 1));
      }
    }
  }
  for (const auto& w : job.Warnings) {
    if (!v.error.empty()) v.error += "; ";
    v.error += publicError(w.Err.Code).text();
  }
  return v;
}

Result<std::vector<std::string>> normalizeChosenFiles(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& p : paths) {
    if (p.empty() || p.find('\0') != std::string::npos) return publicError("invalid.argument");
    std::string abs = p;
    if (abs[0] != '/') {
      char cwd[PATH_MAX];
      if (!::getcwd(cwd, sizeof cwd)) return publicError("invalid.argument");
      abs = std::string(cwd) + "/" + abs;
    }
    abs = ingest::cleanPath(abs);
    if (seen.insert(abs).second) out.push_back(abs);
  }
  return out;
}

Error checkChosenFilesExist(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) continue;
    // A dialog hands back a name typed into it as it stands, even one that names no file.
    const locales::Arg name{"name", p.substr(p.find_last_of('/') + 1)};
    return apperr::New("invalid.argument", locales::Message("importFileNotFound", {&name, 1}));
  }
  return {};
}

Error importsRead(Runtime& r) { return mapError(r.imports().awaitRead()); }

Error guardRewrite(Runtime& r, const std::string& sourceId) {
  if (r.rewritesPreparing().count(sourceId)) return publicError("source.busy");
  if (ingest::Manager* m = managerOf(r)) {
    for (const auto& j : m->Jobs()) {
      if (j.SourceID != sourceId || !j.Retranscribing) continue;
      if (j.State == ingest::state::Running || j.PublicationPending) return publicError("source.busy");
    }
  }
  return {};
}

Error checkRewriteSource(Runtime& r, const std::string& sourceId) {
  auto row = store::GetSource(r.context(), r.store(), sourceId);
  if (!row || row->Status != "ready") return publicError("invalid.argument");
  DV_RETURN_IF_ERROR(guardRewrite(r, sourceId));
  if (ingest::Manager* m = managerOf(r)) {
    for (const auto& j : m->Jobs()) {
      if (j.SourceID == sourceId && j.State == ingest::state::Running) return publicError("source.busy");
    }
  }
  return {};
}

ServiceObject ImportObject(Runtime& r) {
  Runtime* rt = &r;
  auto withManager = [rt](auto body) {
    return [rt, body](const Context& ctx, const json::Value& a) -> Result<json::Value> {
      ingest::Manager* m = managerOf(*rt);
      if (!m) return publicError("internal");
      return body(ctx, a, *m);
    };
  };
  ServiceObject o{"Import", {}};
  o.methods.push_back({"Cancel", withManager([rt](const Context&, const json::Value& a, ingest::Manager& m) -> Result<json::Value> {
                         DV_RETURN_IF_ERROR(args::expect(a, 1));
                         DV_ASSIGN_OR_RETURN(auto id, args::string(a[0]));
                         DV_RETURN_IF_ERROR(importsRead(*rt));
                         std::lock_guard domain(rt->domainMutex());
                         if (modelJob(id)) DV_RETURN_IF_ERROR(rt->models().cancelJob(id));
                         else DV_RETURN_IF_ERROR(mapError(m.Cancel(id)));
                         return json::Value();
                       })});
  o.methods.push_back({"ChooseFiles", [rt](const Context&, const json::Value& a) -> Result<json::Value> {
                         if (a.is_array() && !a.empty()) return publicError("invalid.argument");
                         platform::OpenFileOptions opts;
                         opts.title = locales::Message("dialogChooseMedia");
                         opts.multiple = true;
                         // Every file the page takes from a choice: its media (video with a sound
                         // track included) and subtitle classes, so that a video and its
                         // subtitles can be chosen together.
                         platform::FileFilter f{locales::Message("dialogMediaFilter"), {}};
                         for (const char* ext : {"mp3", "m4a", "aac", "wav", "ogg", "oga", "opus", "flac", "mp4", "webm", "srt", "vtt"}) {
                           f.patterns.push_back(std::string("*.") + ext);
                         }
                         opts.filters.push_back(std::move(f));
                         auto chosen = rt->dialogs().openFiles(platform::CallContext{}, opts);
                         if (!chosen) return mapError(chosen.error());
                         DV_ASSIGN_OR_RETURN(auto paths, normalizeChosenFiles(*chosen));
                         DV_RETURN_IF_ERROR(checkChosenFilesExist(paths));
                         json::Value out = json::Value::array();
                         for (auto& p : paths) out.push_back(p);
                         return out;
                       }});
  o.methods.push_back({"Dismiss", withManager([rt](const Context&, const json::Value& a, ingest::Manager& m) -> Result<json::Value> {
                         DV_RETURN_IF_ERROR(args::expect(a, 1));
                         DV_ASSIGN_OR_RETURN(auto id, args::string(a[0]));
                         if (modelJob(id)) {
                           std::lock_guard domain(rt->domainMutex());
                           DV_RETURN_IF_ERROR(rt->models().dismissJob(id));
                         } else {
                           // The import's records lie on the media drive: no lock of the
                           // program is held while they are written.
                           DV_RETURN_IF_ERROR(mapError(m.Dismiss(id)));
                         }
                         return json::Value();
                       })});
  o.methods.push_back({"FromFiles", withManager([rt](const Context&, const json::Value& a, ingest::Manager& m) -> Result<json::Value> {
                         DV_RETURN_IF_ERROR(args::expect(a, 3));
                         DV_ASSIGN_OR_RETURN(auto media, args::string(a[0]));
                         DV_ASSIGN_OR_RETURN(auto sub, args::string(a[1]));
                         DV_ASSIGN_OR_RETURN(auto opts, optionsOf(*rt, a[2]));
                         auto id = m.FromFiles(media, sub, opts);
                         if (!id) return mapError(id.error());
                         return json::Value(*id);
                       })});
  o.methods.push_back({"FromURL", withManager([rt](const Context&, const json::Value& a, ingest::Manager& m) -> Result<json::Value> {
                         DV_RETURN_IF_ERROR(args::expect(a, 2));
                         DV_ASSIGN_OR_RETURN(auto url, args::string(a[0]));
                         DV_ASSIGN_OR_RETURN(auto opts, optionsOf(*rt, a[1]));
                         auto id = m.FromURL(url, opts);
                         if (!id) return mapError(id.error());
                         return json::Value(*id);
                       })});
  o.methods.push_back({"Jobs", withManager([rt](const Context&, const json::Value&, ingest::Manager& m) -> Result<json::Value> {
                         std::vector<ImportJob> jobs;
                         for (const auto& j : m.Jobs()) jobs.push_back(jobDTO(*rt, j));
                         for (auto& j : rt->models().installJobs()) jobs.push_back(std::move(j));
                         std::stable_sort(jobs.begin(), jobs.end(),
                                          [](const ImportJob& x, const ImportJob& y) { return x.id < y.id; });
                         return jobsJSON(jobs);
                       })});
  o.methods.push_back({"Retranscribe", withManager([rt](const Context& ctx, const json::Value& a, ingest::Manager& m) -> Result<json::Value> {
                         DV_RETURN_IF_ERROR(args::expect(a, 1));
                         DV_ASSIGN_OR_RETURN(auto sourceId, args::string(a[0]));
                         DV_RETURN_IF_ERROR(importsRead(*rt));
                         {
                           std::lock_guard domain(rt->domainMutex());
                           DV_RETURN_IF_ERROR(checkRewriteSource(*rt, sourceId));
                         }
                         auto lease = rt->models().asrPrerequisites(ctx);
                         if (!lease) return mapError(lease.error());
                         DV_ASSIGN_OR_RETURN(auto opts, importOptions(*rt, false, 0));
                         {
                           std::lock_guard domain(rt->domainMutex());
                           DV_RETURN_IF_ERROR(checkRewriteSource(*rt, sourceId));
                           rt->rewritesPreparing().insert(sourceId);
                         }
                         struct Release {
                           Runtime* rt;
                           std::string id;
                           ~Release() {
                             std::lock_guard domain(rt->domainMutex());
                             rt->rewritesPreparing().erase(id);
                           }
                         } release{rt, sourceId};
                         auto id = m.Retranscribe(rt->context(), sourceId, opts);
                         if (!id) return mapError(id.error());
                         return json::Value(*id);
                       })});
  o.methods.push_back({"Retry", withManager([rt](const Context&, const json::Value& a, ingest::Manager& m) -> Result<json::Value> {
                         DV_RETURN_IF_ERROR(args::expect(a, 1));
                         DV_ASSIGN_OR_RETURN(auto id, args::string(a[0]));
                         DV_RETURN_IF_ERROR(mapError(m.Retry(id)));
                         return json::Value();
                       })});
  return o;
}

}  // namespace dovira::service

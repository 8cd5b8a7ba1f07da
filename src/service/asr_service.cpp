/*
 * Connects the speech-model store and whisper to the runtime, the import and the page. The model
 * part wraps the store and turns its changes into signals, which a forwarder answers by draining
 * jobs and downloads. A transcription first collects its prerequisites, including a lease on the
 * model, then prepares the audio in a work folder of its own, runs whisper and groups the result
 * into cues. Errors on that path are turned into one failure type with a code and a retry flag,
 * while the bound object's methods map theirs for the page.
 */
#include "service/asr_service.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>

#include "apperr/apperr.h"
#include "asr/pcm.h"
#include "asr/whisper.h"
#include "base/fs.h"
#include "base/json.h"
#include "locales/locales.h"
#include "platform/opener/opener.h"
#include "service/errors.h"
#include "service/import_service.h"
#include "service/method_args.h"

namespace dovira::service {

namespace {

// Short form for failures that carry no reason, exit code or diagnostic.
Error failure(std::string code, bool retry) { return makeError<asrFailure>(std::move(code), retry); }

ImportJob pageJob(const asr::InstallJob& j) {
  // The values are matched by position, so their order has to follow the fields of `ImportJob`.
  return ImportJob{j.ID, j.SourceID, j.Stage, j.State, j.Progress, j.Error, j.Title, j.Retryable};
}

ModelDownloadProgress pageDownload(const asr::DownloadProgress& p) {
  return ModelDownloadProgress{p.ID, p.ModelID, p.DownloadedBytes, p.TotalBytes, p.State, p.ErrorCode};
}

// The runtime's speech-model part over the store.
class AsrModels final : public ModelStorePart {
 public:
  AsrModels(Runtime& r, AsrOptions o) : r_(r), opts_(std::move(o)) {}

  // Has to succeed before any other method is used: they all go through `store_` without checking
  // it.
  Error open() {
    asr::StoreOptions so;
    so.dataDir = r_.root();
    so.catalog = opts_.catalog;
    so.host = opts_.host;
    // The store gets the address of the runtime's clock, so the runtime has to outlive this part.
    so.clock = &r_.clock();
    so.errorText = [](const Error& e) { return mapError(e).text(); };
    so.changed = [this] {
      // One pending signal is enough: the forwarder takes everything recorded so far.
      if (!pending_.exchange(true)) changes_.push(1);
    };
    so.TEST_connectTo = opts_.TEST_connectTo;
    so.TEST_caFile = opts_.TEST_caFile;
    auto s = asr::ModelStore::Open(std::move(so));
    if (!s) return s.error();
    store_ = std::move(*s);
    return {};
  }

  Error close() override {
    // The store is closed before the mailbox, so a change it reports while closing still finds the
    // mailbox open.
    Error e = store_->close();
    changes_.close();
    return e;
  }
  Mailbox<int>* changes() override { return &changes_; }
  std::vector<ImportJob> drainInstallJobs() override {
    // Cleared before the updates are taken. A change that arrives in between then sends a new
    // signal, at worst for nothing; cleared afterwards, that change could wait without one.
    pending_ = false;
    std::vector<ImportJob> out;
    for (const auto& j : store_->updates()) out.push_back(pageJob(j));
    return out;
  }
  // Leaves the flag alone. A caller that takes both lists has to drain the install jobs first, or
  // a download change between the two calls could be left without a signal.
  std::vector<ModelDownloadProgress> drainDownloads() override {
    std::vector<ModelDownloadProgress> out;
    for (const auto& p : store_->downloadUpdates()) out.push_back(pageDownload(p));
    return out;
  }
  bool hasInstallJob(const std::string& id) const override { return store_->hasJob(id); }
  std::vector<ImportJob> installJobs() const override {
    std::vector<ImportJob> out;
    for (const auto& j : store_->snapshots()) out.push_back(pageJob(j));
    return out;
  }
  Error cancelJob(const std::string& id) override { return store_->cancelJob(id); }
  Error dismissJob(const std::string& id) override { return store_->dismissJob(id); }
  Result<std::shared_ptr<void>> asrPrerequisites(const Context& ctx) override {
    // The namespace is written out because the member function of the same name hides the free
    // one.
    DV_ASSIGN_OR_RETURN(auto p, service::asrPrerequisites(r_, ctx, r_.settings().Get()));
    auto release = p.release;
    // The pointer itself is null, so testing it says nothing; what counts is the deleter, which a
    // shared pointer runs for a null pointer too. The model stays leased until the last copy is
    // gone.
    return std::shared_ptr<void>(nullptr, [release](void*) { release(); });
  }

  asr::ModelStore& store() { return *store_; }
  const AsrOptions& options() const { return opts_; }

 private:
  Runtime& r_;
  AsrOptions opts_;
  std::unique_ptr<asr::ModelStore> store_;
  Mailbox<int> changes_;
  std::atomic<bool> pending_{false};
};

// Null when the runtime was opened with another kind of model part. Callers have to check for
// that.
AsrModels* asrPart(Runtime& r) { return dynamic_cast<AsrModels*>(&r.models()); }

// Notes whether the process registry failed to record a run.
class registryAwareExecutor final : public toolchain::Executor {
 public:
  explicit registryAwareExecutor(std::shared_ptr<const toolchain::Executor> d) : delegate(std::move(d)) {}
  toolchain::Result Run(const Context& ctx, const toolchain::Request& req) const override {
    // Without a delegate the request goes to a plain runner that is not tied to the runtime's
    // process registry.
    toolchain::Result res = delegate ? delegate->Run(ctx, req) : toolchain::Runner().Run(ctx, req);
    // Stays set once a run has failed this way, so the transcriber can ask after several runs,
    // such as a version check followed by the transcription.
    if (res.Kind == toolchain::kind::RegistryFailed) failed = true;
    return res;
  }
  std::shared_ptr<const toolchain::Executor> delegate;
  // `Run` is const by its interface, hence mutable; atomic so that it may be set and read on
  // different threads.
  mutable std::atomic<bool> failed{false};
};

class runtimeTranscriber final : public ingest::Transcriber, public ingest::ProgressTranscriber {
 public:
  explicit runtimeTranscriber(Runtime& r) : r_(r) {}

  // A bare path lacks the work folder, format and duration that a run needs, so this form is
  // always refused. Transcription goes through `TranscribeProgress`.
  Result<std::vector<transcript::Cue>> Transcribe(const Context&, const std::string&) override {
    return failure("invalid.argument", false);
  }

  Result<ingest::Transcription> TranscribeProgress(const Context& ctx, const ingest::TranscriptionInput& in,
                                                   ingest::ProgressFunc progress) override {
    auto r = run(ctx, in, progress);
    // `run` may return errors of several kinds; here each becomes an `asrFailure`, the type that
    // carries the retry flag.
    if (!r) return transcriptionError(r.error());
    return r;
  }

 private:
  Result<ingest::Transcription> run(const Context& ctx, const ingest::TranscriptionInput& in,
                                    const ingest::ProgressFunc& progress) {
    // One copy serves the whole run, so a setting changed meanwhile cannot mix two models or GPU
    // choices.
    const settings::Config cfg = r_.settings().Get();
    DV_ASSIGN_OR_RETURN(auto pre, asrPrerequisites(r_, ctx, cfg));
    // Gives the model lease back on every way out, early errors included. It is declared before
    // the folder's remover and therefore runs after it.
    struct Release {
      std::function<void()> f;
      ~Release() {
        if (f) f();
      }
    } release{pre.release};

    std::string tmpl = in.Dir + "/asr-work-XXXXXX";
    // The checks run from left to right, so no folder is made unless the parent is an absolute
    // path. `mkdtemp` replaces the six X in place, which is why the template is a writable string.
    if (in.Dir.empty() || in.Dir[0] != '/' || ::mkdtemp(tmpl.data()) == nullptr) return failure("store.io", true);
    const std::string work = tmpl;
    struct Remover {
      std::string parent, name;
      ~Remover() {
        // Removes the folder by its name inside the opened parent. For "/a/b" and
        // "/a/b/asr-work-Ab12Cd" that name is "asr-work-Ab12Cd"; the `+ 1` skips the slash.
        if (auto d = fs::Dir::open(parent)) d->removeAll(name);
      }
    } remover{in.Dir, work.substr(in.Dir.size() + 1)};

    asr::PCMRequest pr;
    pr.Input = in.Path;
    pr.Format = in.Format;
    pr.Dir = work;
    DV_ASSIGN_OR_RETURN(auto pcm, asr::PreparePCM(ctx, pr));

    AsrModels* part = asrPart(r_);
    // The options may replace both the time limit and the executor; without them the limit follows
    // the length of the audio and the runner records its processes with the runtime.
    const auto limit = part && part->options().timeout ? part->options().timeout(in.DurationMs)
                                                      : transcriptionTimeout(in.DurationMs);
    std::shared_ptr<const toolchain::Executor> delegate =
        part && part->options().executor ? part->options().executor
                                         : std::make_shared<toolchain::Runner>(r_.processes());
    auto exec = std::make_shared<registryAwareExecutor>(delegate);

    asr::Config wc;
    wc.Executable = pre.tool.Path;
    wc.Dir = work;
    wc.Environment = r_.tools().Environment();
    wc.Runner = exec;
    wc.Timeout = limit;
    // The version check is a tool check like the detector's, so it takes the detector's limit.
    wc.VersionTimeout = r_.tools().CheckLimit(std::chrono::seconds(5));
    wc.UseGPU = cfg.asrUseGPU;
    DV_ASSIGN_OR_RETURN(auto whisper, asr::NewWhisper(wc));
    asr::TranscribeRequest req;
    req.Input = pcm.Path;
    req.ModelPath = pre.path;
    req.Model = pre.model;
    auto result = whisper.Transcribe(ctx, [&](asr::Progress p) {
      // Whisper reports 0 to 100 and the import expects a fraction: 50 becomes 0.5.
      if (progress) progress(p.Percent / 100.0);
    }, req);
    // Asked before the result is looked at, so a run that could not be recorded counts as a
    // storage failure even if whisper itself reports something else or succeeds.
    if (exec->failed) return failure("store.io", true);
    if (!result) return result.error();

    // Times may not pass the shorter of the prepared audio and the stated duration. With a cap of
    // 10,000 ms a segment of 9,800-10,400 ends at 10,000, and one that starts later shrinks to an
    // empty span at the cap.
    const int64_t cap = std::min(pcm.DurationMs, in.DurationMs);
    for (auto& s : result->Segments) {
      s.StartMs = std::min(s.StartMs, cap);
      s.EndMs = std::min(s.EndMs, cap);
      for (auto& w : s.Words) {
        w.StartMs = std::min(w.StartMs, cap);
        w.EndMs = std::min(w.EndMs, cap);
      }
    }
    DV_ASSIGN_OR_RETURN(auto cues, asr::GroupCues(*result, cap));
    return ingest::Transcription{std::move(cues), true};
  }

  Runtime& r_;
};

json::Value rowJSON(const asr::ModelRow& m) {
  json::Value o = json::Value::object();
  o["installed"] = m.Installed;
  o["downloading"] = m.Downloading;
  // The key is present in each row and null when there is no download, so the page can read it
  // without a check for its existence.
  o["download"] = m.Download ? toJSON(pageDownload(*m.Download)) : json::Value();
  o["id"] = m.ID;
  o["filename"] = m.Filename;
  o["sizeBytes"] = m.SizeBytes;
  o["url"] = m.URL;
  o["mirrorUrl"] = m.MirrorURL;
  o["state"] = m.State;
  o["selected"] = m.Selected;
  return o;
}

}  // namespace

PartOpener<ModelStorePart> OpenModelStore(AsrOptions options) {
  // The options are captured by value, so the opener may be kept and called after the caller's
  // copy is gone.
  return [options](Runtime& r) -> Result<std::unique_ptr<ModelStorePart>> {
    auto part = std::make_unique<AsrModels>(r, options);
    // The part is handed over after its store has opened; on an error it is destroyed here and the
    // runtime never sees it.
    DV_RETURN_IF_ERROR(part->open());
    return std::unique_ptr<ModelStorePart>(std::move(part));
  };
}

// The pointer belongs to the runtime's model part and must not be kept beyond it.
asr::ModelStore* modelStore(Runtime& r) {
  AsrModels* p = asrPart(r);
  return p ? &p->store() : nullptr;
}

std::shared_ptr<ingest::Transcriber> NewRuntimeTranscriber(Runtime& r) {
  return std::make_shared<runtimeTranscriber>(r);
}

std::chrono::milliseconds transcriptionTimeout(int64_t durationMs) {
  // Cutting the duration to one hour first keeps `4 * d` from overflowing and turns a negative
  // value into zero.
  const int64_t d = std::clamp<int64_t>(durationMs, 0, 3'600'000);
  // Half a minute plus four times the audio, between one and thirty minutes. A 5 s clip gives
  // 50,000 and is raised to 60,000 ms, one minute gives 270,000, and ten minutes give 2,430,000,
  // cut to 1,800,000.
  return std::chrono::milliseconds(std::clamp<int64_t>(30'000 + 4 * d, 60'000, 1'800'000));
}

bool supportedWhisper(std::string_view v) { return toolchain::WhisperSupported(v); }

Error transcriptionError(const Error& err) {
  if (!err) return {};
  if (is(err, toolchain::ErrRegistryIO)) return failure("store.io", true);
  // An error that has been through here already passes unchanged, so nested calls do not lose its
  // reason, exit code or retry flag.
  if (as<asrFailure>(err)) return err;
  std::string code;
  // Stays -1 for errors that do not come from the speech program and so have no exit code.
  int exitCode = -1;
  std::string diagnostic, reason;
  if (const auto* a = as<asr::Error>(err)) {
    code = a->Code;
    exitCode = a->ExitCode;
    diagnostic = a->Diagnostic;
    // The job keeps it, so that the page says the program stopped with a signal.
    if (a->Reason == asr::kSignalReason) reason = a->Reason;
  } else if (const auto* c = as<apperr::Error>(err)) {
    code = c->Code;
  } else if (is(err, ErrDeadlineExceeded)) {
    code = "asr.timed_out";
  } else if (is(err, ErrCanceled)) {
    code = "asr.cancelled";
  } else {
    code = "internal";
  }
  // Both renames come before the check for public codes, so that it judges the final name:
  // "asr.executable_missing" leaves as "toolchain.missing" and not as "internal".
  if (code == "asr.io") code = "store.io";
  if (code == "asr.executable_missing") code = "toolchain.missing";
  // A tool check out of time is no public code, but the job names whisper-cli with it.
  if (!isPublicCode(code) && code != toolchain::SlowCode) code = "internal";
  // Decided from the final code, so an error that was not recognised and became "internal" may be
  // tried again, while a missing tool or model may not.
  const bool retry = code == "asr.failed" || code == "asr.timed_out" || code == "store.io" || code == "internal" ||
                     code == toolchain::SlowCode;
  return makeError<asrFailure>(code, retry, reason, exitCode, std::move(diagnostic));
}

Result<AsrPrerequisites> asrPrerequisites(Runtime& r, const Context& ctx, const settings::Config& cfg) {
  auto statuses = r.tools().Status(ctx, true);
  if (!statuses) return transcriptionError(statuses.error());
  // Points into `statuses` and is valid only while that list lives, which is why the result at the
  // end takes a copy of the status.
  const toolchain::ToolStatus* whisper = nullptr;
  for (const auto& s : *statuses)
    if (s.Name == toolchain::ToolWhisper) whisper = &s;
  asr::ModelStore* store = modelStore(r);
  // Without whisper-cli the model is looked at too, so that the user hears of both at once
  // rather than of the model only after installing the program.
  auto modelProblem = [&]() -> std::string {
    if (!store) return "asr.model_missing";
    for (const auto& row : store->list(cfg.asrModel)) {
      if (row.ID != cfg.asrModel) continue;
      // The two states that rule a model out give "asr.model_missing" and "asr.model_corrupt". In
      // any other state the reason stays empty and the tool's own problem stands alone.
      if (row.State == "missing" || row.State == "corrupt") return "asr.model_" + row.State;
      return "";
    }
    return "asr.model_missing";
  };
  // The tool's problem is the code and the model's problem travels as the reason, so one failure
  // can report both.
  if (!whisper || !whisper->Found) return makeError<asrFailure>("toolchain.missing", false, modelProblem());
  // Too slow to answer its check says nothing of its version.
  if (whisper->Code == toolchain::SlowCode) return failure(std::string(toolchain::SlowCode), true);
  if (!whisper->OK || !supportedWhisper(whisper->Version)) {
    return makeError<asrFailure>("asr.version_unsupported", false, modelProblem());
  }
  if (!store) return failure("asr.model_missing", false);
  // The lease is what the caller gets on success, and with it the duty to call `release` when the
  // model is no longer in use. The failures above return before it is taken, so they leave nothing
  // to give back.
  auto lease = store->acquire(ctx, cfg.asrModel);
  if (!lease) return transcriptionError(lease.error());
  return AsrPrerequisites{*whisper, lease->model, lease->path, lease->release};
}

Result<AsrOptions> TEST_asrOptionsFromFile(const std::string& path) {
  auto bad = [&](const std::string& why) { return newError("test model catalogue " + path + ": " + why); };
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return bad("cannot be opened");
  auto text = fs::readFile(fd.get(), 1 << 20);
  if (!text) return bad(text.error().text());
  auto doc = json::read(*text);
  if (!doc || !doc->is_object()) return bad("not a JSON object");
  AsrOptions o;
  const json::Value* models = json::field(*doc, "models");
  if (models && !models->is_array()) return bad("\"models\" is not a list");
  // A missing list counts as an empty one. The conditional yields a temporary copy, which the
  // range-for keeps alive until the loop ends.
  for (const auto& row : models ? *models : json::Value::array()) {
    // A missing or non-string field becomes an empty string without an error; "size" below is the
    // one field that is required.
    auto str = [&](const char* name) -> std::string {
      const json::Value* v = json::field(row, name);
      return v && v->is_string() ? v->get<std::string>() : "";
    };
    const json::Value* size = json::field(row, "size");
    if (!size || !size->is_number_integer()) return bad("a model without an integer \"size\"");
    o.catalog.push_back(
        {str("id"), str("filename"), size->get<int64_t>(), str("sha256"), str("url"), "", "asr.model.test"});
  }
  const json::Value* connect = json::field(*doc, "connectTo");
  if (connect && !connect->is_array()) return bad("\"connectTo\" is not a list");
  for (const auto& c : connect ? *connect : json::Value::array()) {
    if (!c.is_string()) return bad("\"connectTo\" holds a value that is not a string");
    o.TEST_connectTo.push_back(c.get<std::string>());
  }
  return o;
}

Result<std::string> normalizeModelChoice(const std::vector<std::string>& paths) {
  // No chosen file is not an error: the page receives an empty string.
  if (paths.empty()) return std::string();
  if (paths.size() != 1) return publicError("invalid.argument");
  const std::string& p = paths[0];
  const size_t slash = p.find_last_of("/\\");
  const size_t dot = p.rfind('.');
  // A dot before the last separator belongs to a folder. In "/models.v2/ggml" the dot is at 7 and
  // the slash at 10, so the file has no extension.
  const bool noDot = dot == std::string::npos || (slash != std::string::npos && dot < slash);
  std::string ext = noDot ? "" : p.substr(dot);
  // The comparison ignores case, so "MODEL.BIN" passes. The cast matters because `tolower` is
  // undefined for negative values, which bytes above 127 can be where char is signed.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext != ".bin") {
    // The page's own text for this code asks to check values the user never typed: say what is
    // wrong with the file.
    const locales::Arg file{"file", p.substr(slash == std::string::npos ? 0 : slash + 1)};
    return apperr::New("invalid.argument", locales::Message("asrModelFileNotModel", {&file, 1}));
  }
  DV_ASSIGN_OR_RETURN(auto norm, normalizeChosenFiles(paths));
  return norm.at(0);
}

ServiceObject ASRObject(Runtime& r) {
  ServiceObject o{"ASR", {}};
  // The methods below copy this pointer, not the runtime, so the runtime has to outlive the
  // returned object.
  Runtime* rt = &r;
  // The store is looked up at each call and not when the object is built, so a runtime without one
  // gives an error for that call alone.
  auto storeOf = [rt]() -> Result<asr::ModelStore*> {
    asr::ModelStore* s = modelStore(*rt);
    if (!s) return publicError("internal");
    return s;
  };
  auto modelArg = [](const json::Value& a) -> Result<std::string> {
    DV_RETURN_IF_ERROR(args::expect(a, 1));
    return args::string(a[0]);
  };
  o.methods.push_back({"CancelDownload", [=](const Context&, const json::Value& a) -> Result<json::Value> {
                         DV_ASSIGN_OR_RETURN(auto id, modelArg(a));
                         DV_ASSIGN_OR_RETURN(auto* s, storeOf());
                         DV_RETURN_IF_ERROR(mapError(s->cancelDownload(id)));
                         return json::Value();
                       }});
  o.methods.push_back({"ChooseModelFile", [=](const Context&, const json::Value& a) -> Result<json::Value> {
                         DV_RETURN_IF_ERROR(args::expect(a, 0));
                         platform::OpenFileOptions opts;
                         opts.title = locales::Message("dialogImportModel");
                         opts.filters.push_back({locales::AsrModelFile(), {"*.bin"}});
                         auto chosen = rt->dialogs().openFiles(platform::CallContext{}, opts);
                         if (!chosen) return mapError(chosen.error());
                         DV_ASSIGN_OR_RETURN(auto path, normalizeModelChoice(*chosen));
                         return json::Value(path);
                       }});
  o.methods.push_back({"DownloadModel", [=](const Context&, const json::Value& a) -> Result<json::Value> {
                         DV_ASSIGN_OR_RETURN(auto id, modelArg(a));
                         DV_ASSIGN_OR_RETURN(auto* s, storeOf());
                         // Started under the runtime's context and not the call's, so the download
                         // is not tied to the call that began it. The first progress goes back at
                         // once; later steps arrive through the model part's signals.
                         auto p = s->startDownload(rt->context(), id);
                         if (!p) return mapError(p.error());
                         return toJSON(pageDownload(*p));
                       }});
  o.methods.push_back({"ImportModel", [=](const Context&, const json::Value& a) -> Result<json::Value> {
                         DV_ASSIGN_OR_RETURN(auto path, modelArg(a));
                         DV_ASSIGN_OR_RETURN(auto* s, storeOf());
                         // Like the download, the copy belongs to the runtime's context. The
                         // answer is the id by which the page can follow, cancel or dismiss the
                         // job.
                         auto id = s->importFile(rt->context(), path);
                         if (!id) return mapError(id.error());
                         return json::Value(*id);
                       }});
  o.methods.push_back({"Models", [=](const Context&, const json::Value& a) -> Result<json::Value> {
                         DV_RETURN_IF_ERROR(args::expect(a, 0));
                         DV_ASSIGN_OR_RETURN(auto* s, storeOf());
                         json::Value out = json::Value::array();
                         // The selected model is read from the settings at each call, so the
                         // marked row follows a change without a restart.
                         for (const auto& m : s->list(rt->settings().Get().asrModel)) out.push_back(rowJSON(m));
                         return out;
                       }});
  o.methods.push_back({"RevealModels", [=](const Context&, const json::Value& a) -> Result<json::Value> {
                         DV_RETURN_IF_ERROR(args::expect(a, 0));
                         DV_ASSIGN_OR_RETURN(auto* s, storeOf());
                         // Checked before a file manager is started, so a folder that fails the
                         // check is never shown.
                         if (!s->safeDirectory()) return publicError("store.io");
                         AsrModels* part = asrPart(*rt);
                         // `part` cannot be null here: `storeOf` succeeded, and it goes through
                         // the same cast.
                         const auto& reveal = part->options().reveal;
                         Error e = reveal ? reveal(s->dir()) : platform::openPath(s->dir());
                         if (e) {
                           // Without a program for folders the user can still go there by hand: say where.
                           const locales::Arg folder{"path", s->dir()};
                           return apperr::New("asr.models_open_failed",
                                              locales::Message("settingsSpeechRevealFailed", {&folder, 1}));
                         }
                         return json::Value();
                       }});
  return o;
}

}  // namespace dovira::service

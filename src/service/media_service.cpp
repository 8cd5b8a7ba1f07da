#include "service/media_service.h"

#include <mutex>

#include "base/drive.h"
#include "base/fs.h"
#include "ingest/folder.h"
#include "service/errors.h"
#include "service/method_args.h"
#include "service/runtime.h"
#include "store/sources.h"
#include "waveform/waveform.h"

namespace dovira::service {
namespace {

constexpr int64_t kMaxSpanMs = 60000;
constexpr int64_t kMaxMs = 9007199254740991;  // 2^53 - 1: what the page can hold exactly

bool validSourceId(const std::string& id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The audio of a source the peak cache may be asked about, when any, as stored; read under the
// domain mutex, which no look at the drive is made under.
std::optional<waveform::Source> peakCandidate(Runtime&, const store::Source& s) {
  if (s.Status != "ready" || s.AudioPath.empty()) return std::nullopt;
  return waveform::Source{s.ID, s.AudioPath, s.AudioFormat, s.DurationMs};
}

// Whether the candidate's audio is a file of the import root that no link leads to, taking it
// where it is now (a source stored before the data folder moved names its old place). Looks at
// the drive, so it runs without the domain mutex and waits at most the drive's bound: an audio
// whose drive does not answer is as unavailable as a missing one.
bool safeAudio(Runtime& r, waveform::Source& src) {
  auto checked = drive::Call(r.context(), src.Path, [root = r.ingestRoot(), path = src.Path]() -> Result<std::string> {
    std::string here = fs::relocated(root, path);
    if (Error e = ingest::safeFile(root, here)) return e;
    return here;
  });
  if (!checked) return false;
  src.Path = *checked;
  return true;
}

class PeaksPart final : public WaveformPart {
 public:
  PeaksPart(Runtime& r, std::unique_ptr<waveform::Manager> m) : r_(r), manager_(std::move(m)) {}
  Error close() override { return manager_->Close(); }

  void schedulePeaks(const std::string& sourceId) override {
    if (r_.context().done()) return;
    std::optional<waveform::Source> src;
    {
      std::lock_guard domain(r_.domainMutex());
      auto s = store::GetSource(r_.context(), r_.store(), sourceId);
      if (!s) return;
      src = peakCandidate(r_, *s);
    }
    if (!src || !safeAudio(r_, *src)) return;
    // The first 10 ms (or less of a shorter source): asking schedules the whole file.
    int64_t to = src->DurationMs > 0 ? std::min<int64_t>(src->DurationMs, 10) : 10;
    // Outside the domain mutex: the peak file's read may hang, and answers must not wait for it.
    (void)manager_->Get(*src, 0, to);
  }

  waveform::Manager* manager() override { return manager_.get(); }
  std::string path(const std::string& sourceId, const std::string& audioPath) override {
    return waveform::Path(audioPath, sourceId);
  }
  void cancel(const std::string& sourceId) override { manager_->Cancel(sourceId); }

 private:
  Runtime& r_;
  std::unique_ptr<waveform::Manager> manager_;
};

Result<json::Value> peaks(Runtime& r, const json::Value& a) {
  DV_RETURN_IF_ERROR(args::expect(a, 3));
  DV_ASSIGN_OR_RETURN(std::string id, args::string(a[0]));
  DV_ASSIGN_OR_RETURN(int64_t from, args::integer(a[1]));
  DV_ASSIGN_OR_RETURN(int64_t to, args::integer(a[2]));
  if (!validSourceId(id) || from < 0 || to > kMaxMs || from >= to || to - from > kMaxSpanMs) {
    return publicError("invalid.argument");
  }

  json::Value out = json::Value::object();
  out["sourceId"] = id;
  out["state"] = "unavailable";
  out["fromMs"] = from;
  out["toMs"] = to;
  out["startMs"] = from / 10 * 10;
  out["stepMs"] = 10;
  out["values"] = json::Value::array();

  std::optional<store::Source> s;
  std::optional<waveform::Source> src;
  waveform::Manager* m = nullptr;
  {
    std::lock_guard domain(r.domainMutex());
    auto row = store::GetSource(r.context(), r.store(), id);
    if (!row) return mapError(row.error());
    s = std::move(*row);
    if (s->DurationMs > 0 && to > s->DurationMs) return publicError("invalid.argument");
    m = r.peaks().manager();
    src = peakCandidate(r, *s);
  }
  // The audio is looked at and the peak file read without the domain mutex, each for at most
  // the drive's bound: a file on a drive that stopped answering must not hold up answers, notes,
  // statistics or imports, which all take it; this request answers "unavailable" and the page
  // asks again later.
  if (!m || !src || !safeAudio(r, *src)) return out;
  auto values = m->Get(*src, from, to);
  if (!values) return out;
  // The source may have been re-imported or deleted while the peaks were read.
  std::lock_guard domain(r.domainMutex());
  auto again = store::GetSource(r.context(), r.store(), id);
  if (!again || again->AudioPath != s->AudioPath || again->AudioFormat != s->AudioFormat ||
      again->DurationMs != s->DurationMs || again->Status != "ready") {
    return out;
  }
  out["state"] = "available";
  json::Value list = json::Value::array();
  for (int v : *values) list.push_back(v);
  out["values"] = std::move(list);
  return out;
}

}  // namespace

Result<std::unique_ptr<WaveformPart>> OpenPeaksPart(Runtime& r) {
  DV_ASSIGN_OR_RETURN(auto m, waveform::Manager::Open(r.context(), r.ingestRoot()));
  return std::unique_ptr<WaveformPart>(std::make_unique<PeaksPart>(r, std::move(m)));
}

ServiceObject MediaObject(Runtime& r) {
  ServiceObject o;
  o.name = "Media";
  Runtime* rt = &r;
  o.methods.push_back({"Peaks", [rt](const Context&, const json::Value& a) { return peaks(*rt, a); }});
  return o;
}

}  // namespace dovira::service

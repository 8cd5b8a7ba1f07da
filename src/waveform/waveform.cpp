#include "waveform/waveform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/drive.h"
#include "base/json.h"
#include "codec/stream.h"

namespace dovira::waveform {

const Error ErrUnavailable = newError("waveform unavailable");

namespace {

constexpr std::string_view kMagic = "DVPEAK1\n";
constexpr size_t kHeader = 76;
constexpr int64_t kMaxAudioBytes = int64_t{1} << 30;
constexpr int64_t kMaxDurationMs = 86'400'000;
constexpr int64_t kMaxRangeMs = 60'000;
constexpr int64_t kBackOffMs = 30'000;
constexpr size_t kMaxJobs = 16;
constexpr size_t kMaxFailed = 1024;

std::function<void()>& beforePublish() {
  static std::function<void()> hook;
  return hook;
}

std::function<void(const Context&)>& afterRename() {
  static std::function<void(const Context&)> hook;
  return hook;
}

bool valid(const Source& s) {
  return !s.ID.empty() && !s.Path.empty() && !s.Format.empty() && s.DurationMs > 0 && s.DurationMs <= kMaxDurationMs;
}

int64_t peakCount(int64_t durationMs) { return (durationMs + 9) / 10; }

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Lexically clean: no empty, "." or ".." elements and no trailing separator.
bool clean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p == "/") return true;
  if (p.back() == '/') return false;
  size_t i = 1;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    if (el.empty() || el == "." || el == "..") return false;
    i = j + 1;
  }
  return true;
}

void putLE32(std::string& s, uint32_t v) {
  for (int k = 0; k < 4; ++k) s.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
}

std::string digestBytes(const Sha256Digest& d) { return std::string(reinterpret_cast<const char*>(d.data()), d.size()); }

}  // namespace

void TEST_SetBeforePublish(std::function<void()> hook) { beforePublish() = std::move(hook); }
void TEST_SetAfterRename(std::function<void(const Context&)> hook) { afterRename() = std::move(hook); }

std::string Path(const std::string& audioPath, const std::string& sourceID) {
  if (audioPath.empty()) return "";
  std::string dir = dirOf(audioPath);
  std::string name = ".waveform-" + sha256Hex(sourceID) + ".peaks";
  if (dir.empty()) return name;
  return dir == "/" ? "/" + name : dir + "/" + name;
}

Result<std::vector<uint8_t>> decodeAudio(const Context& ctx, fs::UniqueFd file, const std::string& format,
                                         const std::string& path) {
  DV_ASSIGN_OR_RETURN(std::unique_ptr<codec::Stream> opened,
                      codec::OpenOnDrive(ctx, std::move(file), format, kMaxAudioBytes, path));
  // Shared with the calls of the drive that read the stream, which may be left behind.
  struct Decoding {
    std::unique_ptr<codec::Stream> stream;
    int channels = 0;
    int64_t rate = 0;
    std::vector<float> buf;
    std::vector<uint8_t> peaks;
    int64_t frame = 0;
  };
  auto d = std::make_shared<Decoding>();
  d->stream = std::move(opened);
  d->channels = d->stream->Channels();
  d->rate = d->stream->SampleRate();
  if (d->channels <= 0 || d->rate <= 0) return ErrUnavailable;
  constexpr size_t kFrames = 4096;
  d->buf.resize(kFrames * static_cast<size_t>(d->channels));
  // One read of the stream and its peaks: true at the end.
  auto step = [d, ctx]() -> Result<bool> {
    if (ctx.done()) return ctx.err();
    std::vector<float>& buf = d->buf;
    const int channels = d->channels;
    const int64_t rate = d->rate;
    codec::ReadResult r = d->stream->Read(buf.data(), buf.size());
    bool end = is(r.err, codec::ErrEndOfStream);
    if (r.err && !end) return ErrUnavailable;
    if (r.samples < 0 || r.samples > static_cast<int64_t>(buf.size()) || r.samples % channels != 0) {
      return ErrUnavailable;
    }
    const int64_t frames = r.samples / channels;
    std::vector<uint8_t>& peaks = d->peaks;
    for (int64_t i = 0; i < frames; ++i, ++d->frame) {
      if (d->frame >= 86'400 * rate) return ErrUnavailable;
      const size_t bucket = static_cast<size_t>(d->frame * 100 / rate);
      if (peaks.size() <= bucket) peaks.resize(bucket + 1, 0);
      for (int c = 0; c < channels; ++c) {
        float x = buf[static_cast<size_t>(i * channels + c)];
        if (!std::isfinite(x)) return ErrUnavailable;
        double mag = std::min(std::fabs(static_cast<double>(x)), 1.0) * 255.0;
        auto v = static_cast<uint8_t>(std::floor(mag + 0.5));  // half away from zero: mag >= 0
        peaks[bucket] = std::max(peaks[bucket], v);
      }
    }
    if (end) return true;
    if (frames == 0) return ErrUnavailable;
    return false;
  };
  DV_RETURN_IF_ERROR(drive::Repeat(ctx, path, std::move(step)));
  if (d->frame == 0) return ErrUnavailable;
  // Every call returned: the decoding is this caller's alone again.
  std::vector<uint8_t> peaks = std::move(d->peaks);
  peaks.resize(static_cast<size_t>((d->frame * 100 + d->rate - 1) / d->rate), 0);
  return peaks;
}

struct Manager::Core {
  struct Job {
    explicit Job(Context c) : ctx(std::move(c)) {}
    Context ctx;
    bool done = false;       // under mu
  };
  struct Stamp {
    std::string rel;
    std::string digest;  // 32 raw bytes
    fs::UniqueFd file;   // the audio it was taken of
  };
  struct Opened {
    fs::UniqueFd fd;
    struct stat st {};
  };

  Core(Context c, std::string r, Options o) : ctx(std::move(c)), root(std::move(r)), opts(std::move(o)) {
    if (!opts.clock) opts.clock = &systemClock();
    if (!opts.decode) opts.decode = decodeAudio;
  }

  Result<std::string> relative(const std::string& path) const;
  Result<Opened> regular(const Context& c, const std::string& rel) const;
  Result<Stamp> stamp(const Context& c, const Source& src) const;
  Result<std::vector<uint8_t>> readPeaks(const Context& c, const Source& src, const Stamp& st) const;
  void enqueue(const std::shared_ptr<Core>& self, const Source& src);
  static void runJob(const std::shared_ptr<Core>& self, const Source& src, const std::shared_ptr<Job>& job);
  // What a generation publishes: its peak file's bytes, written to `tmp` and renamed to `target`
  // (both relative to the root, in the folder `relDir`) once the audio still has the stamp `digest`.
  struct Publishing {
    std::string relDir, tmp, target, digest, bytes;
    std::shared_ptr<const fs::Dir> root;
  };
  Error generate(const std::shared_ptr<Core>& self, const Source& src, const std::shared_ptr<Job>& job);
  Result<bool> publish(const Source& src, const Job& job, const Publishing& p);

  Context ctx;
  // Opened by its first use once its drive answers: the import root may not answer at the start.
  drive::Folder root;
  Options opts;

  std::mutex mu;
  std::condition_variable jobsCv;
  std::map<std::string, std::shared_ptr<Job>> jobs;
  std::map<std::string, int64_t> failed;
  bool closed = false;
  int running = 0;  // job tasks not yet ended

  std::mutex slotMu;
  std::condition_variable slotCv;
  bool slotTaken = false;
};

namespace {

// A drive that did not answer stays that error (the caller asks again later rather than
// generating from a drive that hangs); every other failure is the one unavailable error.
Error unavailable(const Error& e) { return drive::notAnswering(e) ? e : ErrUnavailable; }

}  // namespace

Manager::Manager(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Result<std::unique_ptr<Manager>> Manager::Open(const Context& ctx, const std::string& importRoot, Options opts) {
  auto core = std::make_shared<Core>(ctx.withCancel(), importRoot, std::move(opts));
  // A root whose drive does not answer is opened once it does; any other failure is final.
  if (auto root = core->root.Get(ctx); !root && !drive::notAnswering(root.error())) return root.error();
  return std::unique_ptr<Manager>(new Manager(std::move(core)));
}

Manager::~Manager() { Close(); }

Result<std::string> Manager::Core::relative(const std::string& path) const {
  if (!clean(path)) return ErrUnavailable;
  const std::string& dir = root.path();
  if (path.size() <= dir.size() + 1 || path.compare(0, dir.size(), dir) != 0 || path[dir.size()] != '/') {
    return ErrUnavailable;
  }
  return path.substr(dir.size() + 1);
}

Result<Manager::Core::Opened> Manager::Core::regular(const Context& c, const std::string& rel) const {
  // A backslash is an ordinary name character here; a name holding one never comes from the
  // import, so it is refused rather than read as a separator.
  if (rel.find('\\') != std::string::npos) return ErrUnavailable;
  const std::string path = root.path() + "/" + rel;
  auto dir = root.Get(c);
  if (!dir) return unavailable(dir.error());
  auto fd = drive::OpenAt(c, **dir, rel, O_RDONLY | O_NONBLOCK);
  if (!fd) return unavailable(fd.error());
  auto st = drive::Fstat(c, fd->get(), path);
  if (!st) return unavailable(st.error());
  if (!S_ISREG(st->st_mode)) return ErrUnavailable;
  return Opened{std::move(*fd), *st};
}

Result<Manager::Core::Stamp> Manager::Core::stamp(const Context& c, const Source& src) const {
  DV_ASSIGN_OR_RETURN(std::string rel, relative(src.Path));
  DV_ASSIGN_OR_RETURN(Opened audio, regular(c, rel));
  const struct stat& st = audio.st;
  if (st.st_size < 1 || st.st_size > kMaxAudioBytes) return ErrUnavailable;
  int64_t mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  json::Value arr = json::Value::array({src.ID, rel, src.Format, src.DurationMs, static_cast<int64_t>(st.st_size), mtimeNs});
  auto text = json::write(arr);
  if (!text) return ErrUnavailable;
  return Stamp{rel, digestBytes(sha256(*text)), std::move(audio.fd)};
}

Result<std::vector<uint8_t>> Manager::Core::readPeaks(const Context& c, const Source& src, const Stamp& st) const {
  const std::string path = Path(src.Path, src.ID);
  DV_ASSIGN_OR_RETURN(std::string rel, relative(path));
  DV_ASSIGN_OR_RETURN(Opened file, regular(c, rel));
  const int64_t n = peakCount(src.DurationMs);
  if (file.st.st_size != static_cast<off_t>(kHeader + n)) return ErrUnavailable;
  auto bytes = drive::ReadAll(c, file.fd.get(), kHeader + static_cast<size_t>(n) + 1, path);
  if (!bytes) return unavailable(bytes.error());
  if (bytes->size() != kHeader + static_cast<size_t>(n)) return ErrUnavailable;
  std::string_view b(*bytes);
  uint32_t storedN = 0;
  for (int k = 0; k < 4; ++k) storedN |= static_cast<uint32_t>(static_cast<uint8_t>(b[72 + k])) << (8 * k);
  std::string_view peaks = b.substr(kHeader);
  if (b.substr(0, 8) != kMagic || b.substr(8, 32) != st.digest || storedN != static_cast<uint32_t>(n) ||
      b.substr(40, 32) != digestBytes(sha256(peaks))) {
    return ErrUnavailable;
  }
  return std::vector<uint8_t>(peaks.begin(), peaks.end());
}

std::optional<std::vector<int>> Manager::Get(const Source& src, int64_t from, int64_t to) {
  Core& c = *core_;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.closed || c.ctx.done() || !valid(src) || from < 0 || from >= to || to > src.DurationMs ||
        to - from > kMaxRangeMs) {
      return std::nullopt;
    }
  }
  // Read without the lock: a peak file on a drive that stopped answering holds up this request
  // alone, and only for the drive's bound; not every other source's peaks, the generations'
  // ends or a cancellation. An audio file that cannot be stamped has nothing to generate from.
  auto st = c.stamp(c.ctx, src);
  if (!st) return std::nullopt;
  auto peaks = c.readPeaks(c.ctx, src, *st);
  if (!peaks) {
    // A drive that does not answer is asked again on a later request: a generation would only
    // hang on the same drive.
    if (drive::notAnswering(peaks.error())) return std::nullopt;
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.closed || c.ctx.done()) return std::nullopt;
    c.enqueue(core_, src);
    return std::nullopt;
  }
  const int64_t first = from / 10, end = (to + 9) / 10;
  std::vector<int> out;
  out.reserve(static_cast<size_t>(end - first));
  for (int64_t k = first; k < end; ++k) out.push_back((*peaks)[static_cast<size_t>(k)]);
  return out;
}

void Manager::Ensure(const Source& src) { Get(src, 0, std::min<int64_t>(src.DurationMs, 10)); }

void Manager::Core::enqueue(const std::shared_ptr<Core>& self, const Source& src) {
  if (jobs.count(src.ID) || jobs.size() >= kMaxJobs) return;
  auto f = failed.find(src.ID);
  if (f != failed.end() && opts.clock->nowMs() < f->second) return;
  auto job = std::make_shared<Job>(ctx.withTimeout(opts.jobLimit));
  jobs[src.ID] = job;
  ++running;
  std::thread([self, src, job] { runJob(self, src, job); }).detach();
}

void Manager::Core::runJob(const std::shared_ptr<Core>& self, const Source& src, const std::shared_ptr<Job>& job) {
  Core& c = *self;
  Error result;
  {
    std::unique_lock<std::mutex> slot(c.slotMu);
    if (waitUntil(job->ctx, slot, c.slotCv, [&] { return !c.slotTaken; })) {
      c.slotTaken = true;
      slot.unlock();
      try {
        result = c.generate(self, src, job);
      } catch (...) {
        result = ErrUnavailable;
      }
      slot.lock();
      c.slotTaken = false;
      c.slotCv.notify_all();
    } else {
      result = job->ctx.err();
    }
  }
  {
    std::lock_guard<std::mutex> lock(c.mu);
    if (auto it = c.jobs.find(src.ID); it != c.jobs.end() && it->second == job) c.jobs.erase(it);
    bool cancelled = job->ctx.done() && is(job->ctx.err(), ErrCanceled);
    if (result && !cancelled) {
      const int64_t now = c.opts.clock->nowMs();
      for (auto it = c.failed.begin(); it != c.failed.end();) {
        it = it->second <= now ? c.failed.erase(it) : std::next(it);
      }
      if (c.failed.size() >= kMaxFailed) c.failed.erase(c.failed.begin());
      c.failed[src.ID] = now + kBackOffMs;
      std::fprintf(stderr, "waveform generation unavailable source=%s\n", src.ID.c_str());
    } else {
      c.failed.erase(src.ID);
    }
    job->done = true;
    job->ctx.cancel();
    --c.running;
    c.jobsCv.notify_all();
  }
}

Error Manager::Core::generate(const std::shared_ptr<Core>& self, const Source& src, const std::shared_ptr<Job>& job) {
  const Context& ctx = job->ctx;
  DV_ASSIGN_OR_RETURN(Stamp first, stamp(ctx, src));
  // The decoding reads the audio through the drive's calls: a drive that stops answering ends
  // this generation within the bound, and the slot goes to the next source; the read left behind
  // holds only its own thread.
  auto decoded = opts.decode(ctx, std::move(first.file), src.Format, src.Path);
  if (!decoded) return decoded.error();
  std::vector<uint8_t>& peaks = *decoded;
  const int64_t n = peakCount(src.DurationMs);
  const int64_t got = static_cast<int64_t>(peaks.size());
  if (got < n - 1 || got > n + 1) return ErrUnavailable;
  peaks.resize(static_cast<size_t>(n), 0);

  Publishing p;
  if (size_t slash = first.rel.rfind('/'); slash != std::string::npos) p.relDir = first.rel.substr(0, slash + 1);
  unsigned char rnd[16];
  DV_RETURN_IF_ERROR(randomBytes(rnd, sizeof rnd));
  p.tmp = p.relDir + ".waveform-" + hexLower(std::string_view(reinterpret_cast<char*>(rnd), 16)) + ".tmp";
  auto target = relative(Path(src.Path, src.ID));
  if (!target) return ErrUnavailable;
  p.target = *target;
  p.digest = first.digest;
  DV_ASSIGN_OR_RETURN(p.root, root.Get(ctx));
  std::string_view body(reinterpret_cast<const char*>(peaks.data()), peaks.size());
  p.bytes = std::string(kMagic);
  p.bytes += first.digest;
  p.bytes += digestBytes(sha256(body));
  putLE32(p.bytes, static_cast<uint32_t>(n));
  p.bytes += body;
  // Writing and publishing the file are calls of the drive as well: a write, fsync or rename that
  // hangs ends this generation within the bound. Not cut short by the context, so that a Cancel
  // waits (at most the bound) for the file to be withdrawn rather than deleted under it.
  auto published = drive::Call(Context::background(), root.path() + "/" + p.target,
                               [self, src, job, p = std::move(p)] { return self->publish(src, *job, p); });
  return published.error();
}

Result<bool> Manager::Core::publish(const Source& src, const Job& job, const Publishing& p) {
  const Context& ctx = job.ctx;
  const fs::Dir& root = *p.root;
  DV_ASSIGN_OR_RETURN(fs::UniqueFd out, root.openFile(p.tmp, O_WRONLY | O_CREAT | O_EXCL, 0600));
  bool published = false;
  struct Cleanup {
    const fs::Dir& root;
    const std::string& tmp;
    bool& published;
    ~Cleanup() {
      if (!published) root.remove(tmp);
    }
  } cleanup{root, p.tmp, published};

  size_t off = 0;
  while (off < p.bytes.size()) {
    ssize_t w = ::write(out.get(), p.bytes.data() + off, p.bytes.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return ErrUnavailable;
    off += static_cast<size_t>(w);
  }
  if (::fsync(out.get()) != 0 || ::close(out.release()) != 0) return ErrUnavailable;
  if (beforePublish()) beforePublish()();

  auto again = stamp(ctx, src);
  if (!again || again->digest != p.digest) return ErrUnavailable;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (ctx.done()) return ctx.err();
    if (closed) return ErrCanceled;
  }
  // The rename runs without the lock (the drive may hang in it). A generation over meanwhile
  // withdraws the file: cancelled because its source is being deleted, closed, or given up on
  // while this call hung (its context ends with it).
  if (Error e = root.rename(p.tmp, p.target)) return e;
  published = true;
  if (afterRename()) afterRename()(ctx);
  if (ctx.done()) {
    root.remove(p.target);
    return ErrCanceled;
  }
  // A published file must survive a power cut: flush the folder that names it.
  if (p.relDir.empty()) {
    root.sync();
  } else if (auto dir = root.openDir(p.relDir.substr(0, p.relDir.size() - 1))) {
    dir->sync();
  }
  return true;
}

void Manager::TEST_WaitIdle(const std::string& sourceID) {
  Core& c = *core_;
  std::unique_lock<std::mutex> lock(c.mu);
  c.jobsCv.wait(lock, [&] { return c.jobs.count(sourceID) == 0; });
}

void Manager::Cancel(const std::string& id) {
  Core& c = *core_;
  std::unique_lock<std::mutex> lock(c.mu);
  auto it = c.jobs.find(id);
  if (it == c.jobs.end()) return;
  std::shared_ptr<Core::Job> job = it->second;
  lock.unlock();
  job->ctx.cancel();
  lock.lock();
  // A task stuck in a read of a drive that stopped answering does not see the cancellation; the
  // caller (a deletion, under the domain mutex) is not held past the drive's bound for it.
  c.jobsCv.wait_for(lock, drive::Bound(), [&] { return job->done; });
}

Error Manager::Close() {
  Core& c = *core_;
  std::unique_lock<std::mutex> lock(c.mu);
  if (c.closed) return {};
  c.closed = true;
  lock.unlock();
  c.ctx.cancel();
  lock.lock();
  // Tasks stuck on the drive are left behind: they hold the core, not this manager, and publish
  // nothing once it is closed.
  c.jobsCv.wait_for(lock, drive::Bound(), [&] { return c.running == 0; });
  return {};
}

}  // namespace dovira::waveform

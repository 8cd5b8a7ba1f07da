#include "player/player.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/drive.h"
#include "player/errors.h"
#include "store/errors.h"

namespace dovira::player {

// verify.cpp
dovira::Error verifyAudio(const Context& ctx, const Registry& files, int fd, const store::Source& src,
                          int64_t maxAudioBytes);

namespace {

dovira::Error fail(const char* code, const char* reason) { return makeError<Error>(code, reason); }
dovira::Error invalid(const char* reason) { return fail("invalid.argument", reason); }
// A load that a later command took the player from: nothing was wrong with what it asked.
dovira::Error superseded() { return fail("player.busy", "superseded"); }

bool validRate(double r) { return std::isfinite(r) && r >= 0.5 && r <= 1.5; }

// Frames as a duration, exact to the nanosecond.
std::chrono::nanoseconds framesToDuration(int64_t frames, int64_t r) {
  return std::chrono::nanoseconds(frames / r * 1000000000 + (frames % r) * 1000000000 / r);
}

// A duration in frames, rounded to the nearest frame (halves away from zero), never negative.
int64_t durationToFrames(std::chrono::nanoseconds d, int64_t r) {
  __int128 num = static_cast<__int128>(d.count()) * r;
  __int128 q = (num + 500000000) / 1000000000;
  if (num < 0) q = (num - 500000000) / 1000000000;
  return q < 0 ? 0 : static_cast<int64_t>(q);
}

class StoreRepository final : public Repository {
 public:
  explicit StoreRepository(store::Store& s) : s_(s) {}
  Result<store::Segment> GetSegment(const Context& ctx, const std::string& id) override {
    return store::GetSegment(ctx, s_, id);
  }
  Result<store::Source> GetSource(const Context& ctx, const std::string& id) override {
    return store::GetSource(ctx, s_, id);
  }

 private:
  store::Store& s_;
};

// What a load's preparation hands over: the stream, and the audio file where it is now and as
// it was when checked, for the playback to tell what became of it should its reads fail.
struct Prepared {
  std::unique_ptr<codec::Stream> stream;
  int64_t effective = 0;
  std::string path;
  struct stat checked {};
};

// The result of one preparation, shared by the thread that prepares and the Load that waits:
// either may be gone first.
struct Preparation {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<Prepared>> result;
};

std::atomic<int> preparing{0};

// Opens, checks and decodes the source's audio (verify.cpp). Every read is a call of the drive,
// so a read the drive does not answer ends the preparation with the drive's error, naming the
// file, within the bound. It runs on a thread of its own all the same: its Load waits for it only
// as long as no later command supersedes the load.
// A source that failed is not played; its file is looked at all the same, so that one failed for
// its file (gone, damaged, refused, on a drive that does not answer) is refused naming it.
Result<Prepared> prepare(const Context& ctx, const Registry& files, const store::Source& src, int64_t maxBytes) {
  const bool ready = src.Status == "ready";
  auto notReady = [&](const dovira::Error& e) -> dovira::Error {
    if (ready || drive::notAnswering(e) || as<MediaFileError>(e)) return e;
    return invalid("source_not_ready");
  };
  auto opened = files.open(src.AudioPath);
  if (!opened) return notReady(opened.error());
  fs::UniqueFd file = std::move(*opened);
  const auto rel = files.relative(src.AudioPath);
  const std::string here = rel ? files.rootPath() + "/" + *rel : src.AudioPath;
  DV_ASSIGN_OR_RETURN(struct stat checked, drive::Fstat(ctx, file.get(), here));
  if (dovira::Error e = verifyAudio(ctx, files, file.get(), src, maxBytes)) return notReady(e);
  if (!ready) return invalid("source_not_ready");
  auto stream = codec::OpenOnDrive(ctx, std::move(file), src.AudioFormat, maxBytes, src.AudioPath);
  if (!stream) {
    if (drive::notAnswering(stream.error())) return stream.error();
    if (const auto* e = as<codec::Error>(stream.error())) return makeError<Error>(e->Code, e->Reason);
    return fail("audio.decode", "decode");
  }
  const int64_t r = (*stream)->SampleRate();
  const int64_t effective = std::min(r * src.DurationMs / 1000, (*stream)->Len());
  if (effective <= 0) return fail("audio.decode", "duration");
  return Prepared{std::move(*stream), effective, here, checked};
}

// After a read of the loaded audio failed or ended: the file gone from where it was, or not the
// one that was checked at the load (written over, cut short, replaced), as a fresh load would
// find it; nothing when it is still that file.
dovira::Error whatBecameOf(const std::string& path, const struct stat& checked) {
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return makeError<MediaFileError>(MediaFileError::Kind::Missing, path);
    return {};
  }
  if (now.st_dev != checked.st_dev || now.st_ino != checked.st_ino || now.st_size != checked.st_size ||
      now.st_mtim.tv_sec != checked.st_mtim.tv_sec || now.st_mtim.tv_nsec != checked.st_mtim.tv_nsec) {
    return makeError<MediaFileError>(MediaFileError::Kind::Changed, path);
  }
  return {};
}

}  // namespace

// The loaded stream as the playback reads it. The decoder reads the audio file as it plays, so
// each of its reads and seeks is a call of the drive: a hung one fails the playback (a "read"
// failure event) once the bound passed, or at once when the player closes the output, instead of
// holding the output's reader, and with it every command that closes the output. A call left
// behind keeps the stream alive; the drive refuses later calls of the file until it returned, so
// the stream is never used by two calls at once. A read that fails, or ends, looks at the file in
// the same call: one gone or changed since its load fails the playback naming it so.
class gatedStream final : public codec::Decoder {
 public:
  gatedStream(std::unique_ptr<codec::Stream> s, std::string path, const struct stat& checked)
      : stream_(std::move(s)), path_(std::move(path)), checked_(checked), rate_(stream_->SampleRate()),
        channels_(stream_->Channels()), vorbis_(stream_->VorbisChannelOrder()), len_(stream_->Len()) {}

  int SampleRate() const override { return rate_; }
  int Channels() const override { return channels_; }
  bool VorbisChannelOrder() const override { return vorbis_; }
  int64_t Len() const override { return len_; }

  codec::ReadResult Read(float* buf, size_t cap) override {
    struct Got {
      std::vector<float> samples;
      codec::ReadResult r;
    };
    std::optional<int64_t> seek;
    Context ctx = Context::background();
    {
      std::lock_guard lock(mu_);
      seek = std::exchange(seek_, std::nullopt);
      ctx = ctx_;
    }
    auto got = drive::Call(ctx, path_, [s = stream_, cap, seek, path = path_, checked = checked_]() -> Result<std::shared_ptr<Got>> {
      auto g = std::make_shared<Got>();
      if (seek) {
        if (dovira::Error e = s->SetPosition(*seek)) {
          dovira::Error why = whatBecameOf(path, checked);
          return why ? why : e;
        }
      }
      g->samples.resize(cap);
      g->r = s->Read(g->samples.data(), cap);
      if (g->r.err) {
        if (dovira::Error e = whatBecameOf(path, checked)) g->r.err = e;
      }
      return g;
    });
    if (!got) return {0, got.error()};
    const codec::ReadResult& r = (*got)->r;
    if (r.samples > 0 && static_cast<size_t>(r.samples) <= cap) std::copy_n((*got)->samples.data(), r.samples, buf);
    return r;
  }

  // Taken at the next read, on the output's reader: the commands that position a playback (under
  // the player's lock) never wait for the drive. The validation pass knows the frame count, so
  // only a failing drive can refuse the position then, and that read reports it.
  dovira::Error SetPosition(int64_t frame) override {
    if (frame < 0 || frame > len_) return makeError<Error>("audio.decode", "seek");
    std::lock_guard lock(mu_);
    seek_ = frame;
    return {};
  }

  // Cuts short a read waiting for the drive now (its playback fails, quietly: see `refresh`);
  // later reads wait as before. For the commands that end the playback, which must not wait for
  // the output's reader, nor for the player's lock that a refresh asking that output holds.
  void interrupt() {
    std::lock_guard lock(mu_);
    ctx_.cancel();
    ctx_ = Context::background().withCancel();
  }

 private:
  std::shared_ptr<codec::Stream> stream_;
  const std::string path_;
  const struct stat checked_;
  const int rate_, channels_;
  const bool vorbis_;
  const int64_t len_;
  std::mutex mu_;
  Context ctx_ = Context::background().withCancel();
  std::optional<int64_t> seek_;
};

int Player::TEST_preparing() { return preparing.load(); }

int64_t Player::rate() const { return decoder_ ? decoder_->SampleRate() : 1; }

std::shared_ptr<Repository> storeRepository(store::Store& s) { return std::make_shared<StoreRepository>(s); }

// ---- position channel ----

void PositionChannel::offer(PlayerPosition p) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  slot_ = std::move(p);  // a stale sample is replaced
  cv_.notify_all();
}

void PositionChannel::drop() {
  std::lock_guard lock(mu_);
  slot_.reset();
}

void PositionChannel::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool PositionChannel::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::optional<PlayerPosition> PositionChannel::TryReceive() {
  std::lock_guard lock(mu_);
  auto p = std::move(slot_);
  slot_.reset();
  return p;
}

std::optional<PlayerPosition> PositionChannel::Receive(const Context& ctx) {
  std::unique_lock lock(mu_);
  // The wait answers what holds under the lock: a sample a command dropped while this reader
  // woke for it sends the reader back to waiting, so an empty slot here is the channel's end.
  if (!waitUntil(ctx, lock, cv_, [&] { return slot_.has_value() || closed_; })) return std::nullopt;
  auto p = std::move(slot_);
  slot_.reset();
  return p;
}

// ---- opening and the run loop ----

Result<std::unique_ptr<Player>> Player::Open(Config cfg) {
  if (cfg.Volume && (!std::isfinite(*cfg.Volume) || *cfg.Volume < 0 || *cfg.Volume > 1)) return invalid("volume");
  if (!cfg.Store) return invalid("repository");
  if (cfg.PositionHz == 0) cfg.PositionHz = 60;
  if (cfg.PositionHz < 1 || cfg.PositionHz > 240) return invalid("position_frequency");
  if (cfg.MaxAudioBytes == 0) cfg.MaxAudioBytes = 1LL << 30;
  if (cfg.MaxAudioBytes <= 0) return invalid("audio_limit");
  if (cfg.RegistryLimit == 0) cfg.RegistryLimit = kDefaultRegistryLimit;
  DV_ASSIGN_OR_RETURN(auto registry, Registry::NewRegistry(cfg.Root, cfg.RegistryLimit));
  DV_ASSIGN_OR_RETURN(auto files, Registry::NewRegistry(cfg.Root, cfg.RegistryLimit));
  if (!cfg.Clock) cfg.Clock = systemClock();
  if (!cfg.Output) cfg.Output = shellOutputFactory(cfg.Volume.value_or(1.0));

  std::unique_ptr<Player> p(new Player());
  p->cfg_ = std::move(cfg);
  p->registry_ = std::move(registry);
  p->files_ = std::move(files);
  p->ticker_ = p->cfg_.Clock->NewTicker(std::chrono::nanoseconds(1000000000 / p->cfg_.PositionHz));
  Player* raw = p.get();
  p->registry_->setValid([raw](const std::string& s, const std::string& k, const std::string& path) {
    return raw->validAsset(s, k, path);
  });
  p->loop_ = std::thread([raw] { raw->runLoop(); });
  return p;
}

Player::~Player() {
  Close();
  // A Load still inside (its wait ended with the close) is let out before the player goes.
  std::unique_lock lock(mu_);
  callersLeft_.wait(lock, [&] { return loadCallers_ == 0; });
}

void Player::runLoop() {
  while (ticker_->wait(ctx_)) {
    std::lock_guard lock(mu_);
    if (closed_) continue;
    refresh();
    positions_.offer({state_.PositionMs, state_.Playing, state_.Rate, state_.SegmentID});
  }
  ticker_->Stop();
  positions_.close();
}

dovira::Error Player::Close() {
  ctx_.cancel();
  cutShort();
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      refresh();
      closed_ = true;
      supersedeLoad();
      release();
      registry_->Close();
      events_.close();
    }
  }
  std::call_once(joinOnce_, [this] {
    if (loop_.joinable()) loop_.join();
  });
  return {};
}

// ---- helpers under mu_ ----

dovira::Error Player::common(bool needLoaded, bool playback) {
  if (closed_) return invalid("closed");
  if (needLoaded && !decoder_) return invalid("not_loaded");
  if (playback && !events_.room()) return invalid("event_backpressure");
  return {};
}

void Player::cutShort() {
  std::lock_guard lock(readsMu_);
  if (reads_) reads_->interrupt();
}

void Player::closeOutput() {
  // A reader waiting for the drive would hold the output's Close (and this command) as long.
  if (output_) decoder_->interrupt();
  if (output_) {
    output_->Close();
    output_.reset();
  }
  sequence_.reset();
  sourcePlayback_ = false;
}

void Player::supersedeLoad() {
  ++generation_;
  loadCtx_.cancel();
  loadCtx_ = ctx_.withCancel();
  loading_.clear();
}

void Player::release() {
  positions_.drop();
  closeOutput();
  // A read of the stream left behind on the drive keeps it until it returns.
  decoder_.reset();
  {
    std::lock_guard lock(readsMu_);
    reads_.reset();
  }
  source_ = {};
  effective_ = 0;
  state_ = {};
}

void Player::refresh() {
  if (!output_) return;
  const int64_t r = rate();
  if (!failed_) {
    if (dovira::Error err = output_->Err(); err && is(err, ErrCanceled)) {
      // A read the player cut short: the command that did so ends this playback, so there is
      // nothing to tell; stopped, in case that command was refused after all.
      failed_ = true;
      state_.Playing = false;
      output_->Pause();
    } else if (err) {
      // Only the sequence's own failures are the file's; anything else stopped the sound device
      // or its server, and saying the audio could not be decoded would send the user after a
      // file that is fine.
      std::string code = "audio.output", reason = "output";
      dovira::Error cause;
      if (drive::notAnswering(err) || as<MediaFileError>(err)) {
        // What a fresh load would say of the file, naming it.
        code = "audio.decode", reason = "read", cause = err;
      } else if (const auto* e = as<Error>(err); e && e->Code == "audio.decode") {
        for (const char* known : {"read", "seek", "samples", "nonfinite", "no_progress", "decoder_panic"}) {
          if (e->Reason == known) code = "audio.decode", reason = known;
        }
      }
      events_.fail(code, reason, cause);
      failed_ = true;
      state_.Playing = false;
      output_->Pause();
    }
  }
  if (sourcePlayback_ && !state_.Playing) return;
  const sequence& seq = *sequence_;
  const int64_t f = durationToFrames(output_->Position(), r);
  const int64_t cycle = seq.cycle();
  if (!failed_) {
    const int64_t c = seq.loop() ? f / cycle : std::min<int64_t>(f / cycle, 1);
    if (observed_ < c) {
      events_.ends(state_.SegmentID, total_ + 1, total_ + c - observed_);
      total_ += c - observed_;
      observed_ = c;
    }
  }
  const int64_t stretch = seq.end() - seq.start();
  int64_t q;
  if (seq.loop()) {
    q = f % cycle;
  } else if (f < cycle) {
    q = f;
  } else {
    q = stretch;
    if (state_.Playing) {
      state_.Playing = false;
      output_->Pause();
    }
  }
  state_.PositionMs = (std::min(q, stretch) + seq.start()) * 1000 / r;
}

dovira::Error Player::startPlayback(const std::string& segmentID, int64_t start, int64_t end, int64_t tail, bool loop,
                                    int64_t offset, double rate) {
  refresh();
  closeOutput();
  positions_.drop();
  state_.Playing = false;
  DV_ASSIGN_OR_RETURN(auto seq, newSequence(*decoder_, start, end, tail, loop));
  auto out = cfg_.Output(seq);
  if (!out) {
    seq->Close();
    return fail("audio.output", "output_open");
  }
  sequence_ = std::move(seq);
  output_ = std::move(*out);
  observed_ = 0;
  total_ = 0;
  failed_ = false;
  sourcePlayback_ = segmentID.empty();
  state_.SegmentID = segmentID;
  state_.Rate = rate;
  const int64_t r = this->rate();
  state_.PositionMs = (start + offset) * 1000 / r;
  state_.Playing = true;
  if (offset > 0) output_->Seek(framesToDuration(offset, r));
  output_->SetRate(rate);
  output_->Play();
  return {};
}

// ---- commands ----

dovira::Error Player::Load(const std::string& sourceID) { return Load(sourceID, LoadSteps{}); }

dovira::Error Player::Load(const std::string& sourceID, const LoadSteps& steps) {
  uint64_t generation;
  Context ctx = Context::background();
  // The playback ends here unless the load is refused at once for a full outbox. Not under `mu_`,
  // which a refresh waiting for the output's reader may hold; a closed player has no reads left
  // to cut (its Close let them go), so only the outbox, which guards itself, is asked.
  if (events_.room()) cutShort();
  {
    std::lock_guard lock(mu_);
    DV_RETURN_IF_ERROR(common(false, true));
    refresh();
    supersedeLoad();
    release();
    registry_->resetVideos();
    if (sourceID.empty()) return invalid("source");
    generation = generation_;
    ctx = loadCtx_;
    loading_ = sourceID;
    ++loadCallers_;
  }
  struct Leave {
    Player* p;
    ~Leave() {
      std::lock_guard lock(p->mu_);
      if (--p->loadCallers_ == 0) p->callersLeft_.notify_all();
    }
  } leave{this};
  if (steps.begun) steps.begun();

  // Ends a failed load that was not superseded meanwhile.
  auto failed = [&](dovira::Error err) {
    std::lock_guard lock(mu_);
    if (closed_ || ctx_.done()) return invalid("closed");
    if (generation != generation_) return superseded();
    loading_.clear();
    return err;
  };

  auto src = cfg_.Store->GetSource(ctx, sourceID);
  if (!src) return failed(is(src.error(), store::ErrNotFound) ? invalid("source") : fail("store.io", "source_read"));
  if (src->ID != sourceID || (src->Status != "ready" && (src->Status != "failed" || src->AudioPath.empty())) ||
      src->DurationMs < 1 || src->DurationMs > 86400000) {
    return failed(invalid("source_not_ready"));
  }

  auto job = std::make_shared<Preparation>();
  ++preparing;
  try {
    std::thread([job, ctx, files = files_, source = *src, maxBytes = cfg_.MaxAudioBytes]() mutable {
      auto r = prepare(ctx, *files, source, maxBytes);
      {
        std::lock_guard lock(job->mu);
        job->result.emplace(std::move(r));
        job->cv.notify_all();
      }
      // A result nobody takes any more goes here, its stream and file closed.
      job.reset();
      files.reset();
      --preparing;
    }).detach();
  } catch (...) {
    --preparing;
    return failed(fail("store.io", "audio_read"));
  }
  std::optional<Result<Prepared>> done;
  {
    std::unique_lock lock(job->mu);
    if (waitUntil(ctx, lock, job->cv, [&] { return job->result.has_value(); })) done = std::move(job->result);
  }
  if (steps.finishing && !steps.finishing()) {
    std::lock_guard lock(mu_);
    if (generation != generation_) return superseded();
    // Refused by the caller itself (a deletion of the source began): as for a source that is gone.
    supersedeLoad();
    return invalid("source");
  }

  std::lock_guard lock(mu_);
  if (closed_ || ctx_.done()) return invalid("closed");
  if (generation != generation_ || !done) return superseded();
  loading_.clear();
  if (!*done) return done->error();
  Prepared& got = **done;
  source_ = std::move(*src);
  decoder_ = std::make_shared<gatedStream>(std::move(got.stream), got.path, got.checked);
  {
    std::lock_guard readsLock(readsMu_);
    reads_ = decoder_;
  }
  effective_ = got.effective;
  state_ = {};
  state_.SourceID = sourceID;
  return {};
}

dovira::Error Player::PlaySegment(const std::string& segmentID, PlayOptions o) {
  std::lock_guard lock(mu_);
  DV_RETURN_IF_ERROR(common(true, true));
  if (!validRate(o.Rate) || o.PadMs < 0 || o.PadMs > 10000 || o.TailMs < 0 || o.TailMs > 10000) {
    return invalid("play_options");
  }
  auto seg = cfg_.Store->GetSegment(ctx_, segmentID);
  if (!seg) return is(seg.error(), store::ErrNotFound) ? invalid("segment") : fail("store.io", "segment_read");
  const int64_t D = source_.DurationMs;
  if (seg->ID != segmentID || seg->SourceID != source_.ID || seg->StartMs < 0 || seg->StartMs >= seg->EndMs ||
      seg->StartMs >= D) {
    return invalid("segment");
  }
  const int64_t r = rate();
  const int64_t start = std::max<int64_t>(seg->StartMs - o.PadMs, 0) * r / 1000;
  int64_t e = std::min(seg->EndMs, D);
  e += std::min<int64_t>(D - e, o.PadMs);
  const int64_t end = std::min(std::min(e, D) * r / 1000, effective_);
  const int64_t tail = static_cast<int64_t>(o.TailMs) * r / 1000;
  if (start >= end) return invalid("interval");
  return startPlayback(segmentID, start, end, tail, o.Loop, 0, o.Rate);
}

dovira::Error Player::PlaySource(int64_t positionMs, PlayOptions o) {
  std::lock_guard lock(mu_);
  DV_RETURN_IF_ERROR(common(true, true));
  if (!validRate(o.Rate)) return invalid("rate");
  const int64_t r = rate();
  const int64_t offset = r * std::min(source_.DurationMs, std::max<int64_t>(positionMs, 0)) / 1000;
  if (offset >= effective_) return invalid("source_end");
  return startPlayback("", 0, effective_, 0, false, offset, o.Rate);
}

dovira::Error Player::Pause() {
  std::lock_guard lock(mu_);
  DV_RETURN_IF_ERROR(common(true, false));
  refresh();
  if (output_) output_->Pause();
  state_.Playing = false;
  positions_.drop();
  return {};
}

dovira::Error Player::Stop() {
  cutShort();
  std::lock_guard lock(mu_);
  if (!closed_ && !loading_.empty()) {
    // Nothing is loaded while a load prepares: stopping is giving that load up.
    supersedeLoad();
    positions_.drop();
    return {};
  }
  DV_RETURN_IF_ERROR(common(true, false));
  refresh();
  closeOutput();
  state_.SegmentID.clear();
  state_.PositionMs = 0;
  state_.Playing = false;
  positions_.drop();
  return {};
}

dovira::Error Player::SetRate(double rate) {
  std::lock_guard lock(mu_);
  DV_RETURN_IF_ERROR(common(true, false));
  if (!validRate(rate)) return invalid("rate");
  refresh();
  if (output_) output_->SetRate(rate);
  state_.Rate = rate;
  positions_.drop();
  return {};
}

dovira::Error Player::Unload() {
  cutShort();
  std::lock_guard lock(mu_);
  DV_RETURN_IF_ERROR(common(false, false));
  supersedeLoad();
  refresh();
  release();
  return {};
}

dovira::Error Player::SeekTo(int64_t positionMs) {
  std::lock_guard lock(mu_);
  DV_RETURN_IF_ERROR(common(true, false));
  refresh();
  const int64_t r = rate();
  int64_t p = r * std::min(effective_ * 1000 / r, std::max<int64_t>(positionMs, 0)) / 1000;
  if (output_) {
    const sequence& seq = *sequence_;
    p = std::clamp(p, seq.start(), seq.end());
    output_->Seek(framesToDuration(p - seq.start(), r));
    observed_ = (p - seq.start()) / seq.cycle();
  }
  state_.PositionMs = p * 1000 / r;
  positions_.drop();
  return {};
}

Result<PlayerState> Player::State() {
  std::lock_guard lock(mu_);
  if (closed_) return invalid("closed");
  refresh();
  PlayerState s = state_;
  s.Loading = loading_;
  return s;
}

dovira::Error Player::Dispatch(const Context& ctx, const std::function<void(const Event&)>& fn) {
  while (true) {
    auto ev = NextEvent(ctx);
    if (!ev) return ev.error();
    fn(*ev);
  }
}

// ---- media URLs ----

bool Player::validAsset(const std::string& source, const std::string& kind, const std::string& path) {
  auto src = cfg_.Store->GetSource(ctx_, source);
  if (!src || src->Status != "ready") return false;
  const auto& p = kind == "video" ? src->VideoPath : src->ThumbPath;
  return p && *p == path;
}

Result<std::string> Player::assetURL(const std::string& sourceID, const std::string& kind,
                                     std::optional<std::chrono::steady_clock::time_point> deadline) {
  // The library lists thumbnails while a command may hang holding mu_ (a Load reading a file
  // on a stalled drive); the registry and the repository guard themselves, so a thumbnail never
  // waits for it. A video URL stays behind the commands: a Load drops the earlier ones.
  std::unique_lock lock(mu_, std::defer_lock);
  if (kind == "video") {
    // The video is looked at before the commands' lock is taken: a drive that does not answer is
    // met here, within its bound, and the registration below then fails at once instead of
    // holding every command for as long.
    auto src = cfg_.Store->GetSource(ctx_, sourceID);
    if (src && src->VideoPath && !src->VideoPath->empty()) {
      auto seen = registry_->open(*src->VideoPath);
      if (!seen && drive::notAnswering(seen.error())) {
        registry_->InvalidateAsset(sourceID, kind);
        return std::string();
      }
    }
    lock.lock();
  }
  if (closed_) return invalid("closed");
  auto src = cfg_.Store->GetSource(ctx_, sourceID);
  if (!src) {
    if (is(src.error(), store::ErrNotFound)) {
      registry_->Invalidate(sourceID);
      return std::string();
    }
    return fail("store.io", "source_read");
  }
  const auto& path = kind == "video" ? src->VideoPath : src->ThumbPath;
  if (src->Status == "ready" && path && !path->empty()) {
    auto url = registry_->Register(sourceID, kind, *path, deadline);
    if (url) return url;
  }
  registry_->InvalidateAsset(sourceID, kind);
  return std::string();
}

Result<std::string> Player::VideoURL(const std::string& sourceID) { return assetURL(sourceID, "video"); }
Result<std::string> Player::ThumbURL(const std::string& sourceID, std::optional<std::chrono::steady_clock::time_point> deadline) {
  return assetURL(sourceID, "thumb", deadline);
}
void Player::Invalidate(const std::string& sourceID) { registry_->Invalidate(sourceID); }
void Player::InvalidateVideo(const std::string& sourceID) { registry_->InvalidateAsset(sourceID, "video"); }

platform::SchemeHandler Player::Handler() {
  return [this](const platform::SchemeRequest& req) { return registry_->ServeHTTP(req); };
}

}  // namespace dovira::player

// Test doubles of the player's dependencies: an in-memory repository, a fake output whose
// position the test sets, and the fixture files of a ready source (WAV audio and job.json).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "codec/testutil.h"
#include "player/player.h"
#include "store/errors.h"

namespace dovira::player::testing {

// Stands in for the store with two maps that the test fills through `put`, which replaces an entry
// of the same ID. The player may read from its own threads, so a test that changes the maps or
// flags directly while a player runs must hold `mu`.
class FakeRepository final : public Repository {
 public:
  Result<store::Segment> GetSegment(const Context&, const std::string& id) override {
    std::lock_guard lock(mu);
    // Checked before the lookup, so the injected failure wins even for an unknown ID. It is not
    // `ErrNotFound`, so the player reports "store.io" rather than an invalid segment.
    if (failSegments) return newError("fake: segment read failed");
    auto it = segments.find(id);
    if (it == segments.end()) return store::ErrNotFound;
    return it->second;
  }
  Result<store::Source> GetSource(const Context&, const std::string& id) override {
    std::lock_guard lock(mu);
    if (failSources) return newError("fake: source read failed");
    auto it = sources.find(id);
    if (it == sources.end()) return store::ErrNotFound;
    return it->second;
  }
  void put(const store::Source& s) {
    std::lock_guard lock(mu);
    sources[s.ID] = s;
  }
  void put(const store::Segment& s) {
    std::lock_guard lock(mu);
    segments[s.ID] = s;
  }

  std::mutex mu;
  std::map<std::string, store::Source> sources;
  std::map<std::string, store::Segment> segments;
  bool failSources = false;
  bool failSegments = false;
};

// What the fake outputs did, shared with the test.
struct OutputLog {
  std::mutex mu;
  // Moves only through `setPositionMs`, a seek or a new output, so playing alone completes no
  // pass.
  std::chrono::nanoseconds position{0};
  // Once a test sets this, the player's next refresh sees it as a playback failure. It stays set
  // for later outputs until the test clears it.
  dovira::Error err;
  bool playing = false;
  double rate = 0;
  int made = 0, closed = 0;
  bool failMake = false;
  std::vector<std::chrono::nanoseconds> seeks;
  std::shared_ptr<sequence> seq;  // of the newest output

  void setPositionMs(int64_t ms) {
    std::lock_guard lock(mu);
    position = std::chrono::milliseconds(ms);
  }
};

class FakeOutput final : public Output {
 public:
  FakeOutput(std::shared_ptr<OutputLog> log, std::shared_ptr<sequence> seq) : log_(std::move(log)), seq_(std::move(seq)) {}
  void Close() override {
    // Done before the log's mutex is taken, so that mutex is not held while the sequence closes.
    seq_->Close();
    std::lock_guard lock(log_->mu);
    log_->closed++;
    log_->playing = false;
  }
  dovira::Error Err() override {
    std::lock_guard lock(log_->mu);
    return log_->err;
  }
  void Pause() override {
    std::lock_guard lock(log_->mu);
    log_->playing = false;
  }
  void Play() override {
    std::lock_guard lock(log_->mu);
    log_->playing = true;
  }
  std::chrono::nanoseconds Position() override {
    std::lock_guard lock(log_->mu);
    return log_->position;
  }
  dovira::Error Seek(std::chrono::nanoseconds d) override {
    std::lock_guard lock(log_->mu);
    log_->seeks.push_back(d);
    // The position jumps at once, so the player's next refresh already computes from the sought
    // place.
    log_->position = d;
    return {};
  }
  void SetRate(double rate) override {
    std::lock_guard lock(log_->mu);
    log_->rate = rate;
  }

 private:
  std::shared_ptr<OutputLog> log_;
  std::shared_ptr<sequence> seq_;
};

inline OutputFactory fakeOutputs(std::shared_ptr<OutputLog> log) {
  return [log](std::shared_ptr<sequence> seq) -> Result<std::unique_ptr<Output>> {
    std::lock_guard lock(log->mu);
    // Tested before `made` is raised, so `made` counts only outputs that were really handed out.
    if (log->failMake) return newError("fake: no device");
    log->made++;
    // Each new output starts at zero with no seeks recorded, so `seeks` describes the newest
    // playback alone. The counters, rate and error carry over.
    log->position = std::chrono::nanoseconds(0);
    log->seeks.clear();
    log->seq = seq;
    return std::unique_ptr<Output>(std::make_unique<FakeOutput>(log, seq));
  };
}

// A mono 16-bit WAV of `frames` frames at `rate`.
inline std::string wavOf(int64_t frames, uint32_t rate) {
  std::vector<int> s;
  // A repeating ramp within -10000..9999, which fits 16 bits: frame 0 gives -10000, frame 540
  // gives 9980, and frame 541 wraps to -9983.
  for (int64_t i = 0; i < frames; ++i) s.push_back(static_cast<int>((i * 37) % 20000) - 10000);
  return codec::testing::wavBytes({.rate = rate}, codec::testing::pcm16(s));
}

// Size and hash are taken from `audioBytes`, so the manifest matches the audio file only if
// exactly these bytes are written to it.
inline std::string manifestFor(const store::Source& src, const std::string& audioBytes, const std::string& name) {
  json::Value m = json::Value::object();
  m["Version"] = 1;
  m["ID"] = "job1";
  json::Value assets = json::Value::object();
  assets["audio"] = {{"Name", name}, {"Size", audioBytes.size()}, {"SHA256", sha256Hex(audioBytes)}};
  m["Assets"] = assets;
  m["Source"] = {{"ID", src.ID}, {"AudioFormat", src.AudioFormat}, {"DurationMs", src.DurationMs},
                 {"Status", src.Status}};
  return *json::write(m);
}

}  // namespace dovira::player::testing

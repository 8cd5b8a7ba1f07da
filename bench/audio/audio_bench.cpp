// Decoding and loading a one-hour Ogg Vorbis file (stereo, 44.1 kHz, 192 kbit/s, as the import
// makes them) side by side with Debian's tools on the same file:
//   - codec::Open (page walk and validation pass) plus one full read, against
//     `oggdec -o /dev/null` (vorbis-tools) and `ffmpeg -i x.ogg -f null -`;
//   - Player::Load (SHA-256 against job.json, then the validation pass), against `sha256sum`
//     followed by `oggdec -o /dev/null`.
// Each iteration runs ours and then the peer; the counters give both times and ours ÷ peer.
//
//   audio_bench [--benchmark_...]   (DOVIRA_BENCH_DIR picks the folder, default /tmp; the file is
//   made once with ffmpeg and kept there as dovira-audio-bench-1h.ogg)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/crypto.h"
#include "codec/stream.h"
#include "player/player.h"
#include "store/errors.h"

namespace {

using namespace dovira;

std::string benchDir() {
  const char* base = std::getenv("DOVIRA_BENCH_DIR");
  return base && *base ? base : "/tmp";
}

const std::string& oggFile() {
  static const std::string path = [] {
    std::string p = benchDir() + "/dovira-audio-bench-1h.ogg";
    if (!std::filesystem::exists(p)) {
      std::string cmd = "ffmpeg -nostdin -v error -f lavfi -i 'anoisesrc=color=pink:sample_rate=44100:amplitude=0.2:d=3600' "
                        "-ac 2 -c:a libvorbis -b:a 192k -f ogg -y '" + p + ".tmp' && mv '" + p + ".tmp' '" + p + "'";
      if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg could not make %s\n", p.c_str());
        std::exit(1);
      }
    }
    return p;
  }();
  return path;
}

double run(const std::string& cmd) {
  auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double decodeOurs() {
  auto t0 = std::chrono::steady_clock::now();
  auto s = codec::Open(Context::background(), fs::UniqueFd(::open(oggFile().c_str(), O_RDONLY | O_CLOEXEC)), "ogg",
                       int64_t{1} << 31);
  if (!s) {
    std::fprintf(stderr, "open: %s\n", s.error().text().c_str());
    std::exit(1);
  }
  std::vector<float> buf(4096 * 2);
  int64_t frames = 0;
  while (true) {
    auto r = (*s)->Read(buf.data(), buf.size());
    frames += r.samples / 2;
    if (r.err) break;
  }
  benchmark::DoNotOptimize(frames);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void compare(benchmark::State& state, const std::function<double()>& ours, const std::string& peer) {
  double oursTotal = 0, peerTotal = 0;
  for (auto _ : state) {
    double o = ours();
    double p = run(peer);
    oursTotal += o;
    peerTotal += p;
    state.SetIterationTime(o);
  }
  state.counters["ours_s"] = oursTotal / state.iterations();
  state.counters["peer_s"] = peerTotal / state.iterations();
  state.counters["ratio"] = oursTotal / peerTotal;
}

void BM_OpenAndReadVsOggdec(benchmark::State& state) {
  compare(state, decodeOurs, "oggdec -Q -o /dev/null '" + oggFile() + "'");
}

void BM_OpenAndReadVsFfmpeg(benchmark::State& state) {
  compare(state, decodeOurs, "ffmpeg -nostdin -v error -i '" + oggFile() + "' -f null -");
}

class OneSource final : public player::Repository {
 public:
  explicit OneSource(store::Source s) : s_(std::move(s)) {}
  Result<store::Segment> GetSegment(const Context&, const std::string&) override { return store::ErrNotFound; }
  Result<store::Source> GetSource(const Context&, const std::string& id) override {
    if (id != s_.ID) return store::ErrNotFound;
    return s_;
  }

 private:
  store::Source s_;
};

void BM_PlayerLoadVsSha256sumAndOggdec(benchmark::State& state) {
  // A job folder holding the file and its manifest, as an import leaves it.
  const std::string root = benchDir() + "/dovira-audio-bench-root";
  std::filesystem::create_directories(root + "/job");
  const std::string audio = root + "/job/audio.ogg";
  if (!std::filesystem::exists(audio)) std::filesystem::copy_file(oggFile(), audio);
  int64_t frames = 0;
  {
    auto s = codec::Open(Context::background(), fs::UniqueFd(::open(audio.c_str(), O_RDONLY | O_CLOEXEC)), "ogg",
                         int64_t{1} << 31);
    frames = (*s)->Len();
  }
  std::ifstream in(audio, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string bytes = ss.str();
  store::Source src;
  src.ID = "bench";
  src.Status = "ready";
  src.AudioPath = audio;
  src.AudioFormat = "ogg";
  src.DurationMs = frames * 1000 / 44100;
  std::ofstream(root + "/job/job.json")
      << R"({"Version":1,"Assets":{"audio":{"Name":"audio.ogg","Size":)" << bytes.size() << R"(,"SHA256":")"
      << sha256Hex(bytes) << R"("}},"Source":{"ID":"bench","AudioFormat":"ogg","DurationMs":)" << src.DurationMs << "}}";
  player::Config cfg;
  cfg.Root = root;
  cfg.Store = std::make_shared<OneSource>(src);
  cfg.MaxAudioBytes = int64_t{1} << 31;
  auto p = player::Player::Open(cfg);
  if (!p) {
    state.SkipWithError(p.error().text().c_str());
    return;
  }
  compare(
      state,
      [&] {
        auto t0 = std::chrono::steady_clock::now();
        if (auto err = (*p)->Load("bench")) {
          std::fprintf(stderr, "load: %s\n", err.text().c_str());
          std::exit(1);
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      },
      "sha256sum '" + audio + "' >/dev/null && oggdec -Q -o /dev/null '" + audio + "'");
  (*p)->Close();
}

BENCHMARK(BM_OpenAndReadVsOggdec)->Unit(benchmark::kSecond)->Iterations(2)->UseManualTime();
BENCHMARK(BM_OpenAndReadVsFfmpeg)->Unit(benchmark::kSecond)->Iterations(2)->UseManualTime();
BENCHMARK(BM_PlayerLoadVsSha256sumAndOggdec)->Unit(benchmark::kSecond)->Iterations(2)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();

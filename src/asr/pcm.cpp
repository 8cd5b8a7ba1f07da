/*
 * Produces the WAV in one forward pass. PreparePCM checks the request, opens the decoder and works
 * out the number of output samples first, so the header can be written before any audio. It then
 * weighs a moving stretch of input with the table from sincWeights. MonoSamples supplies that
 * stretch and forgets frames already passed, so positions must never go back further than the last
 * discard. The data grows under a ".part" name that is renamed after the sync, and a guard removes
 * it on every earlier return.
 */
#include "asr/pcm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <deque>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "codec/stream.h"

namespace dovira::asr {

namespace {

constexpr int64_t kOutRate = 16000;
constexpr int kPhases = 256;

dovira::Error fail(const char* code, const char* reason) { return makeError<asr::Error>(code, reason); }

// Meant for a context that is already done: a passed deadline and a cancellation get different
// codes.
dovira::Error tokenError(const Context& ctx) {
  if (is(ctx.err(), ErrDeadlineExceeded)) return fail("asr.timed_out", "deadline");
  return fail("asr.cancelled", "cancelled");
}

// Low byte first, as WAV wants it, whatever the machine's own order: 32000 is 0x7D00 and gives 00
// 7D.
void put16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

// One row of weights for each of 256 positions between two input frames. The cutoff follows the
// lower of the two rates, with a margin of 6 percent, so that tones the output cannot hold are
// removed: from 48 kHz it is 0.94 / 3, about 0.313.
Result<std::vector<std::vector<double>>> sincWeights(const Context& ctx, int taps, double ratio) {
  const double fc = 0.94 * std::min(1.0, ratio);
  std::vector<std::vector<double>> table(kPhases, std::vector<double>(static_cast<size_t>(taps)));
  for (int p = 0; p < kPhases; ++p) {
    if (ctx.done()) return tokenError(ctx);
    double sum = 0;
    for (int j = 0; j < taps; ++j) {
      // Distance of tap j from the wanted position, in input frames. With 64 taps and phase 0 it
      // runs from -31 to 32 and is 0 at j = 31, where the sinc quotient would be 0 / 0 and its
      // limit fc is used instead.
      const double b = j - taps / 2 + 1 - p / 256.0;
      const double kernel = b != 0 ? std::sin(M_PI * fc * b) / (M_PI * b) : fc;
      const double window = 0.42 + 0.5 * std::cos(2 * M_PI * b / taps) + 0.08 * std::cos(4 * M_PI * b / taps);
      table[p][j] = kernel * window;
      sum += table[p][j];
    }
    // Makes each row add up to 1, so a constant signal keeps its level whichever phase is used.
    for (double& w : table[p]) w /= sum;
  }
  return table;
}

// The sliding window of mono samples the resampler reads from.
class MonoSamples {
 public:
  MonoSamples(const Context& ctx, codec::Stream& s, int64_t frames)
      : ctx_(ctx), stream_(s), channels_(s.Channels()), frames_(frames),
        buf_(static_cast<size_t>(channels_) * 4096) {}

  // Positions outside the audio repeat the first or last frame, which gives the filter a full set
  // of inputs at both ends. The stream is read until the wanted frame is held. An end of stream is
  // accepted only together with samples, so audio shorter than its announced length fails instead
  // of looping.
  Result<float> sample(int64_t pos) {
    if (pos < 0) pos = 0;
    if (pos > frames_ - 1) pos = frames_ - 1;
    while (pos >= first_ + static_cast<int64_t>(held_.size())) {
      if (ctx_.done()) return tokenError(ctx_);
      codec::ReadResult r = stream_.Read(buf_.data(), buf_.size());
      const bool end = is(r.err, codec::ErrEndOfStream);
      if ((r.err && !end) || r.samples <= 0 || r.samples > static_cast<int64_t>(buf_.size()) ||
          r.samples % channels_ != 0) {
        return fail("audio.decode", "pcm_read");
      }
      for (int64_t f = 0; f < r.samples / channels_; ++f) {
        double sum = 0;
        for (int c = 0; c < channels_; ++c) {
          float x = buf_[static_cast<size_t>(f * channels_ + c)];
          if (!std::isfinite(x)) return fail("audio.decode", "nonfinite");
          sum += x;
        }
        held_.push_back(static_cast<float>(sum / channels_));
      }
    }
    return held_[static_cast<size_t>(pos - first_)];
  }

  // Drops frames before the given position. A position dropped here must not be asked for again,
  // as the index in sample would then be negative.
  void discard(int64_t before) {
    while (first_ < before && !held_.empty()) {
      held_.pop_front();
      ++first_;
    }
  }

 private:
  const Context& ctx_;
  codec::Stream& stream_;
  int channels_;
  int64_t frames_;
  int64_t first_ = 0;
  std::deque<float> held_;
  std::vector<float> buf_;
};

bool writeAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string wavHeader(int64_t n) {
  std::string h = "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 + 2n. For n = 16000 that is 32036, with
  // a data size of 32000 and a file of 32044 bytes.
  put32(h, static_cast<uint32_t>(36 + 2 * n));
  h += "WAVEfmt ";
  put32(h, 16);
  put16(h, 1);
  put16(h, 1);
  put32(h, 16000);
  put32(h, 32000);
  put16(h, 2);
  put16(h, 16);
  h += "data";
  put32(h, static_cast<uint32_t>(2 * n));
  return h;
}

Result<PCMResult> PreparePCM(const Context& ctx, const PCMRequest& in) {
  if (ctx.done()) return tokenError(ctx);
  PCMRequest req = in;
  if (req.MaxInputBytes == 0) req.MaxInputBytes = int64_t{1} << 30;
  if (req.MaxOutputBytes == 0) req.MaxOutputBytes = int64_t{128} << 20;
  if (req.MaxDuration.count() == 0) req.MaxDuration = std::chrono::hours(1);
  // 46 bytes are the header and one sample. The upper end is the largest value a 32-bit size field
  // can hold.
  if (req.Input.empty() || req.Input[0] != '/' || req.Dir.empty() || req.Dir[0] != '/' || req.MaxInputBytes < 1 ||
      req.MaxOutputBytes < 46 || req.MaxOutputBytes > 4294967295LL || req.MaxDuration.count() <= 0 ||
      req.MaxDuration > std::chrono::hours(24)) {
    return fail("invalid.argument", "pcm_request");
  }
  struct stat st {};
  if (::lstat(req.Dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("asr.io", "job_directory");

  fs::UniqueFd input(::open(req.Input.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input.valid()) return fail("audio.decode", "input_open");
  auto opened = codec::Open(ctx, std::move(input), req.Format, req.MaxInputBytes);
  if (!opened) {
    // Asked first, so that a cancellation during the opening is not reported as a bad file.
    if (ctx.done()) return tokenError(ctx);
    if (const auto* ce = as<codec::Error>(opened.error())) return makeError<asr::Error>(ce->Code, ce->Reason);
    return fail("audio.decode", "decoder");
  }
  codec::Stream& stream = **opened;
  struct Closer {
    codec::Stream& s;
    ~Closer() { s.Close(); }
  } closer{stream};

  const int64_t rate = stream.SampleRate();
  const int64_t frames = stream.Len();
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(req.MaxDuration);
  const int64_t restNs = (req.MaxDuration - whole).count();
  // The limit is turned into frames in two parts, whole seconds and the rest, which keeps the
  // products small. At 16 kHz a limit of 1,000,062,500 ns allows 16000 + 1 frames.
  if (frames > rate * whole.count() + rate * restNs / 1'000'000'000) return fail("audio.decode", "duration_limit");
  // Rounds to the nearest sample count. A single frame at 44.1 kHz gives (16000 + 22050) / 44100 =
  // 0 and is refused below.
  const int64_t n = (frames * kOutRate + rate / 2) / rate;
  if (n < 1 || req.MaxOutputBytes < 2 * n + 44) return fail("audio.decode", "output_limit");

  unsigned char rnd[16];
  if (randomBytes(rnd, sizeof rnd)) return fail("asr.io", "pcm_create");
  const std::string base = req.Dir + (req.Dir.back() == '/' ? "" : "/") + "pcm-" +
                           hexLower(std::string_view(reinterpret_cast<char*>(rnd), sizeof rnd)) + ".wav";
  const std::string part = base + ".part";
  fs::UniqueFd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return fail("asr.io", "pcm_create");
  bool published = false;
  struct Cleanup {
    fs::UniqueFd& out;
    const std::string& part;
    const std::string& final_;
    bool& published;
    ~Cleanup() {
      if (published) return;
      out.reset();
      ::unlink(part.c_str());
      ::unlink(final_.c_str());
    }
  } cleanup{out, part, base, published};

  if (!writeAll(out.get(), wavHeader(n))) return fail("asr.io", "pcm_write");
  // 64 taps up to 48 kHz and 64 more for each further 48 kHz begun, so 96 kHz uses 128. The lower
  // cutoff there needs a longer filter.
  const int taps = static_cast<int>(std::max<int64_t>(1, (rate + 47999) / 48000) * 64);
  DV_ASSIGN_OR_RETURN(auto weights, sincWeights(ctx, taps, static_cast<double>(kOutRate) / static_cast<double>(rate)));

  MonoSamples mono(ctx, stream, frames);
  std::string buffer;
  buffer.reserve(8192);
  for (int64_t i = 0; i < n; ++i) {
    if (i % 1024 == 0 && ctx.done()) return tokenError(ctx);
    // The output sample's place in the input. At 44.1 kHz sample 1 falls on 2.75625: frame 2,
    // phase 193, and the 64 taps cover frames -29 to 34.
    const double r = static_cast<double>(i) * static_cast<double>(rate) / static_cast<double>(kOutRate);
    const auto base_ = static_cast<int64_t>(r);
    const int phase = std::min(255, static_cast<int>((r - static_cast<double>(base_)) * 256));
    const int64_t first = base_ - taps / 2;
    mono.discard(first);
    double sum = 0;
    const std::vector<double>& w = weights[static_cast<size_t>(phase)];
    for (int j = 0; j < taps; ++j) {
      DV_ASSIGN_OR_RETURN(float x, mono.sample(first + j + 1));
      sum += w[static_cast<size_t>(j)] * x;
    }
    // The filter can overshoot full scale. A rounding error's worth is clamped; anything above
    // that fails the call.
    if (!std::isfinite(sum) || std::fabs(sum) > 1.00001) return fail("audio.decode", "pcm_clipping");
    sum = std::clamp(sum, -1.0, 1.0) * 32767.0;
    // Rounds halves away from zero, so positive and negative samples are treated alike. Full scale
    // is 32767 on both sides.
    auto v = static_cast<int16_t>(sum < 0 ? std::ceil(sum - 0.5) : std::floor(sum + 0.5));
    put16(buffer, static_cast<uint16_t>(v));
    if (buffer.size() >= 8192) {
      if (!writeAll(out.get(), buffer)) return fail("asr.io", "pcm_write");
      buffer.clear();
    }
  }
  if (!writeAll(out.get(), buffer)) return fail("asr.io", "pcm_write");
  if (ctx.done()) return tokenError(ctx);
  // The data must be on disk before the rename, or a power cut could leave the final name on an
  // incomplete file.
  if (::fsync(out.get()) != 0) return fail("asr.io", "pcm_sync");
  if (::close(out.release()) != 0) return fail("asr.io", "pcm_close");
  if (ctx.done()) return tokenError(ctx);
  if (::rename(part.c_str(), base.c_str()) != 0) return fail("asr.io", "pcm_publish");
  published = true;
  // The folder entry must reach the disk too, or a power cut could lose the published name.
  fs::UniqueFd dir(::open(req.Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return PCMResult{base, n, n * 1000 / kOutRate, 2 * n + 44};
}

}  // namespace dovira::asr

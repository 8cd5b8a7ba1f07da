// A fake decoder for the player's tests: frame f of channel c holds the value f * 10 + c, so a
// test can tell exactly which frames it received. Misbehaviours can be switched on.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>

#include "codec/decoder.h"

namespace dovira::player::testing {

class CountingBase final : public codec::Decoder {
 public:
  CountingBase(int64_t frames, int channels = 2, int rate = 1000) : frames_(frames), ch_(channels), rate_(rate) {}

  int SampleRate() const override { return rate_; }
  int Channels() const override { return ch_; }
  int64_t Len() const override { return frames_; }

  codec::ReadResult Read(float* buf, size_t cap) override {
    ++reads;
    if (onRead) {
      codec::ReadResult r;
      if (onRead(buf, cap, r)) return r;
    }
    int64_t n = std::min<int64_t>(static_cast<int64_t>(cap) / ch_, frames_ - pos);
    if (maxFramesPerRead > 0) n = std::min(n, maxFramesPerRead);
    for (int64_t f = 0; f < n; ++f) {
      for (int c = 0; c < ch_; ++c) buf[f * ch_ + c] = static_cast<float>((pos + f) * 10 + c);
    }
    pos += n;
    return {n * ch_, pos >= frames_ ? codec::ErrEndOfStream : dovira::Error()};
  }

  dovira::Error SetPosition(int64_t frame) override {
    if (failSeek) return newError("fake: seek refused");
    if (throwOnSeek) throw std::runtime_error("fake");
    if (frame < 0 || frame > frames_) return newError("fake: out of range");
    pos = frame;
    seeks.push_back(frame);
    return {};
  }

  static float value(int64_t frame, int channel) { return static_cast<float>(frame * 10 + channel); }

  int64_t frames_;
  int ch_, rate_;
  int64_t pos = 0;
  int64_t maxFramesPerRead = 0;
  int reads = 0;
  bool failSeek = false;
  bool throwOnSeek = false;
  std::vector<int64_t> seeks;
  // Returns true to answer the read with `r` instead of the normal behaviour.
  std::function<bool(float*, size_t, codec::ReadResult&)> onRead;
};

}  // namespace dovira::player::testing

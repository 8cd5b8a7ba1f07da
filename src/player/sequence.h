// The playback sequence: one stretch [start, end) of a loaded stream followed by `tail` frames
// of silence, played once or repeated without end, exposed with the decoder's operations so
// that the audio output pulls samples from it as from any decoded file. Its timeline is its own:
// position 0 is the stretch's start and a looping sequence's position keeps growing across
// passes, so whole cycles in a position are completed passes.
//
// `Read` and `SetPosition` are called by one thread at a time (the output's reading thread);
// `Err`, `Close` and `waitClosed` from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "codec/decoder.h"

namespace dovira::player {

class sequence final : public codec::Decoder {
 public:
  // Not owned: `base` must outlive the sequence's reads (the player closes the output, which
  // waits for `Close`, before it closes the stream).
  sequence(codec::Decoder& base, int64_t start, int64_t end, int64_t tail, bool loop);

  int SampleRate() const override { return base_.SampleRate(); }
  int Channels() const override { return base_.Channels(); }
  bool VorbisChannelOrder() const override { return base_.VorbisChannelOrder(); }
  // -1 (no known end) when looping, else one cycle.
  int64_t Len() const override { return loop_ ? -1 : cycle_; }
  codec::ReadResult Read(float* buf, size_t cap) override;
  dovira::Error SetPosition(int64_t p) override;

  // The first failure met by `Read` or `SetPosition`, or none.
  dovira::Error Err() const;
  // Marks the sequence closed (once); the base stays open.
  void Close();
  bool closed() const;
  void waitClosed() const;

  int64_t start() const { return start_; }
  int64_t end() const { return end_; }
  int64_t tail() const { return tail_; }
  int64_t cycle() const { return cycle_; }
  bool loop() const { return loop_; }

 private:
  codec::ReadResult readInner(float* buf, size_t cap);
  dovira::Error setPositionInner(int64_t p);
  dovira::Error fail(dovira::Error err);

  codec::Decoder& base_;
  const int64_t start_, end_, tail_, cycle_;
  const bool loop_;
  int64_t pos_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable closedCv_;
  dovira::Error failure_;
  bool closed_ = false;
};

// A sequence positioned at 0. Refused with "invalid.argument", "interval" when start < 0,
// start >= end or tail < 0; a failing first positioning returns that failure.
Result<std::shared_ptr<sequence>> newSequence(codec::Decoder& base, int64_t start, int64_t end, int64_t tail,
                                              bool loop);

}  // namespace dovira::player

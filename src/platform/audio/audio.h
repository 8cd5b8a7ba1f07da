// Audio output: plays samples pulled from a `Source` on the default audio device, with speed
// change that keeps the pitch. Each `AudioPlayer` has its own reading thread and opens the
// default device for itself, so a device that fails (a pulled headset) only fails the players
// that were using it and the next player opens whatever is the default then.
//
// Every operation of `AudioPlayer` is safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/result.h"

namespace dovira::platform::audio {

struct Pull {
  int64_t samples = 0;  // interleaved samples written
  bool end = false;     // the source has no more samples (after these)
  Error err;            // a failure; the player stops pulling
};

// How a source orders its channels. `Device`: as SDL lays them out (WAV files share it);
// `Vorbis`: Ogg Vorbis order, where from three channels on the centre comes second and the
// low-frequency channel last.
enum class ChannelOrder { Device, Vorbis };

// Where each channel of a source goes on the device: the device's channel count and, per source
// channel, its slot there. Vorbis 3.0 and 5.0 have no SDL layout of their own and open as 5.1
// with the missing speakers silent.
struct ChannelPlacement {
  int deviceChannels = 0;
  int slot[8] = {};
};
ChannelPlacement PlaceChannels(ChannelOrder order, int channels);
// Writes `frames` frames of `in` (the source's channels) to `out` (the device's), silence in
// slots no source channel uses.
void ToDeviceLayout(const ChannelPlacement& p, int channels, const float* in, size_t frames, float* out);

// What a player plays. `Read` and `SetPosition` are called by one thread at a time.
class Source {
 public:
  virtual ~Source() = default;
  virtual int SampleRate() const = 0;
  virtual int Channels() const = 0;
  virtual ChannelOrder Order() const { return ChannelOrder::Device; }
  // Frames in the source; -1 for an endless one. Seeks are clamped into [0, Len].
  virtual int64_t Len() const = 0;
  virtual Pull Read(float* buf, size_t cap) = 0;
  virtual Error SetPosition(int64_t frame) = 0;
  // Called once, by the reading thread as it ends.
  virtual void Close() = 0;
};

class AudioPlayer {
 public:
  // Opens the default output device for the source's rate and channel count (the device layer
  // converts to what the hardware takes) and starts the reading thread, paused. Volume is a
  // factor from 0 to 1 applied to every sample.
  static Result<std::unique_ptr<AudioPlayer>> Open(std::shared_ptr<Source> source, double volume);
  ~AudioPlayer();

  void Play();
  void Pause();
  // Positions the source (clamped into [0, Len] for a finite one) and drops what was buffered.
  Error Seek(std::chrono::nanoseconds position);
  // The position heard so far: source frames consumed, minus what still waits in the stretcher
  // and (scaled by the speed) in the device queue and the device's own buffer. Latency past
  // SDL (the sound server's and the hardware's buffers) is not known to SDL2 and not counted.
  std::chrono::nanoseconds Position() const;
  // The speed factor (0.5 to 1.5 in this program); the pitch is kept.
  void SetSpeed(double speed);
  void SetVolume(double volume);
  // The first failure of the source's reads, or of the device (reported as an output failure).
  Error Err() const;
  // Stops output, joins the reading thread (which closes the source) and closes the device.
  // Later calls do nothing.
  void Close();

  struct Impl;

 private:
  explicit AudioPlayer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The frames of source audio already heard, from the counts a player keeps. `deviceTaken` is
// what the device has taken from the queue since the last seek, of which up to `deviceBuffer`
// (one obtained device buffer) may still be playing; once the source has ended and nothing
// waits anywhere, what remains is taken as heard, so the end is reached.
struct HeardCounts {
  double consumed = 0;     // source frames read
  double unprocessed = 0;  // source frames the stretcher has not yet worked on
  double stretched = 0;    // output frames waiting in the stretcher
  double queued = 0;       // output frames waiting in the device queue
  double deviceTaken = 0;  // output frames the device took from the queue since the last seek
  double deviceBuffer = 0;
  double tempo = 1;
  bool drained = false;
};
double HeardFrames(const HeardCounts& c);

// The error `Err` reports when the device stopped under the player.
extern const Error ErrOutputFailed;  // "audio: output device failed"

}  // namespace dovira::platform::audio

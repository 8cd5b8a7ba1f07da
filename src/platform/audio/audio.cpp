#include "platform/audio/audio.h"

#include <SDL2/SDL.h>
#include <soundtouch/SoundTouch.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace dovira::platform::audio {

const Error ErrOutputFailed = newError("audio: output device failed");

namespace {

// SDL's audio subsystem is initialised once for the process and kept; a failed start is tried
// again by the next player.
std::mutex sdlMu;
bool sdlReady = false;

Error initSdl() {
  std::lock_guard lock(sdlMu);
  if (sdlReady) return {};
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return newError(std::string("audio: ") + SDL_GetError());
  sdlReady = true;
  return {};
}

// Frames read from the source at a time, and how much the device queue may hold ahead.
constexpr int kChunkFrames = 1024;
constexpr double kQueueAheadSeconds = 0.1;

}  // namespace

ChannelPlacement PlaceChannels(ChannelOrder order, int channels) {
  ChannelPlacement p;
  p.deviceChannels = channels;
  for (int i = 0; i < 8; ++i) p.slot[i] = i;
  if (order != ChannelOrder::Vorbis || channels < 3 || channels > 8) return p;
  // Vorbis order per channel count, as slots of SDL2's layouts:
  //   SDL 5.1: FL FR FC LFE SL SR; 6.1: FL FR FC LFE BC SL SR; 7.1: FL FR FC LFE BL BR SL SR.
  static const int kSlots[9][8] = {
      {}, {}, {},
      {0, 2, 1},                 // L C R              -> 5.1
      {0, 1, 2, 3},              // FL FR RL RR        -> quad, as it is
      {0, 2, 1, 4, 5},           // FL C FR RL RR      -> 5.1
      {0, 2, 1, 4, 5, 3},        // FL C FR RL RR LFE  -> 5.1
      {0, 2, 1, 5, 6, 4, 3},     // FL C FR SL SR RC LFE -> 6.1
      {0, 2, 1, 6, 7, 4, 5, 3},  // FL C FR SL SR RL RR LFE -> 7.1
  };
  if (channels == 3 || channels == 5) p.deviceChannels = 6;
  for (int i = 0; i < channels; ++i) p.slot[i] = kSlots[channels][i];
  return p;
}

void ToDeviceLayout(const ChannelPlacement& p, int channels, const float* in, size_t frames, float* out) {
  const size_t dc = static_cast<size_t>(p.deviceChannels);
  std::fill(out, out + frames * dc, 0.0f);
  for (size_t f = 0; f < frames; ++f) {
    for (int c = 0; c < channels; ++c) out[f * dc + static_cast<size_t>(p.slot[c])] = in[f * channels + c];
  }
}

double HeardFrames(const HeardCounts& c) {
  double waiting = c.stretched + c.queued;
  if (!c.drained) waiting += std::min(c.deviceBuffer, std::max(c.deviceTaken, 0.0));
  return std::max(c.consumed - c.unprocessed - waiting * c.tempo, 0.0);
}

struct AudioPlayer::Impl {
  std::shared_ptr<Source> source;
  SDL_AudioDeviceID device = 0;
  int rate = 0, channels = 0;
  int64_t len = -1;
  ChannelPlacement placement;
  bool reorder = false;
  int64_t deviceBuffer = 0;  // frames of one obtained device buffer
  int64_t queuedTotal = 0;   // output frames queued since the last seek

  mutable std::mutex mu;
  std::condition_variable cv;
  soundtouch::SoundTouch stretcher;
  double tempo = 1.0;
  std::atomic<double> volume{1.0};
  int64_t consumed = 0;  // source position of the next frame to read
  bool ended = false;
  bool stop = false;
  bool closed = false;
  Error failure;
  std::thread reader;

  int64_t queuedFrames() const {
    return static_cast<int64_t>(SDL_GetQueuedAudioSize(device)) /
           (static_cast<int64_t>(sizeof(float)) * placement.deviceChannels);
  }

  void run() {
    std::vector<float> in(static_cast<size_t>(kChunkFrames) * channels);
    std::vector<float> out(static_cast<size_t>(kChunkFrames) * 4 * channels);
    std::vector<float> placed(reorder ? out.size() / channels * placement.deviceChannels : 0);
    const int64_t ahead = std::max<int64_t>(kChunkFrames, static_cast<int64_t>(rate * kQueueAheadSeconds));
    std::unique_lock lock(mu);
    while (!stop) {
      const bool idle = failure || (ended && stretcher.numSamples() == 0);
      if (idle || queuedFrames() >= ahead) {
        cv.wait_for(lock, std::chrono::milliseconds(5));
        continue;
      }
      if (!ended) {
        Pull p = source->Read(in.data(), in.size());
        if (p.err) {
          failure = p.err;
          continue;
        }
        const int64_t frames = std::clamp<int64_t>(p.samples, 0, static_cast<int64_t>(in.size())) / channels;
        consumed += frames;
        if (frames > 0) stretcher.putSamples(in.data(), static_cast<unsigned>(frames));
        if (p.end) {
          ended = true;
          // Pushes the stretcher's last samples out so the end of the source is heard.
          stretcher.flush();
        }
      }
      const float vol = static_cast<float>(volume.load());
      unsigned got;
      while ((got = stretcher.receiveSamples(out.data(), static_cast<unsigned>(out.size() / channels))) > 0) {
        const size_t n = static_cast<size_t>(got) * channels;
        if (vol != 1.0f) {
          for (size_t i = 0; i < n; ++i) out[i] *= vol;
        }
        if (reorder) {
          ToDeviceLayout(placement, channels, out.data(), got, placed.data());
          SDL_QueueAudio(device, placed.data(), static_cast<Uint32>(got * placement.deviceChannels * sizeof(float)));
        } else {
          SDL_QueueAudio(device, out.data(), static_cast<Uint32>(n * sizeof(float)));
        }
        queuedTotal += got;
      }
    }
    lock.unlock();
    source->Close();
  }
};

AudioPlayer::AudioPlayer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioPlayer::~AudioPlayer() { Close(); }

Result<std::unique_ptr<AudioPlayer>> AudioPlayer::Open(std::shared_ptr<Source> source, double volume) {
  if (!source) return newError("audio: no source");
  const int rate = source->SampleRate(), channels = source->Channels();
  if (rate < 1 || channels < 1 || channels > 8) return newError("audio: unsupported parameters");
  DV_RETURN_IF_ERROR(initSdl());
  auto impl = std::make_unique<Impl>();
  impl->source = std::move(source);
  impl->rate = rate;
  impl->channels = channels;
  impl->len = impl->source->Len();
  impl->volume = std::clamp(volume, 0.0, 1.0);
  impl->placement = PlaceChannels(impl->source->Order(), channels);
  impl->reorder = impl->source->Order() != ChannelOrder::Device;

  SDL_AudioSpec want{}, have{};
  want.freq = rate;
  want.format = AUDIO_F32SYS;
  want.channels = static_cast<Uint8>(impl->placement.deviceChannels);
  Uint16 samples = 256;
  while (samples < 4096 && samples < rate / 50) samples = static_cast<Uint16>(samples * 2);
  want.samples = samples;
  // No changes allowed: SDL converts rate, format and channel layout to what the device takes.
  impl->device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (impl->device == 0) return newError(std::string("audio: cannot open the output device: ") + SDL_GetError());
  // With no changes allowed, the obtained buffer is in the source's frames.
  impl->deviceBuffer = have.samples > 0 ? have.samples : want.samples;

  auto& st = impl->stretcher;
  st.setSampleRate(static_cast<unsigned>(rate));
  st.setChannels(static_cast<unsigned>(channels));
  st.setTempo(1.0);
  st.setPitch(1.0);
  // Settings tuned for speech.
  st.setSetting(SETTING_SEQUENCE_MS, 40);
  st.setSetting(SETTING_SEEKWINDOW_MS, 15);
  st.setSetting(SETTING_OVERLAP_MS, 8);

  Impl* raw = impl.get();
  impl->reader = std::thread([raw] { raw->run(); });
  return std::unique_ptr<AudioPlayer>(new AudioPlayer(std::move(impl)));
}

void AudioPlayer::Play() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->closed) SDL_PauseAudioDevice(impl_->device, 0);
}

void AudioPlayer::Pause() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->closed) SDL_PauseAudioDevice(impl_->device, 1);
}

Error AudioPlayer::Seek(std::chrono::nanoseconds position) {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return newError("audio: player closed");
  const int64_t ns = std::max<int64_t>(position.count(), 0);
  int64_t frame = ns / 1000000000 * impl_->rate + ns % 1000000000 * impl_->rate / 1000000000;
  if (impl_->len >= 0) frame = std::min(frame, impl_->len);
  Error err = impl_->source->SetPosition(frame);
  if (err) {
    if (!impl_->failure) impl_->failure = err;
    return err;
  }
  impl_->stretcher.clear();
  SDL_ClearQueuedAudio(impl_->device);
  impl_->queuedTotal = 0;
  impl_->consumed = frame;
  impl_->ended = false;
  impl_->cv.notify_all();
  return {};
}

std::chrono::nanoseconds AudioPlayer::Position() const {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return std::chrono::nanoseconds(0);
  HeardCounts c;
  const int64_t queued = impl_->queuedFrames();
  c.consumed = static_cast<double>(impl_->consumed);
  c.unprocessed = static_cast<double>(impl_->stretcher.numUnprocessedSamples());
  c.stretched = static_cast<double>(impl_->stretcher.numSamples());
  c.queued = static_cast<double>(queued);
  c.deviceTaken = static_cast<double>(impl_->queuedTotal - queued);
  c.deviceBuffer = static_cast<double>(impl_->deviceBuffer);
  c.tempo = impl_->tempo;
  c.drained = impl_->ended && impl_->stretcher.numSamples() == 0 && queued == 0;
  return std::chrono::nanoseconds(static_cast<int64_t>(HeardFrames(c) * 1e9 / impl_->rate));
}

void AudioPlayer::SetSpeed(double speed) {
  std::lock_guard lock(impl_->mu);
  impl_->tempo = speed;
  impl_->stretcher.setTempo(speed);
}

void AudioPlayer::SetVolume(double volume) { impl_->volume = std::clamp(volume, 0.0, 1.0); }

Error AudioPlayer::Err() const {
  std::lock_guard lock(impl_->mu);
  if (impl_->failure) return impl_->failure;
  if (!impl_->closed && SDL_GetAudioDeviceStatus(impl_->device) == SDL_AUDIO_STOPPED) return ErrOutputFailed;
  return {};
}

void AudioPlayer::Close() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    impl_->stop = true;
    impl_->cv.notify_all();
  }
  if (impl_->reader.joinable()) impl_->reader.join();
  SDL_CloseAudioDevice(impl_->device);
}

}  // namespace dovira::platform::audio

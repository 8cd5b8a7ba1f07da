// Ogg Vorbis through libvorbisfile, reading our own descriptor through callbacks that never
// close it.
#include <unistd.h>

#include <cerrno>

#include <vorbis/vorbisfile.h>

#include "codec/internal.h"

namespace dovira::codec::internal {
namespace {

// Keeps fread's contract: the count of whole items, with 0 for both end and failure. errno tells
// the two apart.
size_t cbRead(void* ptr, size_t size, size_t nmemb, void* source) {
  int fd = *static_cast<int*>(source);
  size_t want = size * nmemb;
  if (want == 0) return 0;
  ssize_t n;
  do {
    n = ::read(fd, ptr, want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return 0;  // errno stays set: libvorbisfile reports a read error
  }
  // An errno left over from an earlier call would make libvorbisfile take a plain end of file for
  // a read error.
  errno = 0;
  return static_cast<size_t>(n) / size;
}

int cbSeek(void* source, ogg_int64_t offset, int whence) {
  int fd = *static_cast<int*>(source);
  // lseek returns the new offset, but the callback must return 0 for success, as fseek does.
  return ::lseek(fd, static_cast<off_t>(offset), whence) < 0 ? -1 : 0;
}

long cbTell(void* source) {
  int fd = *static_cast<int*>(source);
  return static_cast<long>(::lseek(fd, 0, SEEK_CUR));
}

// libvorbisfile keeps a pointer to fd_ as its data source, so the object must stay at one address
// once open() has run. Reading and seeking need a successful open().
class VorbisDecoder final : public Decoder {
 public:
  explicit VorbisDecoder(int fd) : fd_(fd) {}
  ~VorbisDecoder() override {
    if (open_) ov_clear(&vf_);
  }

  dovira::Error open() {
    // The null close callback leaves the descriptor open when ov_clear runs.
    ov_callbacks cb{cbRead, cbSeek, nullptr, cbTell};
    if (ov_open_callbacks(&fd_, &vf_, nullptr, 0, cb) != 0) return decoderError("vorbis: cannot open");
    // Set before the checks below, so that a refusal there still frees vf_ in the destructor.
    open_ = true;
    // More than one logical stream (a chained file) could change rate or channels midway.
    if (ov_streams(&vf_) != 1) return decoderError("vorbis: chained streams");
    vorbis_info* info = ov_info(&vf_, -1);
    if (!info || info->channels < 1 || info->rate < 1 || info->rate > 0x7fffffff) {
      return decoderError("vorbis: bad parameters");
    }
    channels_ = info->channels;
    rate_ = static_cast<int>(info->rate);
    ogg_int64_t total = ov_pcm_total(&vf_, -1);
    len_ = total < 0 ? -1 : total;
    return {};
  }

  int SampleRate() const override { return rate_; }
  int Channels() const override { return channels_; }
  int64_t Len() const override { return len_; }
  bool VorbisChannelOrder() const override { return true; }

  ReadResult Read(float* buf, size_t cap) override {
    // `cap` counts samples, not frames: 5 with two channels asks for 2 frames. A cap below one
    // frame returns 0 without an end of stream.
    int frames = static_cast<int>(std::min<size_t>(cap / static_cast<size_t>(channels_), 1 << 20));
    if (frames <= 0) return {0, {}};
    float** pcm = nullptr;
    int bitstream = 0;
    long n = ov_read_float(&vf_, &pcm, frames, &bitstream);
    if (n == 0) return {0, ErrEndOfStream};
    // OV_HOLE (a gap or a page whose checksum failed) and every other negative return.
    if (n < 0 || n > frames) return {0, decoderError("vorbis: read failed")};
    for (long f = 0; f < n; ++f) {
      // The library gives one array per channel; the output is interleaved, so stereo frame 3
      // lands in buf[6] and buf[7].
      for (int c = 0; c < channels_; ++c) buf[f * channels_ + c] = pcm[c][f];
    }
    return {static_cast<int64_t>(n) * channels_, {}};
  }

  dovira::Error SetPosition(int64_t frame) override {
    if (ov_pcm_seek(&vf_, frame) != 0) return decoderError("vorbis: seek failed");
    return {};
  }

 private:
  int fd_;
  OggVorbis_File vf_{};
  bool open_ = false;
  int channels_ = 0, rate_ = 0;
  int64_t len_ = -1;
};

}  // namespace

Result<std::unique_ptr<Decoder>> openVorbis(int fd) {
  auto d = std::make_unique<VorbisDecoder>(fd);
  // On failure the decoder is destroyed here, while the descriptor stays open for the caller.
  DV_RETURN_IF_ERROR(d->open());
  return std::unique_ptr<Decoder>(std::move(d));
}

}  // namespace dovira::codec::internal

// RIFF/WAVE: integer PCM of 8 (unsigned), 16, 24 and 32 bits, IEEE float of 32 and 64 bits,
// plain or WAVE_FORMAT_EXTENSIBLE with a PCM or float subformat. Chunks before "data" other
// than "fmt " are skipped (odd sizes padded); "fmt " must come before "data".
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "codec/internal.h"

namespace dovira::codec::internal {
namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;
// The GUID tail every KSDATAFORMAT_SUBTYPE_* shares after its first two bytes.
constexpr unsigned char kSubformatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                              0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// The bytes are widened to unsigned before shifting, since a top byte of 0x80 or more shifted by
// 24 would not fit a signed int.
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// The read position lives in pos_ alone, and each read passes its file offset explicitly, so
// SetPosition does no I/O. The descriptor is borrowed and not closed here.
class WavDecoder final : public Decoder {
 public:
  WavDecoder(int fd, bool isFloat, int bits, int channels, int rate, off_t dataOffset, int64_t frames)
      : fd_(fd), float_(isFloat), bits_(bits), channels_(channels), rate_(rate), dataOffset_(dataOffset),
        frames_(frames), blockAlign_(channels * bits / 8) {}

  int SampleRate() const override { return rate_; }
  int Channels() const override { return channels_; }
  int64_t Len() const override { return frames_; }

  ReadResult Read(float* buf, size_t cap) override {
    // `cap` counts samples, so the division keeps whole frames only: 7 samples of stereo ask for 3
    // frames.
    int64_t want = static_cast<int64_t>(cap / static_cast<size_t>(channels_));
    if (want > frames_ - pos_) want = frames_ - pos_;
    // Zero frames can also mean a buffer smaller than one frame; that case must not be reported as
    // the end of the stream.
    if (want <= 0) return {0, pos_ >= frames_ ? ErrEndOfStream : dovira::Error()};
    raw_.resize(static_cast<size_t>(want * blockAlign_));
    // At frame 100 of 16-bit stereo, blockAlign_ is 4 and the read starts 400 bytes into the data.
    ssize_t n = preadFull(fd_, raw_.data(), raw_.size(), dataOffset_ + static_cast<off_t>(pos_ * blockAlign_));
    if (n < 0) return {0, decoderError("read failed")};
    // A frame cut off by the end of the file is dropped: 10 bytes with a blockAlign_ of 4 give 2
    // frames. pos_ advances only by the frames converted.
    int64_t frames = n / blockAlign_;
    convert(raw_.data(), buf, frames * channels_);
    pos_ += frames;
    // A file shorter than its header ends here; the caller compares the count with Len().
    if (frames < want) return {frames * channels_, ErrEndOfStream};
    return {frames * channels_, {}};
  }

  dovira::Error SetPosition(int64_t frame) override {
    // The position just past the last frame is allowed; the next Read then reports the end.
    if (frame < 0 || frame > frames_) return decoderError("position out of range");
    pos_ = frame;
    return {};
  }

 private:
  // Integers are divided by half their range, so they start at -1.0 and silence is 0. Float
  // samples pass through without scaling or clamping. `p` must hold `samples` whole samples.
  void convert(const unsigned char* p, float* out, int64_t samples) const {
    const int bytes = bits_ / 8;
    for (int64_t i = 0; i < samples; ++i, p += bytes) {
      float v;
      if (float_) {
        if (bits_ == 32) {
          // Copying the bits with memcpy avoids a pointer cast, which would break the aliasing
          // rules and could be misaligned.
          uint32_t u = le32(p);
          std::memcpy(&v, &u, 4);
        } else {
          uint64_t u = static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
          double d;
          std::memcpy(&d, &u, 8);
          v = static_cast<float>(d);
        }
      } else if (bits_ == 8) {
        // 8-bit samples are unsigned with silence at 128: 0 gives -1.0 and 255 gives about 0.992.
        v = (static_cast<int>(p[0]) - 128) / 128.0f;
      } else if (bits_ == 16) {
        v = static_cast<int16_t>(le16(p)) / 32768.0f;
      } else if (bits_ == 24) {
        // The three bytes go to the top of the word so that the shift back by 8 extends the sign:
        // FF FF FF becomes 0xFFFFFF00, which is -256, and then -1.
        int32_t s = static_cast<int32_t>((static_cast<uint32_t>(p[0]) << 8) | (static_cast<uint32_t>(p[1]) << 16) |
                                         (static_cast<uint32_t>(p[2]) << 24)) >>
                    8;
        v = static_cast<float>(s / 8388608.0);
      } else {
        // The division is done in double, which holds each 32-bit integer exactly, so rounding
        // happens once, in the cast to float. The largest positive sample rounds to 1.0.
        v = static_cast<float>(static_cast<int32_t>(le32(p)) / 2147483648.0);
      }
      out[i] = v;
    }
  }

  int fd_;
  bool float_;
  int bits_, channels_, rate_;
  off_t dataOffset_;
  int64_t frames_;
  int blockAlign_;
  int64_t pos_ = 0;
  // Kept between calls so that repeated reads can reuse the allocation.
  std::vector<unsigned char> raw_;
};

}  // namespace

Result<std::unique_ptr<Decoder>> openWav(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return decoderError("stat failed");
  const off_t size = st.st_size;
  // Chunks start after the 12 bytes of "RIFF", size and "WAVE", which this function does not look
  // at.
  off_t pos = 12;
  bool haveFmt = false;
  uint16_t format = 0;
  int channels = 0, bits = 0;
  uint32_t rate = 0;
  while (true) {
    unsigned char ch[8];
    if (preadFull(fd, ch, 8, pos) != 8) return decoderError("wav: no data chunk");
    const uint32_t len = le32(ch + 4);
    const off_t body = pos + 8;
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      // 16 bytes is the part read for each format; the upper bound keeps the chunk within the
      // buffer `f`.
      if (len < 16 || len > 1024) return decoderError("wav: bad fmt chunk");
      unsigned char f[1024];
      if (preadFull(fd, f, len, body) != static_cast<ssize_t>(len)) return decoderError("wav: short fmt chunk");
      format = le16(f);
      channels = le16(f + 2);
      rate = le32(f + 4);
      const int blockAlign = le16(f + 12);
      bits = le16(f + 14);
      if (format == kFormatExtensible) {
        // 40 is 16 basic bytes, 2 for the extension size and 22 of extension.
        if (len < 40 || le16(f + 16) < 22) return decoderError("wav: bad extensible fmt chunk");
        // Valid bits below the container size are left-justified, so reading the whole
        // container gives the right value.
        if (le16(f + 18) > bits) return decoderError("wav: bad valid bits");
        if (std::memcmp(f + 26, kSubformatTail, sizeof kSubformatTail) != 0) {
          return decoderError("wav: unsupported subformat");
        }
        // The GUID's first two bytes hold the plain format code, so the checks below serve both
        // header kinds.
        format = le16(f + 24);
      }
      const bool pcmOk = format == kFormatPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
      const bool floatOk = format == kFormatFloat && (bits == 32 || bits == 64);
      if (!pcmOk && !floatOk) return decoderError("wav: unsupported encoding");
      // With at least one channel and at least 8 bits, the product is not zero, so the "data"
      // branch can divide by it.
      if (channels < 1 || rate < 1 || rate > 0x7fffffff || blockAlign != channels * bits / 8) {
        return decoderError("wav: bad layout");
      }
      haveFmt = true;
    } else if (std::memcmp(ch, "data", 4) == 0) {
      if (!haveFmt) return decoderError("wav: data before fmt");
      const int blockAlign = channels * bits / 8;
      // The frame count comes from the declared length, which may exceed the file; Read then ends
      // early. A trailing partial frame is not counted.
      return std::unique_ptr<Decoder>(std::make_unique<WavDecoder>(fd, format == kFormatFloat, bits, channels,
                                                                   static_cast<int>(rate), body,
                                                                   static_cast<int64_t>(len) / blockAlign));
    }
    // An odd chunk is followed by a pad byte: a length of 5 at position 36 puts the body at 44 and
    // the next chunk at 50. Each round moves on by at least 8 bytes, so the loop ends.
    pos = body + static_cast<off_t>(len) + (len & 1);
    if (pos > size) return decoderError("wav: no data chunk");
  }
}

}  // namespace dovira::codec::internal

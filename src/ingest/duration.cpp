// The import's own measure of an audio file: the whole content decoded once, with the import's
// limits (any positive rate, 1 to 32 channels, at most a day of audio) on top of the raw decoder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "base/fs.h"
#include "codec/decoder.h"
#include "codec/errors.h"
#include "ingest/folder.h"
#include "ingest/media.h"

namespace dovira::ingest {

namespace {

dovira::Error decodeFail(const char* reason) { return fail("audio.decode", reason); }

// Frames per read, not samples: a stereo file gets a buffer of 8192 floats.
constexpr size_t kReadFrames = 4096;
constexpr int64_t kMaxSeconds = 86'400;

dovira::Error rewind(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return decodeFail("read");
  return {};
}

}  // namespace

// Walks the pages to the end before decoding, so a file cut short is refused instead of being
// measured as a shorter one.
dovira::Error completeOgg(const Context& ctx, int fd) {
  if (ctx.done()) return ctx.err();
  dovira::Error e = codec::WalkOggPages(ctx, fd);
  if (!e) return {};
  // A token that ended between pages is the token's own error; inside a page the walk stops
  // short, which is a truncated file as far as the import can tell.
  if (ctx.done()) {
    if (const auto* c = as<codec::Error>(e); c && c->Reason == "cancelled") return ctx.err();
  }
  return fail("audio.decode", "ogg_truncated");
}

// Returns milliseconds, counted from the frames that were really decoded and not taken from a
// header. Exceptions from the decoder are turned into an error here, so they do not reach the
// caller.
Result<int64_t> decodedDuration(const Context& ctx, int fd) {
  try {
    unsigned char head[4] = {};
    // `pread` leaves the file offset alone, but the caller may have moved it, hence the rewind
    // that follows.
    ssize_t got = ::pread(fd, head, 4, 0);
    if (got < 0) return decodeFail("read");
    DV_RETURN_IF_ERROR(rewind(fd));
    if (got == 4 && std::memcmp(head, "OggS", 4) == 0) {
      DV_RETURN_IF_ERROR(completeOgg(ctx, fd));
    }
    auto opened = codec::OpenDecoder(fd);
    if (!opened) return decodeFail("decode");
    codec::Decoder& d = *opened->decoder;
    const int rate = d.SampleRate();
    const int channels = d.Channels();
    if (rate <= 0 || channels < 1 || channels > 32) return decodeFail("parameters");
    // Needs 64 bits: at 48000 Hz a day is 4,147,200,000 frames.
    const int64_t maxFrames = kMaxSeconds * static_cast<int64_t>(rate);
    std::vector<float> buf(kReadFrames * static_cast<size_t>(channels));
    int64_t frames = 0;
    for (;;) {
      if (ctx.done()) return ctx.err();
      codec::ReadResult r = d.Read(buf.data(), buf.size());
      // A count must fit the buffer and hold whole frames; 7 samples of stereo are refused.
      if (r.samples < 0 || r.samples > static_cast<int64_t>(buf.size()) || r.samples % channels != 0) {
        return decodeFail("samples");
      }
      for (int64_t i = 0; i < r.samples; ++i) {
        if (!std::isfinite(buf[static_cast<size_t>(i)])) return decodeFail("nonfinite");
      }
      // Counted before the error is looked at, because the last samples may arrive together with
      // the end of the stream.
      frames += r.samples / channels;
      if (frames > maxFrames) return decodeFail("duration_limit");
      if (r.err) {
        if (!is(r.err, codec::ErrEndOfStream)) return decodeFail("read");
        if (frames == 0) return decodeFail("truncated");
        // For wav, fewer frames than the decoder's stated length means the file was cut off. A
        // length of zero or less says nothing and is not compared.
        if (opened->format == "wav" && d.Len() > 0 && frames < d.Len()) return decodeFail("truncated");
        break;
      }
      // No samples and no error would make this loop run forever.
      if (r.samples == 0) return decodeFail("read");
    }
    // Multiplying first keeps the fraction: 66150 frames at 44100 Hz give 1500 ms. The rest is cut
    // off, not rounded.
    return frames * 1000 / rate;
  } catch (...) {
    return decodeFail("decoder_panic");
  }
}

Result<MeasuredAudio> measureDecoded(const Context& ctx, const std::string& path) {
  // A symbolic link as the last path part is refused, and `O_NONBLOCK` keeps the open from hanging
  // on a named pipe, which the regular-file check then rejects.
  int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return fail("store.io", "audio_read", true);
  fs::UniqueFd fd(raw);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("store.io", "audio_read", true);
  unsigned char head[4096];
  ssize_t n = ::pread(fd.get(), head, sizeof head, 0);
  if (n < 0) return fail("store.io", "audio_read", true);
  std::string verdict = sniffNative(std::string_view(reinterpret_cast<const char*>(head), static_cast<size_t>(n)));
  // The format is settled from the first bytes, so a file this decoder does not take costs no
  // decoding.
  if (verdict.empty()) return fail("audio.unsupported_format", "ffmpeg_required");
  DV_ASSIGN_OR_RETURN(int64_t ms, decodedDuration(ctx, fd.get()));
  return MeasuredAudio{verdict, ms};
}

std::string sniffNative(std::string_view b) {
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WAVE") return "wav";
  if (b.size() >= 29 && b.substr(0, 4) == "OggS") {
    // Byte 26 of an Ogg page counts the segment table entries that follow it, so the payload
    // starts at 27 plus that count. With one entry it starts at 28, and 35 bytes are needed to see
    // the Vorbis mark.
    const size_t m = static_cast<unsigned char>(b[26]);
    const size_t at = 27 + m;
    if (at < b.size() && b.size() - at >= 7 && b[at] == '\x01' && b.substr(at + 1, 6) == "vorbis") return "ogg";
  }
  return "";
}

}  // namespace dovira::ingest

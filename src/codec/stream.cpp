#include "codec/stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <exception>
#include <vector>

#include "codec/internal.h"

namespace dovira::codec {
namespace {

std::mutex wrapperMu;
test_seam::DecoderWrapper wrapper;

dovira::Error fail(const char* code, const char* reason) { return makeError<Error>(code, reason); }

dovira::Error refuseFormat(std::string_view format) {
  const char* unsupported = "audio.unsupported_format";
  if (format.size() != 3) return fail(unsupported, "codec_requires_ffmpeg");
  if (format == "aac" || format == "m4a") return fail(unsupported, "aac_disabled_requires_ffmpeg");
  if (format == "mp3") return fail(unsupported, "mp3_requires_ffmpeg");
  if (format != "ogg" && format != "wav") return fail(unsupported, "codec_requires_ffmpeg");
  return {};
}

// An Ogg file whose first packet is an Opus header.
bool isOpus(int fd) {
  unsigned char head[512];
  ssize_t n = internal::preadFull(fd, head, sizeof head, 0);
  ::lseek(fd, 0, SEEK_SET);
  if (n < 27 || std::memcmp(head, "OggS", 4) != 0) return false;
  ssize_t packet = 27 + head[26];
  return packet + 8 <= n && std::memcmp(head + packet, "OpusHead", 8) == 0;
}

Result<int64_t> validate(const Context& ctx, Decoder& d, bool wav) {
  const int ch = d.Channels();
  const int64_t maxFrames = 86400LL * d.SampleRate();
  std::vector<float> buf(static_cast<size_t>(ch) * kValidationFrames);
  int64_t frames = 0;
  while (true) {
    if (ctx.done()) return fail("audio.decode", "cancelled");
    ReadResult r = d.Read(buf.data(), buf.size());
    if (r.samples < 0 || r.samples > static_cast<int64_t>(buf.size()) || r.samples % ch != 0) {
      return fail("audio.decode", "samples");
    }
    for (int64_t i = 0; i < r.samples; ++i) {
      if (!std::isfinite(buf[static_cast<size_t>(i)])) return fail("audio.decode", "nonfinite");
    }
    frames += r.samples / ch;
    if (frames > maxFrames) return fail("audio.decode", "duration_limit");
    if (is(r.err, ErrEndOfStream)) {
      if (frames == 0) return fail("audio.decode", "truncated");
      if (wav && frames < d.Len()) return fail("audio.decode", "truncated");
      if (d.SetPosition(0)) return fail("audio.decode", "seek");
      return frames;
    }
    if (r.err || r.samples == 0) return fail("audio.decode", "read");
  }
}

}  // namespace

Stream::~Stream() { Close(); }

dovira::Error Stream::Close() {
  std::call_once(closeOnce_, [this] {
    decoder_.reset();
    file_.reset();
  });
  return {};
}

Result<std::unique_ptr<Stream>> Open(const Context& ctx, fs::UniqueFd file, std::string_view format, int64_t limit) {
  struct stat st{};
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("store.io", "audio_file");
  if (st.st_size < 1) return fail("audio.decode", "empty");
  if (limit < 1 || st.st_size > limit) return fail("audio.decode", "size_limit");
  DV_RETURN_IF_ERROR(refuseFormat(format));
  const int fd = file.get();
  try {
    if (format == "ogg") {
      if (isOpus(fd)) return fail("audio.unsupported_format", "codec_requires_ffmpeg");
      DV_RETURN_IF_ERROR(WalkOggPages(ctx, fd));
    }
    if (::lseek(fd, 0, SEEK_SET) != 0) return fail("audio.decode", "open");
    auto decoded = OpenDecoder(fd);
    if (!decoded) return fail("audio.decode", "open");
    if (decoded->format != (format == "ogg" ? "vorbis" : "wav")) return fail("audio.decode", "format_mismatch");
    {
      std::lock_guard lock(wrapperMu);
      if (wrapper) decoded->decoder = wrapper(std::move(decoded->decoder));
    }
    Decoder& d = *decoded->decoder;
    if (d.SampleRate() < 1 || d.SampleRate() > 384000 || d.Channels() < 1 || d.Channels() > 8) {
      return fail("audio.decode", "parameters");
    }
    DV_ASSIGN_OR_RETURN(int64_t frames, validate(ctx, d, format == "wav"));
    return std::unique_ptr<Stream>(new Stream(std::move(decoded->decoder), std::move(file), frames));
  } catch (...) {
    return fail("audio.decode", "decoder_panic");
  }
}

namespace test_seam {
void setDecoderWrapper(DecoderWrapper wrap) {
  std::lock_guard lock(wrapperMu);
  wrapper = std::move(wrap);
}
}  // namespace test_seam

}  // namespace dovira::codec

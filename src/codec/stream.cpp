#include "codec/stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "base/drive.h"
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

// The validation pass, one read at a time: `step` answers nothing while there is more to read,
// else the frame count or the refusal.
struct Validation {
  Validation(Decoder& d, bool wav)
      : ch(d.Channels()), maxFrames(86400LL * d.SampleRate()), wav(wav), buf(static_cast<size_t>(ch) * kValidationFrames) {}

  std::optional<Result<int64_t>> step(const Context& ctx, Decoder& d) {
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
    return std::nullopt;
  }

  const int ch;
  const int64_t maxFrames;
  const bool wav;
  std::vector<float> buf;
  int64_t frames = 0;
};

Result<int64_t> validate(const Context& ctx, Decoder& d, bool wav) {
  Validation v(d, wav);
  for (;;) {
    if (auto done = v.step(ctx, d)) return std::move(*done);
  }
}

// Everything of `Open` before the validation pass: the file's checks, the Ogg walk and the
// decoder, positioned at frame 0.
Result<std::unique_ptr<Decoder>> openChecked(const Context& ctx, int fd, std::string_view format, int64_t limit) {
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail("store.io", "audio_file");
  if (st.st_size < 1) return fail("audio.decode", "empty");
  if (limit < 1 || st.st_size > limit) return fail("audio.decode", "size_limit");
  DV_RETURN_IF_ERROR(refuseFormat(format));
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
  return std::move(decoded->decoder);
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
  if (!file.valid()) return fail("store.io", "audio_file");
  try {
    DV_ASSIGN_OR_RETURN(auto decoder, openChecked(ctx, file.get(), format, limit));
    DV_ASSIGN_OR_RETURN(int64_t frames, validate(ctx, *decoder, format == "wav"));
    return std::unique_ptr<Stream>(new Stream(std::move(decoder), std::move(file), frames));
  } catch (...) {
    return fail("audio.decode", "decoder_panic");
  }
}

Result<std::unique_ptr<Stream>> OpenOnDrive(const Context& ctx, fs::UniqueFd file, std::string_view format,
                                            int64_t limit, const std::string& path) {
  if (!file.valid()) return fail("store.io", "audio_file");
  // Shared with the calls of the drive, which may be left behind reading it.
  struct Opening {
    fs::UniqueFd file;
    std::unique_ptr<Decoder> decoder;
    std::optional<Validation> validation;
    int64_t frames = 0;
  };
  auto o = std::make_shared<Opening>();
  o->file = std::move(file);
  // The drive's own failures (and the context's end) are its callers' to tell; the rest are the
  // file's, as `Open` words them.
  auto drives = [&ctx](const dovira::Error& e) -> dovira::Error {
    if (drive::notAnswering(e)) return e;
    if (ctx.done() && !as<Error>(e)) return fail("audio.decode", "cancelled");
    return as<Error>(e) ? e : fail("audio.decode", "decoder_panic");
  };
  // The checks and the opening read the file's head and, for Ogg, its page headers: one call.
  auto opened = drive::Call(ctx, path, [o, ctx, limit, format = std::string(format)]() -> Result<bool> {
    try {
      DV_ASSIGN_OR_RETURN(o->decoder, openChecked(ctx, o->file.get(), format, limit));
      o->validation.emplace(*o->decoder, format == "wav");
      return true;
    } catch (...) {
      return fail("audio.decode", "decoder_panic");
    }
  });
  if (!opened) return drives(opened.error());
  // The validation pass decodes the whole file: many calls, each of a few reads.
  dovira::Error e = drive::Repeat(ctx, path, [o, ctx]() -> Result<bool> {
    try {
      auto done = o->validation->step(ctx, *o->decoder);
      if (!done) return false;
      if (!*done) return done->error();
      o->frames = **done;
      return true;
    } catch (...) {
      return fail("audio.decode", "decoder_panic");
    }
  });
  if (e) return drives(e);
  // Every call returned: nothing else holds the opening now.
  return std::unique_ptr<Stream>(new Stream(std::move(o->decoder), std::move(o->file), o->frames));
}

namespace test_seam {
void setDecoderWrapper(DecoderWrapper wrap) {
  std::lock_guard lock(wrapperMu);
  wrapper = std::move(wrap);
}
}  // namespace test_seam

}  // namespace dovira::codec

// The raw audio decoder: recognises WAV (RIFF/WAVE) and Ogg Vorbis by their magic bytes and
// decodes them to interleaved 32-bit float samples. It makes no policy choices (no size, rate,
// channel or duration limits, no format check against a caller's claim): `Open` in stream.h
// adds those for playback, and callers with their own limits (the import's duration probe) use
// this directly.
//
// A decoder reads through the file descriptor it was given and never closes it; the caller keeps
// the descriptor open and positioned by no one else for the decoder's lifetime. A decoder is
// used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace dovira::codec {

// The end of the decoded content; returned by `Read` (possibly beside samples of a last read).
extern const dovira::Error ErrEndOfStream;  // "codec: end of stream"

struct ReadResult {
  int64_t samples = 0;  // samples written (frames × channels)
  dovira::Error err;            // ErrEndOfStream at the end; another error on a failure
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual int SampleRate() const = 0;
  virtual int Channels() const = 0;
  // The frame count the content declares: a WAV header's data size in frames, or the Vorbis
  // library's total from the last page's granule position; -1 when unknown.
  virtual int64_t Len() const = 0;
  // Fills `buf` with up to `cap` interleaved samples.
  virtual ReadResult Read(float* buf, size_t cap) = 0;
  // Positions the decoder at a frame index.
  virtual dovira::Error SetPosition(int64_t frame) = 0;
  // Whether the channels come in Ogg Vorbis order (centre second from three channels on, the
  // low-frequency channel last) rather than WAV's.
  virtual bool VorbisChannelOrder() const { return false; }
};

struct Decoded {
  std::unique_ptr<Decoder> decoder;
  std::string format;  // "wav" or "vorbis"
};

// Recognises the content at the descriptor's current position (which must be the file's
// start) and opens a decoder. Refused: anything but RIFF/WAVE or Ogg, a WAV encoding outside
// the covered set (see README.md), an Ogg file that is not Vorbis or holds more than one
// logical stream (chained). Errors are plain texts beginning "codec: ".
Result<Decoded> OpenDecoder(int fd);

// The structural walk of an Ogg file's pages from the current position: whole pages only
// (27-byte header "OggS" with version 0, segment table, body), ending exactly at a page boundary
// after at least one page, the last page carrying the end-of-stream flag. No checksum is checked.
// The descriptor is positioned back at the file's start however the walk ends. Failures are
// `codec::Error`s: "audio.decode" with "ogg_truncated", or "cancelled" when `ctx` is done.
dovira::Error WalkOggPages(const Context& ctx, int fd);

}  // namespace dovira::codec

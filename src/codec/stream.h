// Opening audio files for playback and analysis: `Open` checks the file against the caller's
// format claim and byte limit, walks Ogg pages, and decodes the whole file once (the validation
// pass) so that a stream that opens is complete, finite and at most 24 hours long.
//
// A Stream is read and positioned by one consumer at a time; `Close` may be called from any
// thread, more than once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/fs.h"
#include "base/result.h"
#include "codec/decoder.h"
#include "codec/errors.h"

namespace dovira::codec {

// The reads of the validation pass, in frames.
inline constexpr int64_t kValidationFrames = 4096;

class Stream final : public Decoder {
 public:
  ~Stream() override;
  int SampleRate() const override { return decoder_->SampleRate(); }
  int Channels() const override { return decoder_->Channels(); }
  // The frame count of the validation pass (not the decoder's own figure).
  int64_t Len() const override { return length_; }
  ReadResult Read(float* buf, size_t cap) override { return decoder_->Read(buf, cap); }
  dovira::Error SetPosition(int64_t frame) override { return decoder_->SetPosition(frame); }
  bool VorbisChannelOrder() const override { return decoder_->VorbisChannelOrder(); }
  // Closes the decoder and then the file; only the first call does work. Always succeeds.
  dovira::Error Close();

 private:
  friend Result<std::unique_ptr<Stream>> Open(const Context&, fs::UniqueFd, std::string_view, int64_t);
  friend Result<std::unique_ptr<Stream>> OpenOnDrive(const Context&, fs::UniqueFd, std::string_view, int64_t,
                                                     const std::string&);
  Stream(std::unique_ptr<Decoder> decoder, fs::UniqueFd file, int64_t length)
      : decoder_(std::move(decoder)), file_(std::move(file)), length_(length) {}

  std::unique_ptr<Decoder> decoder_;
  fs::UniqueFd file_;
  int64_t length_;
  std::once_flag closeOnce_;
};

// Opens `file` (which the stream then owns; on failure it is closed) as `format` ("wav" or
// "ogg"), refusing files above `limit` bytes. Every refusal is a `codec::Error`; on success the
// stream is positioned at frame 0.
Result<std::unique_ptr<Stream>> Open(const Context& ctx, fs::UniqueFd file, std::string_view format, int64_t limit);

// `Open` of a file on the media drive, named `path`: its reads run as calls of the drive
// (base/drive.h), the validation pass a few reads per call, so that a read the drive does not
// answer ends the opening within the bound with the drive's `NotAnswering`, while a long file on a
// slow but answering drive is decoded however long it takes. The context's end refuses it as
// `Open` does. The stream's own reads afterwards are the caller's to bound.
Result<std::unique_ptr<Stream>> OpenOnDrive(const Context& ctx, fs::UniqueFd file, std::string_view format,
                                            int64_t limit, const std::string& path);

namespace test_seam {
// Wraps every decoder `Open` makes (null: none), so tests can make it misbehave in ways no file
// does (impossible counts, faults, failed seeks).
using DecoderWrapper = std::function<std::unique_ptr<Decoder>(std::unique_ptr<Decoder>)>;
void setDecoderWrapper(DecoderWrapper wrap);
}  // namespace test_seam

}  // namespace dovira::codec

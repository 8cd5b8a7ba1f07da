// 16 kHz mono 16-bit PCM WAV for speech recognition, made from a source's playable audio:
// decoded natively, mixed down to mono, resampled with a polyphase windowed-sinc filter, and
// written under a temporary name that is renamed into place only once it is complete on disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "asr/errors.h"

namespace dovira::asr {

struct PCMRequest {
  std::string Input;           // absolute path of the audio file
  std::string Format;          // as codec::Open takes it
  std::string Dir;             // absolute path of an existing folder (not a link)
  int64_t MaxInputBytes = 0;   // 0: 1 GiB
  int64_t MaxOutputBytes = 0;  // 0: 128 MiB; 46 to 4,294,967,295
  std::chrono::nanoseconds MaxDuration{0};  // 0: one hour; at most 24 hours
};

struct PCMResult {
  std::string Path;  // Dir + "/pcm-<random>.wav"
  int64_t Samples = 0;
  int64_t DurationMs = 0;
  int64_t Bytes = 0;
};

// Every failure is an asr::Error (or the decoder's own code and reason); no file is left under
// either name after a failure.
Result<PCMResult> PreparePCM(const Context& ctx, const PCMRequest& req);

// The 44-byte header of a 16 kHz mono 16-bit WAV holding `n` samples.
std::string wavHeader(int64_t n);

}  // namespace dovira::asr

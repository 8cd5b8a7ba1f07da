// The import's audio preparation and its helpers for external programs: sniffing natively
// playable audio, measuring a file by decoding it completely, and the Ogg page walk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "ingest/interfaces.h"
#include "ingest/mp4.h"

namespace dovira::ingest {

// "wav", "ogg" (Vorbis) or "" (not natively playable) from a file's first bytes.
std::string sniffNative(std::string_view head);

// The decoded length in milliseconds of the file behind `fd` (positioned anywhere; read from its
// start). Failures: "audio.decode" with "decode", "parameters", "samples", "nonfinite",
// "duration_limit", "truncated", "read", "ogg_truncated" or "decoder_panic"; an ended token
// gives the token's own error.
Result<int64_t> decodedDuration(const Context& ctx, int fd);

// The Ogg page walk as the import reports it ("audio.decode"/"ogg_truncated"; an ended token
// between pages gives the token's own error).
dovira::Error completeOgg(const Context& ctx, int fd);

// The `MeasureAudioFunc` over the real decoder: natively playable files only.
Result<MeasuredAudio> measureDecoded(const Context& ctx, const std::string& path);

}  // namespace dovira::ingest

#include <map>
#include <memory>
#include <vector>

#include "toolchain/toolchain.h"

namespace dovira::ingest {

// Turns any input the player cannot decode into Ogg Vorbis with ffmpeg, and measures the result.
class Media final : public AudioProcessor {
 public:
  // Null: a detector with default options per lookup.
  const toolchain::Detector* Tools = nullptr;
  // Null: a runner without process registry.
  std::shared_ptr<const toolchain::Executor> Runner;

  Result<ingest::Audio> Prepare(const Context& ctx, const std::string& inputPath, const std::string& folder,
                                const std::string& decoder) override;
};

struct Resolved {
  std::map<std::string, std::string> Env;
  toolchain::ToolStatus Status;
};
// The tool's status (not refreshed) and the environment for its runs.
Result<Resolved> resolve(const Context& ctx, const toolchain::Detector* tools, const std::string& name);

// The import error of a failed run of an external program.
dovira::Error processError(const std::string& code, const std::string& reason, const std::vector<std::string>& hide,
                           const toolchain::Result& run);

}  // namespace dovira::ingest

// The web-address fetcher over yt-dlp: metadata, audio, video, thumbnail and English subtitles,
// each one run of the program with fixed leading arguments, progress read from its output lines
// and failures classified from its error output.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ingest/interfaces.h"
#include "toolchain/toolchain.h"

namespace dovira::ingest {

class YtDlpFetcher final : public Fetcher {
 public:
  const toolchain::Detector* Tools = nullptr;              // null: a default detector per call
  std::shared_ptr<const toolchain::Executor> Runner;       // null: a runner without registry
  std::chrono::milliseconds Timeout{0};                    // 0: 15 minutes
  int64_t MaxBytes = 0;                                    // 0: 1 GiB

  Result<ingest::Metadata> Probe(const Context& ctx, const std::string& url) override;
  Result<std::string> Audio(const Context& ctx, const std::string& url, const std::string& folder, bool builtin,
                            ProgressFunc progress) override;
  Result<std::string> Video(const Context& ctx, const std::string& url, const std::string& folder, int64_t maxHeight,
                            ProgressFunc progress) override;
  Result<std::string> Thumbnail(const Context& ctx, const std::string& url, const std::string& folder) override;
  Result<ingest::Subtitle> Transcript(const Context& ctx, const std::string& url, const std::string& folder,
                                      const ingest::Metadata& meta) override;

 private:
  Result<toolchain::Result> run(const Context& ctx, const std::string& url, const std::string& folder,
                                ProgressFunc progress, std::vector<std::string> args);
};

// The English language tags of a set, "en" first, the rest in byte order.
std::vector<std::string> english(const std::vector<std::string>& names);
// A yt-dlp output template naming `name` in `folder`: the folder part with "%" written "%%".
std::string outputTemplate(const std::string& folder, const std::string& name);
// The value of a "dovira:" progress line as a fraction, when it is one.
std::optional<double> progressLine(std::string_view line);
// A regular-expression literal of a text (metacharacters escaped with a backslash).
std::string regexLiteral(std::string_view text);

}  // namespace dovira::ingest

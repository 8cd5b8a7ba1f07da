// Speech recognition with whisper.cpp's command-line program: `Whisper::Transcribe` checks the
// program's version and the model file, runs the recognition with word-level output, follows
// its progress lines, watches the size of its JSON output while it runs, and turns that output
// into one segment per recognised word. `GroupCues` joins those words into sentence cues.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "asr/errors.h"
#include "asr/models.h"
#include "base/context.h"
#include "base/result.h"
#include "toolchain/toolchain.h"
#include "transcript/transcript.h"

namespace dovira::asr {

using Executor = toolchain::Executor;

struct Config {
  std::string Executable;                     // absolute path of whisper-cli
  std::string Dir;                            // existing folder (not a link) for work folders
  std::map<std::string, std::string> Environment;
  std::shared_ptr<const Executor> Runner;     // none: a process runner without a registry
  std::chrono::milliseconds Timeout{0};       // 0: 30 minutes
  std::chrono::milliseconds VersionTimeout{0};  // 0: 5 s, the limit of the version check
  int64_t MaxJSONBytes = 0;                   // 0: 8 MiB; 1 byte to 64 MiB
  int64_t MaxWAVBytes = 0;                    // 0: 128 MiB; 1 byte to 1 GiB
  int64_t MaxStdout = 0;                      // 0: 1 MiB
  int64_t MaxStderr = 0;                      // 0: 1 MiB
  bool UseGPU = false;
};

struct Word {
  std::string Text;
  int64_t StartMs = 0;
  int64_t EndMs = 0;
  friend bool operator==(const Word&, const Word&) = default;
};

// One recognised word; `Words` holds that same word once.
struct Segment {
  int64_t StartMs = 0;
  int64_t EndMs = 0;
  std::string Text;
  std::vector<Word> Words;
  friend bool operator==(const Segment&, const Segment&) = default;
};

struct TranscribeRequest {
  std::string Input;      // absolute path of a 16 kHz mono WAV
  std::string ModelPath;  // absolute path of the model file
  std::string Language;   // empty: "en"
  asr::Model Model;
  int Threads = 0;        // 0: logical processors - 1, within 1..8
};

struct TranscribeResult {
  std::vector<Segment> Segments;
  std::string Language;
  std::string Version;  // "1.9.5"
};

struct Progress {
  int Percent = 0;
};
using ProgressFunc = std::function<void(Progress)>;

class Whisper {
 public:
  // Safe for several calls at once; each call has its own work folder, removed when it returns.
  Result<TranscribeResult> Transcribe(const Context& ctx, const ProgressFunc& progress,
                                      const TranscribeRequest& req) const;
  const Config& config() const { return cfg_; }

 private:
  friend Result<Whisper> NewWhisper(Config cfg);
  explicit Whisper(Config cfg) : cfg_(std::move(cfg)) {}
  Config cfg_;
};

Result<Whisper> NewWhisper(Config cfg);

// The words of whisper-cli's full JSON output (one per segment, as "--max-len 1" makes it),
// without its special tokens and bracketed non-speech labels; times clamped to `durationMs`.
Result<std::vector<Segment>> parseWords(std::string_view bytes, int64_t durationMs);

// Whether "major.minor.patch" from the version line is one this program can drive.
bool versionSupported(int64_t major, int64_t minor, int64_t patch);

// Follows "progress = N%" lines: reports each value (clamped to 0..100) above the last one
// reported. Not thread safe; the runner calls it from one task.
class ProgressFollower {
 public:
  explicit ProgressFollower(ProgressFunc f) : f_(std::move(f)) {}
  void line(std::string_view text);

 private:
  ProgressFunc f_;
  int last_ = -1;
};

// Joins the recognised words into sentence cues whose words are exactly the recognised ones.
Result<std::vector<transcript::Cue>> GroupCues(const TranscribeResult& result, int64_t durationMs);

}  // namespace dovira::asr

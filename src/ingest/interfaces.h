// What the import manager and its pipeline reach the outside through: the downloader, the audio
// preparation, speech recognition and the learning database. The runtime hands the real ones to
// `Open`; tests hand fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "ingest/manifest.h"
#include "store/sources.h"
#include "transcript/transcript.h"

namespace dovira::ingest {

// A download's progress, 0 to 1; may be called from any thread, many times a second.
using ProgressFunc = std::function<void(double)>;

class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // Downloads the address's audio into the folder; `builtin` asks for natively playable audio.
  virtual Result<std::string> Audio(const Context& ctx, const std::string& url, const std::string& folder,
                                    bool builtin, ProgressFunc progress) = 0;
  virtual Result<ingest::Metadata> Probe(const Context& ctx, const std::string& url) = 0;
  virtual Result<std::string> Thumbnail(const Context& ctx, const std::string& url, const std::string& folder) = 0;
  // The English subtitles, or an empty Subtitle when there are none.
  virtual Result<ingest::Subtitle> Transcript(const Context& ctx, const std::string& url, const std::string& folder,
                                              const ingest::Metadata& meta) = 0;
  virtual Result<std::string> Video(const Context& ctx, const std::string& url, const std::string& folder,
                                    int64_t maxHeight, ProgressFunc progress) = 0;
};

class AudioProcessor {
 public:
  virtual ~AudioProcessor() = default;
  // Makes the playable audio inside the folder from the input file and measures it.
  virtual Result<ingest::Audio> Prepare(const Context& ctx, const std::string& inputPath, const std::string& folder,
                                        const std::string& decoder) = 0;
};

class Transcriber {
 public:
  virtual ~Transcriber() = default;
  virtual Result<std::vector<transcript::Cue>> Transcribe(const Context& ctx, const std::string& audioPath) = 0;
};

struct TranscriptionInput {
  std::string Path;
  std::string Format;
  std::string Dir;
  int64_t DurationMs = 0;
};

struct Transcription {
  std::vector<transcript::Cue> Cues;
  bool Finalized = false;  // the cues are final sentence cues
};

// A transcriber that also reports progress; used instead of `Transcribe` when offered.
class ProgressTranscriber {
 public:
  virtual ~ProgressTranscriber() = default;
  virtual Result<Transcription> TranscribeProgress(const Context& ctx, const TranscriptionInput& in,
                                                   ProgressFunc progress) = 0;
};

// The learning database as the import engine uses it. `GetSource` reports a missing row with
// the store's not-found error (store::ErrNotFound).
class Repository {
 public:
  virtual ~Repository() = default;
  virtual Result<store::Source> GetSource(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<store::Segment>> ListSegments(const Context& ctx, const std::string& sourceID,
                                                           const store::Page& page) = 0;
  virtual Result<std::vector<store::Source>> ListSources(const Context& ctx, const store::Page& page) = 0;
  virtual dovira::Error PutSource(const Context& ctx, const store::Source& src) = 0;
  // Sets only the status of the row while its audio is `audioPath` (and its status `from`, when
  // given); whether it did. What changes a row that others may edit meanwhile uses this, never a
  // `PutSource` of a copy read earlier.
  virtual Result<bool> SetSourceStatus(const Context& ctx, const std::string& id, const std::string& audioPath,
                                       const std::optional<std::string>& from, const std::string& to) = 0;
  virtual dovira::Error ReplaceSegments(const Context& ctx, const std::string& sourceID,
                                        const std::vector<store::Segment>& rows) = 0;
};

// The learning store as a Repository. The store must outlive it.
class StoreRepository final : public Repository {
 public:
  explicit StoreRepository(store::Store& s) : s_(s) {}
  Result<store::Source> GetSource(const Context& ctx, const std::string& id) override {
    return store::GetSource(ctx, s_, id);
  }
  Result<std::vector<store::Segment>> ListSegments(const Context& ctx, const std::string& sourceID,
                                                   const store::Page& page) override {
    return store::ListSegments(ctx, s_, sourceID, page);
  }
  Result<std::vector<store::Source>> ListSources(const Context& ctx, const store::Page& page) override {
    return store::ListSources(ctx, s_, page);
  }
  dovira::Error PutSource(const Context& ctx, const store::Source& src) override {
    return store::PutSource(ctx, s_, src);
  }
  Result<bool> SetSourceStatus(const Context& ctx, const std::string& id, const std::string& audioPath,
                               const std::optional<std::string>& from, const std::string& to) override {
    return store::SetSourceStatus(ctx, s_, id, audioPath, from, to);
  }
  dovira::Error ReplaceSegments(const Context& ctx, const std::string& sourceID,
                                const std::vector<store::Segment>& rows) override {
    return store::ReplaceSegments(ctx, s_, sourceID, rows);
  }

 private:
  store::Store& s_;
};

// Measures an audio file the program decodes itself: its format ("wav", "ogg") and duration.
struct MeasuredAudio {
  std::string Format;
  int64_t DurationMs = 0;
};
using MeasureAudioFunc = std::function<Result<MeasuredAudio>(const Context& ctx, const std::string& path)>;

// A stand-in measurement until the decoder is wired in: reads a RIFF/WAVE file's header and
// gives the duration its data chunk holds. Anything else is "audio.unsupported_format".
Result<MeasuredAudio> measureWav(const Context& ctx, const std::string& path);

// Stand-ins for tests that do not run the tools: an audio preparation for natively playable
// input only (as `measure` accepts it; it stays "download.audio", everything else would need
// ffmpeg, which this one does not run), and a fetcher whose every call fails with
// "toolchain.missing"/"yt_dlp". The manager never puts them in on its own.
std::shared_ptr<AudioProcessor> nativeProcessor(MeasureAudioFunc measure);
std::shared_ptr<Fetcher> unavailableFetcher();

}  // namespace dovira::ingest

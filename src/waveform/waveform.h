// Waveform peaks: one byte per 10 ms of a source's audio (the largest sample magnitude in that
// stretch, scaled to 0..255), computed once in the background and kept in a peak file beside the
// audio. The file is bound to the exact audio file it was made from (a stamp of its path, size
// and modification time) and to its own content (a digest), and ranges of at most 60 s are
// served from it.
//
// All methods are safe from any thread. Generations run one at a time in the whole process.
// The audio and peak files lie on the media drive, which may stop answering: their stats, opens
// and reads, the decoder's too, go through the drive's bounded calls, and no lock is held across
// one; so a source whose drive hangs holds the generations of the others up for the bound at most.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/fs.h"
#include "base/result.h"

namespace dovira::waveform {

// The one error for every unusable source, path or peak file.
extern const Error ErrUnavailable;  // "waveform unavailable"

struct Source {
  std::string ID;
  std::string Path;    // absolute path of the audio file, inside the import root
  std::string Format;  // as codec::Open takes it
  int64_t DurationMs = 0;
};

// The decoding step: the peak bytes of an open audio file, named `path` on its drive.
using DecodeFn = std::function<Result<std::vector<uint8_t>>(const Context&, fs::UniqueFd file, const std::string& format,
                                                            const std::string& path)>;

// The real decoding step over codec::OpenOnDrive (byte limit 1 GiB): every read of the audio is a
// call of the drive, so a read that does not answer ends it within the bound with the drive's error.
Result<std::vector<uint8_t>> decodeAudio(const Context& ctx, fs::UniqueFd file, const std::string& format,
                                         const std::string& path);

struct Options {
  const Clock* clock = nullptr;                          // for the back-off; the system clock by default
  std::chrono::milliseconds jobLimit{10 * 60 * 1000};    // each generation, the wait for the slot included
  DecodeFn decode;                                       // decodeAudio by default
};

// The peak-file path of a source's audio: the audio's folder joined with ".waveform-", the
// SHA-256 of the id in hex, and ".peaks". Empty when the audio path is empty.
std::string Path(const std::string& audioPath, const std::string& sourceID);

class Manager {
 public:
  static Result<std::unique_ptr<Manager>> Open(const Context& ctx, const std::string& importRoot, Options opts = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The values of [fromMs, toMs), or nothing; a valid request whose peak file is missing, stale
  // or damaged schedules its generation.
  std::optional<std::vector<int>> Get(const Source& src, int64_t fromMs, int64_t toMs);
  // Get of the first 10 ms, for scheduling alone.
  void Ensure(const Source& src);
  // Cancels the source's generation, if any, and waits until its task has ended, or at most
  // the drive's bound for a task stuck on a drive that stopped answering. A cancelled task that
  // ends later publishes nothing.
  void Cancel(const std::string& sourceID);
  // Stops every generation and waits for them (at most the drive's bound for tasks stuck on the
  // drive, which are left to end on their own); only the first call does work.
  Error Close();
  // Waits until the source has no generation queued or running, without cancelling it.
  void TEST_WaitIdle(const std::string& sourceID);

 private:
  // Everything a generation's task uses: shared with it, since a task stuck in a read of the
  // drive may outlive the manager.
  struct Core;
  explicit Manager(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

// Test seam: called in a generation after the temporary peak file is written and before the
// audio is stamped again for the rename. Pass an empty function to remove it.
void TEST_SetBeforePublish(std::function<void()> hook);
// Test seam: called in a generation with its context once the rename published the peak file, and
// before it looks whether a cancellation came meanwhile. Pass an empty function to remove it.
void TEST_SetAfterRename(std::function<void(const Context&)> hook);

}  // namespace dovira::waveform

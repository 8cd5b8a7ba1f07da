/*
 * Measures WAV files in-process and supplies a processor and a fetcher for running without
 * external tools. measureWav walks the RIFF chunks with positioned reads and works out the
 * duration from header fields and the data length, without decoding samples. The processor passes
 * measurement to the function it was given and narrows foreign errors to one decode failure; the
 * fetcher answers each request with the same missing-tool error. Callers reach both classes
 * through the factories at the end, which hand them out as shared interface pointers.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "base/fs.h"
#include "ingest/folder.h"
#include "ingest/interfaces.h"

namespace dovira::ingest {

namespace {

// The top byte is made unsigned before the shift: as an int, a byte of 0x80 or more moved up by 24
// would run into the sign bit.
uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

class Native final : public AudioProcessor {
 public:
  explicit Native(MeasureAudioFunc measure) : measure_(std::move(measure)) {}
  Result<ingest::Audio> Prepare(const Context& ctx, const std::string& inputPath, const std::string&,
                                const std::string& decoder) override {
    if (decoder == "ffmpeg") return fail("toolchain.missing", "ffmpeg");
    auto m = measure_(ctx, inputPath);
    if (!m) {
      // Errors that asIngest recognises pass through with their own code, so an unsupported format
      // stays distinct from a failed decode.
      if (asIngest(m.error())) return m.error();
      return fail("audio.decode", "decode");
    }
    // Nothing is converted or copied: the result names the input file itself, which must therefore
    // already lie in the job's folder.
    return ingest::Audio{baseName(inputPath), m->Format, m->DurationMs};
  }

 private:
  MeasureAudioFunc measure_;
};

class Unavailable final : public Fetcher {
  static dovira::Error missing() { return fail("toolchain.missing", "yt_dlp"); }

 public:
  Result<std::string> Audio(const Context&, const std::string&, const std::string&, bool, ProgressFunc) override {
    return missing();
  }
  Result<ingest::Metadata> Probe(const Context&, const std::string&) override { return missing(); }
  Result<std::string> Thumbnail(const Context&, const std::string&, const std::string&) override { return missing(); }
  Result<ingest::Subtitle> Transcript(const Context&, const std::string&, const std::string&,
                                      const ingest::Metadata&) override {
    return missing();
  }
  Result<std::string> Video(const Context&, const std::string&, const std::string&, int64_t, ProgressFunc) override {
    return missing();
  }
};

}  // namespace

Result<MeasuredAudio> measureWav(const Context& ctx, const std::string& path) {
  if (ctx.done()) return ctx.err();
  auto unsupported = [] { return fail("audio.unsupported_format", "ffmpeg_required"); };
  auto broken = [] { return fail("audio.decode", "wav_header"); };
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOFOLLOW refuses a
  // symlink as the last path element; the S_ISREG check then rejects whatever else is not a plain
  // file.
  int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return fail("store.io", "read", true);
  fs::UniqueFd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("store.io", "read", true);
  const int64_t size = st.st_size;
  unsigned char head[12];
  if (::pread(fd.get(), head, 12, 0) != 12) return unsupported();
  if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return unsupported();
  int64_t off = 12;
  uint32_t byteRate = 0;
  uint16_t blockAlign = 0;
  bool haveFmt = false;
  while (off + 8 <= size) {
    unsigned char ch[8];
    if (::pread(fd.get(), ch, 8, off) != 8) return broken();
    const uint32_t len = le32(ch + 4);
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      unsigned char f[16];
      if (len < 16 || ::pread(fd.get(), f, 16, off + 8) != 16) return broken();
      const uint16_t format = le16(f);
      if (format != 1 && format != 3 && format != 0xFFFE) return unsupported();
      byteRate = le32(f + 8);
      blockAlign = le16(f + 12);
      // blockAlign and byteRate are divisors in the data branch, so zero has to be refused here.
      if (le16(f + 2) == 0 || le32(f + 4) == 0 || byteRate == 0 || blockAlign == 0) return broken();
      haveFmt = true;
    } else if (std::memcmp(ch, "data", 4) == 0) {
      if (!haveFmt) return broken();
      // A data chunk that claims more than the file holds is cut short: count what is there.
      int64_t bytes = std::min<int64_t>(len, size - off - 8);
      // Only whole sample blocks count: with a blockAlign of 4, 10 bytes become 8.
      bytes -= bytes % blockAlign;
      if (bytes <= 0) return fail("audio.decode", "empty");
      // At 176400 bytes per second, 88200 bytes give 88200 * 1000 / 176400 = 500 ms; fractions of
      // a millisecond are dropped.
      return MeasuredAudio{"wav", bytes * 1000 / byteRate};
    }
    off += 8 + len + (len & 1);
  }
  return broken();
}

std::shared_ptr<AudioProcessor> nativeProcessor(MeasureAudioFunc measure) {
  return std::make_shared<Native>(std::move(measure));
}

std::shared_ptr<Fetcher> unavailableFetcher() { return std::make_shared<Unavailable>(); }

}  // namespace dovira::ingest

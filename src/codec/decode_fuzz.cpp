// libFuzzer harness (-DDOVIRA_BUILD_FUZZ=ON, see cmake/DoviraFuzz.cmake): a WAV or Ogg Vorbis
// file through the player's `Open` (Ogg page walk, decoder, validation pass), then a second full
// read and a positioned one. Input starting "OggS" is opened as "ogg", anything else as "wav".
// Traps when a stream that opened breaks what `Open` promises: a second read from frame 0 gives
// the validation pass's frame count again, every sample finite, whole frames only.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "codec/stream.h"

using namespace dovira;

namespace {

// Reads to the end; the frame count, or -1 when the decoder fails on the way.
int64_t readAll(codec::Stream& s, std::vector<float>& buf) {
  const int ch = s.Channels();
  int64_t frames = 0;
  for (;;) {
    codec::ReadResult r = s.Read(buf.data(), buf.size());
    if (r.samples < 0 || r.samples > static_cast<int64_t>(buf.size()) || r.samples % ch != 0) __builtin_trap();
    for (int64_t i = 0; i < r.samples; ++i) {
      if (!std::isfinite(buf[static_cast<size_t>(i)])) __builtin_trap();
    }
    frames += r.samples / ch;
    if (is(r.err, codec::ErrEndOfStream)) return frames;
    if (r.err || r.samples == 0) return -1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fs::UniqueFd fd(::memfd_create("audio", MFD_CLOEXEC));
  if (!fd.valid()) __builtin_trap();
  for (size_t at = 0; at < size;) {
    ssize_t n = ::write(fd.get(), data + at, size - at);
    if (n <= 0) __builtin_trap();
    at += static_cast<size_t>(n);
  }
  ::lseek(fd.get(), 0, SEEK_SET);
  const bool ogg = size >= 4 && std::memcmp(data, "OggS", 4) == 0;
  auto opened = codec::Open(Context::background(), std::move(fd), ogg ? "ogg" : "wav", 1 << 24);
  if (!opened) {
    if (!as<codec::Error>(opened.error())) __builtin_trap();
    return 0;
  }
  codec::Stream& s = **opened;
  const int64_t frames = s.Len();
  if (frames < 1) __builtin_trap();
  std::vector<float> buf(static_cast<size_t>(s.Channels()) * codec::kValidationFrames);
  if (readAll(s, buf) != frames) __builtin_trap();
  if (!s.SetPosition(frames / 2)) {
    const int64_t rest = readAll(s, buf);
    if (rest > frames) __builtin_trap();
  }
  (void)s.Close();
  return 0;
}

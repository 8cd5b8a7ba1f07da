// libFuzzer harness (built with -DDOVIRA_BUILD_FUZZ=ON and clang; never in CI): the MP4 box walk
// that decides whether an imported "ftyp" file goes to ffmpeg, on a memory file of the input.
// Seeds (fuzz-seeds/, made by Debian's ffmpeg): AAC in MP4 with the "moov" box last and first,
// a fragmented file, and H.264 video with and without a sound track; and two cut from those: the
// first with an ID3v1 tag appended, the second cut off inside its media data.
//
//   build-fuzz/src/ingest/mp4_fuzz -max_len=65536 CORPUS_DIR build-fuzz/fuzz-seeds/mp4_fuzz
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "ingest/mp4.h"

using namespace dovira::ingest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("mp4_fuzz", MFD_CLOEXEC);
  if (fd < 0) __builtin_trap();
  for (size_t at = 0; at < size;) {
    ssize_t n = ::write(fd, data + at, size - at);
    if (n <= 0) __builtin_trap();
    at += static_cast<size_t>(n);
  }
  const Mp4Track first = mp4SoundTrack(fd);
  // The walk reads with pread only: a second walk over the same file gives the same answer.
  if (mp4SoundTrack(fd) != first) __builtin_trap();
  // A box takes at least 8 bytes and the walk reads none more than twice: a file this small
  // cannot reach the cap unless the walk goes round in circles.
  if (first == Mp4Track::TooManyBoxes && size < 4 * static_cast<size_t>(kMp4MaxBoxes)) __builtin_trap();
  ::close(fd);
  return 0;
}

/*
 * Recognises audio content by its magic bytes and, separately, checks that an Ogg file is a run of
 * whole pages. Both functions start from the descriptor's current offset but look at the file with
 * pread, which leaves that offset alone, so OpenDecoder hands the WAV or Vorbis opener a
 * descriptor still at the content's start. WalkOggPages seeks to 0 on its way out instead.
 */
#include "codec/decoder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "codec/errors.h"
#include "codec/internal.h"

namespace dovira::codec {

const dovira::Error ErrEndOfStream = newError("codec: end of stream");

namespace internal {

ssize_t preadFull(int fd, void* buf, size_t n, off_t offset) {
  size_t got = 0;
  auto* p = static_cast<char*>(buf);
  while (got < n) {
    ssize_t r = ::pread(fd, p + got, n - got, offset + static_cast<off_t>(got));
    if (r < 0) {
      // An interrupted call has transferred nothing, so the same range is asked for again.
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

dovira::Error decoderError(const std::string& what) { return newError("codec: " + what); }

}  // namespace internal

Result<Decoded> OpenDecoder(int fd) {
  off_t start = ::lseek(fd, 0, SEEK_CUR);
  if (start < 0) return internal::decoderError("cannot tell the position");
  unsigned char magic[12] = {};
  ssize_t n = internal::preadFull(fd, magic, sizeof magic, start);
  if (n < 0) return internal::decoderError("read failed");
  if (n >= 12 && std::memcmp(magic, "RIFF", 4) == 0 && std::memcmp(magic + 8, "WAVE", 4) == 0) {
    DV_ASSIGN_OR_RETURN(auto d, internal::openWav(fd));
    return Decoded{std::move(d), "wav"};
  }
  if (n >= 4 && std::memcmp(magic, "OggS", 4) == 0) {
    DV_ASSIGN_OR_RETURN(auto d, internal::openVorbis(fd));
    return Decoded{std::move(d), "vorbis"};
  }
  return internal::decoderError("unrecognised content");
}

dovira::Error WalkOggPages(const Context& ctx, int fd) {
  off_t pos = ::lseek(fd, 0, SEEK_CUR);
  auto truncated = [&] {
    ::lseek(fd, 0, SEEK_SET);
    return makeError<Error>("audio.decode", "ogg_truncated");
  };
  struct stat st{};
  if (pos < 0 || ::fstat(fd, &st) != 0) return truncated();
  const off_t size = st.st_size;
  int64_t pages = 0;
  bool lastEos = false;
  unsigned char header[27];
  unsigned char lacing[255];
  while (!ctx.done()) {
    ssize_t n = internal::preadFull(fd, header, sizeof header, pos);
    // An empty file fails on the page count, and one cut after a whole page fails on the flag.
    if (n == 0 && pos >= size && pages > 0 && lastEos) {
      ::lseek(fd, 0, SEEK_SET);
      return {};
    }
    if (n != static_cast<ssize_t>(sizeof header) || std::memcmp(header, "OggS", 4) != 0 || header[4] != 0) {
      return truncated();
    }
    const int segments = header[26];
    // The table's entries add up to the body size: segments of 255, 255 and 10 make a page of 27 +
    // 3 + 520 = 550 bytes.
    if (internal::preadFull(fd, lacing, segments, pos + 27) != segments) return truncated();
    off_t body = 0;
    for (int i = 0; i < segments; ++i) body += lacing[i];
    pos += 27 + segments + body;
    // The body is skipped unread. Without this check the next read would return 0 past the end,
    // and a last page cut inside its body would pass.
    if (pos > size) return truncated();
    ++pages;
    lastEos = (header[5] & 4) != 0;
  }
  ::lseek(fd, 0, SEEK_SET);
  return makeError<Error>("audio.decode", "cancelled");
}

}  // namespace dovira::codec

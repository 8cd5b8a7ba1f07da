// Capped decompression over zlib for untrusted input: raw deflate (zip entries, dictzip chunks),
// zlib streams (RFC 1950, with their Adler-32 trailer) and single gzip members (RFC 1952, with
// CRC-32 and ISIZE checked, and the header CRC when present).
//
// Output is capped at the size the caller expects plus one byte: a stream that would inflate
// further stops there, so a bomb costs at most expected + 1 bytes and the caller sees that it
// was too long. A gzip stream is read as exactly one member: decoding stops at the member's
// end and never runs on into a following member (unlike gzread); `consumed` tells where the
// member ended so the caller can refuse what follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <zlib.h>

#include "base/io.h"
#include "base/result.h"

namespace dovira {

enum class InflateMode { Raw, Zlib, Gzip };

// Malformed compressed data (bad block, bad header, truncated zlib header...).
inline const Error ErrInflateCorrupt = newError("inflate: corrupt data");
// The stream decoded but its check value did not match: Adler-32 (zlib), CRC-32 or ISIZE or
// the header CRC (gzip).
inline const Error ErrInflateChecksum = newError("inflate: checksum mismatch");
// The input ended before the end of the compressed stream.
inline const Error ErrInflateTruncated = newError("inflate: truncated data");

struct Inflated {
  std::string data;     // at most expected + 1 bytes
  bool ended = false;   // the stream's end (with its trailer) was reached
  size_t consumed = 0;  // input bytes used; up to the stream's end when `ended`
};

// Inflates `input` in memory. A stream that stops at the cap is no error: `ended` is false and
// `data` holds expected + 1 bytes. Input that ends before the stream does (below the cap) is
// ErrInflateTruncated.
Result<Inflated> inflateCapped(InflateMode mode, std::string_view input, size_t expected);

// The same as a stream: a Reader of the inflated bytes of `source` (borrowed; it must outlive
// this reader). Reads return at most `expected` + 1 bytes in all, then the end; the end of the
// compressed stream also ends the reading (bytes after it are left unread in `source`'s data but
// may have been read into the internal buffer: use `inflateCapped` where that matters).
class InflateReader final : public io::Reader {
 public:
  InflateReader(InflateMode mode, io::Reader& source, uint64_t expected);
  ~InflateReader() override;
  InflateReader(const InflateReader&) = delete;
  InflateReader& operator=(const InflateReader&) = delete;

  Result<size_t> read(void* buf, size_t n) override;
  bool ended() const { return ended_; }
  uint64_t produced() const { return produced_; }

 private:
  z_stream z_{};
  bool init_ = false;
  Error initErr_;
  io::Reader* source_;
  uint64_t cap_;
  uint64_t produced_ = 0;
  bool ended_ = false;
  bool sourceDone_ = false;
  std::string in_;
};

// CRC-32 (IEEE) continued from `crc` (start with 0).
uint32_t crc32Update(uint32_t crc, std::string_view data);

}  // namespace dovira

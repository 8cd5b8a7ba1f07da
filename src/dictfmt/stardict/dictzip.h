// Internal: the layer under the StarDict reader for compressed files: the two rules that turn
// lower-level failures into the component's errors, the sequential decoding of a file that must
// be exactly one gzip member of a known expanded size, and dictzip (a gzip member whose "RA"
// extra field lists independently compressed chunks), checked three ways before use.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <zlib.h>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "dictfmt/stardict/errors.h"

namespace dovira::stardict {

// Nothing for nothing; the four I/O-level values and the context's errors unchanged; an end of
// input "corrupt"; anything else "io".
Error fixedIO(const Error& err);
// The context's errors unchanged; a decoder checksum error "checksum"; anything else "corrupt".
Error compressedError(const Error& err);

// A validated dictzip file.
struct raLayout {
  std::string header;     // the canonical header
  int64_t start = 0;      // where the compressed chunks begin in the file
  int64_t expanded = 0;   // ISIZE
  int chunk = 0;          // CHLEN
  int count = 0;          // CHCNT
};

Result<raLayout> parseRA(const Context& ctx, const io::ReaderAt& in, int64_t size);
Error validateChunk(const Context& ctx, const io::ReaderAt& in, int64_t off, uint32_t w, uint32_t t);
Result<raLayout> validateDictzip(const Context& ctx, const io::ReaderAt& in, int64_t size);

// The canonical header followed by the input's bytes from `start` on.
class raView final : public io::ReaderAt {
 public:
  raView(const io::ReaderAt& in, int64_t inSize, raLayout ra) : in_(in), inSize_(inSize), ra_(std::move(ra)) {}
  Result<size_t> readAt(void* buf, size_t n, int64_t off) const override;
  int64_t size() const { return inSize_ + static_cast<int64_t>(ra_.header.size()) - ra_.start; }

 private:
  const io::ReaderAt& in_;
  int64_t inSize_;
  raLayout ra_;
};

// What random reads of one open file keep between calls: its chunk table, and the chunk
// inflated last (records lie in file order, so a walk over them would otherwise inflate a whole
// chunk once per record, at every start-up). A lookup inflates its chunk only as far as its
// record ends; a later read beyond that inflates the chunk whole.
class chunkCache {
 public:
  struct chunk {
    std::shared_ptr<const std::string> plain;  // the chunk's first bytes, or all of them
    bool whole = false;
  };
  chunk get(int64_t index) const;
  void put(int64_t index, chunk c);

  // Where each chunk's compressed bytes begin in the view, and one more entry for the end.
  std::shared_ptr<const std::vector<int64_t>> table() const;
  void setTable(std::shared_ptr<const std::vector<int64_t>> t);

 private:
  mutable std::mutex mu_;
  int64_t index_ = -1;
  chunk chunk_;
  std::shared_ptr<const std::vector<int64_t>> table_;
};

// Expanded bytes [off, off + n) of a dictzip file read through its view: each chunk that covers
// the range is inflated on its own from the chunk table in the canonical header. Fewer bytes
// than asked come back only at the end of the data. A cache, when given, must belong to this file.
Result<std::string> readRandom(const Context& ctx, const raView& view, int64_t off, int64_t n,
                               chunkCache* cache = nullptr);

// A dictzip file checked in one sequential pass that inflates each chunk once, handing out the
// chunks' expanded bytes in order. It accepts only the layout dictzip writes: the gzip header
// ends where the chunks start, every chunk ends on a byte-aligned block boundary and decodes on
// its own (each chunk starts from an empty window), and the member ends with the file after its
// CRC-32 and size. For such a file validateDictzip's three decodings agree with it byte for byte
// (a chunk that decodes on its own gives the same bytes inside the whole member, and the final
// empty block that the random reads append ends it on that boundary), so its verdict is
// validateDictzip's success. Any failure, or any other layout, ends the pass with
// `ErrNotOnePass` and the caller decides with validateDictzip.
inline const Error ErrNotOnePass = newError("stardict.not_one_pass");

class dictzipPass {
 public:
  // `in` is read in sequence from offset 0 in large pieces and never past `size`.
  dictzipPass(const Context& ctx, const io::ReaderAt& in, int64_t size, const raLayout& ra);
  dictzipPass(const dictzipPass&) = delete;
  dictzipPass& operator=(const dictzipPass&) = delete;

  // Appends the next chunk's expanded bytes to `out`; false after the last chunk.
  Result<bool> next(std::string& out);
  // After the last chunk: the end of the member and its trailer.
  Error finish();

 private:
  // Reads the input bytes [pos_, pos_ + n), which follow those read before.
  Error take(size_t n, std::string& buf);
  // The next chunks, inflated side by side.
  Error batch();

  const Context& ctx_;
  const io::ReaderAt& in_;
  int64_t size_;
  const raLayout& ra_;
  int64_t pos_ = 0;      // input bytes read
  int chunk_ = 0;        // chunks inflated
  std::vector<std::string> ready_;  // inflated, not yet handed out (in reverse order)
  uint32_t crc_ = 0;
};

// One gzip member of `expected` expanded bytes, decoded in sequence.
class gzipStream {
 public:
  static Result<std::unique_ptr<gzipStream>> open(const Context& ctx, const io::ReaderAt& in, int64_t size,
                                                  int64_t expected);
  ~gzipStream();
  gzipStream(const gzipStream&) = delete;
  gzipStream& operator=(const gzipStream&) = delete;

  // Up to n bytes (0 at the member's end).
  Result<size_t> read(void* buf, size_t n);
  // The count must equal the expected size and the input must end right after the member.
  Error finish();

 private:
  gzipStream(const Context& ctx, const io::ReaderAt& in, int64_t size, int64_t expected)
      : ctx_(ctx), in_(in), size_(size), expected_(expected) {}
  Error fill();

  Context ctx_;  // a shared handle: the stream may outlive the caller's copy
  const io::ReaderAt& in_;
  int64_t size_;
  int64_t expected_;
  int64_t pos_ = 0;  // input bytes fetched
  int64_t produced_ = 0;
  z_stream z_{};
  bool init_ = false;
  bool ended_ = false;
  std::string buf_;
};

}  // namespace dovira::stardict

/*
 * Drives zlib's inflate with an output cap of expected + 1 bytes, either over a whole input in
 * memory or as a reader that pulls from a source. Both paths choose the container through the same
 * window bits and turn zlib's failures into the same errors. The spare byte lets a stream of
 * exactly the expected size run on to its end and trailer, while a longer one shows itself by
 * filling it.
 */
#include "base/inflate.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace dovira {

namespace {

// Negative bits mean bare deflate data with no header or trailer, 15 is the largest window (32
// KiB), and adding 16 selects the gzip container.
int windowBits(InflateMode mode) {
  switch (mode) {
    case InflateMode::Raw:
      return -15;
    case InflateMode::Zlib:
      return 15;
    case InflateMode::Gzip:
      return 31;  // gzip only, no automatic zlib detection
  }
  return 15;
}

// zlib reports a failed check value only through its message text; these texts are stable
// across zlib releases.
Error dataError(const z_stream& z) {
  if (z.msg != nullptr) {
    std::string_view m(z.msg);
    if (m == "incorrect data check" || m == "incorrect length check" || m == "header crc mismatch") {
      return ErrInflateChecksum;
    }
  }
  return ErrInflateCorrupt;
}

constexpr uInt kMaxChunk = std::numeric_limits<uInt>::max() / 2;

}  // namespace

Result<Inflated> inflateCapped(InflateMode mode, std::string_view input, size_t expected) {
  z_stream z{};
  if (inflateInit2(&z, windowBits(mode)) != Z_OK) return newError("inflate: out of memory");
  Inflated out;
  // At the maximum value, adding one would wrap to a cap of 0 and nothing would be inflated.
  size_t cap = expected == std::numeric_limits<size_t>::max() ? expected : expected + 1;
  size_t total = 0;
  const auto* in = reinterpret_cast<const Bytef*>(input.data());
  size_t inLeft = input.size();
  Error err;
  // Grow the output in steps rather than reserving `expected` up front: a forged size must not
  // buy a large allocation before any data backs it.
  std::string& data = out.data;
  for (;;) {
    if (total == cap) break;
    // `total` counts real output; the rest of `data` is filler until the final resize. With 200000
    // expected, the buffer grows through 65536, 131072 and 200001 bytes.
    if (data.size() == total) data.resize(std::min(cap, std::max<size_t>(total * 2, 64 * 1024)));
    // The pointers are set afresh each round because the resize may have moved the buffer, and
    // zlib's 32-bit counts can take just part of a very large input or output.
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(std::min<size_t>(inLeft, kMaxChunk));
    z.next_out = reinterpret_cast<Bytef*>(data.data() + total);
    z.avail_out = static_cast<uInt>(std::min<size_t>(data.size() - total, kMaxChunk));
    uInt availIn = z.avail_in, availOut = z.avail_out;
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t usedIn = availIn - z.avail_in, madeOut = availOut - z.avail_out;
    in += usedIn;
    inLeft -= usedIn;
    total += madeOut;
    if (rc == Z_STREAM_END) {
      out.ended = true;
      break;
    }
    // No preset dictionary is ever supplied, so a stream that asks for one ends as corrupt.
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR) {
      err = dataError(z);
      break;
    }
    if (rc == Z_MEM_ERROR) {
      err = newError("inflate: out of memory");
      break;
    }
    if (usedIn == 0 && madeOut == 0) {
      // No progress with room for output: the input ran out, or zlib is stuck on it.
      err = inLeft == 0 ? ErrInflateTruncated : ErrInflateCorrupt;
      break;
    }
  }
  // Every way out of the loop is a break, so zlib's state is freed here before any result or error
  // is returned.
  inflateEnd(&z);
  if (err) return err;
  data.resize(total);
  out.consumed = input.size() - inLeft;
  return out;
}

InflateReader::InflateReader(InflateMode mode, io::Reader& source, uint64_t expected)
    : source_(&source), cap_(expected == std::numeric_limits<uint64_t>::max() ? expected : expected + 1) {
  if (inflateInit2(&z_, windowBits(mode)) == Z_OK) {
    init_ = true;
  } else {
    // A constructor cannot return an error, so it is kept for `read` to report; `init_` also keeps
    // the destructor from ending a state that was never set up.
    initErr_ = newError("inflate: out of memory");
  }
}

InflateReader::~InflateReader() {
  if (init_) inflateEnd(&z_);
}

Result<size_t> InflateReader::read(void* buf, size_t n) {
  if (!init_) return initErr_;
  // A request for 0 bytes must leave here too: without output room inflate could stall and be
  // mistaken for damaged input.
  if (ended_ || produced_ >= cap_ || n == 0) return size_t{0};
  // With 1000 expected and 777 bytes already produced, at most 224 more are allowed.
  n = static_cast<size_t>(std::min<uint64_t>({n, cap_ - produced_, kMaxChunk}));
  for (;;) {
    // `z_.next_in` points into `in_`, so the buffer may be refilled only once zlib has used all of
    // it.
    if (z_.avail_in == 0 && !sourceDone_) {
      in_.resize(64 * 1024);
      DV_ASSIGN_OR_RETURN(size_t k, source_->read(in_.data(), in_.size()));
      if (k == 0) sourceDone_ = true;
      z_.next_in = reinterpret_cast<Bytef*>(in_.data());
      z_.avail_in = static_cast<uInt>(k);
    }
    z_.next_out = static_cast<Bytef*>(buf);
    z_.avail_out = static_cast<uInt>(n);
    uInt availIn = z_.avail_in;
    int rc = inflate(&z_, Z_NO_FLUSH);
    size_t made = n - z_.avail_out;
    produced_ += made;
    if (rc == Z_STREAM_END) {
      ended_ = true;
      return made;
    }
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR) return dataError(z_);
    if (rc == Z_MEM_ERROR) return newError("inflate: out of memory");
    // Returning 0 would mean the end of the data, so when zlib takes input without producing
    // output, as it does for a header, the loop goes on.
    if (made > 0) return made;
    if (availIn == z_.avail_in) {
      // No progress: out of input, or stuck on input zlib will not take.
      if (sourceDone_) return ErrInflateTruncated;
      if (z_.avail_in > 0) return ErrInflateCorrupt;
    }
  }
}

uint32_t crc32Update(uint32_t crc, std::string_view data) {
  uLong c = crc;
  const auto* p = reinterpret_cast<const Bytef*>(data.data());
  size_t left = data.size();
  // Empty data skips the loop and returns `crc` unchanged; zlib's crc32 given a null pointer would
  // return its start value and lose the running one.
  while (left > 0) {
    uInt k = static_cast<uInt>(std::min<size_t>(left, kMaxChunk));
    c = ::crc32(c, p, k);
    p += k;
    left -= k;
  }
  return static_cast<uint32_t>(c);
}

}  // namespace dovira

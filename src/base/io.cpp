/*
 * Implements the sequential and positional readers and the writers over descriptors and memory.
 * The two "full" helpers loop over any reader until the count is met, relying on 0 meaning the end
 * of the data. Positional reads carry their own offset, while the sequential readers advance a
 * private position by what was actually read.
 */
#include "base/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace dovira::io {

Error readFull(Reader& r, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < n) {
    DV_ASSIGN_OR_RETURN(size_t k, r.read(p + got, n - got));
    // A reader returning 0 has ended, so looping on would never finish. Bytes read so far stay in
    // `buf`, but their count is not reported; `n` of 0 succeeds without a read.
    if (k == 0) return ErrUnexpectedEOF;
    got += k;
  }
  return {};
}

Error readFullAt(const ReaderAt& r, void* buf, size_t n, int64_t off) {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < n) {
    DV_ASSIGN_OR_RETURN(size_t k, r.readAt(p + got, n - got, off + static_cast<int64_t>(got)));
    if (k == 0) return ErrUnexpectedEOF;
    got += k;
  }
  return {};
}

Result<size_t> FileReaderAt::readAt(void* buf, size_t n, int64_t off) const {
  // The object knows a descriptor and no file name, so the path in its errors is empty.
  if (off < 0) return fs::pathError("pread", "", EINVAL, "negative offset");
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  // pread may stop early (signals, pipes); keep going until the end of the file or n bytes.
  while (got < n) {
    ssize_t k = ::pread(fd_.get(), p + got, n - got, static_cast<off_t>(off + static_cast<int64_t>(got)));
    if (k < 0) {
      if (errno == EINTR) continue;
      return fs::pathError("pread", "", errno);
    }
    if (k == 0) break;
    got += static_cast<size_t>(k);
  }
  return got;
}

Result<size_t> StringReaderAt::readAt(void* buf, size_t n, int64_t off) const {
  if (off < 0) return newError("io: negative offset");
  // The cast is sound because negative offsets have already been turned away. For 10 bytes of
  // data, offset 8 and `n` 5, the next line yields 2.
  if (static_cast<uint64_t>(off) >= data_.size()) return size_t{0};
  size_t k = std::min(n, data_.size() - static_cast<size_t>(off));
  std::memcpy(buf, data_.data() + off, k);
  return k;
}

Result<size_t> SectionReader::read(void* buf, size_t n) {
  if (pos_ >= end_ || n == 0) return size_t{0};
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), end_ - pos_));
  DV_ASSIGN_OR_RETURN(size_t k, r_->readAt(buf, n, pos_));
  // Moves by the bytes delivered, not those requested, so a short read leaves no gap.
  pos_ += static_cast<int64_t>(k);
  return k;
}

Result<size_t> StringReader::read(void* buf, size_t n) {
  size_t k = std::min(n, data_.size());
  if (k > 0) std::memcpy(buf, data_.data(), k);
  // Only the view shrinks; the bytes stay with their owner.
  data_.remove_prefix(k);
  return k;
}

Result<size_t> FdReader::read(void* buf, size_t n) {
  for (;;) {
    // pread leaves the descriptor's shared offset alone, and `pos_` moves only after success, so a
    // retry reads the same place.
    ssize_t k = ::pread(fd_, buf, n, static_cast<off_t>(pos_));
    if (k < 0) {
      if (errno == EINTR) continue;
      return fs::pathError("pread", "", errno);
    }
    pos_ += k;
    return static_cast<size_t>(k);
  }
}

Error FdWriter::write(const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t k = ::write(fd_, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return fs::pathError("write", "", errno);
    }
    // Without this, a write that accepts nothing would repeat forever. On any error, part of the
    // data may already be written.
    if (k == 0) return ErrShortWrite;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return {};
}

Error StringWriter::write(const void* buf, size_t n) {
  data_.append(static_cast<const char*>(buf), n);
  return {};
}

}  // namespace dovira::io

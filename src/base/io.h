// Byte streams: sequential readers and writers, and positional readers (`ReaderAt`) that many
// threads may use at once because every read names its own offset (pread).
//
// Conventions shared by every implementation: a read returns the number of bytes it placed in
// the buffer; 0 means the end of the data (never "try again"); fewer bytes than asked for are
// allowed before the end. Errors are values; nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/result.h"

namespace dovira::io {

// The data ended before a read that needed a fixed number of bytes was complete.
inline const Error ErrUnexpectedEOF = newError("io: unexpected end of data");
// A write accepted fewer bytes than it was given.
inline const Error ErrShortWrite = newError("io: short write");

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to `n` bytes into `buf`; 0 at the end of the data.
  virtual Result<size_t> read(void* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // All `n` bytes, or an error.
  virtual Error write(const void* buf, size_t n) = 0;
};

// Reads at explicit offsets. Implementations must be safe for concurrent calls from several
// threads (they keep no position).
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Up to `n` bytes from `off` into `buf`; fewer only at the end of the data, 0 at or past it.
  // A negative offset is an error.
  virtual Result<size_t> readAt(void* buf, size_t n, int64_t off) const = 0;
};

// Exactly `n` bytes, else ErrUnexpectedEOF (or the reader's own error).
Error readFull(Reader& r, void* buf, size_t n);
Error readFullAt(const ReaderAt& r, void* buf, size_t n, int64_t off);

// A ReaderAt over an open file descriptor (pread, EINTR retried). Owns the descriptor.
class FileReaderAt final : public ReaderAt {
 public:
  explicit FileReaderAt(fs::UniqueFd fd) : fd_(std::move(fd)) {}
  Result<size_t> readAt(void* buf, size_t n, int64_t off) const override;
  int fd() const { return fd_.get(); }

 private:
  fs::UniqueFd fd_;
};

// A ReaderAt over bytes in memory (the bytes are copied in).
class StringReaderAt final : public ReaderAt {
 public:
  explicit StringReaderAt(std::string data) : data_(std::move(data)) {}
  Result<size_t> readAt(void* buf, size_t n, int64_t off) const override;
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

// A sequential reader over `n` bytes of a ReaderAt starting at `off` (io.SectionReader). Each
// read is one readAt of the underlying reader, which must outlive this one.
class SectionReader final : public Reader {
 public:
  SectionReader(const ReaderAt& r, int64_t off, int64_t n) : r_(&r), pos_(off), end_(off + n) {}
  Result<size_t> read(void* buf, size_t n) override;

 private:
  const ReaderAt* r_;
  int64_t pos_;
  int64_t end_;
};

// A sequential reader over bytes in memory (the view must outlive the reader).
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  Result<size_t> read(void* buf, size_t n) override;

 private:
  std::string_view data_;
};

// Reads a file descriptor it does not own from `start` onwards with pread, so several readers
// over one descriptor keep their own positions.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd, int64_t start = 0) : fd_(fd), pos_(start) {}
  Result<size_t> read(void* buf, size_t n) override;

 private:
  int fd_;
  int64_t pos_;
};

// Writes to a file descriptor it does not own (EINTR retried, short writes continued).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error write(const void* buf, size_t n) override;

 private:
  int fd_;
};

// Appends to a string.
class StringWriter final : public Writer {
 public:
  Error write(const void* buf, size_t n) override;
  std::string& data() { return data_; }

 private:
  std::string data_;
};

}  // namespace dovira::io

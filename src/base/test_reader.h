// A ReaderAt for tests of readers: it reports any size without holding the bytes (a function
// makes them on demand, so a 2 GiB input costs no memory), and it can fail its k-th read.
// Safe for concurrent reads, like every ReaderAt.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/io.h"

namespace dovira::io {

// The error a TestReaderAt returns for its planned failure, unless another is given.
inline const Error ErrTestRead = newError("io: test read failure");

class TestReaderAt final : public ReaderAt {
 public:
  // Fills buf[0..n) with the bytes at [off, off+n); called only inside [0, size).
  using Fill = std::function<void(int64_t off, char* buf, size_t n)>;

  TestReaderAt(int64_t size, Fill fill) : size_(size), fill_(std::move(fill)) {}
  // The bytes of `data`.
  static std::unique_ptr<TestReaderAt> of(std::string data);

  // Set these before reads run concurrently.
  // The k-th call of readAt (counting from 1, over the reader's life) fails with `err` and
  // reads nothing; 0 turns the failure off. Later calls succeed again.
  void failRead(int64_t k, Error err = ErrTestRead) {
    failErr_ = std::move(err);
    failAt_.store(k);
  }
  // Every read from the k-th on fails (a broken disk rather than one bad read).
  void failFrom(int64_t k, Error err = ErrTestRead) {
    failRead(k, std::move(err));
    sticky_ = true;
  }
  // At most `n` bytes per read (to exercise callers' handling of short reads); 0 = no cap.
  void capReads(size_t n) { cap_ = n; }

  int64_t size() const { return size_; }
  int64_t reads() const { return reads_.load(); }

  Result<size_t> readAt(void* buf, size_t n, int64_t off) const override;

 private:
  int64_t size_;
  Fill fill_;
  std::atomic<int64_t> failAt_{0};
  Error failErr_;
  bool sticky_ = false;
  size_t cap_ = 0;
  mutable std::atomic<int64_t> reads_{0};
};

}  // namespace dovira::io

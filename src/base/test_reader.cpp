/*
 * Counts each read, fails it if planned, then clips it to the size and cap and lets the fill
 * function write the bytes.
 */
#include "base/test_reader.h"

#include <algorithm>
#include <cstring>

namespace dovira::io {

std::unique_ptr<TestReaderAt> TestReaderAt::of(std::string data) {
  auto shared = std::make_shared<const std::string>(std::move(data));
  auto size = static_cast<int64_t>(shared->size());
  // The captured pointer keeps the bytes alive as long as the reader.
  return std::make_unique<TestReaderAt>(size, [shared](int64_t off, char* buf, size_t n) {
    std::memcpy(buf, shared->data() + off, n);
  });
}

Result<size_t> TestReaderAt::readAt(void* buf, size_t n, int64_t off) const {
  // Counted first, so failed and past-the-end reads also use up a number.
  int64_t k = reads_.fetch_add(1) + 1;
  int64_t failAt = failAt_.load();
  if (failAt > 0 && (k == failAt || (sticky_ && k > failAt))) return failErr_;
  if (off < 0) return newError("io: negative offset");
  if (off >= size_) return size_t{0};
  size_t m = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - off));
  if (cap_ > 0) m = std::min(m, cap_);
  if (m > 0) fill_(off, static_cast<char*>(buf), m);
  return m;
}

}  // namespace dovira::io

// Runs independent pieces of work on a few threads: the caller's own and up to `workers` - 1
// more, each taking the next piece until none is left. Used where verification of separate
// files or blocks is bound by hashing and inflating rather than by one disk.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace dovira {

template <class Fn>
void forEachParallel(size_t n, size_t workers, const Fn& fn) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < n; i = next++) fn(i);
  };
  const size_t count = std::min(n, std::max<size_t>(workers, 1));
  std::vector<std::thread> threads;
  for (size_t w = 1; w < count; ++w) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
}

// Threads for verification work: the machine's cores, at most `cap`.
inline size_t verifyWorkers(size_t cap = 4) {
  const size_t cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 1, cap);
}

}  // namespace dovira

/*
 * Searches each block for the watched bytes just before the replaced operator delete frees it,
 * with the needle and the count kept per thread and set up by FreedWatch.
 */
#include "base/freed_watch_testutil.h"

#include <malloc.h>
#include <string.h>

#include <cstdlib>
#include <new>

namespace {

thread_local const char* watchData = nullptr;
thread_local size_t watchSize = 0;
thread_local int watchLeaks = 0;

void check(void* p) {
  if (!p || !watchData || watchSize == 0) return;
  // The usable size may exceed the size requested, so a copy in the slack counts too.
  const size_t n = malloc_usable_size(p);
  if (n >= watchSize && memmem(p, n, watchData, watchSize) != nullptr) ++watchLeaks;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kWatching = false;
#else
constexpr bool kWatching = true;
// The default `operator new` takes its memory from malloc, so free gives it back.
void operator delete(void* p) noexcept {
  check(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  check(p);
  std::free(p);
}
#endif

namespace dovira::testing {

FreedWatch::FreedWatch(std::string_view needle) {
  // Overwrites the thread's single slot, so watches on one thread must not overlap.
  watchData = needle.data();
  watchSize = needle.size();
  watchLeaks = 0;
}
FreedWatch::~FreedWatch() {
  watchData = nullptr;
  watchSize = 0;
}
int FreedWatch::leaks() const { return watchLeaks; }
bool FreedWatch::available() { return kWatching; }

}  // namespace dovira::testing

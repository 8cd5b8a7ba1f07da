// Tests only: catches a secret left in memory that is handed back to the allocator. Linking
// freed_watch_testutil.cpp into a test binary replaces the global `operator delete`; while a
// `FreedWatch` lives, every block the watching thread frees through it is searched for the
// watched bytes first. Other threads (a fake server in the same process) are not watched.
#pragma once

#include <string_view>

namespace dovira::testing {

class FreedWatch {
 public:
  // `needle` must stay alive, and not be freed, while the watch lives.
  explicit FreedWatch(std::string_view needle);
  ~FreedWatch();
  FreedWatch(const FreedWatch&) = delete;
  FreedWatch& operator=(const FreedWatch&) = delete;
  // Blocks freed so far that still held the needle.
  int leaks() const;
  // False in a build whose sanitizer owns the allocator (nothing is watched there).
  static bool available();
};

}  // namespace dovira::testing

// The quit's (and a window's close's) wait for its pages: each takes the keys typed before it,
// then saves what is typed. The wait has a bound, which only keys typed before it move: each one
// a page takes, and, while some still wait, a page's process seen to run. Internal to the window
// host.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace dovira::platform {

struct TypedKeysWait {
  using TimePoint = std::chrono::steady_clock::time_point;

  int waiting = 0;  // pages not yet done saving
  bool over = false;
  guint timer = 0;
  guint runsCheck = 0;
  uint64_t cpuSeen = 0;
  std::function<void()> then;
  std::function<TimePoint()> renew;
  std::function<uint64_t()> cpuTime;
  // Whether keys typed before this still wait to reach one of its pages.
  std::function<bool()> keysPending;

  // Runs `then` once (unless over).
  void finish();
  // Ends without running `then` (the loop ended meanwhile).
  void drop();
  // The wait ends at `by` (max: only once the pages have saved); never from within the caller.
  static void endAt(const std::shared_ptr<TypedKeysWait>& self, TimePoint by);
  // A page took a key typed before this: the wait ends where `renew` says.
  static void progress(const std::shared_ptr<TypedKeysWait>& self);
  // While keys typed before this are on their way to a page, a page process that still runs is
  // progress too: it is getting to them, however slowly.
  static void watchPagesRun(const std::shared_ptr<TypedKeysWait>& self);
};

// When the user pressed a key, on this program's steady clock (see typed_keys.cpp).
std::chrono::steady_clock::time_point keyPressedAt(GtkWidget* widget, guint32 time);

// The CPU time the web engine's page processes (children of this one) have used, in clock ticks.
uint64_t webProcessesCpuTime();

// QuitSaveBy (window_host.h) as of now.
std::chrono::steady_clock::time_point quitSaveBy(std::chrono::steady_clock::time_point deadline);

}  // namespace dovira::platform

#include "platform/window/typed_keys.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/window/window_host.h"

namespace dovira::platform {
namespace {

// The part of the time left before the quit's deadline that the pages get to save.
constexpr int kQuitSaveShareNum = 3, kQuitSaveShareDen = 4;

// How often a quit still waiting for keys to reach a page looks whether the page's process runs:
// on a very busy machine the first key can take longer than the whole deadline to get there.
constexpr guint kPageRunsCheckMs = 500;

// A key's time older than this is not believed (a display clock that jumped): the program's own
// time of handling it counts instead.
constexpr std::chrono::milliseconds kTrustedKeyAge{60000};

}  // namespace

// When the user pressed a key, on this program's steady clock. An X display stamps its events
// with its own clock (milliseconds, wrapping), which need not be this one: the key's age is read
// against the server's time now, one round trip away. Without such a stamp (a key the program
// made, another display system), now.
std::chrono::steady_clock::time_point keyPressedAt(GtkWidget* widget, guint32 time) {
  const auto now = std::chrono::steady_clock::now();
  if (time == GDK_CURRENT_TIME) return now;
#ifdef GDK_WINDOWING_X11
  GdkWindow* gw = gtk_widget_get_window(widget);
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return now;
  // The server answers its time with a property change on the window, which it reports only
  // to a window that listens for those.
  gdk_window_set_events(gw, static_cast<GdkEventMask>(gdk_window_get_events(gw) | GDK_PROPERTY_CHANGE_MASK));
  const guint32 server = gdk_x11_get_server_time(gw);
  const auto age = std::chrono::milliseconds(static_cast<int32_t>(server - time));
  if (age <= std::chrono::milliseconds::zero() || age > kTrustedKeyAge) return now;
  return now - age;
#else
  (void)widget;
  return now;
#endif
}

uint64_t webProcessesCpuTime() {
  namespace fs = std::filesystem;
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (long pid; children >> pid;) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      // The name is in parentheses and may itself hold ") ".
      const auto open = line.find('('), close = line.rfind(") ");
      if (open == std::string::npos || close == std::string::npos || close < open) continue;
      if (line.compare(open + 1, 8, "WebKitWe") != 0) continue;  // WebKitWebProcess, not the network one
      std::istringstream rest(line.substr(close + 2));
      std::string field;
      uint64_t utime = 0, stime = 0;
      // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
      for (int i = 0; i < 11 && rest >> field; ++i) {
      }
      if (rest >> utime >> stime) total += utime + stime;
    }
  }
  return total;
}


std::chrono::steady_clock::time_point quitSaveBy(std::chrono::steady_clock::time_point deadline) {
  return QuitSaveBy(deadline, std::chrono::steady_clock::now());
}

std::chrono::steady_clock::time_point QuitSaveBy(std::chrono::steady_clock::time_point deadline,
                                                 std::chrono::steady_clock::time_point now) {
  if (deadline <= now) return now;
  if (deadline == std::chrono::steady_clock::time_point::max()) return deadline;
  return now + (deadline - now) * kQuitSaveShareNum / kQuitSaveShareDen;
}

void TypedKeysWait::finish() {
  if (over) return;
  auto fn = std::move(then);
  drop();
  if (fn) fn();
}

void TypedKeysWait::drop() {
  over = true;
  if (timer) g_source_remove(timer);
  timer = 0;
  if (runsCheck) g_source_remove(runsCheck);
  runsCheck = 0;
  then = nullptr;
}

void TypedKeysWait::endAt(const std::shared_ptr<TypedKeysWait>& self, TimePoint by) {
  if (self->over) return;
  if (self->timer) g_source_remove(self->timer);
  self->timer = 0;
  if (by == TimePoint::max()) return;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(by - std::chrono::steady_clock::now()).count();
  self->timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::clamp<int64_t>(left, 0, G_MAXINT)),
      [](gpointer user) {
        auto& l = **static_cast<std::shared_ptr<TypedKeysWait>*>(user);
        l.timer = 0;
        l.finish();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<TypedKeysWait>(self), [](gpointer p) { delete static_cast<std::shared_ptr<TypedKeysWait>*>(p); });
}

void TypedKeysWait::progress(const std::shared_ptr<TypedKeysWait>& self) {
  if (!self->over && self->renew) endAt(self, self->renew());
}

void TypedKeysWait::watchPagesRun(const std::shared_ptr<TypedKeysWait>& self) {
  auto pending = [&self] { return self->keysPending && self->keysPending(); };
  if (!self->renew || !self->cpuTime || !pending()) return;
  self->cpuSeen = self->cpuTime();
  self->runsCheck = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kPageRunsCheckMs,
      [](gpointer user) -> gboolean {
        auto& held = *static_cast<std::shared_ptr<TypedKeysWait>*>(user);
        // Keys typed before this only ever get fewer: with none left, running is no progress.
        if (held->over || !held->keysPending || !held->keysPending()) {
          held->runsCheck = 0;
          return G_SOURCE_REMOVE;
        }
        const uint64_t now = held->cpuTime();
        if (now > held->cpuSeen) {
          held->cpuSeen = now;
          progress(held);
        }
        return G_SOURCE_CONTINUE;
      },
      new std::shared_ptr<TypedKeysWait>(self), [](gpointer p) { delete static_cast<std::shared_ptr<TypedKeysWait>*>(p); });
}

}  // namespace dovira::platform

// Runs under xvfb-run (see CMakeLists.txt).
#include "platform/window/window_host.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/pagehost/e2e_page.h"
#include "platform/window/geometry.h"

namespace dovira::platform {
namespace {

namespace fs = std::filesystem;

fs::path testDir(const std::string& name) {
  const char* base = std::getenv("DOVIRA_TEST_TMP");
  fs::path dir = fs::path(base ? base : "/tmp") / (name + "-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The pids of this program's children that still run (a child that ended but was not yet
// reaped writes nothing more).
std::set<pid_t> runningChildren() {
  std::set<pid_t> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (pid_t pid; children >> pid;) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      // The state follows the parenthesised name, which may itself hold ") ".
      auto close = line.rfind(") ");
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z') out.insert(pid);
    }
  }
  return out;
}

// Removes a test's folder once the web engine's processes that wrote into it have ended: they
// outlive the host's end by however long the machine takes to run them, and one still writing
// makes the removal fail. Any other child a test starts is waited for by the test itself.
void removeTestDir(const fs::path& dir) {
  // The engine tells its processes to end from the loop of this thread, so the loop runs while
  // this waits.
  for (int i = 0; i < 12000 && !runningChildren().empty(); ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (pid_t pid : runningChildren()) {
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
    std::string line;
    std::getline(cmd, line, '\0');
    ADD_FAILURE() << "a process of the web engine did not end: " << pid << " " << line;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  EXPECT_FALSE(ec) << dir << ": " << ec.message();
}

// Fails the test and quits the loop after `seconds`, so a broken page fails instead of hanging.
// It only guards against a hang: every test ends its loop itself once what it waits for has
// happened, however long the machine takes. The timer ends with the guard: left behind, it would fire in a later test's loop once the
// whole run took that long (on a busy machine) and reach a host that is gone.
// A quit that is itself stuck (its wait never ends) would not end the loop: `endLoop` ends it
// directly instead.
class Watchdog {
 public:
  explicit Watchdog(WindowHost& host, int seconds = 120, bool endLoop = false)
      : host_(&host), seconds_(seconds), endLoop_(endLoop) {
    id_ = g_timeout_add_seconds(
        static_cast<guint>(seconds),
        [](gpointer self) {
          auto* w = static_cast<Watchdog*>(self);
          w->id_ = 0;
          ADD_FAILURE() << "the test's loop did not end within " << w->seconds_ << " s";
          if (w->endLoop_) {
            gtk_main_quit();
          } else {
            w->host_->quit();
          }
          return G_SOURCE_REMOVE;
        },
        this);
  }
  ~Watchdog() {
    if (id_) g_source_remove(id_);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  WindowHost* host_;
  int seconds_;
  bool endLoop_;
  guint id_ = 0;
};

constexpr const char* kPageScript = R"JS(
(async () => {
  for (let i = 0; !window.bridge && i < 500; i++) await new Promise((ok) => setTimeout(ok, 10));
  const b = window.bridge;
  const out = {};
  // A step that never ends is reported as such; the limit only turns a hang into a report (a busy
  // machine takes its time with each step), below the test's watchdog.
  const hang = 240000;
  const within = (ms, p) => Promise.race([p, new Promise((_, no) => setTimeout(() => no(new Error('timed out')), ms))]);
  try {
    out.echo = await b.call('Toy.Echo', 42, 'x');
    out.failure = await b.call('Toy.Fail').then(() => 'resolved', (e) => e.message);
    out.event = await within(hang, new Promise((ok) => { b.once('toy-event', ok); b.call('Toy.Emit', 'toy-event', { n: 1 }); }));
    // The view stays on the app origin: no new windows, no navigation elsewhere.
    out.popup = window.open('https://example.org/');
    location.href = 'file:///etc/hostname';
    location.href = 'https://example.org/elsewhere';
    await new Promise((ok) => setTimeout(ok, 300));
    out.stayed = location.href;
    out.secure = window.isSecureContext;
    out.origin = location.origin;
    const v = document.getElementById('video');
    v.muted = true;
    out.rvfc = typeof v.requestVideoFrameCallback === 'function';
    out.src = b.mediaUrl('dovira://video/sample');
    v.src = out.src;
    await within(hang, new Promise((ok, no) => {
      v.onloadedmetadata = ok;
      v.onerror = () => no(new Error('media error ' + (v.error && v.error.code) + ' ' + (v.error && v.error.message)));
    }));
    out.duration = v.duration;
    out.width = v.videoWidth;
    await within(hang, v.play());
    if (out.rvfc) out.frameTime = await within(hang, new Promise((ok) => v.requestVideoFrameCallback((now, meta) => ok(meta.mediaTime))));
    v.pause();
    v.currentTime = 25;
    await within(hang, new Promise((ok) => (v.onseeked = ok)));
    out.seekedTo = v.currentTime;
  } catch (e) {
    out.error = String(e && e.message || e);
  }
  await b.call('Test.Report', out);
})();
)JS";

// The pages get three quarters of the time left before the quit's deadline, wherever the quit's
// wait stands: the last quarter is for what follows their save.
TEST(WindowHost, ThePagesSaveWithinThreeQuartersOfTheTimeLeft) {
  using std::chrono::milliseconds;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const auto never = std::chrono::steady_clock::time_point::max();
  struct Case {
    milliseconds now, deadline, want;
  };
  for (const Case& c : std::vector<Case>{{milliseconds(0), milliseconds(10000), milliseconds(7500)},
                                         {milliseconds(9000), milliseconds(10000), milliseconds(9750)},
                                         {milliseconds(2000), milliseconds(62000), milliseconds(47000)},
                                         {milliseconds(10000), milliseconds(10000), milliseconds(10000)},
                                         {milliseconds(12000), milliseconds(10000), milliseconds(12000)}}) {
    EXPECT_EQ(QuitSaveBy(t0 + c.deadline, t0 + c.now) - t0, c.want)
        << "now " << c.now.count() << " ms, deadline " << c.deadline.count() << " ms";
  }
  EXPECT_EQ(QuitSaveBy(never, t0), never);
}

TEST(WindowHost, OpensTheWindowRoundTripsACallPlaysMediaAndTakesAScreenshot) {
  if (!openDisplay()) GTEST_SKIP() << "no display";
  fs::path dir = testDir("window-host");
  fs::path mp4 = dir / "sample.mp4";
  // Thirty seconds of H.264, big enough (about 3.7 MB) that the player reads it in ranges.
  std::string cmd = "ffmpeg -v error -f lavfi -i testsrc=size=640x360:rate=25 -t 30 -pix_fmt yuv420p -c:v libx264 "
                    "-preset ultrafast -b:v 3M -movflags +faststart -y '" + mp4.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  int fd = open(mp4.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st{};
  ASSERT_EQ(fstat(fd, &st), 0);

  std::atomic<int> partial{0}, requests{0};
  SchemeHandler scheme = [&](const SchemeRequest& req) {
    ++requests;
    if (req.path != "video/sample") return textResponse(404, "no such media");
    Content c;
    c.size = static_cast<uint64_t>(st.st_size);
    c.modifiedUnixMs = static_cast<int64_t>(st.st_mtime) * 1000;
    c.contentType = "video/mp4";
    c.readAt = [fd](uint64_t off, char* buf, size_t cap) -> Result<size_t> {
      // Served at about 1.6 MB/s, as from a slow disk: WebKit then reads on in ranges instead of
      // holding the whole file from the first answer.
      cap = std::min<size_t>(cap, 16384);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ssize_t n = pread(fd, buf, cap, static_cast<off_t>(off));
      if (n < 0) return newError("read failed");
      return static_cast<size_t>(n);
    };
    SchemeResponse r = serveContent(req, c);
    if (r.status == 206) ++partial;
    return r;
  };

  Bridge bridge;
  JsonValue report;
  std::unique_ptr<WindowHost> host;
  std::shared_ptr<CallingWindow> caller;
  bridge.bind("Toy.Echo", [](const CallContext&, const JsonValue& args) -> Result<JsonValue> { return args; });
  bridge.bind("Toy.Fail", [](const CallContext&, const JsonValue&) -> Result<JsonValue> {
    return newError("toy.failed: The toy failed on purpose.");
  });
  bridge.bind("Toy.Emit", [&bridge](const CallContext& ctx, const JsonValue& args) -> Result<JsonValue> {
    // The calling window is known to the call and accepts a background from it.
    if (!ctx.window) return newError("internal: no calling window");
    if (Error e = ctx.window->setBackground("#102030")) return e;
    if (!ctx.window->setBackground("#ABCDEF")) return newError("internal: an upper-case colour was taken");
    bridge.emit(args[0].get<std::string>(), args[1]);
    return JsonValue();
  });
  bridge.bind("Test.Report", [&](const CallContext&, const JsonValue& args) -> Result<JsonValue> {
    report = args[0];
    host->post([&] {
      EXPECT_FALSE(host->snapshotForTest((dir / "window.png").string()));
      host->quit();
    });
    return JsonValue();
  });

  auto created = WindowHost::create({e2ePageFiles(), &bridge, scheme, dir.string(), "en-US", true});
  ASSERT_TRUE(created) << created.error().text();
  host = std::move(*created);
  ASSERT_FALSE(host->openWindow({"/", 960, 640, 480, 360, "Dovira test", "main", "light-dark(#e7dfcf, #0f1630)"}));
  host->evaluateForTest(kPageScript);
  {
    Watchdog dog(*host, 300);
    ASSERT_FALSE(host->run());
  }
  bridge.waitIdle();
  close(fd);

  ASSERT_TRUE(report.is_object()) << "the page never reported";
  EXPECT_FALSE(report.contains("error")) << report.dump();
  EXPECT_EQ(report["echo"], JsonValue::array({42, "x"}));
  EXPECT_EQ(report["failure"], "toy.failed: The toy failed on purpose.");
  EXPECT_EQ(report["event"], JsonValue({{"n", 1}}));
  EXPECT_EQ(report["origin"], kAppOrigin);
  EXPECT_EQ(report["popup"], nullptr);
  EXPECT_EQ(report["stayed"], std::string(kAppOrigin) + "/");
  EXPECT_EQ(report["secure"], true);
  EXPECT_EQ(report["src"].get<std::string>().rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_NEAR(report.value("duration", 0.0), 30.0, 0.1);
  EXPECT_EQ(report["width"], 640);
  EXPECT_EQ(report["rvfc"], true);
  EXPECT_TRUE(report.contains("frameTime")) << report.dump();
  EXPECT_NEAR(report.value("seekedTo", 0.0), 25.0, 0.1);
  EXPECT_GT(partial.load(), 0) << "no 206 answers among " << requests.load() << " media requests";
  std::printf("media: %d requests, %d answered 206; page report: %s\n", requests.load(), partial.load(),
              report.dump().c_str());

  EXPECT_GT(fs::file_size(dir / "window.png"), 1000u);
  // The geometry is remembered under "main" when the loop ends.
  std::ifstream state(dir / "window-state.json");
  std::string text((std::istreambuf_iterator<char>(state)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"main\":{"), std::string::npos) << text;
  EXPECT_NE(text.find("\"width\":960"), std::string::npos) << text;
  host.reset();
  if (!HasFailure()) removeTestDir(dir);  // kept for a look when something failed
}

// The colour at the bottom right of a snapshot, where the page draws nothing.
uint32_t cornerPixel(WindowHost& host, const fs::path& png) {
  EXPECT_FALSE(host.snapshotForTest(png.string()));
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  cairo_surface_flush(s);
  int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  uint32_t px = 0;
  if (w > 10 && h > 10) {
    auto* row = cairo_image_surface_get_data(s) + static_cast<size_t>(h - 5) * cairo_image_surface_get_stride(s);
    px = reinterpret_cast<uint32_t*>(row)[w - 5] & 0xffffff;
  }
  cairo_surface_destroy(s);
  return px;
}

TEST(WindowHost, TwoColourBackgroundFollowsTheDesktopScheme) {
  if (!openDisplay()) GTEST_SKIP() << "no display";
  fs::path dir = testDir("window-background");
  Bridge bridge;
  std::unique_ptr<WindowHost> host;
  uint32_t light = 0, dark = 0;
  GtkSettings* desktop = gtk_settings_get_default();
  g_object_set(desktop, "gtk-application-prefer-dark-theme", FALSE, nullptr);
  bridge.bind("Test.Loaded", [&](const CallContext&, const JsonValue&) -> Result<JsonValue> {
    host->post([&] {
      light = cornerPixel(*host, dir / "light.png");
      g_object_set(desktop, "gtk-application-prefer-dark-theme", TRUE, nullptr);
      dark = cornerPixel(*host, dir / "dark.png");
      g_object_set(desktop, "gtk-application-prefer-dark-theme", FALSE, nullptr);
      host->quit();
    });
    return JsonValue();
  });
  auto created = WindowHost::create({e2ePageFiles(), &bridge, nullptr, dir.string(), "en", false});
  ASSERT_TRUE(created) << created.error().text();
  host = std::move(*created);
  ASSERT_FALSE(host->openWindow({"/", 480, 360, 480, 360, "Dovira background", "", "light-dark(#e7dfcf, #0f1630)"}));
  host->evaluateForTest("(async () => { while (!window.bridge) await new Promise((ok) => setTimeout(ok, 10)); "
                        "window.bridge.call('Test.Loaded'); })();");
  {
    Watchdog dog(*host);
    ASSERT_FALSE(host->run());
  }
  bridge.waitIdle();
  EXPECT_EQ(light, 0xe7dfcfu);
  EXPECT_EQ(dark, 0x0f1630u);
  host.reset();
  if (!HasFailure()) removeTestDir(dir);
}

TEST(WindowHost, DestroyingTheHostWaitsForRunningCallsThatStillReachTheirWindow) {
  if (!openDisplay()) GTEST_SKIP() << "no display";
  fs::path dir = testDir("window-late-call");
  Bridge bridge;
  std::unique_ptr<WindowHost> host;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> start;
  std::shared_future<void> started = start.get_future().share();
  std::atomic<bool> finished{false};
  bridge.bind("Toy.Slow", [&, released](const CallContext& ctx, const JsonValue&) -> Result<JsonValue> {
    start.set_value();
    released.wait();
    // The loop has ended by now: the window answers without painting, and nothing of the
    // host may have gone away under it.
    Error e = ctx.window->setBackground("#102030");
    finished = true;
    if (e) return e;
    return JsonValue();
  });
  bridge.bind("Test.Loaded", [&, started](const CallContext&, const JsonValue&) -> Result<JsonValue> {
    // The two calls may be taken up in either order; the loop ends once the slow one runs.
    started.wait();
    host->quit();
    return JsonValue();
  });
  auto created = WindowHost::create({e2ePageFiles(), &bridge, nullptr, dir.string(), "en", false});
  ASSERT_TRUE(created) << created.error().text();
  host = std::move(*created);
  ASSERT_FALSE(host->openWindow({"/", 480, 360, 480, 360, "Dovira late call", "", ""}));
  host->evaluateForTest("(async () => { while (!window.bridge) await new Promise((ok) => setTimeout(ok, 10)); "
                        "window.bridge.call('Toy.Slow'); window.bridge.call('Test.Loaded'); })();");
  {
    Watchdog dog(*host);
    ASSERT_FALSE(host->run());
  }
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    release.set_value();
  });
  host.reset();
  EXPECT_TRUE(finished.load());
  releaser.join();
  bridge.waitIdle();
  removeTestDir(dir);
}

TEST(WindowHost, DialogsStillOpenWhenTheLoopEndsAreCancelled) {
  if (!openDisplay()) GTEST_SKIP() << "no display";
  fs::path dir = testDir("window-dialogs");
  Bridge bridge;
  auto created = WindowHost::create({e2ePageFiles(), &bridge, nullptr, dir.string(), "en", false});
  ASSERT_TRUE(created) << created.error().text();
  auto& host = *created;
  ASSERT_FALSE(host->openWindow({"/", 960, 640, 480, 360, "Dovira dialogs", "", ""}));
  std::atomic<int> answered{0};
  std::vector<std::string> opened{"unset"};
  std::optional<std::string> saved{"unset"};
  std::thread asker([&] {
    auto r = host->openFiles({}, {"Choose files", {{"Audio", {"*.mp3", "*.wav"}}}, true});
    if (r) opened = *r;
    ++answered;
    auto s = host->saveFile({}, {"Save export", "dovira-export.json", {}});
    if (s) saved = *s;
    ++answered;
    host->showError({}, "Dovira", "store.io: cannot write");
    ++answered;
  });
  // Quit while the first dialog waits for a user who never comes: once it is on screen.
  struct Poll {
    WindowHost* host;
    guint id = 0;
  } poll{host.get()};
  Watchdog dog(*host);
  poll.id = g_timeout_add(
      50,
      [](gpointer p) -> gboolean {
        auto* st = static_cast<Poll*>(p);
        bool shown = false;
        GList* all = gtk_window_list_toplevels();
        for (GList* it = all; it; it = it->next) {
          shown = shown || (GTK_IS_FILE_CHOOSER(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)));
        }
        g_list_free(all);
        if (!shown) return G_SOURCE_CONTINUE;
        st->id = 0;
        st->host->quit();
        return G_SOURCE_REMOVE;
      },
      &poll);
  ASSERT_FALSE(host->run());
  if (poll.id) g_source_remove(poll.id);
  asker.join();
  EXPECT_EQ(answered.load(), 3);
  EXPECT_TRUE(opened.empty());
  EXPECT_FALSE(saved.has_value());
  // From the UI thread a dialog would wait on itself: refused.
  EXPECT_FALSE(host->openFiles({}, {}));
  host.reset();
  removeTestDir(dir);
}


// A second click on a file button while its dialog waits must not stack a second dialog: the
// one on screen stays the one to answer, and the second request chose nothing.
TEST(WindowHost, OneFileDialogAtATimeUnderItsOwnTitle) {
  if (!openDisplay()) GTEST_SKIP() << "no display";
  fs::path dir = testDir("window-one-dialog");
  Bridge bridge;
  auto created = WindowHost::create({e2ePageFiles(), &bridge, nullptr, dir.string(), "en", false});
  ASSERT_TRUE(created) << created.error().text();
  auto& host = *created;
  ASSERT_FALSE(host->openWindow({"/", 960, 640, 480, 360, "Dovira one dialog", "", ""}));
  Watchdog watchdog(*host);

  struct Seen {
    WindowHost* host;
    std::vector<std::string> titles;  // of the file dialogs on screen, at the last look
    size_t most = 0;
    bool secondAsked = false;
    std::atomic<bool> secondAnswered{false};
    size_t onScreenWhenAnswered = 0;
    std::thread second;
  } seen{host.get()};
  std::vector<std::string> first{"unset"};
  std::thread asker([&] {
    auto r = host->openFiles({}, {"Add dictionary files", {{"Dictionary", {"*.mdx"}}}, true});
    if (r) first = *r;
  });
  g_timeout_add(
      50,
      [](gpointer p) -> gboolean {
        auto* s = static_cast<Seen*>(p);
        s->titles.clear();
        GList* all = gtk_window_list_toplevels();
        for (GList* it = all; it; it = it->next) {
          if (GTK_IS_FILE_CHOOSER(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
            const char* t = gtk_window_get_title(GTK_WINDOW(it->data));
            s->titles.emplace_back(t ? t : "");
          }
        }
        g_list_free(all);
        s->most = std::max(s->most, s->titles.size());
        if (s->secondAnswered && s->onScreenWhenAnswered == 0) s->onScreenWhenAnswered = s->titles.size();
        // Done once the second request was answered with the first still up, or once a second
        // dialog stacked up.
        if ((s->secondAnswered && s->onScreenWhenAnswered > 0) || s->most > 1) {
          s->host->quit();
          return G_SOURCE_REMOVE;
        }
        if (!s->titles.empty() && !s->secondAsked) {
          s->secondAsked = true;
          s->second = std::thread([s] {
            (void)s->host->saveFile({}, {"Export", "dovira-export.json", {}});
            s->secondAnswered = true;
          });
        }
        return G_SOURCE_CONTINUE;
      },
      &seen);
  ASSERT_FALSE(host->run());
  asker.join();
  if (seen.second.joinable()) seen.second.join();
  EXPECT_EQ(seen.most, 1u);
  EXPECT_EQ(seen.onScreenWhenAnswered, 1u);
  EXPECT_EQ(seen.titles, std::vector<std::string>{"Add dictionary files"});
  // The loop's end cancelled the first.
  EXPECT_TRUE(first.empty());
  host.reset();
  removeTestDir(dir);
}


GtkWindow* toplevelTitled(const char* title) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* it = all; it; it = it->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(it->data));
    if (t && std::string(t) == title && gtk_widget_get_visible(GTK_WIDGET(it->data))) found = GTK_WINDOW(it->data);
  }
  g_list_free(all);
  return found;
}

// A key press sent to the window itself, as the display would deliver it to the focused one;
// faked input through the server would land on whichever window lies under the pointer.
bool pressKey(GtkWindow* w, guint key, GdkModifierType state, bool modifier = false, guint32 time = GDK_CURRENT_TIME) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  if (!gw) return false;
  GdkDisplay* display = gdk_window_get_display(gw);
  GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
  ev->key.window = GDK_WINDOW(g_object_ref(gw));
  ev->key.send_event = TRUE;
  ev->key.time = time;
  ev->key.state = state;
  ev->key.keyval = key;
  ev->key.is_modifier = modifier ? 1 : 0;
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), key, &keys, &n) && n > 0) {
    ev->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  }
  g_free(keys);
  gdk_event_set_device(ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
  gtk_main_do_event(ev);
  gdk_event_free(ev);
  return true;
}

// Ctrl+`key`, stamped `time` by the display.
bool pressControl(GtkWindow* w, guint key, guint32 time = GDK_CURRENT_TIME) {
  return pressKey(w, key, GDK_CONTROL_MASK, false, time);
}

// A Linux desktop user closes a window with Ctrl+W and quits with Ctrl+Q; the page keeps its
// hands off both, so the window must answer them.
TEST(WindowHost, ControlWClosesTheWindowAndControlQQuits) {
  if (!openDisplay()) GTEST_SKIP() << "no display";
  fs::path dir = testDir("window-keys");
  Bridge bridge;
  auto created = WindowHost::create({e2ePageFiles(), &bridge, nullptr, dir.string(), "en", false});
  ASSERT_TRUE(created) << created.error().text();
  auto& host = *created;
  ASSERT_FALSE(host->openWindow({"/", 480, 360, 480, 360, "Keys A", "keys-a", ""}));
  ASSERT_FALSE(host->openWindow({"/", 480, 360, 480, 360, "Keys B", "keys-b", ""}));
  struct Run {
    int step = 0;
    bool closedAWithBOpen = false;
    bool timedOut = false;
  } run;
  guint watch = g_timeout_add_seconds(
      60,
      [](gpointer r) {
        static_cast<Run*>(r)->timedOut = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &run);
  // Polls the windows' state; each key is sent once the previous one has had its effect.
  guint poll = g_timeout_add(
      50,
      [](gpointer r) -> gboolean {
        auto* st = static_cast<Run*>(r);
        GtkWindow* a = toplevelTitled("Keys A");
        GtkWindow* b = toplevelTitled("Keys B");
        auto press = [](GtkWindow* w, guint key) { return pressControl(w, key); };
        if (st->step == 0 && a && b && gtk_widget_get_mapped(GTK_WIDGET(a)) && gtk_widget_get_mapped(GTK_WIDGET(b))) {
          if (press(a, GDK_KEY_w)) st->step = 1;
        } else if (st->step == 1 && !a && b) {
          st->closedAWithBOpen = true;
          if (press(b, GDK_KEY_q)) st->step = 2;
        }
        return G_SOURCE_CONTINUE;
      },
      &run);
  ASSERT_FALSE(host->run());
  if (!run.timedOut) g_source_remove(watch);
  g_source_remove(poll);
  EXPECT_FALSE(run.timedOut);
  EXPECT_TRUE(run.closedAWithBOpen);
  EXPECT_EQ(run.step, 2);
  // The quit goes on out of sight: the window is gone from the desktop before the host is.
  EXPECT_EQ(toplevelTitled("Keys B"), nullptr);
  // Both were shut the ordinary way: their geometry was kept.
  std::ifstream state(dir / kWindowStateFile);
  std::string saved((std::istreambuf_iterator<char>(state)), {});
  EXPECT_NE(saved.find("keys-a"), std::string::npos) << saved;
  EXPECT_NE(saved.find("keys-b"), std::string::npos) << saved;
  host.reset();
  if (!HasFailure()) removeTestDir(dir);
}

// Keys typed into the window's page, as the display delivers them to the focused window.
void typeInto(GtkWindow* w, const std::string& text) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  if (!gw) return;
  GdkDisplay* display = gdk_window_get_display(gw);
  for (char c : text) {
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
      GdkEvent* ev = gdk_event_new(type);
      ev->key.window = GDK_WINDOW(g_object_ref(gw));
      ev->key.send_event = TRUE;
      ev->key.time = GDK_CURRENT_TIME;
      ev->key.keyval = gdk_unicode_to_keyval(static_cast<guint32>(c));
      GdkKeymapKey* keys = nullptr;
      gint n = 0;
      if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), ev->key.keyval, &keys, &n) && n > 0) {
        ev->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
      }
      g_free(keys);
      gdk_event_set_device(ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
      gtk_main_do_event(ev);
      gdk_event_free(ev);
    }
  }
}

// The page saves some typed text only after a pause (a word's note, a practice draft). Every
// way out of the window first lets it save that text, with every key typed just before the way
// out in it; a page whose save never ends, or that takes the mark sent behind the keys (so that
// it never comes back and the page is never asked), still lets the window go: the wait is
// bounded by the quit's deadline, so the loop ends either way. A picture of the page that never
// loads keeps none of this from happening. Each way out is a quit (there is one window): each
// asks for the quit's deadline.
TEST(WindowHost, EveryWayOutFirstLetsThePageSaveWhatIsTyped) {
  if (!openDisplay()) GTEST_SKIP() << "no display";
  enum class Way { ControlQ, ControlW, Quit };
  enum class Page { Saves, SaveNeverEnds, TakesEveryKey };
  struct Case {
    const char* name;
    Way way;
    Page page;
    bool hungPicture;
  };
  const Case cases[] = {
      {"ctrl-q", Way::ControlQ, Page::Saves, false},
      {"ctrl-w", Way::ControlW, Page::Saves, false},
      {"quit", Way::Quit, Page::Saves, false},
      {"ctrl-q, a save that never ends", Way::ControlQ, Page::SaveNeverEnds, false},
      {"ctrl-w, a save that never ends", Way::ControlW, Page::SaveNeverEnds, false},
      {"ctrl-q, a page that takes every key", Way::ControlQ, Page::TakesEveryKey, false},
      {"ctrl-q, a picture that never loads", Way::ControlQ, Page::Saves, true},
      {"quit, a picture that never loads", Way::Quit, Page::Saves, true},
  };
  const std::string typed = "real nq21 212102";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = testDir("window-save-typed");
    Bridge bridge;
    std::mutex mu;
    std::vector<std::string> saved;
    std::unique_ptr<WindowHost> host;
    bridge.bind("Toy.Save", [&](const CallContext&, const JsonValue& args) -> Result<JsonValue> {
      std::lock_guard lock(mu);
      saved.push_back(args.size() > 0 && args[0].is_string() ? args[0].get<std::string>() : "?");
      return JsonValue();
    });
    bridge.bind("Test.Ready", [&](const CallContext&, const JsonValue&) -> Result<JsonValue> {
      Way way = c.way;
      WindowHost* h = host.get();
      // The keys and the way out in one turn of the loop, as fast as a hand can give them.
      h->post([way, h, &typed] {
        GtkWindow* w = toplevelTitled("Dovira typed");
        if (!w) return h->quit();
        typeInto(w, typed);
        if (way == Way::Quit) {
          h->quit();
        } else {
          pressControl(w, way == Way::ControlQ ? GDK_KEY_q : GDK_KEY_w);
        }
      });
      return JsonValue();
    });
    // The picture's read hangs until the test is over. The page asks for it while its document is
    // read, so the document never finishes loading: the page must be asked all the same.
    std::mutex pictureMu;
    std::condition_variable pictureCv;
    bool over = false;
    SchemeHandler scheme = [&](const SchemeRequest&) {
      std::unique_lock lock(pictureMu);
      pictureCv.wait(lock, [&] { return over; });
      return textResponse(404, "gone");
    };
    WindowHostOptions options{e2ePageFiles(), &bridge, c.hungPicture ? scheme : nullptr, dir.string(), "en", false};
    // The program's quit deadline, ten seconds from the first ask: the pages get their share of
    // it, as they do there. A wait with no bound would leave the loop to the watchdog.
    int asked = 0;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    options.onQuitAsked = [&](std::chrono::steady_clock::time_point) {
      ++asked;
      if (!deadline) deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      return *deadline;
    };
    auto created = WindowHost::create(std::move(options));
    ASSERT_TRUE(created) << created.error().text();
    host = std::move(*created);
    ASSERT_FALSE(host->openWindow({c.hungPicture ? "/?picture=still" : "/", 480, 360, 480, 360, "Dovira typed", "", ""}));
    // A save that never ends is held by the page with its way to settle: one nothing refers to is
    // collected, and the engine ends the wait for it.
    const std::string save = c.page == Page::SaveNeverEnds
                                 ? "(window.__hungSave = window.__hungSave || (() => { let settle; "
                                   "return { promise: new Promise((ok) => { settle = ok; }), settle }; })()).promise"
                                 : "window.bridge.call('Toy.Save', typed)";
    const std::string take = c.page == Page::TakesEveryKey ? "e.preventDefault(); e.stopImmediatePropagation(); " : "";
    host->evaluateForTest("(async () => { while (!window.bridge) await new Promise((ok) => setTimeout(ok, 10)); "
                          "let typed = ''; window.addEventListener('keydown', (e) => { " + take +
                          "if (e.key.length === 1) typed += e.key; }, true); "
                          "window.__doviraSaveTyped = () => " + save + "; window.bridge.call('Test.Ready'); })();");
    {
      Watchdog dog(*host);
      ASSERT_FALSE(host->run());
    }
    {
      std::lock_guard lock(pictureMu);
      over = true;
    }
    pictureCv.notify_all();
    host.reset();
    bridge.waitIdle();
    EXPECT_GE(asked, 1);
    std::lock_guard lock(mu);
    if (c.page == Page::Saves) {
      EXPECT_EQ(saved, std::vector<std::string>{typed});
    } else {
      EXPECT_TRUE(saved.empty());
    }
    if (!HasFailure()) removeTestDir(dir);
  }
}

// On a very busy machine the keys typed before a quit reach the page one at a time, slower than
// any fixed share of the deadline allows. The quit's wait follows the deadline as the program
// moves it: it asks again each time the page takes one of those keys. With nothing typed before
// the quit, nothing moves it: neither its own mark coming back, nor the page's process running,
// nor the Ctrl held for Ctrl+Q. Here the program's deadline is the test's: asked again, it is an
// hour away, so a wait that asks again when it should not never ends by itself.
TEST(WindowHost, TheQuitsWaitFollowsItsDeadlineOnlyWhileThePageTakesKeysTypedBeforeIt) {
  if (!openDisplay()) GTEST_SKIP() << "no display";
  enum class Page { Saves, SaveNeverEnds, TakesEveryKey, BusyOnFirstKey, BusyBeforeKeys };
  struct Case {
    const char* name;
    std::string typed;
    Page page;
    bool pageRuns;   // the page's process is seen to use CPU time
    bool ctrlFirst;  // the Ctrl key is pressed alone before Ctrl+Q
    int endsAfter;   // asked again this often, the deadline has passed; 0: asked again, an hour away
    bool shortAsk;   // the first deadline is a second away (else an hour)
  };
  const Case cases[] = {
      // Every key the page takes while the mark behind them waits is progress.
      {"each key taken", "real nq21 212102", Page::Saves, false, false, 0, false},
      // A save that never ends is left once the deadline, asked again, has passed.
      {"the deadline asked again after the keys", "ab", Page::SaveNeverEnds, false, false, 1, false},
      {"nothing typed: the mark's return moves nothing", "", Page::SaveNeverEnds, false, false, 0, true},
      {"nothing typed: the page's process running moves nothing", "", Page::TakesEveryKey, true, false, 0, true},
      {"a Ctrl held for Ctrl+Q is no key on its way", "", Page::SaveNeverEnds, true, true, 0, true},
      // The page is busy for two seconds on the first key while the others wait: its process,
      // seen not to run, is no progress.
      {"keys held by a busy page whose process is not seen to run", "abc", Page::BusyOnFirstKey, false, false, 0, false},
      // The page is busy when the keys come, so all of them are still on their way at Ctrl+Q, and
      // none is taken within the first deadline (a second): that the program got to the quit's key
      // behind them is their progress, and the wait holds until they are saved.
      {"keys on their way when the quit comes", "abc", Page::BusyBeforeKeys, false, false, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = testDir("window-quit-progress");
    Bridge bridge;
    std::mutex mu;
    std::vector<std::string> saved;
    std::unique_ptr<WindowHost> host;
    bridge.bind("Toy.Save", [&](const CallContext&, const JsonValue& args) -> Result<JsonValue> {
      std::lock_guard lock(mu);
      saved.push_back(args.size() > 0 && args[0].is_string() ? args[0].get<std::string>() : "?");
      return JsonValue();
    });
    bridge.bind("Test.Ready", [&](const CallContext&, const JsonValue&) -> Result<JsonValue> {
      WindowHost* h = host.get();
      h->post([h, &c] {
        GtkWindow* w = toplevelTitled("Dovira progress");
        if (!w) return h->quit();
        typeInto(w, c.typed);
        // The left Ctrl alone, as the display sends it when the user reaches for Ctrl+Q.
        if (c.ctrlFirst) pressKey(w, GDK_KEY_Control_L, GdkModifierType(0), true);
        pressControl(w, GDK_KEY_q);
      });
      return JsonValue();
    });
    WindowHostOptions options{e2ePageFiles(), &bridge, nullptr, dir.string(), "en", false};
    const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
    int renewed = 0, looked = 0;
    options.onQuitAsked = [&](std::chrono::steady_clock::time_point) {
      return c.shortAsk ? std::chrono::steady_clock::now() + std::chrono::seconds(1) : far;
    };
    options.onQuitProgress = [&] {
      ++renewed;
      return c.endsAfter && renewed >= c.endsAfter ? std::chrono::steady_clock::now() : far;
    };
    options.TEST_pageCpuTime = [&]() -> uint64_t { return c.pageRuns ? ++looked : 0; };
    auto created = WindowHost::create(std::move(options));
    ASSERT_TRUE(created) << created.error().text();
    host = std::move(*created);
    ASSERT_FALSE(host->openWindow({"/", 480, 360, 480, 360, "Dovira progress", "", ""}));
    const std::string save = c.page == Page::SaveNeverEnds
                                 ? "(window.__hungSave = window.__hungSave || (() => { let settle; "
                                   "return { promise: new Promise((ok) => { settle = ok; }), settle }; })()).promise"
                                 : "window.bridge.call('Toy.Save', typed)";
    std::string take = c.page == Page::TakesEveryKey ? "e.preventDefault(); e.stopImmediatePropagation(); " : "";
    if (c.page == Page::BusyOnFirstKey) {
      take = "if (!window.__busy) { window.__busy = 1; const t = Date.now(); while (Date.now() - t < 2000) {} } ";
    }
    // Busy from the moment it asks for the keys: they all wait in the engine's queue behind it.
    const std::string busy = c.page == Page::BusyBeforeKeys ? " const t = Date.now(); while (Date.now() - t < 2000) {}" : "";
    host->evaluateForTest("(async () => { while (!window.bridge) await new Promise((ok) => setTimeout(ok, 10)); "
                          "let typed = ''; window.addEventListener('keydown', (e) => { " + take +
                          "if (e.key.length === 1) typed += e.key; }, true); "
                          "window.__doviraSaveTyped = () => " + save + "; window.bridge.call('Test.Ready');" + busy + " })();");
    {
      Watchdog dog(*host, c.shortAsk ? 60 : 120, true);
      ASSERT_FALSE(host->run());
    }
    host.reset();
    bridge.waitIdle();
    if (c.page == Page::Saves || c.page == Page::BusyOnFirstKey || c.page == Page::BusyBeforeKeys) {
      std::lock_guard lock(mu);
      EXPECT_EQ(saved, std::vector<std::string>{c.typed});
      // One for each key, at least: the mark behind them waited for every one.
      EXPECT_GE(renewed, static_cast<int>(c.typed.size()));
    }
    // No more than the keys, the quit's own key finding them on their way and the mark behind
    // them: a page process not seen to run adds nothing.
    if (c.page == Page::BusyOnFirstKey) EXPECT_LE(renewed, static_cast<int>(c.typed.size()) + 2);
    if (c.endsAfter) EXPECT_GE(renewed, c.endsAfter);
    if (c.typed.empty()) EXPECT_EQ(renewed, 0);
    if (!HasFailure()) removeTestDir(dir);
  }
}

// Ctrl+Q's bound counts from the key itself, as the display stamped it, not from when the
// program got to it: here the program gets to the key only after the test has held its loop
// past the moment the display had it.
TEST(WindowHost, TheQuitCountsFromTheKeyNotFromWhenTheProgramGotToIt) {
  if (!openDisplay()) GTEST_SKIP() << "no display";
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(x, &ev, &err, &major, &minor)) GTEST_SKIP() << "no XTest";
  fs::path dir = testDir("window-key-time");
  Bridge bridge;
  WindowHostOptions options{e2ePageFiles(), &bridge, nullptr, dir.string(), "en", false};
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> asked;
  options.onQuitAsked = [&](Clock::time_point at) {
    if (!asked) asked = at;
    return Clock::now() + std::chrono::hours(1);
  };
  auto created = WindowHost::create(std::move(options));
  ASSERT_TRUE(created) << created.error().text();
  auto& host = *created;
  ASSERT_FALSE(host->openWindow({"/", 480, 360, 480, 360, "Key time", "", ""}));
  struct Run {
    Display* x;
    bool sent = false;
    Clock::time_point before, had;
  } run{x};
  guint poll = g_timeout_add(
      50,
      [](gpointer r) -> gboolean {
        auto* st = static_cast<Run*>(r);
        GtkWindow* w = toplevelTitled("Key time");
        if (st->sent || !w || !gtk_widget_get_mapped(GTK_WIDGET(w))) return G_SOURCE_CONTINUE;
        // With no window manager, the keys go to the window under the pointer.
        int ox = 0, oy = 0;
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(w)), &ox, &oy);
        XTestFakeMotionEvent(st->x, -1, ox + 100, oy + 100, CurrentTime);
        st->before = Clock::now();
        for (KeySym k : {XK_Control_L, XK_q}) XTestFakeKeyEvent(st->x, XKeysymToKeycode(st->x, k), True, CurrentTime);
        for (KeySym k : {XK_q, XK_Control_L}) XTestFakeKeyEvent(st->x, XKeysymToKeycode(st->x, k), False, CurrentTime);
        XSync(st->x, False);
        st->had = Clock::now();  // the display has stamped the key by now
        // The loop reads the key only after this turn, well after the display had it.
        while (Clock::now() < st->had + std::chrono::milliseconds(100)) {
        }
        st->sent = true;
        return G_SOURCE_CONTINUE;
      },
      &run);
  {
    Watchdog dog(*host);
    ASSERT_FALSE(host->run());
  }
  g_source_remove(poll);
  ASSERT_TRUE(run.sent);
  ASSERT_TRUE(asked.has_value());
  // The display counts whole milliseconds.
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(*asked - run.had).count();
  EXPECT_LE(*asked, run.had + std::chrono::milliseconds(1)) << "counted from " << after << " ms after the display had the key";
  EXPECT_GE(*asked, run.before - std::chrono::seconds(1)) << "counted from " << -after << " ms before the key";
  host.reset();
  if (!HasFailure()) removeTestDir(dir);
}

// A key whose display time is older than a minute is not believed (a display clock that jumped):
// the quit counts from when the program got to it, not from a minute ago.
TEST(WindowHost, AQuitKeyStampedLongAgoCountsFromWhenTheProgramGotToIt) {
  if (!openDisplay()) GTEST_SKIP() << "no display";
  fs::path dir = testDir("window-old-key");
  Bridge bridge;
  WindowHostOptions options{e2ePageFiles(), &bridge, nullptr, dir.string(), "en", false};
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> asked;
  options.onQuitAsked = [&](Clock::time_point at) {
    if (!asked) asked = at;
    return Clock::now();
  };
  auto created = WindowHost::create(std::move(options));
  ASSERT_TRUE(created) << created.error().text();
  auto& host = *created;
  ASSERT_FALSE(host->openWindow({"/", 480, 360, 480, 360, "Old key", "", ""}));
  struct Run {
    bool sent = false;
    Clock::time_point before;
  } run;
  guint poll = g_timeout_add(
      50,
      [](gpointer r) -> gboolean {
        auto* st = static_cast<Run*>(r);
        GtkWindow* w = toplevelTitled("Old key");
        if (st->sent || !w || !gtk_widget_get_mapped(GTK_WIDGET(w))) return G_SOURCE_CONTINUE;
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
        gdk_window_set_events(gw, static_cast<GdkEventMask>(gdk_window_get_events(gw) | GDK_PROPERTY_CHANGE_MASK));
        const guint32 server = gdk_x11_get_server_time(gw);
        st->before = Clock::now();
        pressControl(w, GDK_KEY_q, server - 90'000);  // ninety seconds before the display's now
        st->sent = true;
        return G_SOURCE_CONTINUE;
      },
      &run);
  {
    Watchdog dog(*host);
    ASSERT_FALSE(host->run());
  }
  g_source_remove(poll);
  ASSERT_TRUE(run.sent);
  ASSERT_TRUE(asked.has_value());
  EXPECT_GE(*asked, run.before) << "counted from "
                                << std::chrono::duration_cast<std::chrono::seconds>(run.before - *asked).count()
                                << " s before the program got to the key";
  host.reset();
  if (!HasFailure()) removeTestDir(dir);
}

// A window's own close (others stay open) waits for its page to save what is typed for a moment
// only: a page whose save never ends still lets the window go, while the other stays.
TEST(WindowHost, AWindowsOwnCloseIsNotHeldByAPageWhoseSaveNeverEnds) {
  if (!openDisplay()) GTEST_SKIP() << "no display";
  fs::path dir = testDir("window-close-hung");
  Bridge bridge;
  std::atomic<bool> hung{false};
  bridge.bind("Test.Hung", [&](const CallContext&, const JsonValue&) -> Result<JsonValue> {
    hung = true;
    return JsonValue();
  });
  auto created = WindowHost::create({e2ePageFiles(), &bridge, nullptr, dir.string(), "en", false});
  ASSERT_TRUE(created) << created.error().text();
  auto& host = *created;
  // The test's script runs in the first window: its save never ends.
  ASSERT_FALSE(host->openWindow({"/", 480, 360, 480, 360, "Hung A", "", ""}));
  ASSERT_FALSE(host->openWindow({"/", 480, 360, 480, 360, "Other B", "", ""}));
  host->evaluateForTest("(async () => { while (!window.bridge) await new Promise((ok) => setTimeout(ok, 10)); "
                        "window.__hungSave = (() => { let settle; return { promise: new Promise((ok) => { settle = ok; "
                        "}), settle }; })(); window.__doviraSaveTyped = () => window.__hungSave.promise; "
                        "window.bridge.call('Test.Hung'); })();");
  struct Run {
    int step = 0;
    bool closedAWithBOpen = false;
    std::atomic<bool>* hung;
  } run{0, false, &hung};
  guint poll = g_timeout_add(
      50,
      [](gpointer r) -> gboolean {
        auto* st = static_cast<Run*>(r);
        GtkWindow* a = toplevelTitled("Hung A");
        GtkWindow* b = toplevelTitled("Other B");
        if (st->step == 0 && *st->hung && a && b && gtk_widget_get_mapped(GTK_WIDGET(a))) {
          if (pressControl(a, GDK_KEY_w)) st->step = 1;
        } else if (st->step == 1 && !a && b) {
          st->closedAWithBOpen = true;
          if (pressControl(b, GDK_KEY_q)) st->step = 2;
        }
        return G_SOURCE_CONTINUE;
      },
      &run);
  {
    Watchdog dog(*host, 120, true);
    ASSERT_FALSE(host->run());
  }
  g_source_remove(poll);
  EXPECT_TRUE(run.closedAWithBOpen);
  EXPECT_EQ(run.step, 2);
  host.reset();
  if (!HasFailure()) removeTestDir(dir);
}

// The other program of the drop test: a window at (700, 100) that drags one file URI. Runs only
// when the drop test starts this executable again with DOVIRA_DRAG_SOURCE set.
TEST(WindowHostDragSource, Serve) {
  if (!std::getenv("DOVIRA_DRAG_SOURCE")) GTEST_SKIP() << "helper of the drop test";
  ASSERT_TRUE(openDisplay());
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_move(GTK_WINDOW(win), 700, 100);
  gtk_window_set_default_size(GTK_WINDOW(win), 200, 200);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(win), box);
  GtkTargetEntry uriList{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &uriList, 1, GDK_ACTION_COPY);
  auto dataGet = +[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
    const gchar* uris[] = {"file:///media/dropped%20clip.mp3", nullptr};
    gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
  };
  g_signal_connect(box, "drag-data-get", G_CALLBACK(dataGet), nullptr);
  auto mapped = +[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
    std::printf("drag source ready\n");
    std::fflush(stdout);
    return FALSE;
  };
  g_signal_connect(win, "map-event", G_CALLBACK(mapped), nullptr);
  // A release before the target's answer has reached this program cancels the drop, so the test
  // releases only once the drag here carries an accepted action. The answer is handled by this
  // main loop, so looking at the context from it sees it as soon as it is known.
  auto began = +[](GtkWidget*, GdkDragContext* drag, gpointer) {
    g_timeout_add(10, [](gpointer d) -> gboolean {
      if (!gdk_drag_context_get_selected_action(static_cast<GdkDragContext*>(d))) return G_SOURCE_CONTINUE;
      std::printf("accepted\n");
      std::fflush(stdout);
      g_object_unref(d);
      return G_SOURCE_REMOVE;
    }, g_object_ref(drag));
  };
  g_signal_connect(box, "drag-begin", G_CALLBACK(began), nullptr);
  // Only a guard against a test that died without ending this program.
  g_timeout_add_seconds(300, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
  gtk_widget_show_all(win);
  gtk_main();
}

TEST(WindowHost, FilesDroppedFromAnotherProgramReachThePageOnDropAndNeverNavigate) {
  if (!openDisplay()) GTEST_SKIP() << "no display";
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  int ev, err, major, minor;
  if (!XTestQueryExtension(x, &ev, &err, &major, &minor)) GTEST_SKIP() << "no XTest";
  fs::path dir = testDir("window-drop");
  ASSERT_FALSE(saveGeometry(dir.string(), "drop", {0, 0, 480, 360, false}));

  // The drag source is another program, as a file manager would be.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(out[1], 1);
    setenv("DOVIRA_DRAG_SOURCE", "1", 1);
    execl("/proc/self/exe", "platform_window_test", "--gtest_filter=WindowHostDragSource.Serve", nullptr);
    _exit(127);
  }
  close(out[1]);

  Bridge bridge;
  std::unique_ptr<WindowHost> host;
  std::mutex mu;
  std::vector<std::string> seen;  // "<phase>: <drop>"
  std::string phase = "loading";
  JsonValue where;
  // Each step waits for what the one before it brings about (the source's window, the drag carrying
  // an accepted action, the drop reaching the page), so a slow machine only makes the test slower.
  struct Run {
    Display* x = nullptr;
    std::function<void(const char*)> setPhase;
    std::vector<std::pair<int, int>> moves;  // the pointer's path, the button held from the first
    size_t next = 0;
    // The drag is answered one position at a time: the target may see the pointer where it was
    // some steps ago, and a position the pointer reached while an answer was on its way is only
    // sent on its next move. So once at the last spot the pointer keeps stepping off it and back
    // until the target has seen it there while it is there; only then is it released.
    std::pair<int, int> at{-1, -1}, seen{-1, -1};
    bool accepted = false, released = false;
    std::string heard;
    guint stepper = 0, watcher = 0;  // removed at the end if the test ends before they do
    void moveTo(std::pair<int, int> p) {
      at = p;
      XTestFakeMotionEvent(x, -1, p.first, p.second, CurrentTime);
      XFlush(x);
    }
    void releaseWhenReady() {
      if (released || !accepted || next < moves.size() || at != moves.back() || seen != moves.back()) return;
      released = true;
      setPhase("dropped");
      XTestFakeButtonEvent(x, 1, False, CurrentTime);
      XFlush(x);
    }
  } run;
  run.x = x;
  run.setPhase = [&](const char* p) {
    std::lock_guard lock(mu);
    phase = p;
  };
  run.moves.push_back({800, 200});
  for (int i = 1; i <= 10; ++i) run.moves.push_back({800 - i * 55, 200 - i * 5});
  for (int i = 0; i < 6; ++i) run.moves.push_back({250 + i, 150});
  bool ended = false;
  bridge.bind("Test.Drop", [&](const CallContext&, const JsonValue& args) -> Result<JsonValue> {
    std::lock_guard lock(mu);
    seen.push_back(phase + ": " + args[0].dump());
    if (!ended) {
      ended = true;
      host->post([&] {
        host->evaluateForTest("window.bridge.call('Test.Where', location.href).then(() => window.bridge.call('Test.Done'));");
      });
    }
    return JsonValue();
  });
  bridge.bind("Test.Where", [&](const CallContext&, const JsonValue& args) -> Result<JsonValue> {
    std::lock_guard lock(mu);
    where = args[0];
    return JsonValue();
  });
  bridge.bind("Test.Loaded", [&](const CallContext&, const JsonValue&) -> Result<JsonValue> {
    host->post([&] {
      char buf[64];
      pollfd ready{out[0], POLLIN, 0};
      ssize_t n = poll(&ready, 1, 60000) == 1 ? read(out[0], buf, sizeof buf) : 0;
      if (n <= 0) {
        ADD_FAILURE() << "the drag source never came up";
        host->quit();
        return;
      }
      run.heard.assign(buf, static_cast<size_t>(n));
      auto heard = +[](gint fd, GIOCondition, gpointer data) -> gboolean {
        auto* r = static_cast<Run*>(data);
        char more[64];
        ssize_t got = read(fd, more, sizeof more);
        if (got > 0) r->heard.append(more, static_cast<size_t>(got));
        if (got > 0 && r->heard.find("accepted\n") == std::string::npos) return G_SOURCE_CONTINUE;
        r->watcher = 0;
        if (got <= 0) return G_SOURCE_REMOVE;
        r->accepted = true;
        r->releaseWhenReady();
        return G_SOURCE_REMOVE;
      };
      if (run.heard.find("accepted\n") != std::string::npos)
        run.accepted = true;
      else
        run.watcher = g_unix_fd_add(out[0], G_IO_IN, heard, &run);
      // Where the drag is over the target, as the target sees it.
      GtkWindow* target = toplevelTitled("Dovira drop");
      GtkWidget* view = target ? gtk_bin_get_child(GTK_BIN(target)) : nullptr;
      if (!view) {
        ADD_FAILURE() << "no view in the window";
        host->quit();
        return;
      }
      auto motion = +[](GtkWidget* widget, GdkDragContext*, gint x, gint y, guint, gpointer data) -> gboolean {
        auto* r = static_cast<Run*>(data);
        GtkWidget* top = gtk_widget_get_toplevel(widget);
        gint tx = 0, ty = 0, ox = 0, oy = 0;
        gtk_widget_translate_coordinates(widget, top, x, y, &tx, &ty);
        gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
        r->seen = {ox + tx, oy + ty};
        r->releaseWhenReady();
        return FALSE;
      };
      g_signal_connect(view, "drag-motion", G_CALLBACK(motion), &run);
      // Press on the source, then move onto our window in steps, as a hand would.
      run.setPhase("dragging");
      XTestFakeMotionEvent(x, -1, 800, 200, CurrentTime);
      XTestFakeButtonEvent(x, 1, True, CurrentTime);
      XFlush(x);
      run.stepper = g_timeout_add(60, [](gpointer data) -> gboolean {
        auto* r = static_cast<Run*>(data);
        if (r->released) {
          r->stepper = 0;
          return G_SOURCE_REMOVE;
        }
        if (r->next < r->moves.size()) {
          r->moveTo(r->moves[r->next++]);
          if (r->next > 11) r->setPhase("hovering");
        } else if (r->seen != r->moves.back() || r->at != r->moves.back()) {
          const auto last = r->moves.back();
          r->moveTo(r->at == last ? std::make_pair(last.first - 1, last.second) : last);
        }
        r->releaseWhenReady();
        return G_SOURCE_CONTINUE;
      }, &run);
    });
    return JsonValue();
  });
  bridge.bind("Test.Done", [&](const CallContext&, const JsonValue&) -> Result<JsonValue> {
    host->quit();
    return JsonValue();
  });
  auto created = WindowHost::create({e2ePageFiles(), &bridge, nullptr, dir.string(), "en", false});
  ASSERT_TRUE(created) << created.error().text();
  host = std::move(*created);
  ASSERT_FALSE(host->openWindow({"/", 480, 360, 480, 360, "Dovira drop", "drop", ""}));
  host->evaluateForTest("(async () => { while (!window.bridge) await new Promise((ok) => setTimeout(ok, 10)); "
                        "window.bridge.onFileDrop((d) => window.bridge.call('Test.Drop', d)); "
                        "window.bridge.call('Test.Loaded'); })();");
  {
    Watchdog dog(*host);
    EXPECT_FALSE(host->run());
  }
  bridge.waitIdle();
  if (run.stepper) g_source_remove(run.stepper);
  if (run.watcher) g_source_remove(run.watcher);
  host.reset();
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  close(out[0]);

  ASSERT_EQ(seen.size(), 1u) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen[0].rfind("dropped: ", 0), 0u) << seen[0];
  JsonValue drop = JsonValue::parse(seen[0].substr(seen[0].find(' ') + 1));
  EXPECT_EQ(drop["paths"], JsonValue::array({"/media/dropped clip.mp3"}));
  EXPECT_NEAR(drop["x"].get<double>(), 255, 3);
  EXPECT_NEAR(drop["y"].get<double>(), 150, 40);  // the view sits below the window's own frame
  EXPECT_EQ(where, std::string(kAppOrigin) + "/");
  removeTestDir(dir);
}

}  // namespace
}  // namespace dovira::platform

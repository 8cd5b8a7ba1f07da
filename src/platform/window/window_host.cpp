#include "platform/window/window_host.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/page/page_files.h"
#include "platform/pagehost/page_host.h"
#include "platform/window/colour.h"
#include "platform/window/geometry.h"
#include "platform/window/typed_keys.h"

namespace dovira::platform {
namespace {

constexpr const char* kAppScheme = "dovira-app";
constexpr const char* kMessageHandler = "dovira";
// Told of each key the page takes (see kKeysTakenScript).
constexpr const char* kKeysHandler = "doviraKeys";
// Runs before the page's own code, so its listener comes first: a page that keeps a key from
// its other listeners (Settings listening for a shortcut) still has it counted.
constexpr const char* kKeysTakenScript =
    "(function(){var m=window.webkit&&window.webkit.messageHandlers;var h=m&&m.doviraKeys;if(!h)return;"
    "var mods={Control:1,Shift:1,Alt:1,AltGraph:1,Meta:1,OS:1,Super:1,Hyper:1,CapsLock:1,NumLock:1,ScrollLock:1,Fn:1,FnLock:1};"
    "window.addEventListener('keydown',function(e){if(!mods[e.key])h.postMessage('');},true);})();";

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree>;

// Work posted to the loop from any thread. Shared with the idle callbacks, so that a callback
// that runs after the host is gone finds a closed queue instead of a dangling host.
struct UiQueue {
  std::mutex mu;
  std::vector<std::function<void()>> fns;
  bool scheduled = false;
  bool closed = false;

  static gboolean drain(gpointer data) {
    auto& self = *static_cast<std::shared_ptr<UiQueue>*>(data);
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(self->mu);
      batch.swap(self->fns);
      self->scheduled = false;
      if (self->closed) return G_SOURCE_REMOVE;
    }
    for (auto& fn : batch) fn();
    return G_SOURCE_REMOVE;
  }

  static bool post(const std::shared_ptr<UiQueue>& q, std::function<void()> fn) {
    std::lock_guard lock(q->mu);
    if (q->closed) return false;
    q->fns.push_back(std::move(fn));
    if (!q->scheduled) {
      q->scheduled = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, drain, new std::shared_ptr<UiQueue>(q),
                      [](gpointer p) { delete static_cast<std::shared_ptr<UiQueue>*>(p); });
    }
    return true;
  }
};

bool prefersDark() {
  bool dark = false;
  if (GtkSettings* s = gtk_settings_get_default()) {
    gboolean preferDark = FALSE;
    gchar* theme = nullptr;
    g_object_get(s, "gtk-application-prefer-dark-theme", &preferDark, "gtk-theme-name", &theme, nullptr);
    dark = preferDark || (theme && strcasestr(theme, "dark"));
    g_free(theme);
  }
  if (GSettingsSchemaSource* src = g_settings_schema_source_get_default()) {
    if (GSettingsSchema* schema = g_settings_schema_source_lookup(src, "org.gnome.desktop.interface", TRUE)) {
      if (g_settings_schema_has_key(schema, "color-scheme")) {
        GSettings* gs = g_settings_new("org.gnome.desktop.interface");
        GString_ scheme(g_settings_get_string(gs, "color-scheme"));
        if (scheme && std::strcmp(scheme.get(), "prefer-dark") == 0) dark = true;
        if (scheme && std::strcmp(scheme.get(), "prefer-light") == 0) dark = false;
        g_object_unref(gs);
      }
      g_settings_schema_unref(schema);
    }
  }
  return dark;
}

std::string replyMessage(int64_t id, const CallOutcome& o) {
  std::string head = "{\"kind\":\"reply\",\"id\":" + std::to_string(id);
  return o.ok ? head + ",\"result\":" + o.resultJson + "}" : head + ",\"error\":" + jsonQuote(o.error) + "}";
}

}  // namespace

struct NativeWindow;

struct WindowHost::Impl {
  WindowHostOptions opts;
  std::shared_ptr<UiQueue> ui = std::make_shared<UiQueue>();
  std::thread::id uiThread = std::this_thread::get_id();
  WebKitWebContext* context = nullptr;
  std::unique_ptr<MediaEndpoint> media;
  std::string hostJs;
  int listenerId = 0;
  bool loopRunning = false;

  std::mutex windowsMu;
  std::vector<std::shared_ptr<NativeWindow>> windows;  // open ones

  // Whatever waits on the loop registers how to answer it if the loop ends first.
  std::mutex waitersMu;
  std::map<int, std::function<void()>> cancellers;
  int nextWaiter = 1;
  std::set<GObject*> openDialogs;  // UI thread only
  // The file dialog on screen, if any (UI thread only). One at a time: a second click on a file
  // button while it waits would otherwise stack a second dialog on the first.
  GObject* fileChooser = nullptr;

  std::vector<std::string> testScripts;  // run once the first window's page is ready

  // A quit or a window's close waiting for its pages to save what is typed (UI thread only).
  using Leave = TypedKeysWait;
  std::shared_ptr<Leave> quitting;
  using TimePoint = std::chrono::steady_clock::time_point;

  ~Impl();
  bool onUiThread() const { return std::this_thread::get_id() == uiThread; }
  bool post(std::function<void()> fn) { return UiQueue::post(ui, std::move(fn)); }

  // Starts `start` on the loop and waits for it to call `complete`; `fallback` when the loop
  // has ended or ends first.
  template <class T>
  T await(std::function<void(std::function<void(T)>)> start, T fallback);

  void broadcast(const std::string& name, const std::string& payloadJson);
  GtkWindow* dialogParent(const CallContext& ctx);
  // Ends the loop's queue and answers every waiter with its fallback; later posts fail.
  void closeQueue();
  void shutdown();
  void windowClosed(NativeWindow* w);
  // UI thread: asks the pages of `windows` to save what is typed, then runs `then`, once they
  // have or at `by`, whichever is first; never after shutdown. With `renew`, each sign that a
  // page still takes the keys typed before this moves `by` to what `renew` answers.
  std::shared_ptr<Leave> askToSaveTyped(const std::vector<std::shared_ptr<NativeWindow>>& windows, TimePoint by,
                                        std::function<TimePoint()> renew, std::function<void()> then);
  // UI thread: the quit asked for at `asked`; answers when its pages' wait ends, and how that
  // moves with their progress.
  std::pair<TimePoint, std::function<TimePoint()>> quitWait(TimePoint asked);
  // UI thread: quits the loop once the pages have saved what is typed.
  void quitAfterSaving(TimePoint asked);
  // UI thread: the page of `w` took a key while keys typed before a quit or a close still went to it.
  void typedKeysProgress(NativeWindow* w);
  // Whether no window but `w` is open.
  bool lastOpenWindow(const NativeWindow* w);
};

struct NativeWindow : CallingWindow, std::enable_shared_from_this<NativeWindow> {
  WindowHost::Impl* host = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkCssProvider* css = nullptr;
  WindowOptions opts;
  WindowGeometry geometry;
  std::string background;  // the value last applied; "light-dark(...)" follows the desktop
  // The page's document is committed and its bridge has said it is up (UI thread). Pictures the
  // page still loads do not count: one that hangs must not keep the page from being asked to
  // save what is typed.
  bool ready = false;
  // What waits for the keys sent to the page before it to be handled there (UI thread), in the
  // order their marks were sent: see `afterTypedKeys`.
  std::deque<std::function<void()>> keysWaiters;
  // Key presses handed on to the page that it has not yet said it took (UI thread). A modifier
  // pressed alone types nothing and is not among them: a Ctrl held for Ctrl+Q is no key on its way.
  int keysInFlight = 0;
  // Of those, the ones typed before a quit or a close that still waits for them (UI thread): only
  // their taking moves its bound.
  int keysBefore = 0;
  // When Ctrl+W was pressed, for the close it asks for (UI thread).
  std::optional<std::chrono::steady_clock::time_point> closeAskedAt;
  // Its close waits for the page to save what is typed; once saved, the close goes through.
  bool closing = false, savedToClose = false;
  std::shared_ptr<WindowHost::Impl::Leave> leave;
  GdkDragContext* dropping = nullptr;  // a drop of files waiting for their list (UI thread)
  int dropX = 0, dropY = 0;

  ~NativeWindow() {
    if (dropping) g_object_unref(dropping);
  }

  std::mutex mu;  // guards the fields below
  std::vector<std::string> outbox;
  bool flushScheduled = false;
  bool closed = false;

  // Queues a message for the page; it leaves with the next flush on the loop.
  void send(std::string message) {
    std::lock_guard lock(mu);
    if (closed) return;
    outbox.push_back(std::move(message));
    if (flushScheduled) return;
    flushScheduled = true;
    auto self = shared_from_this();
    if (!host->post([self] { self->flush(); })) flushScheduled = false;
  }

  void flush() {
    std::vector<std::string> batch;
    {
      std::lock_guard lock(mu);
      batch.swap(outbox);
      flushScheduled = false;
      if (closed) return;
    }
    if (batch.empty()) return;
    std::string array = "[";
    for (size_t i = 0; i < batch.size(); ++i) {
      if (i) array += ',';
      array += batch[i];
    }
    array += "]";
    // Messages that arrive before the page's bridge is up wait in __doviraQueue for it.
    std::string js = "(function(b){var r=window.__doviraReceive;if(r)r(b);else{var q=window.__doviraQueue=window."
                     "__doviraQueue||[];q.push.apply(q,b);}})(" +
                     array + ");";
    webkit_web_view_evaluate_javascript(view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  bool isClosed() {
    std::lock_guard lock(mu);
    return closed;
  }

  // UI thread.
  Error applyBackground(std::string_view value) {
    auto bg = parseBackground(value);
    if (!bg) return newError("window: background \"" + std::string(value) + "\" not accepted");
    background = std::string(value);
    Rgb c = prefersDark() ? bg->dark : bg->light;
    GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &rgba);
    char buf[64];
    std::snprintf(buf, sizeof buf, "window { background-color: #%02x%02x%02x; }", c.r, c.g, c.b);
    gtk_css_provider_load_from_data(css, buf, -1, nullptr);
    return {};
  }

  Error setBackground(std::string_view colour) override {
    if (!parseBackground(colour)) return newError("window: background \"" + std::string(colour) + "\" not accepted");
    std::string value(colour);
    auto self = shared_from_this();
    if (host->onUiThread()) return isClosed() ? Error{} : applyBackground(value);
    bool applied = host->await<bool>(
        [self, value](std::function<void(bool)> done) { done(self->isClosed() || !self->applyBackground(value)); }, false);
    // A window that closed meanwhile has nothing to paint; the value still counts as taken.
    (void)applied;
    return {};
  }

  void saveGeometry() {
    if (opts.stateKey.empty() || host->opts.dataDir.empty()) return;
    if (Error e = platform::saveGeometry(host->opts.dataDir, opts.stateKey, geometry)) {
      g_warning("%s", e.text().c_str());
    }
  }
};

template <class T>
T WindowHost::Impl::await(std::function<void(std::function<void(T)>)> start, T fallback) {
  struct State {
    std::mutex mu;
    bool done = false;
    std::promise<T> promise;
  };
  auto st = std::make_shared<State>();
  auto complete = [st](T v) {
    std::lock_guard lock(st->mu);
    if (st->done) return;
    st->done = true;
    st->promise.set_value(std::move(v));
  };
  auto future = st->promise.get_future();
  int id;
  {
    std::lock_guard lock(waitersMu);
    id = nextWaiter++;
    cancellers[id] = [complete, fallback] { complete(fallback); };
  }
  if (!post([start, complete] { start(complete); })) complete(fallback);
  T out = future.get();
  std::lock_guard lock(waitersMu);
  cancellers.erase(id);
  return out;
}

void WindowHost::Impl::broadcast(const std::string& name, const std::string& payloadJson) {
  std::string msg = "{\"kind\":\"event\",\"name\":" + jsonQuote(name) + ",\"payload\":" + payloadJson + "}";
  std::vector<std::shared_ptr<NativeWindow>> all;
  {
    std::lock_guard lock(windowsMu);
    all = windows;
  }
  for (auto& w : all) w->send(msg);
}

// The calling window, else the focused one, else the only one.
GtkWindow* WindowHost::Impl::dialogParent(const CallContext& ctx) {
  if (auto* w = dynamic_cast<NativeWindow*>(ctx.window.get()); w && !w->isClosed()) return GTK_WINDOW(w->window);
  std::lock_guard lock(windowsMu);
  for (auto& w : windows) {
    if (gtk_window_is_active(GTK_WINDOW(w->window))) return GTK_WINDOW(w->window);
  }
  if (windows.size() == 1) return GTK_WINDOW(windows[0]->window);
  return nullptr;
}

namespace {

// Typed text the page saves after a pause (a word's note, a practice draft) is lost if the
// window goes before the pause ends. A quit or a close first asks the page to save it now, with
// a bound: a page that hangs must not hold it up. A quit's bound comes from its deadline (see
// `onQuitAsked`): on a busy machine the keys typed just before Ctrl+Q and the save take seconds,
// and the window is out of sight meanwhile. A window's own close (others stay open) has no
// deadline; it is on screen while it waits, so it waits this long.
constexpr std::chrono::milliseconds kCloseSaveBudget{1500};

// Keys the user typed before a quit or a close may still wait in the web engine's queue, which
// hands the page one key at a time; a script sent now would run before them. A key press the
// page has no use for (no key has this value: the page reads it as "Unidentified") is queued
// behind them instead, and the engine hands it back once the page has seen it, since the page
// does not take it: then everything typed before has reached the page. `then` runs at that point; never if the mark does not come back
// (the wait it serves is bounded by its caller).
void afterTypedKeys(NativeWindow* w, std::function<void()> then) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->view));
  if (!gw) return then();
  w->keysWaiters.push_back(std::move(then));
  GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
  ev->key.window = GDK_WINDOW(g_object_ref(gw));
  ev->key.send_event = TRUE;
  ev->key.time = GDK_CURRENT_TIME;
  ev->key.keyval = GDK_KEY_VoidSymbol;
  GdkDisplay* display = gdk_window_get_display(gw);
  gdk_event_set_device(ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
  gtk_widget_event(GTK_WIDGET(w->view), ev);
  gdk_event_free(ev);
}

}  // namespace

std::shared_ptr<WindowHost::Impl::Leave> WindowHost::Impl::askToSaveTyped(
    const std::vector<std::shared_ptr<NativeWindow>>& windows, TimePoint by, std::function<TimePoint()> renew,
    std::function<void()> then) {
  auto leave = std::make_shared<Leave>();
  leave->then = std::move(then);
  leave->renew = std::move(renew);
  leave->cpuTime = opts.TEST_pageCpuTime ? opts.TEST_pageCpuTime : std::function<uint64_t()>(webProcessesCpuTime);
  auto pages = std::make_shared<std::vector<std::weak_ptr<NativeWindow>>>();
  leave->keysPending = [pages] {
    for (const auto& p : *pages) {
      auto w = p.lock();
      if (w && !w->isClosed() && w->keysBefore > 0) return true;
    }
    return false;
  };
  // The page's hook settles once its saves have settled; a page without it answers at once.
  static constexpr const char* kAsk = "if (typeof window.__doviraSaveTyped === 'function') "
                                      "await window.__doviraSaveTyped(); return true;";
  for (const auto& w : windows) {
    if (w->isClosed() || !w->ready) continue;
    ++leave->waiting;
    w->keysBefore = w->keysInFlight;
    const bool typed = w->keysBefore > 0;
    pages->push_back(w);
    // Asked once the keys typed before this have reached the page, so that the save holds them.
    std::weak_ptr<NativeWindow> weak = w;
    afterTypedKeys(w.get(), [weak, leave, typed] {
      auto self = weak.lock();
      if (leave->over || !self || self->isClosed()) return;
      self->keysBefore = 0;  // all of them are there now
      // Where keys typed before this reached the page only now, the save's share is counted from
      // here; with nothing typed, the bound stays where the request put it.
      if (typed) Leave::progress(leave);
      webkit_web_view_call_async_javascript_function(
          self->view, kAsk, -1, nullptr, nullptr, nullptr, nullptr,
          [](GObject* view, GAsyncResult* res, gpointer user) {
            std::unique_ptr<std::shared_ptr<Leave>> held(static_cast<std::shared_ptr<Leave>*>(user));
            if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, nullptr)) {
              g_object_unref(v);
            }
            auto& l = **held;
            if (--l.waiting == 0) l.finish();
          },
          new std::shared_ptr<Leave>(leave));
    });
  }
  if (leave->over) return leave;
  // Never from within the caller (a window's delete event): with no page to ask, on the next turn.
  Leave::endAt(leave, leave->waiting > 0 ? by : std::chrono::steady_clock::now());
  Leave::watchPagesRun(leave);
  return leave;
}

std::pair<WindowHost::Impl::TimePoint, std::function<WindowHost::Impl::TimePoint()>> WindowHost::Impl::quitWait(
    TimePoint asked) {
  if (!opts.onQuitAsked) return {TimePoint::max(), nullptr};
  auto deadline = opts.onQuitAsked(asked);
  if (!opts.onQuitProgress) return {quitSaveBy(deadline), nullptr};
  // Keys handed on before the quit's own key were still on their way when it came: that the
  // program got to it is their progress too.
  bool inFlight = false;
  {
    std::lock_guard lock(windowsMu);
    for (const auto& w : windows) inFlight = inFlight || (!w->isClosed() && w->keysInFlight > 0);
  }
  if (inFlight) deadline = opts.onQuitProgress();
  return {quitSaveBy(deadline), [this] { return quitSaveBy(opts.onQuitProgress()); }};
}

void WindowHost::Impl::quitAfterSaving(TimePoint asked) {
  if (!loopRunning) return;
  // A second request while the pages save joins the first, which ends within its bound.
  if (quitting && !quitting->over) {
    if (opts.onQuitAsked) (void)opts.onQuitAsked(asked);
    return;
  }
  auto [by, renew] = quitWait(asked);
  std::vector<std::shared_ptr<NativeWindow>> all;
  {
    std::lock_guard lock(windowsMu);
    all = windows;
  }
  quitting = askToSaveTyped(all, by, std::move(renew), [this] {
    if (loopRunning) gtk_main_quit();
  });
}

void WindowHost::Impl::typedKeysProgress(NativeWindow* w) {
  if (quitting && !quitting->over) Leave::progress(quitting);
  if (w->leave && !w->leave->over) Leave::progress(w->leave);
}

bool WindowHost::Impl::lastOpenWindow(const NativeWindow* w) {
  std::lock_guard lock(windowsMu);
  for (const auto& other : windows) {
    if (other.get() != w && !other->isClosed()) return false;
  }
  return true;
}

void WindowHost::Impl::windowClosed(NativeWindow* w) {
  bool last = false;
  {
    std::lock_guard lock(windowsMu);
    windows.erase(std::remove_if(windows.begin(), windows.end(), [w](const auto& p) { return p.get() == w; }),
                  windows.end());
    last = windows.empty();
  }
  if (last && loopRunning) gtk_main_quit();
}

void WindowHost::Impl::closeQueue() {
  {
    std::lock_guard lock(ui->mu);
    ui->closed = true;
    ui->fns.clear();
  }
  std::map<int, std::function<void()>> cancel;
  {
    std::lock_guard lock(waitersMu);
    cancel = cancellers;
  }
  for (auto& [id, fn] : cancel) fn();
}

void WindowHost::Impl::shutdown() {
  if (quitting) quitting->drop();
  quitting = nullptr;
  closeQueue();
  // Destroying a dialog may run its response handler, which must find it gone already.
  std::set<GObject*> dialogs;
  dialogs.swap(openDialogs);
  fileChooser = nullptr;
  for (GObject* d : dialogs) {
    if (GTK_IS_NATIVE_DIALOG(d)) {
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(d));
      g_object_unref(d);
    } else if (GTK_IS_WIDGET(d)) {
      gtk_widget_destroy(GTK_WIDGET(d));
    }
  }
  std::vector<std::shared_ptr<NativeWindow>> open;
  {
    std::lock_guard lock(windowsMu);
    open = windows;
  }
  for (auto& w : open) {
    if (w->leave) w->leave->drop();
    w->saveGeometry();
  }
  // The quit goes on out of sight: what still has to close (and may wait on a stalled drive, up
  // to the program's quit deadline) does not leave a window on the desktop that no longer answers.
  for (auto& w : open) {
    if (!w->isClosed() && w->window) gtk_widget_hide(w->window);
  }
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
}

WindowHost::Impl::~Impl() {
  if (listenerId) opts.bridge->removeListener(listenerId);
  // A call still running holds its window, and through it this host: it must end first. With
  // the queue closed, whatever it waits for on the loop is answered at once.
  closeQueue();
  opts.bridge->waitIdle();
  if (media) media->stop();
  std::vector<std::shared_ptr<NativeWindow>> all;
  {
    std::lock_guard lock(windowsMu);
    all.swap(windows);
  }
  for (auto& w : all) {
    {
      std::lock_guard lock(w->mu);
      w->closed = true;
    }
    g_signal_handlers_disconnect_by_data(gtk_settings_get_default(), w.get());
    if (w->window) gtk_widget_destroy(w->window);
  }
  if (context) g_object_unref(context);
}

namespace {

void serveApp(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<WindowHost::Impl*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "/";
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string body;
  const char* data_ = nullptr;
  size_t size = 0;
  std::string type;
  int status = 200;
  if (uri.rfind(std::string(kAppOrigin) + "/", 0) != 0) {
    status = 404;
  } else if (path == "/dovira-host.js") {
    body = impl->hostJs;
    type = "text/javascript; charset=utf-8";
  } else {
    std::string file = path == "/" ? "index.html" : path.substr(1);
    const EmbeddedFile* found = nullptr;
    for (const auto& f : impl->opts.files) {
      if (f.path == file) found = &f;
    }
    if (found) {
      data_ = found->data.data();
      size = found->data.size();
      type = std::string(contentTypeFor(found->path));
    } else {
      status = 404;
    }
  }
  if (status != 200) {
    body = "not found";
    type = "text/plain; charset=utf-8";
  }
  GInputStream* stream;
  if (data_) {
    // The embedded bytes live as long as the program: no copy.
    stream = g_memory_input_stream_new_from_data(data_, static_cast<gssize>(size), nullptr);
  } else {
    size = body.size();
    stream = g_memory_input_stream_new_from_data(g_memdup2(body.data(), body.size()), static_cast<gssize>(size), g_free);
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// What the page's bridge posts once it takes replies and events (frontend/src/bridge/bridge.ts).
constexpr const char* kBridgeUp = R"({"kind":"ready"})";

// The page can now be asked to save what is typed, and the first window's test scripts run.
void pageReady(NativeWindow* w) {
  w->ready = true;
  auto* impl = w->host;
  std::lock_guard lock(impl->windowsMu);
  if (impl->windows.empty() || impl->windows.front().get() != w) return;
  for (const auto& js : impl->testScripts) {
    webkit_web_view_evaluate_javascript(w->view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  impl->testScripts.clear();
}

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  GString_ text(jsc_value_to_string(value));
  if (std::strcmp(text.get(), kBridgeUp) == 0) return pageReady(w);
  auto msg = readCall(text.get());
  if (!msg || !msg->id) return;
  int64_t id = *msg->id;
  std::weak_ptr<NativeWindow> weak = w->shared_from_this();
  w->host->opts.bridge->call(std::move(msg->name), std::move(msg->args), CallContext{w->shared_from_this()},
                             [weak, id](CallOutcome o) {
                               if (auto self = weak.lock()) self->send(replyMessage(id, o));
                             });
}

// The page took a key (kKeysTakenScript).
void onKeyTaken(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  if (w->keysInFlight > 0) --w->keysInFlight;
  // Only the keys typed before the quit or the close, taken while it waits, move its bound.
  if (w->keysBefore > 0) {
    --w->keysBefore;
    w->host->typedKeysProgress(w);
  }
}

bool isWebAddress(const std::string& uri) { return uri.rfind("http://", 0) == 0 || uri.rfind("https://", 0) == 0; }

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: the default
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(req) ? webkit_uri_request_get_uri(req) : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (uri.rfind(std::string(kAppOrigin) + "/", 0) == 0 || uri == "about:blank" || uri == "about:srcdoc")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Everything else stays out of the view: web links go to the browser when the user followed
  // them, dropped files and other schemes go nowhere, and no new window is ever made.
  if (isWebAddress(uri) && webkit_navigation_action_is_user_gesture(action)) {
    if (Error e = openInBrowser(uri)) g_warning("%s", e.text().c_str());
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GdkAtom uriListAtom() { return gdk_atom_intern_static_string("text/uri-list"); }

// A drag of files from another program (drags from inside the page, text and images, stay
// WebKit's).
bool isFileDragFromOutside(GdkDragContext* ctx) {
  return gtk_drag_get_source_widget(ctx) == nullptr &&
         g_list_find(gdk_drag_context_list_targets(ctx), uriListAtom()) != nullptr;
}

// WebKit fetches a drag's data as soon as it enters the view, to tell the page about it; only a
// drop counts. So the drop itself is taken from WebKit (which would otherwise hand it to the
// page or navigate to the file) and the file list fetched once more for it.
gboolean onDragDrop(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer user) {
  if (!isFileDragFromOutside(ctx)) return FALSE;
  auto* w = static_cast<NativeWindow*>(user);
  if (w->dropping) g_object_unref(w->dropping);
  w->dropping = GDK_DRAG_CONTEXT(g_object_ref(ctx));
  w->dropX = x;
  w->dropY = y;
  gtk_drag_get_data(widget, ctx, uriListAtom(), time);
  g_signal_stop_emission_by_name(widget, "drag-drop");
  return TRUE;
}

void onDragDataReceived(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint,
                        guint time, gpointer user) {
  auto* w = static_cast<NativeWindow*>(user);
  // Data fetched while the drag only passes over the view is WebKit's.
  if (ctx != w->dropping || gtk_selection_data_get_target(data) != uriListAtom()) return;
  g_object_unref(w->dropping);
  w->dropping = nullptr;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  JsonValue paths = JsonValue::array();
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) {
      GString_ path(g_filename_from_uri(*u, nullptr, nullptr));
      if (path) paths.push_back(path.get());
    }
    g_strfreev(uris);
  }
  gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
  if (paths.empty()) return;
  JsonValue m = JsonValue::object();
  m["kind"] = "drop";
  m["paths"] = std::move(paths);
  m["x"] = w->dropX;
  m["y"] = w->dropY;
  if (auto text = toWireJson(m)) w->send(std::move(text).value());
}

// A new document: it is ready once its own bridge says so.
void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer user) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* w = static_cast<NativeWindow*>(user);
  w->ready = false;
  w->keysInFlight = w->keysBefore = 0;  // the document they went to is gone
}

gboolean onConfigure(GtkWidget* widget, GdkEvent*, gpointer user) {
  auto* w = static_cast<NativeWindow*>(user);
  if (!w->geometry.maximized) {
    gtk_window_get_size(GTK_WINDOW(widget), &w->geometry.width, &w->geometry.height);
    gtk_window_get_position(GTK_WINDOW(widget), &w->geometry.x, &w->geometry.y);
  }
  return FALSE;
}

gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer user) {
  auto* w = static_cast<NativeWindow*>(user);
  w->geometry.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

// The mark of `afterTypedKeys`, handed back by the web engine once the page has seen it. It then
// goes on to the view as the engine expects (the view takes the next key it is given as one
// coming back).
gboolean onTypedKeysMark(GtkWidget* widget, GdkEventKey* event, gpointer user) {
  auto* w = static_cast<NativeWindow*>(user);
  if (event->keyval != GDK_KEY_VoidSymbol || !event->send_event || w->keysWaiters.empty()) return FALSE;
  auto then = std::move(w->keysWaiters.front());
  w->keysWaiters.pop_front();
  if (gtk_window_get_focus(GTK_WINDOW(widget)) != GTK_WIDGET(w->view)) {
    gtk_widget_event(GTK_WIDGET(w->view), reinterpret_cast<GdkEvent*>(event));
    then();
    return TRUE;
  }
  then();
  return FALSE;
}

// The desktop's own keys, which the page leaves alone: Ctrl+Q quits, Ctrl+W closes this window
// (the last one closed ends the loop as well). Taken before the web view sees them.
gboolean onKeyPress(GtkWidget* widget, GdkEventKey* event, gpointer user) {
  auto* w = static_cast<NativeWindow*>(user);
  if (onTypedKeysMark(widget, event, user)) return TRUE;
  // A key for the page (the marks the program sends are not among them).
  auto toPage = [w, event] {
    if (!event->is_modifier) ++w->keysInFlight;
    return FALSE;
  };
  if ((event->state & gtk_accelerator_get_default_mod_mask()) != GDK_CONTROL_MASK) return event->send_event && event->keyval == GDK_KEY_VoidSymbol ? FALSE : toPage();
  const guint key = gdk_keyval_to_lower(event->keyval);
  if (key == GDK_KEY_q) {
    w->host->quitAfterSaving(keyPressedAt(widget, event->time));
    return TRUE;
  }
  if (key == GDK_KEY_w) {
    w->closeAskedAt = keyPressedAt(widget, event->time);
    gtk_window_close(GTK_WINDOW(widget));
    w->closeAskedAt.reset();
    return TRUE;
  }
  return toPage();
}

// Ctrl+W and the title bar's close: the page saves what is typed first (bounded), then the
// window goes as before.
gboolean onDelete(GtkWidget*, GdkEvent*, gpointer user) {
  auto* w = static_cast<NativeWindow*>(user);
  if (!w->savedToClose && w->host->loopRunning) {
    if (w->closing) return TRUE;
    w->closing = true;
    // The last window's close is the quit, counted from Ctrl+W's key where it came from one.
    const auto asked = w->closeAskedAt.value_or(std::chrono::steady_clock::now());
    auto [by, renew] = w->host->lastOpenWindow(w)
                           ? w->host->quitWait(asked)
                           : std::pair{std::chrono::steady_clock::now() + kCloseSaveBudget,
                                       std::function<WindowHost::Impl::TimePoint()>()};
    std::weak_ptr<NativeWindow> weak = w->shared_from_this();
    // Kept by the window: a quit of the loop meanwhile ends the wait with it.
    w->leave = w->host->askToSaveTyped({w->shared_from_this()}, by, std::move(renew), [weak] {
      auto self = weak.lock();
      if (!self || self->isClosed()) return;
      self->savedToClose = true;
      gtk_window_close(GTK_WINDOW(self->window));
    });
    return TRUE;
  }
  w->saveGeometry();
  return FALSE;
}

// The desktop switched between light and dark: a two-colour background follows it.
void onThemeChanged(GObject*, GParamSpec*, gpointer user) {
  auto* w = static_cast<NativeWindow*>(user);
  if (!w->isClosed() && !w->background.empty()) (void)w->applyBackground(std::string(w->background));
}

void onDestroy(GtkWidget*, gpointer user) {
  auto* w = static_cast<NativeWindow*>(user);
  {
    std::lock_guard lock(w->mu);
    if (w->closed) return;
    w->closed = true;
  }
  g_signal_handlers_disconnect_by_data(gtk_settings_get_default(), w);
  w->host->windowClosed(w);
}

}  // namespace

bool openDisplay() { return gtk_init_check(nullptr, nullptr); }

WindowHost::WindowHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WindowHost::~WindowHost() = default;

Result<std::unique_ptr<WindowHost>> WindowHost::create(WindowHostOptions options) {
  if (!options.bridge) return newError("window host: no bridge");
  if (options.dataDir.empty()) return newError("window host: no data directory");
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(options);
  if (impl->opts.locale.empty()) impl->opts.locale = "en";
  std::string mediaBase;
  if (impl->opts.scheme) {
    auto media = MediaEndpoint::start(impl->opts.scheme);
    if (!media) return media.error();
    impl->media = std::move(*media);
    mediaBase = impl->media->base();
  }
  impl->hostJs = hostScript("webkit", mediaBase, impl->opts.locale, 0);

  std::string web = impl->opts.dataDir + "/webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (web + "/data").c_str(), "base-cache-directory", (web + "/cache").c_str(), nullptr);
  impl->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(impl->context, kAppScheme, serveApp, impl.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);

  Impl* raw = impl.get();
  impl->listenerId = impl->opts.bridge->addListener(
      [raw](const std::string& name, const std::string& payload) { raw->broadcast(name, payload); });
  return std::unique_ptr<WindowHost>(new WindowHost(std::move(impl)));
}

Error WindowHost::openWindow(const WindowOptions& options) {
  if (!impl_->onUiThread()) return newError("window host: windows open on the UI thread");
  if (!options.background.empty() && !parseBackground(options.background)) {
    return newError("window host: background \"" + options.background + "\" not accepted");
  }
  auto w = std::make_shared<NativeWindow>();
  w->host = impl_.get();
  w->opts = options;

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-received::dovira", G_CALLBACK(onScriptMessage), w.get());
  webkit_user_content_manager_register_script_message_handler(ucm, kMessageHandler);
  g_signal_connect(ucm, "script-message-received::doviraKeys", G_CALLBACK(onKeyTaken), w.get());
  webkit_user_content_manager_register_script_message_handler(ucm, kKeysHandler);
  WebKitUserScript* keysTaken = webkit_user_script_new(kKeysTakenScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, keysTaken);
  webkit_user_script_unref(keysTaken);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, impl_->opts.consoleToStdout);
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context, "user-content-manager",
                                         ucm, "settings", settings, nullptr));
  g_object_unref(ucm);
  g_object_unref(settings);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
  g_signal_connect(w->view, "drag-drop", G_CALLBACK(onDragDrop), w.get());
  g_signal_connect(w->view, "drag-data-received", G_CALLBACK(onDragDataReceived), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(onLoadChanged), w.get());

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), options.title.c_str());
  GdkGeometry hints{};
  hints.min_width = options.minWidth;
  hints.min_height = options.minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  w->geometry = {0, 0, options.width, options.height, false};
  std::optional<WindowGeometry> saved;
  if (!options.stateKey.empty()) {
    saved = loadGeometry(impl_->opts.dataDir, options.stateKey, options.minWidth, options.minHeight);
  }
  if (saved) {
    w->geometry = *saved;
    gtk_window_move(GTK_WINDOW(w->window), saved->x, saved->y);
  }
  gtk_window_set_default_size(GTK_WINDOW(w->window), w->geometry.width, w->geometry.height);
  if (saved && saved->maximized) gtk_window_maximize(GTK_WINDOW(w->window));
  w->css = gtk_css_provider_new();
  gtk_style_context_add_provider(gtk_widget_get_style_context(w->window), GTK_STYLE_PROVIDER(w->css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(w->css);  // the style context keeps it
  if (!options.background.empty()) (void)w->applyBackground(options.background);

  g_signal_connect(w->window, "configure-event", G_CALLBACK(onConfigure), w.get());
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(onWindowState), w.get());
  g_signal_connect(w->window, "delete-event", G_CALLBACK(onDelete), w.get());
  g_signal_connect(w->window, "key-press-event", G_CALLBACK(onKeyPress), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(onDestroy), w.get());
  GtkSettings* desktop = gtk_settings_get_default();
  g_signal_connect(desktop, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(onThemeChanged), w.get());
  g_signal_connect(desktop, "notify::gtk-theme-name", G_CALLBACK(onThemeChanged), w.get());
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  {
    std::lock_guard lock(impl_->windowsMu);
    impl_->windows.push_back(w);
  }
  std::string uri = std::string(kAppOrigin) + (options.page.empty() || options.page[0] != '/' ? "/" : "") + options.page;
  webkit_web_view_load_uri(w->view, uri.c_str());
  gtk_widget_show_all(w->window);
  return {};
}

Error WindowHost::run() {
  if (!impl_->onUiThread()) return newError("window host: the loop runs on the UI thread");
  impl_->loopRunning = true;
  gtk_main();
  impl_->loopRunning = false;
  impl_->shutdown();
  return {};
}

void WindowHost::quit() {
  const auto asked = std::chrono::steady_clock::now();
  impl_->post([impl = impl_.get(), asked] { impl->quitAfterSaving(asked); });
}

bool WindowHost::post(std::function<void()> fn) { return impl_->post(std::move(fn)); }

std::string WindowHost::mediaBase() const { return impl_->media ? impl_->media->base() : ""; }

namespace {

void addFilters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, anyCasePattern(p).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

struct ChooserDone {
  WindowHost::Impl* impl;
  std::function<void(std::vector<std::string>)> complete;
};

void onChooserResponse(GtkNativeDialog* dialog, gint response, gpointer user) {
  std::unique_ptr<ChooserDone> done(static_cast<ChooserDone*>(user));
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* it = files; it; it = it->next) {
      paths.emplace_back(static_cast<char*>(it->data));
      g_free(it->data);
    }
    g_slist_free(files);
  }
  if (done->impl->fileChooser == G_OBJECT(dialog)) done->impl->fileChooser = nullptr;
  if (done->impl->openDialogs.erase(G_OBJECT(dialog))) {
    gtk_native_dialog_destroy(dialog);
    g_object_unref(dialog);
  }
  done->complete(std::move(paths));
}

}  // namespace

Result<std::vector<std::string>> WindowHost::openFiles(const CallContext& ctx, const OpenFileOptions& opts) {
  if (impl_->onUiThread()) return newError("window host: dialogs wait for the user and cannot run on the UI thread");
  Impl* impl = impl_.get();
  return impl->await<std::vector<std::string>>(
      [impl, ctx, opts](std::function<void(std::vector<std::string>)> complete) {
        // The one already open stays the one the user answers; this request chose nothing.
        if (impl->fileChooser) return complete({});
        GtkFileChooserNative* d = gtk_file_chooser_native_new(opts.title.c_str(), impl->dialogParent(ctx),
                                                              GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
        impl->fileChooser = G_OBJECT(d);
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), opts.multiple);
        addFilters(GTK_FILE_CHOOSER(d), opts.filters);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
        impl->openDialogs.insert(G_OBJECT(d));
        g_signal_connect(d, "response", G_CALLBACK(onChooserResponse), (new ChooserDone{impl, complete}));
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
      },
      {});
}

Result<std::optional<std::string>> WindowHost::saveFile(const CallContext& ctx, const SaveFileOptions& opts) {
  if (impl_->onUiThread()) return newError("window host: dialogs wait for the user and cannot run on the UI thread");
  Impl* impl = impl_.get();
  auto paths = impl->await<std::vector<std::string>>(
      [impl, ctx, opts](std::function<void(std::vector<std::string>)> complete) {
        if (impl->fileChooser) return complete({});
        GtkFileChooserNative* d = gtk_file_chooser_native_new(opts.title.c_str(), impl->dialogParent(ctx),
                                                              GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
        impl->fileChooser = G_OBJECT(d);
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(d), TRUE);
        if (!opts.defaultName.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), opts.defaultName.c_str());
        addFilters(GTK_FILE_CHOOSER(d), opts.filters);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
        impl->openDialogs.insert(G_OBJECT(d));
        g_signal_connect(d, "response", G_CALLBACK(onChooserResponse), (new ChooserDone{impl, complete}));
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
      },
      {});
  if (paths.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(paths.front());
}

namespace {

struct MessageDone {
  WindowHost::Impl* impl;
  std::function<void(bool)> complete;
};

void onMessageResponse(GtkDialog* dialog, gint, gpointer user) {
  std::unique_ptr<MessageDone> done(static_cast<MessageDone*>(user));
  if (done->impl->openDialogs.erase(G_OBJECT(dialog))) gtk_widget_destroy(GTK_WIDGET(dialog));
  done->complete(true);
}

}  // namespace

Error WindowHost::showError(const CallContext& ctx, const std::string& title, const std::string& message) {
  if (impl_->onUiThread()) return newError("window host: dialogs wait for the user and cannot run on the UI thread");
  Impl* impl = impl_.get();
  impl->await<bool>(
      [impl, ctx, title, message](std::function<void(bool)> complete) {
        GtkWidget* d = gtk_message_dialog_new(impl->dialogParent(ctx), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                              GTK_BUTTONS_CLOSE, "%s", message.c_str());
        gtk_window_set_title(GTK_WINDOW(d), title.c_str());
        impl->openDialogs.insert(G_OBJECT(d));
        g_signal_connect(d, "response", G_CALLBACK(onMessageResponse), (new MessageDone{impl, complete}));
        gtk_widget_show_all(d);
      },
      false);
  return {};
}

void WindowHost::evaluateForTest(std::string script) {
  std::lock_guard lock(impl_->windowsMu);
  if (!impl_->windows.empty() && impl_->windows.front()->ready) {
    webkit_web_view_evaluate_javascript(impl_->windows.front()->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  } else {
    impl_->testScripts.push_back(std::move(script));
  }
}

Error WindowHost::snapshotForTest(const std::string& pngPath) {
  WebKitWebView* view = nullptr;
  {
    std::lock_guard lock(impl_->windowsMu);
    if (impl_->windows.empty()) return newError("window host: no window");
    view = impl_->windows.front()->view;
  }
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
    std::string error;
  } shot;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer user) {
        auto* s = static_cast<Shot*>(user);
        GError* err = nullptr;
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (err) {
          s->error = err->message;
          g_error_free(err);
        }
        s->done = true;
      },
      &shot);
  while (!shot.done) g_main_context_iteration(nullptr, TRUE);
  if (!shot.surface) return newError("window host: snapshot failed: " + shot.error);
  cairo_status_t st = cairo_surface_write_to_png(shot.surface, pngPath.c_str());
  cairo_surface_destroy(shot.surface);
  if (st != CAIRO_STATUS_SUCCESS) return newError("window host: cannot write " + pngPath);
  return {};
}

Error openWithSystem(const std::string& path) {
  GError* err = nullptr;
  GString_ uri(g_filename_to_uri(path.c_str(), nullptr, &err));
  if (!uri) {
    std::string text = err ? err->message : "bad path";
    if (err) g_error_free(err);
    return newError("open: " + text);
  }
  if (!g_app_info_launch_default_for_uri(uri.get(), nullptr, &err)) {
    std::string text = err ? err->message : "failed";
    if (err) g_error_free(err);
    return newError("open: " + text);
  }
  return {};
}

Error openInBrowser(const std::string& url) {
  if (!isWebAddress(url)) return newError("open: not a web address");
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
    std::string text = err ? err->message : "failed";
    if (err) g_error_free(err);
    return newError("open: " + text);
  }
  return {};
}

}  // namespace dovira::platform

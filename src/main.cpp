// Process entry: the command-line export for its six first words; otherwise the application:
// data directory, runtime, bound objects and the page, in a window when a display exists, else
// (or with DOVIRA_PAGE_HOST set) through the page host at a printed address, on the port of the
// last start when it is free; the file dialogs are GTK's wherever a display exists. SIGTERM,
// SIGINT and closing the window all end the loop; the runtime is then closed in order.
//
// Test builds also have a test mode (DOVIRA_TEST_MODE=1): the page host on a temporary data
// folder, scripted dialogs (bound as "TestDialogs.*"; with DOVIRA_TEST_NO_DIALOGS=1 none answer,
// as in page mode without a display), SDL's dummy audio driver (DOVIRA_TEST_AUDIO_DRIVER names
// another, such as "disk", whose SDL_DISKAUDIOFILE can be made to fail like a missing or a lost
// sound device), and an
// in-memory credential store unless the caller runs it on a private bus with a throw-away
// keyring (DOVIRA_TEST_KEYRING=1, as the launcher in tests/e2e does). Files it would open with
// the desktop's handler are printed instead ("Opened file: PATH"), and DOVIRA_TEST_MODEL_CATALOG
// names a speech-model catalogue to use instead of the built-in one. Tool checks there (the
// version checks, an import's encoder listing) may take up to ten minutes: a loaded test machine
// can take longer than the usual limits to start ffmpeg.
// DOVIRA_TEST_TOOL_DIRS lists (separated by ":") the only folders where outside programs are
// looked for: yt-dlp, ffmpeg, whisper-cli and the AI agent; set but empty, none is found. The
// tests then see the programs they put there, not whatever the machine has installed.
// "TestReads.Stall" makes the player's read of one source hang for good, as a read of a file on
// a stalled drive does, "TestReads.StallCopy" an import's copy of one file, and
// "TestReads.WaitStalled" answers once such a read has begun; "TestReads.WaitFile" once a file
// exists (the test's word to a script in the window), and "TestReads.Report" writes the script's
// word back. DOVIRA_TEST_WINDOW=1 runs the test mode in the window instead (a display is then
// needed; it prints "Window open" once the window is), and DOVIRA_TEST_WINDOW_SCRIPT names a
// script the window's page runs once it is ready (its bridge up), for the tests that drive the
// window.
//
// However the quit is asked for, it has one deadline (service::QuitDeadline): past it the process
// ends even while reads of a stalled drive still hang. A test that is not about that deadline
// may give the quit more time with DOVIRA_TEST_QUIT_DEADLINE_MS (milliseconds, 1 to 3600000): a
// loaded machine can take longer than the deadline to let the page save what is typed.
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ingest/folder.h"
#include "locales/locales.h"
#include "platform/bridge/bridge.h"
#include "platform/credentials/credentials.h"
#include "platform/datadir/datadir.h"
#include "platform/dialogs/dialogs.h"
#include "platform/page/page_files.h"
#include "platform/pagehost/page_host.h"
#include "platform/updates/updater.h"
#include "platform/window/window_host.h"
#include "player/player.h"
#include "service/appearance.h"
#include "service/asr_service.h"
#include "service/entry.h"
#include "service/errors.h"
#include "service/player_part.h"
#include "service/quit_deadline.h"
#include "service/review_projection.h"
#include "service/runtime.h"
#include "service/updates_service.h"
#include "toolchain/toolchain.h"
#include "skillexport/skillexport.h"
#include "version.h"

#ifndef DOVIRA_TEST_MODE_BUILD
#define DOVIRA_TEST_MODE_BUILD 0
#endif

namespace {

using namespace dovira;
using namespace dovira::platform;

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// The quit's deadline in the test mode: DOVIRA_TEST_QUIT_DEADLINE_MS when it holds a whole number
// of milliseconds from 1 to an hour, else the product's own.
std::chrono::milliseconds testQuitDeadline() {
  const char* v = std::getenv("DOVIRA_TEST_QUIT_DEADLINE_MS");
  const std::string_view text = v ? v : "";
  long ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc() || end != text.data() + text.size() || ms < 1 || ms > 3'600'000) return service::kQuitDeadline;
  return std::chrono::milliseconds(ms);
}

// The runtime opens before the window host exists; its dialogs reach the host once it does.
class DeferredDialogs final : public Dialogs {
 public:
  void set(Dialogs* d) { target_.store(d); }
  Result<std::vector<std::string>> openFiles(const CallContext& ctx, const OpenFileOptions& o) override {
    if (Dialogs* d = target_.load()) return d->openFiles(ctx, o);
    return std::vector<std::string>{};
  }
  Result<std::optional<std::string>> saveFile(const CallContext& ctx, const SaveFileOptions& o) override {
    if (Dialogs* d = target_.load()) return d->saveFile(ctx, o);
    return std::optional<std::string>();
  }
  Error showError(const CallContext& ctx, const std::string& title, const std::string& message) override {
    if (Dialogs* d = target_.load()) return d->showError(ctx, title, message);
    return {};
  }

 private:
  std::atomic<Dialogs*> target_{nullptr};
};

// SIGTERM and SIGINT, wherever they are delivered (the web view's libraries change the signal
// masks of their threads), reach a thread of ours through a pipe; it runs `onStop` once.
// `finish` ends that thread when the loop ended by itself.
int stopPipe[2] = {-1, -1};
// When the first stop signal came, on the steady clock (nanoseconds; 0: none yet). Taken in the
// handler itself: the thread that acts on it may run seconds later on a busy machine.
std::atomic<int64_t> stopSignalAt{0};
static_assert(std::atomic<int64_t>::is_always_lock_free);

void onStopSignal(int) {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) == 0) {
    int64_t none = 0;
    stopSignalAt.compare_exchange_strong(none, int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec);
  }
  char c = 's';
  ssize_t n = write(stopPipe[1], &c, 1);
  (void)n;
}

class StopSignals {
 public:
  static bool install() {
    if (pipe2(stopPipe, O_CLOEXEC) != 0) return false;
    struct sigaction sa{};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return sigaction(SIGTERM, &sa, nullptr) == 0 && sigaction(SIGINT, &sa, nullptr) == 0;
  }
  // `onStop` runs once, at the first signal; later ones are read and dropped until `finish`, so
  // that no signal is left in the pipe for a later reader.
  explicit StopSignals(std::function<void()> onStop) {
    thread_ = std::thread([onStop = std::move(onStop)] {
      bool stopped = false;
      for (;;) {
        char c = 0;
        ssize_t n = read(stopPipe[0], &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == 'f') return;
        if (c == 's' && !stopped) {
          stopped = true;
          onStop();
        }
      }
    });
  }
  ~StopSignals() { finish(); }
  void finish() {
    if (!thread_.joinable()) return;
    char c = 'f';
    ssize_t n = write(stopPipe[1], &c, 1);
    (void)n;
    thread_.join();
  }

 private:
  std::thread thread_;
};

// Where a stop goes: a stop that comes before anything can act on it (the start is still
// opening the data) is kept, and acted on as soon as something can.
class StopTarget {
 public:
  void stop() {
    std::function<void()> act;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      act = act_;
    }
    if (act) act();
  }
  // From now on a stop runs `act`; runs it at once when the stop came already.
  void set(std::function<void()> act) {
    {
      std::lock_guard lock(mu_);
      act_ = act;
      if (!stopped_) return;
    }
    if (act) act();
  }
  bool stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

 private:
  std::mutex mu_;
  bool stopped_ = false;
  std::function<void()> act_;
};

// Test mode: the player's store, whose read of one chosen source never returns (the token does
// not end it either, as it does not end a read the kernel holds).
class StallingReads final : public player::Repository {
 public:
  struct Control {
    std::mutex mu;
    std::condition_variable cv;
    std::string stalled;
    bool entered = false;
  };
  StallingReads(std::shared_ptr<player::Repository> inner, std::shared_ptr<Control> control)
      : inner_(std::move(inner)), control_(std::move(control)) {}
  Result<store::Segment> GetSegment(const Context& ctx, const std::string& id) override {
    return inner_->GetSegment(ctx, id);
  }
  Result<store::Source> GetSource(const Context& ctx, const std::string& id) override {
    {
      std::unique_lock lock(control_->mu);
      if (!control_->stalled.empty() && id == control_->stalled) {
        control_->entered = true;
        control_->cv.notify_all();
        control_->cv.wait(lock, [] { return false; });
      }
    }
    return inner_->GetSource(ctx, id);
  }

 private:
  std::shared_ptr<player::Repository> inner_;
  std::shared_ptr<Control> control_;
};

void bindStallingReads(Bridge& bridge, const std::shared_ptr<StallingReads::Control>& control) {
  bridge.bind("TestReads.Stall", [control](const CallContext&, const JsonValue& args) -> Result<JsonValue> {
    if (args.size() != 1 || !args[0].is_string()) return newError("invalid.argument: Stall takes a source id");
    std::lock_guard lock(control->mu);
    control->stalled = args[0].get<std::string>();
    return JsonValue();
  });
  // An import's copy of the file at this path hangs the same way.
  bridge.bind("TestReads.StallCopy", [control](const CallContext&, const JsonValue& args) -> Result<JsonValue> {
    if (args.size() != 1 || !args[0].is_string()) return newError("invalid.argument: StallCopy takes a path");
    ingest::TEST_setBeforeCopyRead([control, path = args[0].get<std::string>()](const std::string& read) {
      if (read != path) return;
      std::unique_lock lock(control->mu);
      control->entered = true;
      control->cv.notify_all();
      control->cv.wait(lock, [] { return false; });
    });
    return JsonValue();
  });
  // Answers true once a file exists at the path: the test's word to a script in the window that
  // must not read before the test has made the drive stall. Bounded like the wait below.
  bridge.bind("TestReads.WaitFile", [](const CallContext&, const JsonValue& args) -> Result<JsonValue> {
    if (args.size() != 1 || !args[0].is_string()) return newError("invalid.argument: WaitFile takes a path");
    const std::string path = args[0].get<std::string>();
    for (int i = 0; i < 1200; ++i) {
      if (access(path.c_str(), F_OK) == 0) return JsonValue(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return JsonValue(false);
  });
  // Writes a text at a path, whole or not at all: how a script in the window tells the test what
  // it did.
  bridge.bind("TestReads.Report", [](const CallContext&, const JsonValue& args) -> Result<JsonValue> {
    if (args.size() != 2 || !args[0].is_string() || !args[1].is_string()) {
      return newError("invalid.argument: Report takes a path and a text");
    }
    const std::string path = args[0].get<std::string>();
    {
      std::ofstream out(path + ".part", std::ios::binary | std::ios::trunc);
      out << args[1].get<std::string>();
      if (!out.flush()) return newError("store.io: Report could not write");
    }
    if (std::rename((path + ".part").c_str(), path.c_str()) != 0) return newError("store.io: Report could not write");
    return JsonValue();
  });
  // Bounded, so that a test whose read never began fails instead of leaving a call behind.
  bridge.bind("TestReads.WaitStalled", [control](const CallContext&, const JsonValue&) -> Result<JsonValue> {
    std::unique_lock lock(control->mu);
    return JsonValue(control->cv.wait_for(lock, std::chrono::minutes(2), [&] { return control->entered; }));
  });
}

// Test mode opens nothing on the desktop: it prints what it would open, for the browser tests.
Error printOpened(const std::string& path) {
  std::printf("Opened file: %s\n", path.c_str());
  std::fflush(stdout);
  return {};
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

std::optional<std::vector<std::string>> testToolDirs() {
  const char* list = std::getenv("DOVIRA_TEST_TOOL_DIRS");
  if (!list) return std::nullopt;
  std::vector<std::string> dirs;
  std::string_view rest(list);
  while (!rest.empty()) {
    size_t sep = rest.find(':');
    if (sep != 0) dirs.emplace_back(rest.substr(0, sep));
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  return dirs;
}

// A failed start: one dialog in a window, else the text on standard error; never status 0.
// Prints `text` (a coded error's message first, its code after it: startupCodedText) and, with a
// window, shows `shown` (or `text` when empty) in the error dialog.
int failStart(const std::string& text, bool window, const std::string& shown = "") {
  std::fprintf(stderr, "%s\n", text.c_str());
  if (window) {
    // The host keeps web storage in a folder; the real data folder may be the very problem.
    std::string scratch = "/tmp/dovira-error-XXXXXX";
    if (!mkdtemp(scratch.data())) return 1;
    Bridge bridge;
    auto host = WindowHost::create({pageFiles(), &bridge, nullptr, scratch, interfaceLocale()});
    if (host) {
      WindowHost* h = host->get();
      std::thread dialog([h, message = shown.empty() ? text : shown] {
        (void)h->showError(CallContext{}, locales::AppName(), message);
        h->quit();
      });
      StopSignals signals([h] { h->quit(); });
      (void)h->run();
      signals.finish();
      dialog.join();
      host->reset();
    }
    nftw(scratch.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
  return 1;
}

int runApplication() {
  bool testMode = DOVIRA_TEST_MODE_BUILD && envSet("DOVIRA_TEST_MODE");
  if (testMode) setenv("SDL_AUDIODRIVER", envSet("DOVIRA_TEST_AUDIO_DRIVER") ? std::getenv("DOVIRA_TEST_AUDIO_DRIVER") : "dummy", 1);
  locales::SetLocaleProvider([]() -> std::optional<std::string> { return interfaceLocale(); });

  signal(SIGPIPE, SIG_IGN);
  if (!StopSignals::install()) return failStart(service::startupCodedText(service::publicError("internal")), false);

  // Page mode on a desktop still has the display for the file dialogs the page cannot show.
  const bool testWindow = testMode && envSet("DOVIRA_TEST_WINDOW");
  bool display = (!testMode || testWindow) && openDisplay();
  bool window = display && !envSet("DOVIRA_PAGE_HOST");

  // The data directory, made 0700 and held by this process alone.
  std::string dir;
  bool tempDir = false;
  if (testMode && !envSet("DOVIRA_DATA_DIR")) {
    std::string tmpl = std::string(envSet("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/dovira-test-XXXXXX";
    if (!mkdtemp(tmpl.data())) return failStart(service::startupCodedText(service::publicError("store.io")), false);
    dir = tmpl;
    tempDir = true;
  } else {
    auto chosen = DataDirectory();
    if (!chosen) return failStart(service::startupCodedText(chosen.error()), window, service::startupErrorText(chosen.error()));
    dir = *chosen;
  }
  auto lock = service::lockDataDirectory(dir, window ? service::Instance::Window : service::Instance::Page);
  if (!lock) return failStart(service::startupCodedText(lock.error()), window, service::startupErrorText(lock.error()));
  std::string root = dir;
  // Declared before everything the quit closes, so that it watches until the very end.
  service::QuitDeadline quitDeadline(testMode ? testQuitDeadline() : service::kQuitDeadline, [&] {
    if (tempDir) nftw(root.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  });

  // From here on SIGTERM and SIGINT end the program within the quit deadline, also while the
  // start still opens the data (a read of a file on a drive that stopped answering may hold it).
  StopTarget stopTarget;
  // A signal that came before the folder was locked counts from here, as the README says.
  const auto locked = std::chrono::steady_clock::now();
  StopSignals signals([&] {
    // steady_clock is CLOCK_MONOTONIC here.
    const int64_t at = stopSignalAt.load();
    quitDeadline.start(std::max(locked, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at))));
    stopTarget.stop();
  });

  Bridge bridge;
  DeferredDialogs dialogs;
  ScriptedDialogs scripted;
  // DOVIRA_TEST_NO_DIALOGS: the test mode as page mode runs without a display.
  const bool scriptedDialogs = testMode && !envSet("DOVIRA_TEST_NO_DIALOGS");
  if (scriptedDialogs) dialogs.set(&scripted);

  service::RuntimeOptions options;
  options.root = root;
  options.updates = service::NativeUpdates(std::make_shared<Updater>(DOVIRA_VERSION_STRING), resourcesDirectory(),
                                           [testMode](const std::string& path) {
                                             return testMode ? printOpened(path) : openWithSystem(path);
                                           });
  options.events = service::NativeEvents(bridge);
  options.dialogs = &dialogs;
  options.project = service::projectReview;
  if (testMode) {
    auto toolDirs = testToolDirs();
    options.detector = [toolDirs] {
      toolchain::ProbeOptions probes;
      probes.TEST_Timeout = [] { return std::chrono::milliseconds(std::chrono::minutes(10)); };
      probes.SearchDirs = toolDirs;
      return toolchain::NewDetector(std::move(probes));
    };
    options.TEST_agentDirs = toolDirs;
  }
  if (testMode && !envSet("DOVIRA_TEST_KEYRING")) options.secretBackend = std::make_shared<credentials::MemoryStore>();
  if (testMode) {
    service::AsrOptions asr;
    if (envSet("DOVIRA_TEST_MODEL_CATALOG")) {
      auto read = service::TEST_asrOptionsFromFile(std::getenv("DOVIRA_TEST_MODEL_CATALOG"));
      if (!read) return failStart(read.error().text(), false);
      asr = std::move(*read);
    }
    asr.reveal = printOpened;
    options.openModels = service::OpenModelStore(std::move(asr));
  }
  auto stalling = std::make_shared<StallingReads::Control>();
  if (testMode) {
    // The player as the runtime opens it, but for its store.
    options.openPlayer = [stalling](service::Runtime& r) -> Result<std::unique_ptr<service::PlayerPart>> {
      player::Config cfg;
      cfg.Root = r.ingestRoot();
      cfg.Store = std::make_shared<StallingReads>(player::storeRepository(r.store()), stalling);
      return service::OpenPlayerPart(std::move(cfg));
    };
  }
  auto runtime = service::OpenRuntime(std::move(options));
  if (!runtime) {
    if (stopTarget.stopped()) return failStart(service::startupCodedText(runtime.error()), false);
    signals.finish();
    return failStart(service::startupCodedText(runtime.error()), window, service::startupErrorText(runtime.error()));
  }
  auto& rt = *runtime;
  // After the runtime's Close: a player command hung in a read (a file on a stalled drive) still
  // holds its task and the objects it works in. Everything worth keeping is closed by now, so
  // the program ends here rather than waiting for that read to return.
  auto endIfCallsHang = [&] {
    if (!rt->leftCallsRunning()) return;
    std::fflush(nullptr);
    if (tempDir) nftw(root.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    _exit(0);
  };

  rt->Bind(bridge);
  service::Appearance appearance(rt->root() + "/window-background");
  appearance.bind(bridge);
  if (testMode) {
    bindScriptedDialogs(bridge, scripted);
    bindStallingReads(bridge, stalling);
  }

  // Stopped while the start was opening the data: there is nothing to show.
  if (stopTarget.stopped()) {
    (void)rt->Close();
    endIfCallsHang();
    bridge.waitIdle();
    rt.reset();
    if (tempDir) nftw(root.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
  }

  // The import folders are read after the runtime opened; a folder that refuses the start ends it,
  // as when it was read before: a window is shown only once they are read, a page's address before.
  auto importsRefused = [&](const Error& e) {
    (void)rt->Close();
    bridge.waitIdle();
    if (stopTarget.stopped()) return failStart(service::startupCodedText(e), false);
    signals.finish();
    return failStart(service::startupCodedText(e), window, service::startupErrorText(e));
  };
  if (window) {
    if (Error e = rt->awaitImports()) return importsRefused(e);
    WindowHostOptions hostOptions{pageFiles(), &bridge, rt->Handler(), rt->root(), interfaceLocale()};
    // Ctrl+Q, the last window's close: the quit's deadline counts from the key, not from the end
    // of the loop, which first waits for the page to save what is typed, and bounds that wait;
    // while the page still takes the keys typed before the quit, the deadline moves with them.
    hostOptions.onQuitAsked = [&quitDeadline](std::chrono::steady_clock::time_point asked) {
      return quitDeadline.start(asked);
    };
    hostOptions.onQuitProgress = [&quitDeadline] { return quitDeadline.progress(); };
    auto host = WindowHost::create(std::move(hostOptions));
    if (!host) {
      (void)rt->Close();
      return failStart(host.error().text(), false);
    }
    if (!scriptedDialogs) dialogs.set(host->get());
    WindowOptions main;
    main.title = locales::AppName();
    main.stateKey = "main";
    main.background = appearance.saved();
    if (Error e = (*host)->openWindow(main)) {
      (void)rt->Close();
      return failStart(service::startupCodedText(e), false, service::startupErrorText(e));
    }
    WindowHost* h = host->get();
    if (testWindow) {
      std::printf("Window open\n");
      std::fflush(stdout);
    }
    if (testWindow && envSet("DOVIRA_TEST_WINDOW_SCRIPT")) {
      std::ifstream in(std::getenv("DOVIRA_TEST_WINDOW_SCRIPT"));
      std::stringstream script;
      script << in.rdbuf();
      h->evaluateForTest(script.str());
    }
    stopTarget.set([h] { h->quit(); });
    if ((*host)->run()) std::fprintf(stderr, "%s\n", service::publicError("internal").text().c_str());
    // The loop ends only for a quit; one not counted yet (the window gone some other way) begins now.
    quitDeadline.start();
    stopTarget.set(nullptr);
    signals.finish();
    dialogs.set(nullptr);
    (void)rt->Close();
    endIfCallsHang();
    bridge.waitIdle();
    host->reset();
  } else {
    // With a display the GTK dialogs serve the page as they serve the window: a host without
    // windows, whose loop runs on this thread until the stop.
    std::unique_ptr<WindowHost> dialogHost;
    if (display) {
      auto made = WindowHost::create({pageFiles(), &bridge, nullptr, rt->root(), interfaceLocale()});
      if (made) {
        dialogHost = std::move(*made);
        dialogs.set(dialogHost.get());
      }
    }
    auto host = PageHost::start({.files = pageFiles(),
                                 .bridge = &bridge,
                                 .scheme = rt->Handler(),
                                 .locale = interfaceLocale(),
                                 .fileDialogs = dialogHost != nullptr || scriptedDialogs,
                                 // The test mode's "TestDialogs.Drop" stands in for the window's drop.
                                 .fileDrops = scriptedDialogs,
                                 .portFile = rt->root() + "/page-port",
                                 .staleTitle = locales::Message("shellSessionLostTitle"),
                                 .staleText = locales::Message("shellSessionLostText")});
    if (!host) {
      dialogs.set(nullptr);
      (void)rt->Close();
      return failStart(host.error().text(), false);
    }
    // The address is not the one the user's browser knows: say why before giving it.
    if (int busy = (*host)->busyPort()) {
      const locales::Arg ports[] = {{"busy", std::to_string(busy)}, {"port", std::to_string((*host)->port())}};
      std::printf("%s\n", locales::Message("pageHostPortBusy", ports).c_str());
    }
    std::printf("Open %s\n", (*host)->address().c_str());
    std::fflush(stdout);
    if (Error e = rt->awaitImports()) {
      dialogs.set(nullptr);
      (*host)->stop();
      return importsRefused(e);
    }
    if (dialogHost) {
      WindowHost* h = dialogHost.get();
      stopTarget.set([h] { h->quit(); });
      if (dialogHost->run()) std::fprintf(stderr, "%s\n", service::publicError("internal").text().c_str());
      quitDeadline.start();
      stopTarget.set(nullptr);
      signals.finish();
    } else {
      std::promise<void> stopped;
      stopTarget.set([&stopped] { stopped.set_value(); });
      stopped.get_future().wait();
      stopTarget.set(nullptr);
      signals.finish();
    }
    dialogs.set(nullptr);
    (*host)->stop();
    (void)rt->Close();
    endIfCallsHang();
    bridge.waitIdle();
    dialogHost.reset();
  }
  rt.reset();
  if (tempDir) nftw(root.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && dovira::service::isExportWord(argv[1])) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto run = [](const std::vector<std::string>& a) {
      return dovira::skillexport::Run(dovira::Context::background(), a, STDOUT_FILENO, STDERR_FILENO).exitCode;
    };
    return dovira::service::runExportUnderTimer(run, args, std::chrono::seconds(5));
  }
  std::printf("Dovira %s\n", DOVIRA_VERSION_STRING);
  std::fflush(stdout);
  return runApplication();
}

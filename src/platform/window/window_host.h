// The window host: GTK 3 windows showing the page in a WebKitGTK web view. The page comes from
// the embedded files on the app scheme "dovira-app" (registered secure, one stable origin,
// local storage kept in the data directory); the bridge is a script message handler, with
// replies and events queued per window and flushed on the loop; dovira: media are served by a
// loopback media endpoint. It also shows the GTK dialogs.
//
// Threads: create, openWindow and run belong to the UI thread (the one that called
// openDisplay); post and quit may be called from anywhere; the dialogs from any task but the
// UI thread, since they wait for the user.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/embed.h"
#include "base/result.h"
#include "platform/bridge/bridge.h"
#include "platform/bridge/scheme.h"
#include "platform/dialogs/dialogs.h"

namespace dovira::platform {

// When the pages must have saved what was typed, for a quit whose deadline is `deadline`, as of
// `now`: three quarters of the time left, so that what follows the save (the data's close, the
// end of the process) has the rest before the deadline.
std::chrono::steady_clock::time_point QuitSaveBy(std::chrono::steady_clock::time_point deadline,
                                                 std::chrono::steady_clock::time_point now);

// The page's origin in the window host.
inline constexpr const char* kAppOrigin = "dovira-app://app";

struct WindowOptions {
  std::string page = "/";
  int width = 960, height = 640;
  int minWidth = 480, minHeight = 360;
  std::string title;
  std::string stateKey;    // geometry remembered under this key; empty: not remembered
  std::string background;  // "#rrggbb" or "light-dark(#rrggbb, #rrggbb)"; empty: the theme's
};

struct WindowHostOptions {
  std::span<const EmbeddedFile> files;  // the page
  Bridge* bridge = nullptr;             // required; outlives the host
  SchemeHandler scheme;                 // dovira: media; none answers 404
  std::string dataDir;                  // web storage and window geometry; must exist
  std::string locale;
  bool consoleToStdout = false;         // the page's console messages on standard output (tests)
  // Runs on the UI thread when a quit is asked for (Ctrl+Q, quit(), the last window's close),
  // before the pages are asked to save what is typed, with the time of the request (the key's
  // own time where the display gives one), and answers the quit's deadline: the pages get three
  // quarters of the time left before it, the rest is the program's to close its data.
  // The quit's only bound is this one: without it, the quit waits for the pages however long.
  std::function<std::chrono::steady_clock::time_point(std::chrono::steady_clock::time_point asked)> onQuitAsked;
  // Runs on the UI thread each time a page shows it is still taking the keys typed before the
  // quit (it took one, or its process still runs while keys wait for it), and answers the
  // quit's deadline as it now stands; the pages' share is counted again from it.
  std::function<std::chrono::steady_clock::time_point()> onQuitProgress;
  // The CPU time the pages' processes have used so far, in any unit; by default the web engine's
  // processes' own. A test that must not see its page run replaces it.
  std::function<uint64_t()> TEST_pageCpuTime;
};

// Initialises GTK on the calling thread, which becomes the UI thread; false without a display.
bool openDisplay();

class WindowHost : public Dialogs {
 public:
  static Result<std::unique_ptr<WindowHost>> create(WindowHostOptions options);
  // Waits for the bridge's running calls (they may hold a window of this host); whatever they
  // still ask of the loop is answered at once.
  ~WindowHost() override;

  Error openWindow(const WindowOptions& options);
  // Runs the loop until quit() or until the last open window closes. Dialogs still open then
  // are cancelled, and later ones are answered "cancelled" at once, so shutdown never hangs.
  Error run();
  void quit();
  // Runs `fn` on the loop; false once the loop has ended (fn is dropped).
  bool post(std::function<void()> fn);

  // The prefix that replaces "dovira://" in the page.
  std::string mediaBase() const;

  // One file dialog at a time: while one is open, another open or save request answers
  // "nothing chosen" at once.
  Result<std::vector<std::string>> openFiles(const CallContext& ctx, const OpenFileOptions& opts) override;
  Result<std::optional<std::string>> saveFile(const CallContext& ctx, const SaveFileOptions& opts) override;
  Error showError(const CallContext& ctx, const std::string& title, const std::string& message) override;

  // Test seams (UI thread): runs a script in the first window once its page is ready (its
  // document committed and its bridge up), and writes what that window shows to a PNG file.
  void evaluateForTest(std::string script);
  Error snapshotForTest(const std::string& pngPath);

  struct Impl;

 private:
  explicit WindowHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Opens a file or folder with the desktop's handler for its type.
Error openWithSystem(const std::string& path);
// Opens an http(s) address in the default browser.
Error openInBrowser(const std::string& url);

}  // namespace dovira::platform

// Test-only: a page host with toy bound objects and the end-to-end test page, driven by the
// browser tests in tests/e2e/. Prints "page host: <address>" and serves until SIGTERM/SIGINT.
//   dovira_e2e_host [--media FILE]    FILE is served as dovira://video/sample
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/dialogs/dialogs.h"
#include "platform/pagehost/e2e_page.h"
#include "platform/pagehost/page_host.h"

using namespace dovira;
using namespace dovira::platform;

// Sets up signals, page files, bridge, dialogs and media before starting the host, then sleeps in
// sigwait. Setup failures return 1 before the address is printed.
int main(int argc, char** argv) {
  std::string media;
  // Stops one short of the end because the option needs a value: a trailing "--media" is ignored,
  // and a repeated one overrides the earlier.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--media") == 0) media = argv[++i];
  }
  // Threads inherit this mask, so either signal stays pending for sigwait below instead of killing
  // the process.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // before any thread starts

  auto files = e2ePageFiles();
  if (files.empty()) {
    std::fprintf(stderr, "the test page was not built (DOVIRA_BUILD_FRONTEND=OFF)\n");
    return 1;
  }

  Bridge bridge;
  std::atomic<int> recorded{0};
  bridge.bind("Toy.Echo", [](const CallContext&, const JsonValue& args) -> Result<JsonValue> { return args; });
  bridge.bind("Toy.Fail", [](const CallContext&, const JsonValue&) -> Result<JsonValue> {
    return newError("toy.failed: The toy failed on purpose.");
  });
  bridge.bind("Toy.Emit", [&bridge](const CallContext&, const JsonValue& args) -> Result<JsonValue> {
    // `args` is the whole argument array: ["tick", {"n":1}] passes, while ["tick"] or [1, 2] is
    // refused. The payload may be any JSON value.
    if (args.size() != 2 || !args[0].is_string()) return newError("invalid.argument: Emit takes a name and a payload.");
    bridge.emit(args[0].get<std::string>(), args[1]);
    return JsonValue();
  });
  bridge.bind("Toy.Record", [&recorded](const CallContext&, const JsonValue&) -> Result<JsonValue> {
    // Pre-increment returns this call's own number, so the first call answers 1 even when calls
    // overlap.
    return JsonValue(++recorded);
  });
  bridge.bind("Toy.Count", [&recorded](const CallContext&, const JsonValue&) -> Result<JsonValue> {
    return JsonValue(recorded.load());
  });

  // Dialogs in a page host without a display: answered from the test's queue.
  ScriptedDialogs dialogs;
  bindScriptedDialogs(bridge, dialogs);
  bridge.bind("Toy.ChooseFiles", [&dialogs](const CallContext& ctx, const JsonValue&) -> Result<JsonValue> {
    DV_ASSIGN_OR_RETURN(auto paths, dialogs.openFiles(ctx, {"Choose media", {{"Media", {"*.mp3", "*.mp4"}}}, true}));
    return JsonValue(paths);
  });

  int mediaFd = -1;
  uint64_t mediaSize = 0;
  int64_t mediaTime = 0;
  if (!media.empty()) {
    mediaFd = open(media.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (mediaFd < 0 || fstat(mediaFd, &st) != 0) {
      std::fprintf(stderr, "cannot open %s\n", media.c_str());
      return 1;
    }
    mediaSize = static_cast<uint64_t>(st.st_size);
    // Seconds to milliseconds: 1700000000 becomes 1700000000000.
    mediaTime = static_cast<int64_t>(st.st_mtime) * 1000;
  }
  // Captures by reference, so the media variables above must outlive every request.
  SchemeHandler scheme = [&](const SchemeRequest& req) -> SchemeResponse {
    Content c;
    if (req.path == "video/sample" && mediaFd >= 0) {
      c.size = mediaSize;
      c.modifiedUnixMs = mediaTime;
      c.contentType = "video/mp4";
      c.readAt = [mediaFd](uint64_t off, char* buf, size_t cap) -> Result<size_t> {
        // pread takes its offset explicitly, so overlapping range requests can share one
        // descriptor without moving each other's position.
        ssize_t n = pread(mediaFd, buf, cap, static_cast<off_t>(off));
        if (n < 0) return newError("read failed");
        return static_cast<size_t>(n);
      };
      return serveContent(req, c);
    }
    if (req.path == "bytes/pattern") {  // byte i is i % 251
      c.size = 100000;
      c.contentType = "application/octet-stream";
      c.readAt = [](uint64_t off, char* buf, size_t cap) -> Result<size_t> {
        // Cuts the last piece to what remains: at offset 99990 with a 4096-byte buffer, n is 10.
        size_t n = static_cast<size_t>(std::min<uint64_t>(cap, 100000 - off));
        // Counts from the start of the content, not of the buffer: a range starting at byte 300
        // begins with 300 % 251 = 49.
        for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>((off + i) % 251);
        return n;
      };
      return serveContent(req, c);
    }
    return textResponse(404, "no such media");
  };

  auto host = PageHost::start({files, &bridge, scheme, "en-US"});
  if (!host) {
    std::fprintf(stderr, "%s\n", host.error().text().c_str());
    return 1;
  }
  std::printf("page host: %s\n", (*host)->address().c_str());
  // Stdout into a pipe is fully buffered; without the flush a waiting test would not see the
  // address while sigwait blocks.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stopSignals, &sig);
  (*host)->stop();
  // stop() waits only a limited time for running calls, whose handlers use `recorded` and
  // `dialogs` by reference, so they must finish before main's locals go away.
  bridge.waitIdle();
  if (mediaFd >= 0) close(mediaFd);
  return 0;
}

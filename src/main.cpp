// Process entry. Until the runtime lands this only shows the page: in a window when a display
// exists, else (or with DOVIRA_PAGE_HOST set) through the page host at a printed address.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "locales/locales.h"
#include "platform/bridge/bridge.h"
#include "platform/page/page_files.h"
#include "platform/pagehost/page_host.h"
#include "platform/window/window_host.h"
#include "version.h"

namespace {

using namespace dovira;
using namespace dovira::platform;

// "DOVIRA_DATA_DIR", else $XDG_DATA_HOME/Dovira, else ~/.local/share/Dovira; made 0700.
std::string dataDir() {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  std::string dir = env("DOVIRA_DATA_DIR");
  if (dir.empty()) {
    std::string base = env("XDG_DATA_HOME");
    if (base.empty()) {
      mkdir((env("HOME") + "/.local").c_str(), 0700);
      base = env("HOME") + "/.local/share";
    }
    mkdir(base.c_str(), 0700);
    dir = base + "/Dovira";
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "";
  return dir;
}

int runPageHost(Bridge& bridge) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts
  auto host = PageHost::start({pageFiles(), &bridge, nullptr, interfaceLocale()});
  if (!host) {
    std::fprintf(stderr, "%s\n", host.error().text().c_str());
    return 1;
  }
  std::printf("Open %s\n", (*host)->address().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  (*host)->stop();
  return 0;
}

int runWindowHost(Bridge& bridge, const std::string& data) {
  auto host = WindowHost::create({pageFiles(), &bridge, nullptr, data, interfaceLocale()});
  if (!host) {
    std::fprintf(stderr, "%s\n", host.error().text().c_str());
    return 1;
  }
  WindowOptions main;
  main.title = locales::AppName();
  main.stateKey = "main";
  main.background = "light-dark(#e7dfcf, #0f1630)";
  if (Error e = (*host)->openWindow(main)) {
    std::fprintf(stderr, "%s\n", e.text().c_str());
    return 1;
  }
  if (Error e = (*host)->run()) std::fprintf(stderr, "%s\n", e.text().c_str());
  return 0;
}

}  // namespace

int main() {
  std::printf("Dovira %s\n", DOVIRA_VERSION_STRING);
  std::fflush(stdout);
  Bridge bridge;
  const char* pageHost = std::getenv("DOVIRA_PAGE_HOST");
  int rc;
  if ((!pageHost || !*pageHost) && openDisplay()) {
    std::string data = dataDir();
    if (data.empty()) {
      std::fprintf(stderr, "no data directory\n");
      return 1;
    }
    rc = runWindowHost(bridge, data);
  } else {
    rc = runPageHost(bridge);
  }
  bridge.waitIdle();
  return rc;
}

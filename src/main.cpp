// Process entry.
#include <signal.h>

#include <cstdio>

#include "platform/bridge/bridge.h"
#include "platform/page/page_files.h"
#include "platform/pagehost/page_host.h"
#include "version.h"

int main() {
  using namespace dovira::platform;
  std::printf("Dovira %s\n", DOVIRA_VERSION_STRING);
  std::fflush(stdout);

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts

  Bridge bridge;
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
  bridge.waitIdle();
  return 0;
}

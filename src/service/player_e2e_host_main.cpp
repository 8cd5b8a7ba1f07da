// Test-only: a page host serving the end-to-end test page with the real `Player` object bound,
// over a source made at start (two seconds of tone with its job.json) and an in-memory library,
// playing on SDL's dummy driver unless SDL_AUDIODRIVER says otherwise. Driven by
// tests/e2e/player.test.ts. Prints "page host: <address>" and serves until SIGTERM/SIGINT.
//   dovira_player_e2e_host --thumb FILE   FILE becomes the source's thumbnail
// Besides `Player.*` it binds `Test.ThumbURL` (source id → the thumbnail URL).
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "platform/pagehost/e2e_page.h"
#include "platform/pagehost/page_host.h"
#include "service/player_service.h"
#include "store/errors.h"

using namespace dovira;

namespace {

// Serves lookups from two maps. The mutex covers lookups from different threads, and results are
// copied out while it is held. `main` fills the maps without locking, which works only because it
// does so before the player is opened.
class MemoryLibrary final : public player::Repository {
 public:
  Result<store::Segment> GetSegment(const Context&, const std::string& id) override {
    std::lock_guard lock(mu);
    auto it = segments.find(id);
    if (it == segments.end()) return store::ErrNotFound;
    return it->second;
  }
  Result<store::Source> GetSource(const Context&, const std::string& id) override {
    std::lock_guard lock(mu);
    auto it = sources.find(id);
    if (it == sources.end()) return store::ErrNotFound;
    return it->second;
  }
  std::mutex mu;
  std::map<std::string, store::Source> sources;
  std::map<std::string, store::Segment> segments;
};

// Writes the low sixteen bits, low byte first, as WAV requires; higher bits are dropped.
void put16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

// Mono 16-bit PCM at 8 kHz.
std::string toneWav(int frames) {
  std::string data;
  // A step of 0.2 radians at 8000 frames a second is a tone of about 255 Hz. Going through int16_t
  // keeps the sign: -2 widens to 0xFFFFFFFE, and `put16` stores its low half as FE FF.
  for (int i = 0; i < frames; ++i) put16(data, static_cast<uint32_t>(static_cast<int16_t>(6000 * std::sin(i * 0.2))));
  std::string out = "RIFF";
  // The size of what follows this field: 36 header bytes plus the samples, so 16000 frames give
  // 32036.
  put32(out, static_cast<uint32_t>(36 + data.size()));
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);
  put16(out, 1);
  put32(out, 8000);
  put32(out, 16000);
  put16(out, 2);
  put16(out, 16);
  out += "data";
  put32(out, static_cast<uint32_t>(data.size()));
  return out + data;
}

// The stream is closed on return, so the file can be read by path straight afterwards.
void writeAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace

int main(int argc, char** argv) {
  std::string thumb;
  // Stops one short of the end so that `--thumb` has a value after it; as the last argument it is
  // ignored.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--thumb") == 0) thumb = argv[++i];
  }
  ::setenv("SDL_AUDIODRIVER", "dummy", 0);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Blocked before any thread is started here, because new threads inherit the mask. SIGTERM and
  // SIGINT then stay pending for `sigwait` below instead of killing the process before its
  // temporary directory is removed.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto files = platform::e2ePageFiles();
  if (files.empty()) {
    std::fprintf(stderr, "the test page was not built (DOVIRA_BUILD_FRONTEND=OFF)\n");
    return 1;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "dovira-player-e2e-XXXXXX").string();
  // mkdtemp replaces the X's inside the string itself, so from here on `tmpl` is the real
  // directory.
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::string root = tmpl + "/ingest";
  std::filesystem::create_directories(root + "/job1");

  auto library = std::make_shared<MemoryLibrary>();
  store::Source s;
  s.ID = "src1";
  s.Status = "ready";
  s.AudioPath = root + "/job1/audio.wav";
  s.AudioFormat = "wav";
  s.DurationMs = 2000;
  // 16000 frames at 8 kHz are the 2000 ms stated in the source and in the manifest; change them
  // together.
  const std::string audio = toneWav(16000);
  writeAll(s.AudioPath, audio);
  std::ostringstream manifest;
  // Size and hash are taken from the same bytes that were written to audio.wav, so the manifest
  // agrees with the file.
  manifest << R"({"Version":1,"Assets":{"audio":{"Name":"audio.wav","Size":)" << audio.size() << R"(,"SHA256":")"
           << sha256Hex(audio) << R"("}},"Source":{"ID":"src1","AudioFormat":"wav","DurationMs":2000}})";
  writeAll(root + "/job1/job.json", manifest.str());
  if (!thumb.empty()) {
    std::filesystem::copy_file(thumb, root + "/job1/thumb.jpg");
    s.ThumbPath = root + "/job1/thumb.jpg";
  }
  library->sources[s.ID] = s;
  store::Segment g;
  g.ID = "seg1";
  g.SourceID = "src1";
  // A 400 ms segment well inside the two seconds, so the tone goes on past its end.
  g.StartMs = 300;
  g.EndMs = 700;
  library->segments[g.ID] = g;

  player::Config cfg;
  cfg.Root = root;
  cfg.Store = library;
  auto opened = player::Player::Open(cfg);
  if (!opened) {
    std::fprintf(stderr, "player: %s\n", opened.error().text().c_str());
    return 1;
  }
  auto& pl = **opened;
  // Declared before the bridge and so destroyed after it: the bound methods work with this mutex
  // and the cache.
  std::timed_mutex playerMu;
  service::PlayerStateCache cache;

  platform::Bridge bridge;
  auto obj = service::PlayerService(pl, playerMu, cache);
  for (const auto& m : obj.methods) {
    // Binds under names such as "Player.X". The page's call context is not passed on; each method
    // runs with a background context. `fn` is copied, as `m` ends with its loop step.
    bridge.bind(obj.name + "." + m.name, [fn = m.fn](const platform::CallContext&, const json::Value& args) {
      return fn(Context::background(), args);
    });
  }
  bridge.bind("Test.ThumbURL", [&pl](const platform::CallContext&, const json::Value& args) -> Result<json::Value> {
    // Only the first argument is read, and it must be a string; further ones are ignored.
    if (!args.is_array() || args.empty() || !args[0].is_string()) return newError("invalid.argument: one id");
    DV_ASSIGN_OR_RETURN(std::string url, pl.ThumbURL(args[0].get<std::string>()));
    return json::Value(url);
  });

  auto forwarding = Context::background().withCancel();
  // Dispatch occupies this thread while it delivers events, so `main` stays free to wait for a
  // signal. An event with neither member set is not forwarded.
  std::thread forwarder([&] {
    pl.Dispatch(forwarding, [&](const player::Event& ev) {
      if (ev.Ended) {
        bridge.emit("PlayerSegmentEnded", {{"segmentId", ev.Ended->SegmentID}, {"loopCount", ev.Ended->LoopCount}});
      } else if (ev.Error) {
        bridge.emit("PlayerError", {{"code", ev.Error->Code}, {"message", ev.Error->Message}});
      }
    });
  });

  // Started last, once the methods are bound and events are being forwarded, so the page's first
  // call finds everything in place.
  auto host = platform::PageHost::start({files, &bridge, pl.Handler(), "en"});
  if (!host) {
    std::fprintf(stderr, "page host: %s\n", host.error().text().c_str());
    return 1;
  }
  std::printf("page host: %s\n", (*host)->address().c_str());
  // Output to a pipe is buffered in full, so without the flush the test driver would not see the
  // address while the host runs.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stopSignals, &sig);
  (*host)->stop();
  // The host has already stopped. The forwarder uses the player and the bridge by reference, so it
  // is cancelled and joined before the player closes; the files go last.
  forwarding.cancel();
  forwarder.join();
  pl.Close();
  std::filesystem::remove_all(tmpl);
  return 0;
}

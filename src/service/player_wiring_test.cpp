// The real player inside a real runtime: commands through the bridge, events back through it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/crypto.h"
#include "platform/bridge/bridge.h"
#include "service/runtime.h"
#include "service/runtime_testutil.h"
#include "store/sources.h"

namespace dovira::service {
namespace {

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
  for (int i = 0; i < frames; ++i) put16(data, static_cast<uint32_t>(static_cast<int16_t>(6000 * std::sin(i * 0.2))));
  std::string out = "RIFF";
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

void writeAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// The events the bridge sent, waited for by name.
class EventLog {
 public:
  void add(const std::string& name, const std::string& payload) {
    std::lock_guard g(mu_);
    events_.emplace_back(name, payload);
    cv_.notify_all();
  }
  std::optional<std::string> waitFor(const std::string& name, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& [n, p] : events_) {
        if (n == name) {
          found = p;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_;
};

TEST(PlayerWiringTest, ASegmentPlayedThroughTheRuntimeEndsWithAnEventThroughTheBridge) {
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  const std::string root = testing::freshDir("player-wiring");
  platform::Bridge bridge;
  EventLog log;
  bridge.addListener([&log](const std::string& name, const std::string& payload) { log.add(name, payload); });

  RuntimeOptions o;
  o.root = root;
  o.secretBackend = std::make_shared<credentials::MemoryStore>();
  o.events = NativeEvents(bridge);
  auto r = OpenRuntime(o);
  ASSERT_TRUE(r) << r.error().text();
  Runtime& rt = **r;
  ASSERT_NE(rt.Handler(), nullptr) << "the real player serves the dovira scheme";

  // A source as an import leaves it: the audio and its job.json in a job folder of the cache.
  const std::string job = rt.ingestRoot() + "/job1";
  std::filesystem::create_directories(job);
  const std::string audio = toneWav(16000);
  writeAll(job + "/audio.wav", audio);
  std::ostringstream manifest;
  manifest << R"({"Version":1,"Assets":{"audio":{"Name":"audio.wav","Size":)" << audio.size() << R"(,"SHA256":")"
           << sha256Hex(audio) << R"("}},"Source":{"ID":"src1","AudioFormat":"wav","DurationMs":2000}})";
  writeAll(job + "/job.json", manifest.str());
  store::Source s;
  s.ID = "src1";
  s.Kind = "local";
  s.Title = "Tone";
  s.Language = "en";
  s.AudioPath = job + "/audio.wav";
  s.AudioFormat = "wav";
  s.TranscriptOrigin = "file";
  s.Status = "ready";
  s.DurationMs = 2000;
  ASSERT_FALSE(store::PutSource(rt.context(), rt.store(), s));
  store::Segment g;
  g.ID = "seg1";
  g.SourceID = "src1";
  g.StartMs = 300;
  g.EndMs = 700;
  g.Text = "A tone.";
  ASSERT_FALSE(store::PutSegments(rt.context(), rt.store(), {g}));

  rt.Bind(bridge);
  auto loaded = bridge.callNow("Player.Load", json::Value::array({"src1"}), {});
  ASSERT_TRUE(loaded.ok) << loaded.error;
  auto played = bridge.callNow("Player.PlaySegment", (*json::read(R"(["seg1", {"rate": 1}])")), {});
  ASSERT_TRUE(played.ok) << played.error;

  auto ended = log.waitFor("PlayerSegmentEnded", std::chrono::seconds(30));
  ASSERT_TRUE(ended) << "no PlayerSegmentEnded within 30 s";
  EXPECT_EQ((*json::read(*ended)), (*json::read(R"({"segmentId":"seg1","loopCount":1})")));
  EXPECT_TRUE(log.waitFor("PlayerPosition", std::chrono::seconds(30))) << "positions are forwarded too";
  auto state = bridge.callNow("Player.State", json::Value::array(), {});
  ASSERT_TRUE(state.ok) << state.error;
  EXPECT_EQ((*json::read(state.resultJson))["sourceId"], "src1");

  EXPECT_FALSE(rt.Close());
  bridge.waitIdle();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace
}  // namespace dovira::service

// The real player inside a real runtime: commands through the bridge, events back through it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "ingest/manager.h"
#include "platform/bridge/bridge.h"
#include "service/runtime.h"
#include "service/runtime_testutil.h"
#include "service/service_testutil.h"
#include "store/sources.h"

namespace dovira::service {
namespace {

// Little-endian, as RIFF requires: 8000 is 0x1F40 and is written as 40 1F.
void put16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
// Low half first, which keeps the whole number little-endian: 16000 becomes 80 3E 00 00.
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

// Mono 16-bit PCM at 8 kHz.
std::string toneWav(int frames) {
  std::string data;
  // The amplitude of 6000 fits an int16. A negative sample is sign-extended by the outer cast, but
  // `put16` keeps only the low 16 bits, which are its two's complement: -1 gives FF FF.
  for (int i = 0; i < frames; ++i) put16(data, static_cast<uint32_t>(static_cast<int16_t>(6000 * std::sin(i * 0.2))));
  std::string out = "RIFF";
  // RIFF counts what follows its own 8-byte header: 4 for "WAVE", 24 for the format chunk and 8
  // for the data chunk's header make 36. With 16000 frames the samples take 32000 bytes, so 32036
  // is written.
  put32(out, static_cast<uint32_t>(36 + data.size()));
  out += "WAVEfmt ";
  // The format chunk's length, then PCM, one channel, the sample rate, bytes per second (8000
  // frames of 2 bytes), bytes per frame and bits per sample.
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
  // Binary, so the file holds exactly the bytes whose size and hash a manifest may record. The
  // stream closes on return, before anyone reads the file.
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
  // Searches from the first event every time and removes none, so an event that came before the
  // call is found too, and waits may be made in a different order from the arrivals. Gives the
  // first payload under that name, or nothing once the limit passes.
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
  // The listener keeps a reference to `log`, so the log has to outlive the last event delivered.
  bridge.addListener([&log](const std::string& name, const std::string& payload) { log.add(name, payload); });

  RuntimeOptions o;
  o.root = root;
  o.secretBackend = std::make_shared<credentials::MemoryStore>();
  o.events = NativeEvents(bridge);
  o.detector = testing::debianFFmpegOnly;
  auto r = OpenRuntime(o);
  ASSERT_TRUE(r) << r.error().text();
  Runtime& rt = **r;
  ASSERT_NE(rt.Handler(), nullptr) << "the real player serves the dovira scheme";

  // A source as an import leaves it: the audio and its job.json in a job folder of the cache.
  const std::string job = rt.ingestRoot() + "/job1";
  std::filesystem::create_directories(job);
  // 16000 frames at 8000 per second last 2 s, the 2000 ms that both the manifest and the row below
  // state.
  const std::string audio = toneWav(16000);
  writeAll(job + "/audio.wav", audio);
  std::ostringstream manifest;
  // Size and hash are computed from the bytes just written, so the record stays true to the file
  // if the tone is changed.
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
  // The store's writes return an error, which is false on success.
  ASSERT_FALSE(store::PutSource(rt.context(), rt.store(), s));
  store::Segment g;
  g.ID = "seg1";
  g.SourceID = "src1";
  // Lies inside the 2000 ms tone. At rate 1 it plays for 400 ms, far below the 30 s allowed for
  // its end.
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
  // No "loop" was asked for, so the segment ends after a single pass.
  EXPECT_EQ((*json::read(*ended)), (*json::read(R"({"segmentId":"seg1","loopCount":1})")));
  EXPECT_TRUE(log.waitFor("PlayerPosition", std::chrono::seconds(30))) << "positions are forwarded too";
  auto state = bridge.callNow("Player.State", json::Value::array(), {});
  ASSERT_TRUE(state.ok) << state.error;
  // The end of a segment leaves its source loaded.
  EXPECT_EQ((*json::read(state.resultJson))["sourceId"], "src1");

  EXPECT_FALSE(rt.Close());
  // `log` is destroyed before the bridge, so no event may still be on its way to the listener when
  // the test returns.
  bridge.waitIdle();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A data folder copied to a new place (as `cp -a` does) and the old one gone: the sources still
// name their audio under the old folder, yet they play, show their peaks and can be deleted from
// the copy, and nothing stored is rewritten to get there.
TEST(PlayerWiringTest, ACopiedDataFolderPlaysFromTheCopyWithoutRewritingWhatItStored) {
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  const std::string before = testing::freshDir("data-before");
  const std::string after = testing::freshDir("data-after");
  const std::string media = testing::freshDir("media");
  testing::writeWav(media + "/talk.wav", 3000);
  testing::writeText(media + "/talk.srt", "1\n00:00:00,000 --> 00:00:01,000\nOne two.\n\n2\n00:00:01,500 --> 00:00:02,500\nThree four.\n");
  // Each runtime gets a bridge and a log of its own, so an event from the first one cannot satisfy
  // a wait on the second.
  auto options = [](const std::string& root, platform::Bridge& bridge, EventLog& log) {
    bridge.addListener([&log](const std::string& name, const std::string& payload) { log.add(name, payload); });
    RuntimeOptions o;
    o.root = root;
    o.secretBackend = std::make_shared<credentials::MemoryStore>();
    o.events = NativeEvents(bridge);
    o.detector = testing::debianFFmpegOnly;
    return o;
  };

  std::string sourceId, storedAudio, manifestPath, manifest;
  {
    // The scope ends the first runtime before its folder is copied, so nothing is still writing
    // there.
    platform::Bridge bridge;
    EventLog log;
    auto r = OpenRuntime(options(before, bridge, log));
    ASSERT_TRUE(r) << r.error().text();
    Runtime& rt = **r;
    rt.Bind(bridge);
    auto started = bridge.callNow("Import.FromFiles", json::Value::array({media + "/talk.wav", media + "/talk.srt", json::Value::object()}), {});
    ASSERT_TRUE(started.ok) << started.error;
    // The import answers with its job's id as a JSON string; waiting for the job gives the id of
    // the source it made.
    auto done = rt.imports().manager()->Wait(rt.context(), json::read(started.resultJson)->get<std::string>());
    ASSERT_TRUE(done && done->State == "done");
    sourceId = done->SourceID;
    auto row = store::GetSource(rt.context(), rt.store(), sourceId);
    ASSERT_TRUE(row);
    storedAudio = row->AudioPath;
    // The test depends on this: the stored path is a full one inside the old folder, so it names
    // nothing once that folder is gone.
    ASSERT_EQ(storedAudio.rfind(rt.ingestRoot() + "/", 0), 0u) << storedAudio;
    manifestPath = std::filesystem::path(storedAudio).parent_path() / "job.json";
    manifest = readAll(manifestPath);
    EXPECT_FALSE(rt.Close());
    bridge.waitIdle();
  }
  // `cp -a` into an existing folder would put the copy one level down, inside it. Removing the
  // empty folder first makes `after` itself the copy.
  std::filesystem::remove(after);
  ASSERT_EQ(std::system(("cp -a '" + before + "' '" + after + "'").c_str()), 0);
  // With the original gone, whatever plays later can only have come from the copy.
  std::filesystem::remove_all(before);
  // Swaps the leading folder: what follows `before` in the path is appended to `after`.
  const std::string copiedManifest = after + manifestPath.substr(before.size());

  platform::Bridge bridge;
  EventLog log;
  auto r = OpenRuntime(options(after, bridge, log));
  ASSERT_TRUE(r) << r.error().text();
  Runtime& rt = **r;
  rt.Bind(bridge);

  auto segs = bridge.callNow("Library.Segments", json::Value::array({sourceId}), {});
  ASSERT_TRUE(segs.ok) << segs.error;
  // The import chose the segment ids, so the first one is read back rather than assumed.
  const std::string segmentId = (*json::read(segs.resultJson))[0]["id"].get<std::string>();
  auto loaded = bridge.callNow("Player.Load", json::Value::array({sourceId}), {});
  ASSERT_TRUE(loaded.ok) << loaded.error;
  auto played = bridge.callNow("Player.PlaySegment", json::Value::array({segmentId, *json::read(R"({"rate": 1})")}), {});
  ASSERT_TRUE(played.ok) << played.error;
  ASSERT_TRUE(log.waitFor("PlayerSegmentEnded", std::chrono::seconds(30))) << "no PlayerSegmentEnded within 30 s";

  // The peaks are read (or made) from the copy; asking again until they are there.
  std::string peaks;
  // Up to 600 tries 50 ms apart, about 30 s in all. An answer other than "available" is not a
  // failure until the tries run out.
  for (int i = 0; i < 600 && peaks != "available"; ++i) {
    auto got = bridge.callNow("Media.Peaks", json::Value::array({sourceId, 0, 1000}), {});
    ASSERT_TRUE(got.ok) << got.error;
    peaks = (*json::read(got.resultJson))["state"].get<std::string>();
    if (peaks != "available") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(peaks, "available");

  // Nothing stored was rewritten: the row and the job's record still name the old place.
  auto row = store::GetSource(rt.context(), rt.store(), sourceId);
  ASSERT_TRUE(row);
  // Compared with the path saved from the first runtime, which still begins with the removed
  // folder.
  EXPECT_EQ(row->AudioPath, storedAudio);
  EXPECT_EQ(readAll(copiedManifest), manifest);

  // Deleting the source removes its files from the copy.
  auto deleted = bridge.callNow("Library.Delete", json::Value::array({sourceId}), {});
  ASSERT_TRUE(deleted.ok) << deleted.error;
  // The row names the old place, so the path is moved to the copy before looking.
  EXPECT_FALSE(std::filesystem::exists(after + storedAudio.substr(before.size())));

  EXPECT_FALSE(rt.Close());
  bridge.waitIdle();
  std::error_code ec;
  // With an error code passed in, a failed clean-up does not throw. `before` is already gone.
  for (const auto& dir : {after, media}) std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace dovira::service

// Shared pieces of the import and library service tests: a runtime over a fresh data folder
// with the real import manager, calls of bound methods by name, and small media fixtures.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/dialogs/dialogs.h"
#include "service/runtime.h"
#include "service/runtime_testutil.h"
#include "toolchain/toolchain.h"

namespace dovira::service::testing {

// A 16-bit mono PCM WAV file of `ms` milliseconds of a quiet tone at 8 kHz.
inline void writeWav(const std::string& path, int64_t ms, int rate = 8000) {
  const uint32_t frames = static_cast<uint32_t>(ms * rate / 1000);
  const uint32_t data = frames * 2;
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.put(char(v)).put(char(v >> 8)).put(char(v >> 16)).put(char(v >> 24)); };
  auto u16 = [&](uint16_t v) { f.put(char(v)).put(char(v >> 8)); };
  f.write("RIFF", 4);
  u32(36 + data);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(static_cast<uint32_t>(rate));
  u32(static_cast<uint32_t>(rate) * 2);
  u16(2);
  u16(16);
  f.write("data", 4);
  u32(data);
  for (uint32_t i = 0; i < frames; ++i) u16(static_cast<uint16_t>((i % 40) * 100));
}

inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

// The detector of tests that import through the real ffmpeg: Debian's ffmpeg, and no other
// program of the machine (an installed yt-dlp or whisper-cli must not change what they see).
inline toolchain::Detector debianFFmpegOnly() {
  toolchain::ProbeOptions p;
  p.SearchDirs = std::vector<std::string>{};
  p.Overrides = {{std::string(toolchain::ToolFFmpeg), "/usr/bin/ffmpeg"}};
  // The checks' own limits (the version check, an import's encoder listing) are out of reach: a
  // loaded machine can take longer to start ffmpeg.
  p.TEST_Timeout = [] { return std::chrono::milliseconds(std::chrono::minutes(10)); };
  return toolchain::NewDetector(std::move(p));
}

// A runtime over a fresh folder: real import manager (unless replaced), fakes for the other
// parts, scripted dialogs.
class ServiceRuntime : public ::testing::Test {
 protected:
  void SetUp() override { root = freshDir("svc"); }
  void TearDown() override {
    if (rt) (void)rt->Close();
    rt.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  RuntimeOptions options() {
    RuntimeOptions o;
    o.root = root;
    o.secretBackend = std::make_shared<credentials::MemoryStore>();
    o.detector = debianFFmpegOnly;
    fakes.wire(o);
    o.openImports = nullptr;  // the real manager
    o.resumeDeletions = nullptr;
    o.dialogs = &dialogs;
    return o;
  }
  void open() { open(options()); }
  void open(RuntimeOptions o) {
    auto r = OpenRuntime(std::move(o));
    ASSERT_TRUE(r) << r.error().text();
    rt = *r;
  }
  Result<json::Value> call(const std::string& object, const std::string& method, json::Value args = json::Value::array()) {
    for (const auto& o : rt->objects()) {
      if (o.name != object) continue;
      for (const auto& m : o.methods) {
        if (m.name == method) {
          auto pass = rt->enter();
          if (!pass) return pass.error();
          return m.fn(rt->context(), args);
        }
      }
    }
    ADD_FAILURE() << "no method " << object << "." << method;
    return newError("no method");
  }
  std::string root;
  Fakes fakes;
  platform::ScriptedDialogs dialogs;
  std::shared_ptr<Runtime> rt;
};

}  // namespace dovira::service::testing

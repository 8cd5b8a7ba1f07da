// Fakes for the import engine's tests: an in-memory repository with failure switches and a
// scripted stage function that the test answers call by call.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "ingest/manager.h"
#include "store/errors.h"

namespace dovira::ingest::testing {

class FakeRepo final : public Repository {
 public:
  Result<store::Source> GetSource(const Context&, const std::string& id) override {
    Result<store::Source> out = store::ErrNotFound;
    {
      std::lock_guard<std::mutex> lk(mu);
      auto it = sources.find(id);
      if (it != sources.end()) out = it->second;
    }
    if (meanwhile) meanwhile(id);
    return out;
  }
  Result<std::vector<store::Segment>> ListSegments(const Context&, const std::string& sourceID,
                                                   const store::Page& page) override {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<store::Segment> out;
    auto& all = segments[sourceID];
    for (size_t i = static_cast<size_t>(page.Offset); i < all.size() && out.size() < static_cast<size_t>(page.Limit);
         ++i) {
      out.push_back(all[i]);
    }
    return out;
  }
  Result<std::vector<store::Source>> ListSources(const Context&, const store::Page& page) override {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<store::Source> out;
    size_t i = 0;
    for (const auto& [id, s] : sources) {
      if (i++ < static_cast<size_t>(page.Offset)) continue;
      if (out.size() >= static_cast<size_t>(page.Limit)) break;
      out.push_back(s);
    }
    return out;
  }
  dovira::Error PutSource(const Context&, const store::Source& src) override {
    std::lock_guard<std::mutex> lk(mu);
    if (failPut) return newError("disk full");
    sources[src.ID] = src;
    ++puts;
    return {};
  }
  Result<bool> SetSourceStatus(const Context&, const std::string& id, const std::string& audioPath,
                               const std::optional<std::string>& from, const std::string& to) override {
    if (meanwhile) meanwhile(id);
    std::lock_guard<std::mutex> lk(mu);
    if (failPut) return newError("disk full");
    auto it = sources.find(id);
    if (it == sources.end() || it->second.AudioPath != audioPath || (from && it->second.Status != *from)) return false;
    it->second.Status = to;
    ++puts;
    return true;
  }
  dovira::Error ReplaceSegments(const Context&, const std::string& sourceID,
                                const std::vector<store::Segment>& rows) override {
    std::lock_guard<std::mutex> lk(mu);
    segments[sourceID] = rows;
    return {};
  }
  std::optional<store::Source> row(const std::string& id) {
    std::lock_guard<std::mutex> lk(mu);
    auto it = sources.find(id);
    if (it == sources.end()) return std::nullopt;
    return it->second;
  }

  std::mutex mu;
  std::map<std::string, store::Source> sources;
  std::map<std::string, std::vector<store::Segment>> segments;
  bool failPut = false;
  int puts = 0;
  // Another writer, called with the source's id between a look at its row and a write that may
  // depend on it: after each GetSource has read the row, and before each status change looks at
  // it. Set before the manager opens.
  std::function<void(const std::string& id)> meanwhile;
};

// A stage function that blocks each call until the test answers it (or the stage token ends,
// which the call then returns). With `autoAdvance` every call answers itself with the next
// stage of the normal road.
class Script {
 public:
  StepFunc fn() {
    return [this](const Context& ctx, const std::string& id, const std::string& stage) -> Result<std::string> {
      std::unique_lock<std::mutex> lk(mu_);
      calls_.push_back({id, stage});
      cv_.notify_all();
      if (autoAdvance) return natural(stage);
      waitUntil(ctx, lk, cv_, [&] { return answers_.count(id) > 0; });
      auto it = answers_.find(id);
      if (it == answers_.end()) return ctx.err();
      Result<std::string> r = it->second;
      answers_.erase(it);
      return r;
    };
  }
  static std::string natural(const std::string& stage) {
    if (stage == "queued") return "probing";
    if (stage == "probing") return "fetching_audio";
    if (stage == "fetching_audio") return "fetching_transcript";
    if (stage == "fetching_transcript") return "segmenting";
    if (stage == "asr") return "segmenting";
    return "ready";
  }
  // Waits (bounded generously) until job `id` has called the step at `stage`.
  bool entered(const std::string& id, const std::string& stage) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] {
      for (const auto& c : calls_) {
        if (c.first == id && c.second == stage) return true;
      }
      return false;
    });
  }
  int callsOf(const std::string& id) {
    std::lock_guard<std::mutex> lk(mu_);
    int n = 0;
    for (const auto& c : calls_) n += c.first == id;
    return n;
  }
  void answer(const std::string& id, Result<std::string> r) {
    std::lock_guard<std::mutex> lk(mu_);
    answers_.insert_or_assign(id, std::move(r));
    cv_.notify_all();
  }
  void next(const std::string& id, const std::string& stage) { answer(id, natural(stage)); }

  bool autoAdvance = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> calls_;
  std::map<std::string, Result<std::string>> answers_;
};

inline Job waitJob(Manager& m, const std::string& id) {
  auto j = m.Wait(Context::background().withTimeout(std::chrono::seconds(60)), id);
  EXPECT_TRUE(j) << j.error().text();
  return j ? *j : Job{};
}

inline std::string errText(const Job& j) { return j.Err ? j.Err->text() : std::string(); }

}  // namespace dovira::ingest::testing

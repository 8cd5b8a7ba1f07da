#include "service/player_service.h"

#include <cmath>
#include <limits>

#include "service/errors.h"

namespace dovira::service {
namespace {

dovira::Error badArgs() { return publicError("invalid.argument"); }

// The positional argument `i`, or null when it is missing.
const json::Value* arg(const json::Value& args, size_t i) {
  if (!args.is_array() || i >= args.size()) return nullptr;
  return &args[i];
}

std::optional<std::string> stringArg(const json::Value& args, size_t i) {
  const json::Value* v = arg(args, i);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A whole number that fits an int64 (written as an integer, or as a float with no fraction).
std::optional<int64_t> toInt64(const json::Value& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<int64_t> intArg(const json::Value& args, size_t i) {
  const json::Value* v = arg(args, i);
  if (!v) return std::nullopt;
  return toInt64(*v);
}

// PlayOptions: {"rate", "padMs", "loop", "tailMs"}, names matched without regard to case,
// other members ignored, absent ones zero. Null is all zero.
std::optional<player::PlayOptions> optionsArg(const json::Value& args, size_t i) {
  const json::Value* v = arg(args, i);
  player::PlayOptions o;
  if (!v || v->is_null()) return o;
  if (!v->is_object()) return std::nullopt;
  if (const json::Value* r = json::field(*v, "rate"); r && !r->is_null()) {
    if (!r->is_number()) return std::nullopt;
    o.Rate = r->get<double>();
  }
  for (auto [name, out] : {std::pair{"padMs", &o.PadMs}, std::pair{"tailMs", &o.TailMs}}) {
    if (const json::Value* n = json::field(*v, name); n && !n->is_null()) {
      auto x = toInt64(*n);
      if (!x || *x < std::numeric_limits<int>::min() || *x > std::numeric_limits<int>::max()) return std::nullopt;
      *out = static_cast<int>(*x);
    }
  }
  if (const json::Value* l = json::field(*v, "loop"); l && !l->is_null()) {
    if (!l->is_boolean()) return std::nullopt;
    o.Loop = l->get<bool>();
  }
  return o;
}

// Runs one player command under the command mutex and refreshes the cache, whatever the
// command's outcome.
Result<json::Value> command(player::Player& p, std::timed_mutex& mu, PlayerStateCache& cache,
                            const std::function<dovira::Error()>& run) {
  std::lock_guard lock(mu);
  dovira::Error err = run();
  syncPlayerState(p, cache);
  if (err) return mapError(err);
  return json::Value();
}

std::mutex loadHookMu;
std::function<void(const std::string&)> preparedHook;

void prepared(const std::string& sourceId) {
  std::function<void(const std::string&)> h;
  {
    std::lock_guard g(loadHookMu);
    h = preparedHook;
  }
  if (h) h(sourceId);
}

// A load holds the command mutex only while it takes the player over and while its result is
// taken: its preparation reads the audio from a drive that may not answer, and meanwhile a Load of
// another source, a Stop or a deletion must get through (each supersedes it). A deletion that
// began meanwhile refuses the result under the mutex, which is the deletion's moment to look: so a
// deleted source is never taken back.
Result<json::Value> load(player::Player& p, std::timed_mutex& mu, PlayerStateCache& cache, const std::string& id) {
  std::unique_lock lock(mu);
  dovira::Error err;
  bool deleting;
  {
    std::unique_lock stateLock(cache.mu);
    deleting = cache.deleting.count(id) > 0;
    // Says "loading" before the player does, so no deletion looks in between.
    if (!deleting) cache.loading = id;
  }
  if (deleting) {
    // As for a source that is gone: it will be in a moment.
    err = publicError("invalid.argument");
  } else {
    player::Player::LoadSteps steps;
    steps.begun = [&] {
      syncPlayerState(p, cache);
      lock.unlock();
    };
    steps.finishing = [&] {
      prepared(id);
      lock.lock();
      std::shared_lock stateLock(cache.mu);
      return cache.deleting.count(id) == 0;
    };
    err = p.Load(id, steps);
    if (!lock.owns_lock()) lock.lock();
  }
  syncPlayerState(p, cache);
  if (err) return mapError(err);
  return json::Value();
}

}  // namespace

void syncPlayerState(player::Player& p, PlayerStateCache& cache) {
  auto s = p.State();
  std::unique_lock lock(cache.mu);
  cache.state = s.ok() ? *s : player::PlayerState{};
  cache.loading = cache.state.Loading;
  ++cache.writes;
}

json::Value playerStateJson(const player::PlayerState& s) {
  json::Value v = json::Value::object();
  v["sourceId"] = s.SourceID;
  v["segmentId"] = s.SegmentID;
  v["positionMs"] = s.PositionMs;
  v["playing"] = s.Playing;
  v["rate"] = s.Rate;
  // Only while a load prepares, so a state with none reads as it always did.
  if (!s.Loading.empty()) v["loading"] = s.Loading;
  return v;
}

bool playerHoldsSource(PlayerStateCache& cache, const std::string& sourceId) {
  std::shared_lock lock(cache.mu);
  return cache.state.SourceID == sourceId || cache.loading == sourceId;
}

void TEST_setLoadPreparedHook(std::function<void(const std::string& sourceId)> hook) {
  std::lock_guard g(loadHookMu);
  preparedHook = std::move(hook);
}

ServiceObject PlayerService(player::Player& p, std::timed_mutex& mu, PlayerStateCache& cache) {
  ServiceObject o;
  o.name = "Player";
  auto add = [&](std::string name, MethodFn fn) { o.methods.push_back({std::move(name), std::move(fn)}); };

  add("Load", [&p, &mu, &cache](const Context&, const json::Value& args) -> Result<json::Value> {
    auto id = stringArg(args, 0);
    if (!id) return badArgs();
    return load(p, mu, cache, *id);
  });
  add("Pause", [&p, &mu, &cache](const Context&, const json::Value&) -> Result<json::Value> {
    return command(p, mu, cache, [&] { return p.Pause(); });
  });
  add("PlaySegment", [&p, &mu, &cache](const Context&, const json::Value& args) -> Result<json::Value> {
    auto id = stringArg(args, 0);
    auto opts = optionsArg(args, 1);
    if (!id || !opts) return badArgs();
    return command(p, mu, cache, [&] { return p.PlaySegment(*id, *opts); });
  });
  add("PlaySource", [&p, &mu, &cache](const Context&, const json::Value& args) -> Result<json::Value> {
    auto pos = intArg(args, 0);
    auto opts = optionsArg(args, 1);
    if (!pos || !opts) return badArgs();
    // Only the rate applies to the whole source.
    player::PlayOptions rateOnly{opts->Rate, 0, false, 0};
    return command(p, mu, cache, [&] { return p.PlaySource(*pos, rateOnly); });
  });
  add("SeekTo", [&p, &mu, &cache](const Context&, const json::Value& args) -> Result<json::Value> {
    auto pos = intArg(args, 0);
    if (!pos) return badArgs();
    return command(p, mu, cache, [&] { return p.SeekTo(*pos); });
  });
  add("SetRate", [&p, &mu, &cache](const Context&, const json::Value& args) -> Result<json::Value> {
    const json::Value* r = arg(args, 0);
    if (!r || !r->is_number()) return badArgs();
    double rate = r->get<double>();
    return command(p, mu, cache, [&] { return p.SetRate(rate); });
  });
  add("State", [&cache](const Context&, const json::Value&) -> Result<json::Value> {
    player::PlayerState copy;
    {
      std::shared_lock lock(cache.mu);
      copy = cache.state;
      // Others write the state without it (the position forwarder).
      copy.Loading = cache.loading;
    }
    return playerStateJson(copy);
  });
  add("Stop", [&p, &mu, &cache](const Context&, const json::Value&) -> Result<json::Value> {
    return command(p, mu, cache, [&] { return p.Stop(); });
  });
  add("VideoURL", [&p, &mu, &cache](const Context&, const json::Value& args) -> Result<json::Value> {
    auto id = stringArg(args, 0);
    if (!id) return badArgs();
    std::lock_guard lock(mu);
    {
      std::shared_lock stateLock(cache.mu);
      if (*id != cache.state.SourceID) return badArgs();
    }
    auto url = p.VideoURL(*id);
    if (!url) return mapError(url.error());
    return json::Value(*url);
  });
  return o;
}

}  // namespace dovira::service

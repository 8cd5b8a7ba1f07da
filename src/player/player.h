// The player: plays the audio of one ready source at a time in the back end, one segment with
// padding, an optional silent tail after each pass and endless looping, or the whole source
// from a position, at 0.5 to 1.5 times speed with the pitch kept. A position clock samples where
// playback stands (60 times a second by default); finished passes and playback failures are
// queued as events. Before a source plays its audio file is checked against the import job's
// manifest beside it and decoded once in full, so playback never starts on a changed file.
//
// Every command is synchronous, has taken effect on return and is safe from any thread (the
// player serialises them). Failures are `player::Error` values (a decoder's `codec::Error` is
// copied into one with the same code and reason).
//
// The media may lie on a drive that stops answering. The slow part of a load (finding the row,
// opening, checking and decoding the audio) therefore runs without the player's lock, and a later
// `Load`, `Stop`, `Unload` or `Close` supersedes it at once: the superseded `Load` answers
// "player.busy", "superseded" and its late result is dropped. Every stat, open and read of
// the audio, also the decoder's reads while it plays, goes through the bounded drive calls
// (base/drive.h), so a hung one ends the load or the playback with the drive's `NotAnswering`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/result.h"
#include "codec/stream.h"
#include "platform/bridge/scheme.h"
#include "player/clock.h"
#include "player/events.h"
#include "player/outbox.h"
#include "player/registry.h"
#include "player/sequence.h"
#include "store/sources.h"

namespace dovira::player {

// Read access to sources and segments; a missing record is store::ErrNotFound.
class Repository {
 public:
  virtual ~Repository() = default;
  virtual Result<store::Segment> GetSegment(const Context& ctx, const std::string& id) = 0;
  virtual Result<store::Source> GetSource(const Context& ctx, const std::string& id) = 0;
};

// The learning database as the player's repository.
std::shared_ptr<Repository> storeRepository(store::Store& s);

// The audio output of one playback. `Close` returns only after the output stopped reading and
// closed its sequence.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Close() = 0;
  virtual dovira::Error Err() = 0;
  virtual void Pause() = 0;
  virtual void Play() = 0;
  virtual std::chrono::nanoseconds Position() = 0;
  virtual dovira::Error Seek(std::chrono::nanoseconds d) = 0;
  virtual void SetRate(double rate) = 0;
};

using OutputFactory = std::function<Result<std::unique_ptr<Output>>(std::shared_ptr<sequence>)>;

// The default output: the platform's audio player over the sequence, pitch kept, at `volume`.
OutputFactory shellOutputFactory(double volume);

struct Config {
  std::optional<double> Volume;          // 0 to 1; 1 when absent
  std::string Root;                      // the cache (import) root
  std::shared_ptr<Repository> Store;     // required
  int PositionHz = 0;                    // 0: 60; 1 to 240
  int64_t MaxAudioBytes = 0;             // 0: 1 GiB
  int RegistryLimit = 0;                 // 0: 16; 1 to 4,096
  std::shared_ptr<player::Clock> Clock;  // null: the system's
  OutputFactory Output;                  // null: the shell output at `Volume`
};

struct PlayOptions {
  double Rate = 0;
  int PadMs = 0;
  bool Loop = false;
  int TailMs = 0;
};

struct PlayerState {
  std::string SourceID;
  std::string SegmentID;  // empty while nothing or the whole source plays
  int64_t PositionMs = 0;
  bool Playing = false;
  double Rate = 1;
  std::string Loading = {};  // the source a load is preparing, while one is (nothing is loaded then)

  friend bool operator==(const PlayerState&, const PlayerState&) = default;
};

struct PlayerPosition {
  int64_t PositionMs = 0;
  bool Playing = false;
  double Rate = 1;
  std::string SegmentID;
};

// A channel holding at most the newest position sample.
class PositionChannel {
 public:
  // The next sample, waiting for one; none once the channel is closed and empty, or `ctx` done.
  std::optional<PlayerPosition> Receive(const Context& ctx);
  std::optional<PlayerPosition> TryReceive();
  bool closed() const;

 private:
  friend class Player;
  void offer(PlayerPosition p);
  void drop();
  void close();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<PlayerPosition> slot_;
  bool closed_ = false;
};

// The loaded stream, read through the drive calls (player.cpp).
class gatedStream;

class Player {
 public:
  static Result<std::unique_ptr<Player>> Open(Config cfg);
  ~Player();

  dovira::Error Load(const std::string& sourceID);
  // A caller that serialises its commands under a lock of its own lets go of it for the slow part
  // of a load: `begun` runs once the load has taken over the player (the previous source released,
  // `State` saying what is loading) and `finishing` once the preparation ended, before its result
  // is taken; false from it refuses the load ("invalid.argument", "source": the caller gave the
  // source up) unless a later command superseded it already. Both run without the player's lock.
  struct LoadSteps {
    std::function<void()> begun;
    std::function<bool()> finishing;
  };
  dovira::Error Load(const std::string& sourceID, const LoadSteps& steps);
  dovira::Error PlaySegment(const std::string& segmentID, PlayOptions opts);
  // Only `opts.Rate` is used.
  dovira::Error PlaySource(int64_t positionMs, PlayOptions opts);
  dovira::Error Pause();
  dovira::Error Stop();
  // Stops and lets go of the loaded source (its open file too): what a deleted source needs, so
  // nothing can play its media again. Nothing loaded is no failure.
  dovira::Error Unload();
  dovira::Error SetRate(double rate);
  dovira::Error SeekTo(int64_t positionMs);
  // A fresh state (the position brought up to date first); a zero state and "closed" after Close.
  Result<PlayerState> State();
  PositionChannel& Positions() { return positions_; }

  Result<Event> NextEvent(const Context& ctx) { return events_.NextEvent(ctx); }
  // Hands every event to `fn` until NextEvent fails; returns that failure (ErrEndOfEvents after
  // Close once everything was delivered, or the context's error).
  dovira::Error Dispatch(const Context& ctx, const std::function<void(const Event&)>& fn);

  // The source's media URLs; empty when there is nothing to show (not a failure). A listing of
  // many sources gives the thumbnails the one deadline its looks share.
  Result<std::string> VideoURL(const std::string& sourceID);
  Result<std::string> ThumbURL(const std::string& sourceID,
                               std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  void Invalidate(const std::string& sourceID);
  void InvalidateVideo(const std::string& sourceID);
  // The handler of the "dovira" scheme. It refers to this player: unregister it (stop the host
  // serving it) before the player is destroyed; after Close it answers 404.
  platform::SchemeHandler Handler();

  // Always succeeds; later calls do nothing. A load in preparation is not waited for.
  dovira::Error Close();

  // Test seam: pending event runs of the outbox.
  size_t TEST_pendingRuns() const { return events_.pendingRuns(); }
  // Test seam: queues events as the player would, to fill the outbox.
  void TEST_queueEnds(const std::string& seg, int64_t first, int64_t last) { events_.ends(seg, first, last); }
  // Test seam: preparations of loads (of any player) that have not ended yet, superseded or not.
  static int TEST_preparing();

 private:
  Player() = default;
  dovira::Error common(bool needLoaded, bool playback);
  void refresh();
  void release();
  void closeOutput();
  void supersedeLoad();
  void cutShort();
  dovira::Error startPlayback(const std::string& segmentID, int64_t start, int64_t end, int64_t tail, bool loop,
                              int64_t offset, double rate);
  bool validAsset(const std::string& source, const std::string& kind, const std::string& path);
  Result<std::string> assetURL(const std::string& sourceID, const std::string& kind,
                               std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  void runLoop();
  int64_t rate() const;

  std::mutex mu_;
  Config cfg_;
  Context ctx_ = Context::background().withCancel();
  std::unique_ptr<Registry> registry_;
  // The rooted handle the loads open the audio through. Apart from `registry_`, which `Close`
  // closes: a preparation left hung on the drive may still use it after the player closed.
  std::shared_ptr<const Registry> files_;
  std::unique_ptr<Ticker> ticker_;
  std::thread loop_;
  std::once_flag joinOnce_;
  PositionChannel positions_;
  store::Source source_;
  std::shared_ptr<gatedStream> decoder_;
  // The loaded stream again, for cutting its reads short without `mu_`, which a refresh waiting
  // for the output's reader may hold.
  std::mutex readsMu_;
  std::shared_ptr<gatedStream> reads_;
  std::unique_ptr<Output> output_;
  std::shared_ptr<sequence> sequence_;
  PlayerState state_;
  int64_t effective_ = 0;
  std::atomic<bool> closed_{false};  // written under mu_; read without it by ThumbURL
  outbox events_;
  int64_t observed_ = 0;
  int64_t total_ = 0;
  bool failed_ = false;
  bool sourcePlayback_ = false;
  // Loads: every Load, Stop, Unload and Close moves the generation on; a preparation's result is
  // taken only while its generation is current. `loadCtx_` ends with the generation.
  uint64_t generation_ = 0;
  std::string loading_;
  Context loadCtx_ = ctx_.withCancel();
  int loadCallers_ = 0;  // Load calls inside the player, which the destructor lets leave first
  std::condition_variable callersLeft_;
};

}  // namespace dovira::player

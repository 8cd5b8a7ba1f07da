/*
 * Adapts the real player to the runtime's player interface. Two threads run for the life of the
 * object: one turns player events into the runtime's own event type, the other copies playback
 * positions, each into a mailbox that the runtime reads. Closing the player, cancelling the shared
 * context and joining both threads happen in that order, once. The other calls go straight to the
 * player.
 */
#include "service/player_part.h"

#include <mutex>
#include <thread>

#include "service/runtime.h"

namespace dovira::service {
namespace {

class RealPlayer final : public PlayerPart {
 public:
  explicit RealPlayer(std::unique_ptr<player::Player> p) : player_(std::move(p)) {
    // Started in the constructor's body, when all members, including those declared below the
    // threads, are already initialised.
    eventPump_ = std::thread([this] {
      (void)player_->Dispatch(pumpCtx_, [this](const player::Event& ev) {
        PlayerEvent out;
        if (ev.Ended) {
          out.kind = PlayerEvent::Kind::SegmentEnded;
          out.segmentId = ev.Ended->SegmentID;
          out.loopCount = static_cast<int>(ev.Ended->LoopCount);
        } else if (ev.Error) {
          out.kind = PlayerEvent::Kind::Error;
          out.code = ev.Error->Code;
          out.cause = ev.Error->Cause;
        } else {
          // An event that is neither an end nor an error is dropped.
          return;
        }
        events_.push(std::move(out));
      });
      // Reached only after Dispatch has returned, so this thread pushes nothing into a closed
      // mailbox.
      events_.close();
    });
    positionPump_ = std::thread([this] {
      while (auto sample = player_->Positions().Receive(pumpCtx_)) positions_.push(sample->PositionMs);
      positions_.close();
    });
  }
  // Destroying a std::thread that is still joinable ends the process, so the pumps must be joined
  // here if nobody called `close`.
  ~RealPlayer() override { (void)close(); }

  Error close() override {
    // Held to the end, so a second caller waits for the first to finish and then gets success;
    // only the first sees the player's error.
    std::lock_guard once(closeMu_);
    if (closed_) return {};
    closed_ = true;
    // Closing the player ends both of its streams once they are drained; the token only
    // guards against a stream that would not end.
    Error err = player_->Close();
    pumpCtx_.cancel();
    if (eventPump_.joinable()) eventPump_.join();
    if (positionPump_.joinable()) positionPump_.join();
    events_.close();
    positions_.close();
    return err;
  }

  Mailbox<PlayerEvent>* events() override { return &events_; }
  Mailbox<int64_t>* positions() override { return &positions_; }

  Result<PlayerState> state() override {
    DV_ASSIGN_OR_RETURN(player::PlayerState s, player_->State());
    return PlayerState{s.SourceID, s.SegmentID, s.PositionMs, s.Playing, s.Rate};
  }

  platform::SchemeHandler handler() override { return player_->Handler(); }
  player::Player* real() override { return player_.get(); }
  // Unloads what is playing but leaves the pumps and mailboxes running, unlike `close`.
  Error stop() override { return player_->Unload(); }
  // An empty kind drops the whole source, "video" only its video; any other kind does nothing.
  void invalidate(const std::string& sourceId, const std::string& kind) override {
    if (kind.empty()) {
      player_->Invalidate(sourceId);
    } else if (kind == "video") {
      player_->InvalidateVideo(sourceId);
    }
  }
  std::string thumbURL(const std::string& sourceId, std::chrono::steady_clock::time_point deadline) override {
    // A failure becomes an empty string, so the reason is lost to the caller.
    return player_->ThumbURL(sourceId, deadline).valueOr("");
  }

 private:
  std::unique_ptr<player::Player> player_;
  Context pumpCtx_ = Context::background().withCancel();
  Mailbox<PlayerEvent> events_;
  Mailbox<int64_t> positions_;
  std::thread eventPump_, positionPump_;
  std::mutex closeMu_;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<PlayerPart>> OpenPlayerPart(player::Config cfg) {
  DV_ASSIGN_OR_RETURN(auto p, player::Player::Open(std::move(cfg)));
  return std::unique_ptr<PlayerPart>(std::make_unique<RealPlayer>(std::move(p)));
}

// Takes the audio root and the library from the runtime, then shares the overload above.
Result<std::unique_ptr<PlayerPart>> OpenPlayerPart(Runtime& r) {
  player::Config cfg;
  cfg.Root = r.ingestRoot();
  cfg.Store = player::storeRepository(r.store());
  return OpenPlayerPart(std::move(cfg));
}

}  // namespace dovira::service

// The default output: the platform's audio player pulling from the playback sequence.
#include "platform/audio/audio.h"
#include "player/errors.h"
#include "player/player.h"

namespace dovira::player {
namespace {

// Presents the sequence as the platform player's source. Closing the source only marks the
// sequence closed, which is the signal `ShellOutput::Close` waits for.
class SequenceSource final : public platform::audio::Source {
 public:
  explicit SequenceSource(std::shared_ptr<sequence> seq) : seq_(std::move(seq)) {}
  int SampleRate() const override { return seq_->SampleRate(); }
  int Channels() const override { return seq_->Channels(); }
  platform::audio::ChannelOrder Order() const override {
    return seq_->VorbisChannelOrder() ? platform::audio::ChannelOrder::Vorbis : platform::audio::ChannelOrder::Device;
  }
  int64_t Len() const override { return seq_->Len(); }
  platform::audio::Pull Read(float* buf, size_t cap) override {
    codec::ReadResult r = seq_->Read(buf, cap);
    // The end travels as a flag with an empty error, so the player can tell a finished sequence
    // from a failed one. Samples read before either are still passed on.
    const bool end = is(r.err, codec::ErrEndOfStream);
    return {r.samples, end, end ? dovira::Error() : r.err};
  }
  dovira::Error SetPosition(int64_t frame) override { return seq_->SetPosition(frame); }
  void Close() override { seq_->Close(); }

 private:
  std::shared_ptr<sequence> seq_;
};

class ShellOutput final : public Output {
 public:
  ShellOutput(std::shared_ptr<sequence> seq, std::unique_ptr<platform::audio::AudioPlayer> p)
      : seq_(std::move(seq)), player_(std::move(p)) {}
  ~ShellOutput() override { Close(); }

  // The order matters: the wait ends only once the source has been closed, so closing the player
  // must come first. After the wait the caller may close the stream under the sequence.
  void Close() override {
    player_->Close();
    seq_->waitClosed();
  }
  dovira::Error Err() override {
    // The sequence's failure goes first because it holds the decoding reason; the player's own
    // error is used only when there is none.
    if (dovira::Error e = seq_->Err()) return e;
    return player_->Err();
  }
  void Pause() override { player_->Pause(); }
  void Play() override { player_->Play(); }
  std::chrono::nanoseconds Position() override { return player_->Position(); }
  dovira::Error Seek(std::chrono::nanoseconds d) override { return player_->Seek(d); }
  void SetRate(double rate) override { player_->SetSpeed(rate); }

 private:
  std::shared_ptr<sequence> seq_;
  std::unique_ptr<platform::audio::AudioPlayer> player_;
};

}  // namespace

OutputFactory shellOutputFactory(double volume) {
  return [volume](std::shared_ptr<sequence> seq) -> Result<std::unique_ptr<Output>> {
    // `seq` is copied into the source here and moved into the output below, so both share one
    // sequence and the output sees its errors and closing.
    auto p = platform::audio::AudioPlayer::Open(std::make_shared<SequenceSource>(seq), volume);
    if (!p) return p.error();
    return std::unique_ptr<Output>(std::make_unique<ShellOutput>(std::move(seq), std::move(*p)));
  };
}

}  // namespace dovira::player

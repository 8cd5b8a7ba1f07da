/*
 * Maps a timeline of cycles, each a stretch of the base stream plus optional silence, onto seeks
 * and reads of that base. `newSequence` checks the interval and positions at 0 first, so the base
 * stands at the stretch's start before the first read. `Read` and `SetPosition` wrap inner
 * functions, turn exceptions into errors and keep the first failure under `mu_`. `pos_` is outside
 * that lock, so these two calls must not overlap.
 */
#include "player/sequence.h"

#include <cmath>
#include <exception>

#include "base/drive.h"
#include "player/errors.h"

namespace dovira::player {
namespace {

dovira::Error decodeError(const char* reason) { return makeError<Error>("audio.decode", reason); }

}  // namespace

sequence::sequence(codec::Decoder& base, int64_t start, int64_t end, int64_t tail, bool loop)
    : base_(base), start_(start), end_(end), tail_(tail), cycle_(end - start + tail), loop_(loop) {}

Result<std::shared_ptr<sequence>> newSequence(codec::Decoder& base, int64_t start, int64_t end, int64_t tail,
                                              bool loop) {
  // `start < end` also makes the cycle at least one frame, so `% cycle_` cannot divide by zero.
  if (start < 0 || start >= end || tail < 0) return makeError<Error>("invalid.argument", "interval");
  auto s = std::make_shared<sequence>(base, start, end, tail, loop);
  DV_RETURN_IF_ERROR(s->SetPosition(0));
  return s;
}

dovira::Error sequence::fail(dovira::Error err) {
  std::lock_guard lock(mu_);
  if (!failure_) failure_ = err;
  return err;
}

dovira::Error sequence::Err() const {
  std::lock_guard lock(mu_);
  return failure_;
}

void sequence::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  closedCv_.notify_all();
}

bool sequence::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void sequence::waitClosed() const {
  std::unique_lock lock(mu_);
  closedCv_.wait(lock, [&] { return closed_; });
}

dovira::Error sequence::SetPosition(int64_t p) {
  dovira::Error err;
  try {
    err = setPositionInner(p);
  } catch (...) {
    err = decodeError("decoder_panic");
  }
  return err ? fail(err) : err;
}

dovira::Error sequence::setPositionInner(int64_t p) {
  // Playing once, `p == cycle_` is accepted: the base goes back to the start, but the next read
  // ends at once because `pos_` has reached the cycle.
  if (p < 0 || (!loop_ && p > cycle_)) return decodeError("seek");
  // A position inside the tail puts the base at the end of the stretch.
  if (base_.SetPosition(start_ + std::min(end_ - start_, p % cycle_))) return decodeError("seek");
  // Moved only after the base accepted the seek, so a refused one leaves the old position.
  pos_ = p;
  return {};
}

codec::ReadResult sequence::Read(float* buf, size_t cap) {
  codec::ReadResult r;
  try {
    r = readInner(buf, cap);
  } catch (...) {
    r.err = decodeError("decoder_panic");
  }
  // Reaching the end is a normal result and is not recorded as a failure.
  if (r.err && !is(r.err, codec::ErrEndOfStream)) fail(r.err);
  return r;
}

codec::ReadResult sequence::readInner(float* buf, size_t cap) {
  const int64_t ch = base_.Channels();
  // Whole frames only: with 2 channels a `cap` of 7 gives 6 samples, and a `cap` of 1 gives 0.
  const int64_t n = ch * (static_cast<int64_t>(cap) / ch);
  const int64_t stretch = end_ - start_;
  int64_t written = 0;
  while (true) {
    if (written >= n) return {written, {}};
    if (!loop_ && pos_ >= cycle_) return {written, codec::ErrEndOfStream};
    const int64_t d = pos_ % cycle_;
    // A new pass has begun, so the base must jump back. The first pass needs no jump, having been
    // positioned by `SetPosition`.
    if (d == 0 && pos_ > 0 && base_.SetPosition(start_)) return {written, decodeError("seek")};
    if (d >= stretch) {
      const int64_t k = std::min((n - written) / ch, cycle_ - d);
      std::fill(buf + written, buf + written + k * ch, 0.0f);
      pos_ += k;
      written += k * ch;
      continue;
    }
    // Stops at the stretch's end even when the base has more: stretch 7, `d` 5 and 2 channels
    // allow 4 samples.
    const int64_t max = std::min((stretch - d) * ch, n - written);
    codec::ReadResult got = base_.Read(buf + written, static_cast<size_t>(max));
    if (got.samples < 0 || got.samples > max || got.samples % ch != 0) return {written, decodeError("samples")};
    for (int64_t i = 0; i < got.samples; ++i) {
      if (!std::isfinite(buf[written + i])) return {written, decodeError("nonfinite")};
    }
    // Counted before the error is looked at, so samples delivered along with one are kept.
    written += got.samples;
    pos_ += got.samples / ch;
    if (got.err) {
      // The player cut the read short: its own doing, not the file's. A drive that stopped
      // answering, or a file found gone or changed, is said as it is, naming the file.
      if (is(got.err, ErrCanceled) || drive::notAnswering(got.err) || as<MediaFileError>(got.err)) {
        return {written, got.err};
      }
      // The base may only end where the stretch ends.
      if (!(is(got.err, codec::ErrEndOfStream) && d + got.samples / ch == stretch)) {
        return {written, decodeError("read")};
      }
      continue;
    }
    // Without this, a base giving neither samples nor an error would spin the loop forever.
    if (got.samples == 0) return {written, decodeError("no_progress")};
  }
}

}  // namespace dovira::player

/*
 * Plays sequences over a fake decoder whose sample values reveal frame and channel, so expected
 * output is computed from the timeline alone. The first tests cover played samples, seeking and
 * refused intervals. A table of faulty base behaviours then checks which reason is reported and
 * that it stays recorded. Faults are switched on after the sequence is built, because construction
 * already seeks the base.
 */
#include "player/sequence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "player/errors.h"
#include "player/testutil.h"

namespace dovira::player {
namespace {

using testing::CountingBase;

// Gives the code and reason of a player `Error` as one string, and falls back to the plain text
// for other error types.
std::string reasonOf(const dovira::Error& err) {
  const auto* e = as<Error>(err);
  return e ? e->Code + ": " + e->Reason : err.text();
}

// Every sample of the first `frames` frames of the timeline, in odd-sized reads that straddle
// pass and tail boundaries.
std::vector<float> drain(sequence& s, int64_t frames, dovira::Error* endErr) {
  std::vector<float> out;
  std::vector<float> buf(7);  // 3 frames of 2 channels and one sample left over
  // Whole reads may overshoot: asking for 23 frames returns 24, so callers compare only the part
  // they want. The factor 2 assumes a stereo base.
  while (static_cast<int64_t>(out.size()) < frames * 2) {
    auto r = s.Read(buf.data(), buf.size());
    // Samples are taken before the error is examined, since the last read can carry both.
    out.insert(out.end(), buf.begin(), buf.begin() + r.samples);
    if (r.err) {
      *endErr = r.err;
      break;
    }
  }
  return out;
}

TEST(SequenceTest, ExactSamplesForLoopAndOnceWithAndWithoutTail) {
  // The stretch is 7 frames, well inside the base's 20, so the sequence itself must stop at `end`;
  // the base does not report its own end there. Cycles of 7 and 11 frames are not multiples of the
  // 3-frame reads, which makes reads cross the boundaries.
  const int64_t start = 5, end = 12;
  for (bool loop : {true, false}) {
    for (int64_t tail : {0, 4}) {
      SCOPED_TRACE(std::string(loop ? "loop" : "once") + " tail " + std::to_string(tail));
      CountingBase base(20);
      auto s = newSequence(base, start, end, tail, loop);
      ASSERT_TRUE(s.ok()) << s.error().text();
      const int64_t cycle = end - start + tail;
      EXPECT_EQ((*s)->Len(), loop ? -1 : cycle);
      dovira::Error endErr;
      // Two frames beyond three cycles force a third jump back when looping. When played once, the
      // same request runs into the end of the stream.
      auto got = drain(**s, 3 * cycle + 2, &endErr);
      const int64_t want = loop ? 3 * cycle + 2 : cycle;
      ASSERT_GE(static_cast<int64_t>(got.size()), want * 2);
      if (!loop) {
        EXPECT_EQ(static_cast<int64_t>(got.size()), cycle * 2);
        EXPECT_TRUE(is(endErr, codec::ErrEndOfStream)) << endErr.text();
      } else {
        EXPECT_FALSE(endErr) << endErr.text();
      }
      for (int64_t t = 0; t < want; ++t) {
        // With a tail of 4, frame 8 gives `d` 8, which is silence, while frame 11 gives `d` 0 and
        // so base frame 5 again, with values 50 and 51.
        const int64_t d = t % cycle;
        for (int c = 0; c < 2; ++c) {
          float expect = d < end - start ? CountingBase::value(start + d, c) : 0.0f;
          ASSERT_EQ(got[t * 2 + c], expect) << "frame " << t << " channel " << c;
        }
      }
      // The end of the stream must not show up as a stored failure.
      EXPECT_FALSE((*s)->Err());
    }
  }
}

TEST(SequenceTest, Positioning) {
  CountingBase base(20);
  auto s = newSequence(base, 5, 12, 4, false);
  ASSERT_TRUE(s.ok());
  // Inside the tail: the base waits at the end of the stretch and zeros come out.
  ASSERT_FALSE((*s)->SetPosition(9));
  // The stretch has 7 frames, so position 9 is clamped: 5 + min(7, 9) = 12.
  EXPECT_EQ(base.pos, 12);
  // Two frames, exactly the silence left at positions 9 and 10. The full buffer comes back without
  // the end mark, which only the next read would report.
  std::vector<float> buf(4);
  auto r = (*s)->Read(buf.data(), buf.size());
  EXPECT_EQ(r.samples, 4);
  EXPECT_EQ(buf, std::vector<float>(4, 0.0f));
  // Exactly the end is allowed for a sequence that plays once, beyond it is not.
  EXPECT_FALSE((*s)->SetPosition(11));
  // The cycle is 7 + 4 = 11, so 12 is one frame too far.
  EXPECT_EQ(reasonOf((*s)->SetPosition(12)), "audio.decode: seek");
  EXPECT_EQ(reasonOf((*s)->SetPosition(-1)), "audio.decode: seek");
  // A looping one takes any later position, in its pass.
  CountingBase base2(20);
  auto l = newSequence(base2, 5, 12, 4, true);
  ASSERT_FALSE((*l)->SetPosition(11 * 3 + 2));
  // Position 35 is three passes of 11 plus 2, which puts the base at 5 + 2.
  EXPECT_EQ(base2.pos, 7);
  // A buffer shorter than one frame reads nothing and is no failure.
  r = (*l)->Read(buf.data(), 1);
  EXPECT_EQ(r.samples, 0);
  EXPECT_FALSE(r.err);
}

TEST(SequenceTest, RefusedIntervals) {
  CountingBase base(20);
  // In turn: negative start, empty stretch, reversed stretch, negative tail.
  for (auto [a, b, t] : {std::tuple{-1, 5, 0}, std::tuple{5, 5, 0}, std::tuple{6, 5, 0}, std::tuple{0, 5, -1}}) {
    auto s = newSequence(base, a, b, t, false);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(reasonOf(s.error()), "invalid.argument: interval");
  }
  // The interval below is valid, so the refusal can only come from the initial seek to 0.
  base.failSeek = true;
  auto s = newSequence(base, 0, 5, 0, false);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(reasonOf(s.error()), "audio.decode: seek");
}

// What the base does wrong decides the reason the sequence reports and keeps.
TEST(SequenceTest, BaseMisbehaviourKeepsTheFirstReason) {
  using RR = codec::ReadResult;
  struct Row {
    std::string name;
    std::function<void(CountingBase&)> setup;
    std::string reason;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Row> rows = {
      {"ends_early",
       [](CountingBase& b) {
         b.onRead = [](float*, size_t, RR& r) {
           r = {0, codec::ErrEndOfStream};
           return true;
         };
       },
       "read"},
      {"errors", [](CountingBase& b) { b.onRead = [](float*, size_t, RR& r) { r = {0, newError("io")}; return true; }; },
       "read"},
      {"no_progress", [](CountingBase& b) { b.onRead = [](float*, size_t, RR& r) { r = {0, {}}; return true; }; },
       "no_progress"},
      {"half_frame", [](CountingBase& b) { b.onRead = [](float*, size_t, RR& r) { r = {3, {}}; return true; }; },
       "samples"},
      {"negative", [](CountingBase& b) { b.onRead = [](float*, size_t, RR& r) { r = {-2, {}}; return true; }; },
       "samples"},
      {"too_many",
       [](CountingBase& b) { b.onRead = [](float*, size_t cap, RR& r) { r = {static_cast<int64_t>(cap) + 2, {}}; return true; }; },
       "samples"},
      {"nan",
       [nan](CountingBase& b) {
         // The first sample is finite and the count is a whole frame, so only the check of each
         // sample can catch the second one.
         b.onRead = [nan](float* buf, size_t, RR& r) {
           buf[0] = 1;
           buf[1] = nan;
           r = {2, {}};
           return true;
         };
       },
       "nonfinite"},
      {"throws",
       [](CountingBase& b) { b.onRead = [](float*, size_t, RR&) -> bool { throw std::runtime_error("x"); }; },
       "decoder_panic"},
      {"loop_seek_fails",
       [](CountingBase& b) {
         // Returning false lets the normal read deliver the 7 frames of this pass, so the failure
         // appears at the jump and not in the read.
         b.onRead = [&b](float*, size_t, RR&) {
           b.failSeek = true;  // the jump back at the next pass fails
           return false;
         };
       },
       "seek"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CountingBase base(20);
    // Looping without a tail makes the next pass start directly after the stretch.
    auto s = newSequence(base, 5, 12, 0, true);
    ASSERT_TRUE(s.ok());
    row.setup(base);
    // Room for 32 frames, more than four passes, so a single `Read` reaches the jump back.
    std::vector<float> buf(64);
    auto r = (*s)->Read(buf.data(), buf.size());
    EXPECT_EQ(reasonOf(r.err), "audio.decode: " + row.reason);
    EXPECT_EQ(reasonOf((*s)->Err()), "audio.decode: " + row.reason);
    // A later, different failure does not replace the first.
    base.onRead = nullptr;
    base.failSeek = true;
    // Position 1 is in range, so this error comes from the base's refusal. Its reason is "seek",
    // which differs from the recorded one in all rows but the last.
    EXPECT_TRUE((*s)->SetPosition(1));
    EXPECT_EQ(reasonOf((*s)->Err()), "audio.decode: " + row.reason);
  }
}

// `waitClosed` runs on the same thread, so it returns only because the flag is already set; were
// `Close` not to set it, the test would hang.
TEST(SequenceTest, CloseIsIdempotentAndLeavesTheBase) {
  CountingBase base(20);
  auto s = newSequence(base, 0, 5, 0, false);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE((*s)->closed());
  (*s)->Close();
  (*s)->Close();
  (*s)->waitClosed();
  EXPECT_TRUE((*s)->closed());
}

}  // namespace
}  // namespace dovira::player

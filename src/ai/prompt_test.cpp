/*
 * Runs both prompt builders with scripted random bytes, so the nonce, and with it the exact
 * output, is known in advance. The first tests pin the data block, the announced limits and what
 * happens when a nonce collides or cannot be drawn. The later ones measure a baseline prompt,
 * derive from it context sentences that overshoot the limit, and read the request back out of the
 * shortened prompt.
 */
#include <gtest/gtest.h>

#include "ai/explain.h"
#include "ai/test_util.h"
#include "base/json.h"

namespace dovira::ai {
namespace {

using testing::reasonOf;
using testing::scriptedRandom;

Request sample() {
  Request r;
  r.SegmentText = "She sells sea shells.";
  r.UserInput = "She sell sea shell.";
  r.Mistakes = {{"missing", 3, "shells", "shell"}, {"wrong", 1, "sells", "sell"}};
  r.Context = {"Before.", "After."};
  r.UILang = "en";
  return r;
}

TEST(Prompt, FencesTheDataWithOneNonceAndAnnouncesLimits) {
  std::string bytes(16, '\xab');
  auto p = buildPrompt(scriptedRandom({bytes}), sample());
  ASSERT_TRUE(p) << p.error().text();
  std::string nonce(32, 'a');
  // Sixteen bytes of 0xab read "abab..." in hex: 'a' at even positions, 'b' at odd ones.
  for (size_t i = 1; i < 32; i += 2) nonce[i] = 'b';
  EXPECT_EQ(p->Data,
            "BEGIN_DOVIRA_DATA_" + nonce + "\n" +
                R"({"segmentText":"She sells sea shells.","userInput":"She sell sea shell.","mistakes":[)"
                R"({"type":"missing","pos":3,"expected":"shells","got":"shell"},{"type":"wrong","pos":1,"expected":"sells","got":"sell"}],)"
                R"("context":{"prev":"Before.","next":"After."},"uiLang":"en"})" +
                "\nEND_DOVIRA_DATA_" + nonce);
  std::vector<std::string> lines;
  size_t start = 0;
  // The last line has no line feed after it, so the loop misses it and it is added afterwards.
  // Five line feeds make six lines.
  for (size_t i; (i = p->System.find('\n', start)) != std::string::npos; start = i + 1)
    lines.push_back(p->System.substr(start, i - start));
  lines.push_back(p->System.substr(start));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_NE(lines[1].find("between BEGIN_DOVIRA_DATA_" + nonce + " and END_DOVIRA_DATA_" + nonce), std::string::npos);
  // The numbers are written out rather than taken from the constants, so changing a limit shows up
  // here.
  EXPECT_EQ(lines[5],
            "summary must be nonempty. Every leaf must be a string of at most 4096 UTF-8 bytes. All three arrays "
            "must be arrays, never null; maximum lengths are mistakes=64, vocabulary=64, grammar=32. The complete "
            "output must be at most 65536 UTF-8 bytes.");
  EXPECT_NE(p->System.back(), '\n');
}

TEST(Prompt, EmptyMistakesAreAnEmptyList) {
  Request r;
  // The list must be written as [] and not null, which holds because requestJSON starts from an
  // array value even when there is nothing to add.
  auto p = buildPrompt(scriptedRandom({std::string(16, '\1')}), r);
  ASSERT_TRUE(p);
  EXPECT_NE(p->Data.find(R"("mistakes":[])"), std::string::npos);
}

TEST(Prompt, NonceThatOccursInTheDataIsDrawnAgain) {
  Request r = sample();
  r.UserInput = "id 01010101010101010101010101010101";  // the hex form of the first draw
  auto p = buildPrompt(scriptedRandom({std::string(16, '\1'), std::string(16, '\2')}), r);
  ASSERT_TRUE(p) << p.error().text();
  std::string want = "02020202020202020202020202020202";
  // The begin marker is 18 bytes of prefix plus 32 digits, 50 in all; the end marker is 16 plus
  // 32, hence 48 below.
  EXPECT_EQ(p->Data.substr(0, 50), "BEGIN_DOVIRA_DATA_" + want);
  EXPECT_EQ(p->Data.substr(p->Data.size() - 48), "END_DOVIRA_DATA_" + want);
}

TEST(Prompt, NonceFailures) {
  Request r = sample();
  // This is the hex form of sixteen 0x01 bytes, so each such draw collides. The short read uses
  // 0x02 and therefore fails on its length alone.
  r.SegmentText = "01010101010101010101010101010101";
  struct Case {
    const char* name;
    RandomSource rnd;
    const char* want;
  } cases[] = {
      {"source fails", scriptedRandom({}), "ai.failed/prompt_nonce"},
      {"short read", scriptedRandom({std::string(15, '\2')}), "ai.failed/prompt_nonce"},
      {"eight collisions", scriptedRandom(std::deque<std::string>(8, std::string(16, '\1'))),
       "ai.failed/prompt_nonce_collision"},
  };
  for (auto& c : cases) {
    auto p = buildPrompt(c.rnd, r);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(reasonOf(p.error()), c.want) << c.name;
  }
  // The ninth draw is never asked for: seven collisions and a clean eighth succeed.
  std::deque<std::string> draws(7, std::string(16, '\1'));
  draws.push_back(std::string(16, '\3'));
  EXPECT_TRUE(buildPrompt(scriptedRandom(draws), r));
}

// The readable prompt is measured with escapes counted: "<" costs six bytes ("\u003c").
TEST(ReadablePrompt, ShortensContextToFitAtCharacterBoundaries) {
  Request base = sample();
  base.Context = {"", "next stays"};
  auto baseline = buildReadablePrompt(scriptedRandom({std::string(16, '\5')}), base);
  ASSERT_TRUE(baseline);
  // The baseline already counts the quotation marks of the empty previous sentence and the whole
  // of "next stays"; room is what the context may still add.
  size_t room = kMaxReadablePromptBytes - baseline->size();

  struct Case {
    const char* name;
    std::string prev;
    std::string next;
    bool prevEmptied;
    bool nextCut;
  } cases[] = {
      // 1,000 bytes too long with a previous sentence of two-byte characters and "<".
      {"prev cut", [&] {
         // Three raw bytes become eight encoded ones, two for the letter and six for the escape,
         // so size / 3 * 8 is the encoded length.
         std::string s;  // each unit encodes as 8 bytes: "é" as it stands, "<" as \u003c
         while ((s.size() / 3) * 8 < room + 1000) s += "\xc3\xa9<";
         return s;
       }(), "next stays", false, false},
      {"prev emptied, next cut", std::string(500, '<'), std::string(room * 2, 'n'), true, true},
  };
  for (auto& c : cases) {
    Request r = base;
    r.Context = {c.prev, c.next};
    auto p = buildReadablePrompt(scriptedRandom({std::string(16, '\5')}), r);
    ASSERT_TRUE(p) << c.name << ": " << p.error().text();
    EXPECT_LE(p->size(), kMaxReadablePromptBytes) << c.name;
    // The data block is the last part; read the request back from it.
    size_t open = p->find("\n{\"segmentText\"");
    // Searches from the back because the header names the end marker as well; the block's own
    // marker is the last one.
    size_t close = p->rfind("\nEND_DOVIRA_DATA_");
    auto v = json::read(p->substr(open + 1, close - open - 1));
    ASSERT_TRUE(v) << c.name;
    std::string prev = (*v)["context"]["prev"], next = (*v)["context"]["next"];
    EXPECT_EQ((*v)["segmentText"], base.SegmentText);
    if (c.prevEmptied) {
      EXPECT_EQ(prev, "") << c.name;
    } else {
      EXPECT_FALSE(prev.empty()) << c.name;
      EXPECT_EQ(c.prev.compare(0, prev.size(), prev), 0) << c.name << ": not a prefix";
      // 0xc3 is the first byte of the two-byte letter, so a prefix ending in it would have split
      // that letter.
      EXPECT_NE(static_cast<unsigned char>(prev.back()), 0xc3) << c.name << ": cut inside a character";
      // The dearest character costs six bytes, so a cut that keeps all that fits leaves at most
      // five bytes unused.
      EXPECT_GT(p->size(), kMaxReadablePromptBytes - 8) << c.name << ": cut more than needed";
    }
    if (c.nextCut) {
      EXPECT_LT(next.size(), c.next.size()) << c.name;
      // Each 'n' costs one byte, so the cut can land exactly on the limit; together with the upper
      // bound above, this demands equality.
      EXPECT_GT(p->size(), kMaxReadablePromptBytes - 1) << c.name;
    } else {
      EXPECT_EQ(next, c.next) << c.name;
    }
  }
}

TEST(ReadablePrompt, TooLargeWithoutContextIsRefused) {
  Request r = sample();
  // The user input is never shortened, and emptying two short context sentences cannot make up for
  // 70,000 bytes.
  r.UserInput = std::string(70000, 'u');
  auto p = buildReadablePrompt(scriptedRandom({std::string(16, '\5')}), r);
  ASSERT_FALSE(p);
  EXPECT_EQ(reasonOf(p.error()), "invalid.argument/prompt_too_large");
}

}  // namespace
}  // namespace dovira::ai

/*
 * Pins the draft's stored text character by character, the lenient reading along with the shapes
 * it refuses, and the day window worked out from a label. Refusals are compared by their public
 * code through codeOf. The window test switches the whole process to UTC first, because the label
 * is read in the local zone.
 */
#include "service/session_draft.h"

#include <gtest/gtest.h>

#include "apperr/apperr.h"

namespace dovira::service {
namespace {

// An error without a code comes back as marked text with its message, so a failed comparison shows
// what arrived instead of following a null pointer.
std::string codeOf(const Error& e) {
  const auto* c = as<apperr::Error>(e);
  return c ? c->Code : "<not coded: " + e.text() + ">";
}

TEST(SessionDraft, EncodesTheStoreContractAndReadsBack) {
  SessionDraft d;
  d.Base = std::vector<BudgetItem>{{"s1", "review", 15000}, {"s2", "new", 20000}};
  d.Queue = std::vector<std::string>{"s1", "s2"};
  d.Kinds = std::map<std::string, std::string>{{"s2", "new"}, {"s1", "review"}};
  d.Draft.SegmentID = "s2";
  d.Draft.Mode = "cloze";
  d.Draft.Input = "<&>";
  d.Draft.Rate = 1.25;
  d.Draft.ClozeMask = std::vector<int64_t>{1, 3};
  d.EstimatedMs = 35000;
  d.EndsAt = 1000;
  d.TomorrowEndsAt = 2000;
  auto text = encodeSessionDraft(d);
  ASSERT_TRUE(text);
  // Comparing the whole text catches a renamed, moved or added member. It also shows unset
  // BudgetMs and Extras as null, while Again, Sources and FullMs do not appear at all.
  EXPECT_EQ(*text,
            "{\"BudgetMs\":null,\"Extras\":null,\"Base\":[{\"ID\":\"s1\",\"Kind\":\"review\",\"EstimatedMs\":15000},"
            "{\"ID\":\"s2\",\"Kind\":\"new\",\"EstimatedMs\":20000}],\"CutReview\":0,\"CutNew\":0,\"ExtraNew\":0,"
            "\"Queue\":[\"s1\",\"s2\"],\"Draft\":{\"segmentId\":\"s2\",\"mode\":\"cloze\",\"input\":\"\\u003c\\u0026\\u003e\","
            "\"replays\":0,\"hintsUsed\":0,\"rate\":1.25,\"durationMs\":0,\"clozeMask\":[1,3]},"
            "\"Kinds\":{\"s1\":\"review\",\"s2\":\"new\"},\"EstimatedMs\":35000,\"EndsAt\":1000,\"TomorrowEndsAt\":2000}");
  auto back = decodeSessionDraft(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, d);

  // Sentences taken in again follow the members above; without any the draft keeps the form above.
  d.Again = std::vector<AgainItem>{{"s1", "review", 15000, 2}};
  auto again = encodeSessionDraft(d);
  ASSERT_TRUE(again);
  // The compared part starts where the earlier text had its closing brace, so Again must come
  // directly after TomorrowEndsAt and be the last member.
  EXPECT_EQ(again->substr(text->size() - 1),
            ",\"Again\":[{\"ID\":\"s1\",\"Kind\":\"review\",\"EstimatedMs\":15000,\"AnsweredBefore\":2}]}");
  EXPECT_EQ(*decodeSessionDraft(*again), d);
  EXPECT_EQ(answeredBefore(d), (std::map<std::string, int64_t>{{"s1", 2}}));
}

TEST(SessionDraft, ReadsLenientlyAndRefusesOtherShapes) {
  auto empty = decodeSessionDraft("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, SessionDraft{});

  // Mixes the case of names at both levels, adds an unknown member and gives a null budget, which
  // must stay unset rather than become 0.
  auto loose = decodeSessionDraft(
      "{\"queue\":[\"a\"],\"BUDGETMS\":null,\"Extras\":null,\"Unknown\":{\"x\":1},\"draft\":{\"SegmentID\":\"a\"},"
      "\"endsAt\":5}");
  ASSERT_TRUE(loose) << loose.error().text();
  EXPECT_EQ(loose->Queue, std::vector<std::string>{"a"});
  EXPECT_FALSE(loose->BudgetMs);
  EXPECT_EQ(loose->Draft.SegmentID, "a");
  EXPECT_EQ(loose->EndsAt, 5);

  // Wrong types at each depth: the document itself, a list entry, a plain number given as text or
  // as a fraction, the map, the answer, and a number inside a list item.
  for (const char* bad : {"[]", "{\"Queue\":[1]}", "{\"EndsAt\":\"5\"}", "{\"EndsAt\":1.5}", "{\"Kinds\":[]}",
                          "{\"Draft\":[]}", "{\"Base\":[{\"EstimatedMs\":\"x\"}]}", "{\"Again\":[{\"AnsweredBefore\":\"2\"}]}"}) {
    auto d = decodeSessionDraft(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(codeOf(d.error()), "store.io") << bad;
  }
}

TEST(SessionDraft, DayWindowOfALabel) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  auto w = windowForSessionDay("2024-05-09", 4);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Label, "2024-05-09");
  EXPECT_EQ(w->Start, 1'715'227'200'000);  // 04:00Z
  // A full 24 hours holds because UTC has no clock changes.
  EXPECT_EQ(w->End, 1'715'227'200'000 + 86'400'000);
  // The labels fail at different checks: "2024-5-09" on length, "abcd-ef-gh" in the scan,
  // "2024-02-30" on the days of the month, and "+202-05-09" on the digits alone.
  for (const char* bad : {"", "2024-5-09", "2024-02-30", "2024-13-01", "abcd-ef-gh", "2024-05-09x", "+202-05-09"}) {
    auto e = windowForSessionDay(bad, 4);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(codeOf(e.error()), "store.io") << bad;
  }
  EXPECT_TRUE(windowForSessionDay("2024-02-29", 4));
}

}  // namespace
}  // namespace dovira::service

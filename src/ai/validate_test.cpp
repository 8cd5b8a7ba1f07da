/*
 * Feeds whole answers to Validate and compares either the resulting explanation or the reason for
 * refusal. The table in the second test holds one answer per rule, with several limits tried both
 * at the largest accepted value and one beyond it. Its expected reasons also fix the order of the
 * checks, since an answer is refused by the first rule it breaks.
 */
#include <gtest/gtest.h>

#include "ai/explain.h"
#include "ai/test_util.h"

namespace dovira::ai {
namespace {

using testing::reasonOf;

// Builds a JSON array with n copies of item; the comma goes before each copy but the first, and n
// = 0 gives [].
std::string items(int n, const std::string& item) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + item;
  return s + "]";
}

// Each member has its own letter, and the items are small enough that 65 of them stay far below
// the answer limit, so only the count can fail.
const std::string kMistake = R"({"expected":"a","got":"b","type":"c","why":"d","tip":"e"})";
const std::string kGrammar = R"({"point":"p","note":"n"})";

TEST(Validate, AcceptsMinimalAndFullAnswers) {
  auto e = Validate(R"({"summary":"ok"})");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(*e, (Explanation{"ok", {}, {}, {}}));

  // Combines white space around the fence, a carriage return after the opening line and members in
  // reverse order. The result must still have each text in its own field and keep the spaces in "
  // s ".
  auto full = Validate("  \n```json\r\n"
                       R"({"grammar":[{"point":"p","note":"n"}],"summary":" s ","vocabulary":[{"word":"w","meaning":"m","note":""}],)"
                       R"("mistakes":[{"tip":"e","why":"d","type":"c","got":"b","expected":"a"}]})"
                       "\n```\n");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(*full, (Explanation{" s ", {{"a", "b", "c", "d", "e"}}, {{"w", "m", ""}}, {{"p", "n"}}}));

  // Without the fence, the body must also lose the spaces around it.
  auto body = outputBody("```json\n  {\"summary\":\"ok\"}  \n```");
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"summary":"ok"})");
}

TEST(Validate, RefusesWithTheFirstRuleThatFails) {
  // The longest leaf that is accepted, and one byte more.
  std::string leaf4096(4096, 'x'), leaf4097(4097, 'x');
  // In the first row the body is 16 bytes, so 65537 - 16 spaces make an answer one byte over the
  // limit, although trimming would leave a valid object. An overlong summary is expected as
  // "summary", while the same text inside an item gives "string".
  struct Case {
    std::string name;
    std::string answer;
    std::string want;  // reason, or "" for a valid answer
  } cases[] = {
      {"too large even as white space", std::string(65537 - 16, ' ') + R"({"summary":"ok"})", "output_size_or_encoding"},
      {"invalid utf-8", "{\"summary\":\"\xff\"}", "output_size_or_encoding"},
      {"upper-case fence", "```JSON\n{\"summary\":\"ok\"}\n```", "fence"},
      {"bare fence", "```\n{\"summary\":\"ok\"}\n```", "fence"},
      {"unclosed fence", "```json\n{\"summary\":\"ok\"}\n", "fence"},
      {"fence on one line", "```json {\"summary\":\"ok\"} ```", "fence"},
      {"sentence first", "Here it is: {\"summary\":\"ok\"}", "object"},
      {"array body", "[]", "object"},
      {"empty", "   ", "object"},
      {"second object", R"({"summary":"ok"} {"summary":"ok"})", "extra_output"},
      {"trailing text", R"({"summary":"ok"} thanks)", "extra_output"},
      {"capital member", R"({"Summary":"ok"})", "object_field"},
      {"repeated summary", R"({"summary":"ok","summary":"again"})", "object_field"},
      {"number as name", R"({1:"ok"})", "object_field"},
      {"malformed value", R"({"summary":"ok","mistakes":[1,}]})", "object_value"},
      {"missing colon", R"({"summary" "ok"})", "object_value"},
      {"not closed", R"({"summary":"ok")", "object_end"},
      {"missing comma", R"({"summary":"ok" "grammar":[]})", "object_end"},
      {"summary missing", R"({"grammar":[]})", "summary"},
      {"summary blank", R"({"summary":"   "})", "summary"},
      {"summary unicode blank", "{\"summary\":\"\xe3\x80\x80\xc2\xa0\"}", "summary"},
      {"summary null", R"({"summary":null})", "summary"},
      {"summary too long", R"({"summary":")" + leaf4097 + "\"}", "summary"},
      {"mistakes null", R"({"summary":"ok","mistakes":null})", "array"},
      {"mistakes object", R"({"summary":"ok","mistakes":{}})", "array"},
      {"65 mistakes", R"({"summary":"ok","mistakes":)" + items(65, kMistake) + "}", "array"},
      {"64 mistakes", R"({"summary":"ok","mistakes":)" + items(64, kMistake) + "}", ""},
      {"33 grammar notes", R"({"summary":"ok","grammar":)" + items(33, kGrammar) + "}", "array"},
      {"32 grammar notes", R"({"summary":"ok","grammar":)" + items(32, kGrammar) + "}", ""},
      {"item with hint", R"({"summary":"ok","grammar":[{"point":"p","note":"n","hint":"h"}]})", "object_field"},
      {"item without why", R"({"summary":"ok","mistakes":[{"expected":"a","got":"b","type":"c","tip":"e"}]})", "string"},
      {"why is a number", R"({"summary":"ok","mistakes":[{"expected":"a","got":"b","type":"c","why":5,"tip":"e"}]})", "string"},
      {"item is a string", R"({"summary":"ok","vocabulary":["w"]})", "object"},
      {"leaf 4097 bytes", R"({"summary":"ok","grammar":[{"point":")" + leaf4097 + R"(","note":""}]})", "string"},
      {"leaf 4096 bytes", R"({"summary":"ok","grammar":[{"point":")" + leaf4096 + R"(","note":""}]})", ""},
      {"escaped leaf counts decoded", R"({"summary":"ok","grammar":[{"point":")" + [] {
         std::string s;
         // Takes 24,576 bytes in the answer but decodes to 4,096 letters, so it passes only if the
         // leaf is measured after decoding.
         for (int i = 0; i < 4096; ++i) s += "\\u0041";
         return s;
       }() + R"(","note":""}]})", ""},
  };
  for (const auto& c : cases) {
    auto e = Validate(c.answer);
    if (c.want.empty()) {
      EXPECT_TRUE(e) << c.name << ": " << e.error().text();
    } else {
      ASSERT_FALSE(e) << c.name;
      // The table holds bare reasons; the code in front is the same for each refusal, so it is
      // added here.
      EXPECT_EQ(reasonOf(e.error()), "ai.invalid_output/" + c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace dovira::ai

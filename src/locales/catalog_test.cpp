/*
 * Checks the catalog from both sides with tables of cases: one sample document that must parse and
 * format to exact texts, and a set of small documents that Parse must refuse. A new formatting
 * case may need a message in the shared sample, and then the expected key list changes as well.
 */
#include "locales/catalog.h"

#include <gtest/gtest.h>

namespace dovira::locales {
namespace {

// The order of the messages matters, since the test compares keys() with it. "@greet" must be
// accepted as a description without becoming a message.
const char* kSample = R"({
  "@@locale": "en",
  "plain": "Nothing to format.",
  "greet": "Hello, {name}!",
  "@greet": {"description": "Greeting with the user's name."},
  "sentences": "{count, plural, =0 {No sentences} one {# sentence} other {# sentences}} in {source}",
  "apostrophe": "The tool's version could not be read."
})";

TEST(Catalog, FormatsNamedArgumentsAndPlurals) {
  auto cat = Catalog::Parse("en", kSample);
  ASSERT_TRUE(cat.ok()) << cat.error().text();
  EXPECT_EQ(cat->locale(), "en");
  EXPECT_EQ(cat->keys(), (std::vector<std::string>{"plain", "greet", "sentences", "apostrophe"}));

  struct Case {
    std::string key;
    std::vector<Arg> args;
    std::string want;
  };
  // The counts 0, 1 and 2 reach the "=0", "one" and "other" branches. 1234 shows that "#" groups
  // digits by the locale, and 1.5 takes the double path through Arg. The apostrophe case holds
  // because ICU treats a single apostrophe as plain text unless it stands before syntax such as a
  // brace.
  const std::vector<Case> cases = {
      {"plain", {}, "Nothing to format."},
      {"greet", {{"name", std::string("Ada")}}, "Hello, Ada!"},
      {"greet", {}, "Hello, {name}!"},  // a missing argument stays visible
      {"greet", {{"name", std::string("\xc3\x89mile")}, {"unused", int64_t{3}}}, "Hello, \xc3\x89mile!"},
      {"sentences", {{"count", int64_t{0}}, {"source", std::string("Talk")}}, "No sentences in Talk"},
      {"sentences", {{"count", int64_t{1}}, {"source", std::string("Talk")}}, "1 sentence in Talk"},
      {"sentences", {{"count", int64_t{2}}, {"source", std::string("Talk")}}, "2 sentences in Talk"},
      {"sentences", {{"count", int64_t{1234}}, {"source", std::string("Talk")}}, "1,234 sentences in Talk"},
      {"sentences", {{"count", 1.5}, {"source", std::string("Talk")}}, "1.5 sentences in Talk"},
      {"apostrophe", {}, "The tool's version could not be read."},
  };
  for (const Case& c : cases) {
    auto got = cat->Format(c.key, c.args);
    // ASSERT leaves the test here on failure, so *got below is not read from an error.
    ASSERT_TRUE(got.ok()) << c.key << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.key;
  }
  EXPECT_FALSE(cat->Format("missing").ok());
  EXPECT_FALSE(cat->has("@greet"));
  EXPECT_EQ(cat->pattern("greet"), "Hello, {name}!");
}

TEST(Catalog, RefusesBrokenDocuments) {
  struct Case {
    const char* name;
    std::string json;
  };
  // The repeated description field needs the key tracking inside nested objects: nlohmann would
  // fold both fields into one, and the size check would then pass. The last two cases are valid
  // JSON and fail only when ICU compiles the pattern.
  const Case cases[] = {
      {"not json", "{"},
      {"not an object", R"(["a"])"},
      {"no locale", R"({"a": "b"})"},
      {"other locale", R"({"@@locale": "de", "a": "b"})"},
      {"locale not text", R"({"@@locale": 1})"},
      {"repeated key", R"({"@@locale": "en", "a": "b", "a": "c"})"},
      {"repeated description field", R"({"@@locale": "en", "a": "b", "@a": {"description": "x", "description": "y"}})"},
      {"message not text", R"({"@@locale": "en", "a": 1})"},
      {"key not lower camel", R"({"@@locale": "en", "Abc": "x"})"},
      {"key with dash", R"({"@@locale": "en", "a-b": "x"})"},
      {"description of nothing", R"({"@@locale": "en", "@a": {"description": "x"}})"},
      {"description not object", R"({"@@locale": "en", "a": "b", "@a": "x"})"},
      {"description extra field", R"({"@@locale": "en", "a": "b", "@a": {"description": "x", "more": 1}})"},
      {"unclosed argument", R"({"@@locale": "en", "a": "Hello {name"})"},
      {"plural without other", R"({"@@locale": "en", "a": "{n, plural, one {x}}"})"},
  };
  for (const Case& c : cases) {
    // EXPECT goes on after a failure, so one run reports all the documents that were wrongly
    // accepted.
    EXPECT_FALSE(Catalog::Parse("en", c.json).ok()) << c.name;
  }
}

}  // namespace
}  // namespace dovira::locales

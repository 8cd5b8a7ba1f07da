#include "apperr/apperr.h"

#include <gtest/gtest.h>

namespace dovira::apperr {
namespace {

TEST(ApperrNew, KeepsValidCodesAndReplacesInvalidOnes) {
  struct Case {
    std::string code;
    std::string want;
  };
  const Case cases[] = {
      {"store.io", "store.io"},
      {"internal", "internal"},
      {"word_meaning.not_checked", "word_meaning.not_checked"},
      {"a1_.b2_c", "a1_.b2_c"},
      {"a.b.c.d", "a.b.c.d"},
      {"Store.io", "internal"},   // upper-case letter
      {"store.IO", "internal"},
      {"", "internal"},           // empty
      {"store..io", "internal"},  // two dots in a row
      {".store", "internal"},
      {"store.", "internal"},
      {"1store", "internal"},     // part starts with a digit
      {"store._io", "internal"},  // part starts with an underscore
      {"store io", "internal"},
      {"store-io", "internal"},
      {"store.io\n", "internal"},  // no trailing newline slips past the anchors
      {"caf\xc3\xa9", "internal"},
  };
  for (const Case& c : cases) {
    dovira::Error e = New(c.code, "the message");
    const apperr::Error* coded = as<apperr::Error>(e);
    ASSERT_NE(coded, nullptr) << c.code;
    EXPECT_EQ(coded->Code, c.want) << c.code;
    EXPECT_EQ(coded->Message, "the message") << c.code;
    EXPECT_EQ(e.text(), c.want + ": the message") << c.code;
  }
}

TEST(ApperrParse, NoErrorGivesEmptyTexts) {
  Parsed p = Parse(dovira::Error());
  EXPECT_EQ(p.Code, "");
  EXPECT_EQ(p.Message, "");
}

TEST(ApperrParse, ReadsPlainTexts) {
  struct Case {
    std::string text;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"store.io: Local data could not be read or saved.", "store.io", "Local data could not be read or saved."},
      // Only the first ": " cuts.
      {"fetch.failed: reason: timeout: again", "fetch.failed", "reason: timeout: again"},
      {"internal: ", "internal", ""},
      {"Store.io: boom", "internal", "Store.io: boom"},    // capital letter
      {"store io: boom", "internal", "store io: boom"},    // blank in the code part
      {"no separator here", "internal", "no separator here"},
      {"store.io:no blank", "internal", "store.io:no blank"},
      {": empty code", "internal", ": empty code"},
  };
  for (const Case& c : cases) {
    Parsed p = Parse(newError(c.text));
    EXPECT_EQ(p.Code, c.code) << c.text;
    EXPECT_EQ(p.Message, c.message) << c.text;
  }
}

TEST(ApperrParse, CodedErrorInTheChainWinsOverTheOuterText) {
  dovira::Error inner = New("asr.model_missing", "The model is missing.");
  dovira::Error outer = wrap(wrap(inner, "transcribe: step"), "fetch.failed");
  Parsed p = Parse(outer);
  EXPECT_EQ(p.Code, "asr.model_missing");
  EXPECT_EQ(p.Message, "The model is missing.");

  // A coded error with a message that looks like another code keeps its fields.
  Parsed q = Parse(New("store.io", "dict.io: nested"));
  EXPECT_EQ(q.Code, "store.io");
  EXPECT_EQ(q.Message, "dict.io: nested");

  // Joined errors: the first coded one found depth first.
  Parsed r = Parse(join({newError("plain"), New("vocab.stale", "m")}));
  EXPECT_EQ(r.Code, "vocab.stale");
}

TEST(ApperrParse, RoundTripsNew) {
  dovira::Error e = New("translation.rate_limited", "Slow down: please.");
  Parsed p = Parse(newError(e.text()));
  EXPECT_EQ(p.Code, "translation.rate_limited");
  EXPECT_EQ(p.Message, "Slow down: please.");
}

}  // namespace
}  // namespace dovira::apperr

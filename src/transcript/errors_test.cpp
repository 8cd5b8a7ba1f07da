/*
 * Checks that transcript errors keep their type, fields and text when looked up by type, even
 * below a wrapping layer.
 */
#include "transcript/errors.h"

#include <gtest/gtest.h>

namespace dovira::transcript {
namespace {

TEST(TranscriptErrors, TextsAndTypedLookupThroughWrapping) {
  Error p = wrap(parseError(7, "invalid_timing"), "import");
  ASSERT_NE(as<ParseError>(p), nullptr);
  EXPECT_EQ(as<ParseError>(p)->Line, 7);
  EXPECT_EQ(as<ParseError>(p)->Code, "invalid_timing");
  EXPECT_EQ(as<ParseError>(p)->text(), "transcript.parse: line 7: invalid_timing");
  // The lookup must tell the kinds apart: a ParseError may not pass for a ValidationError.
  EXPECT_EQ(as<ValidationError>(p), nullptr);

  Error v = validationError("empty_cue");
  EXPECT_EQ(v.text(), "invalid.argument: empty_cue");
  ASSERT_NE(as<ValidationError>(v), nullptr);
  EXPECT_EQ(as<ValidationError>(v)->Code, "empty_cue");
}

}  // namespace
}  // namespace dovira::transcript

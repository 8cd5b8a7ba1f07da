// What kind of listening mistake each alignment step is (sound-alike word, misspelling, unknown
// word, missing function word, connected speech, split or joined words), and the grade that an
// attempt suggests to the scheduler. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "practice/analyze.h"

namespace dovira::practice {

// Mistake types as stored with each mistake and sent to the page.
inline constexpr std::string_view kMistakeExtra = "extra";
inline constexpr std::string_view kMistakeMissing = "missing";
inline constexpr std::string_view kMistakeMissingFunction = "missing_function";
inline constexpr std::string_view kMistakeHomophone = "homophone";
inline constexpr std::string_view kMistakeSpelling = "spelling";
inline constexpr std::string_view kMistakeUnknownWord = "unknown_word";
inline constexpr std::string_view kMistakeConnectedSpeech = "connected_speech";
inline constexpr std::string_view kMistakeSplit = "split";

// The mistake type of one step; empty for "equal".
std::string classify(const Op& step, const WordStatsTable& wordStats);

// Whether the typed word is an unstressed reading of an expected function word: some
// pronunciation of the expected word with a stress-0 phone equals some typed pronunciation of
// the same length once stress digits are dropped.
bool weakReading(std::string_view expected, std::string_view got);

// Re-marks runs of up to four neighbouring non-equal steps that are one piece of speech
// ("into" heard as "in to", "don't" as "do not") as "split" or "connected_speech"; returns the
// split spans in order.
std::vector<SplitSpan> markConnected(std::vector<ClassifiedOp>& steps);

// Whether one word against two or three is the same speech: the longer list joined equals it,
// or it is a contraction whose expansion equals the longer list.
bool connectedWords(const std::vector<std::string>& expectedWords, const std::vector<std::string>& typedWords);

// The grade (1 again, 2 hard, 3 good, 4 easy) an attempt suggests. Fails with ErrInvalidInput
// for an accuracy outside [0, 1], a rate not above 0 (or not finite), or negative counts.
Result<int> SuggestedGrade(double accuracy, int64_t replays, int64_t hintsUsed, double rate, int64_t durationMs);

}  // namespace dovira::practice

// The English pronouncing dictionary carried inside the program (CMU Pronouncing Dictionary,
// ARPAbet phones with stress digits): pronunciations, same-sound and one-sound-apart tests.
//
// The dictionary is decoded once, at the first call of any function here; callers arriving
// together wait for that one decoding, and afterwards everything is read-only and may be used
// from any number of threads. A damaged embedded dictionary stops the process at that call.
#pragma once

#include <string_view>
#include <vector>

namespace dovira::cmudict {

// One pronunciation: phone names such as "DH", "EH1", "R". The views point into the decoded
// dictionary and stay valid until the process ends.
using Pronunciation = std::vector<std::string_view>;

// The word's pronunciations in stored order (the unnumbered one first); empty when the word is
// not in the dictionary. The word is looked up lower-cased, and a trailing variant marker of
// digits such as "(2)" is ignored.
std::vector<Pronunciation> Pronunciations(std::string_view word);

// True when some pronunciation of a equals some pronunciation of b phone for phone, stress
// digits included; false when either word is missing.
bool SameSound(std::string_view a, std::string_view b);

// True when the two words are one sound unit apart: stress digits dropped, a vowel (other than
// ER) followed by R counted as one unit, and no pair of equal-length pronunciations identical.
bool NearSound(std::string_view a, std::string_view b);

}  // namespace dovira::cmudict

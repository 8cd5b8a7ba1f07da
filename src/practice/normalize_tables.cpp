/*
 * Defines the constant word lists and replacement pairs behind normalization; it holds no logic,
 * only string literals, so the views stay valid for the whole run. An array's length is part of
 * its type and is repeated in the header, so a new row means changing the count in both places.
 * The tests pin the counts of the function words and the two pair tables as well. A count larger
 * than the rows given would still compile and leave blank entries at the end.
 */
#include "practice/normalize_tables.h"

namespace dovira::practice::tables {

// The order is neither alphabetical nor by length, so a binary search over this array would miss
// words. A test pins "a" as the first entry and "must" as the last, and rejects duplicates.
const std::array<std::string_view, 79> kFunctionWords = {
    "a", "an", "the", "to", "of", "and", "in", "on", "at", "for", "is", "are", "was", "were",
    "be", "been", "being", "it", "that", "this", "these", "those", "i", "you", "he", "she", "we",
    "they", "me", "him", "her", "us", "them", "my", "your", "his", "its", "our", "their", "as",
    "but", "or", "nor", "so", "if", "than", "then", "with", "by", "from", "into", "onto", "upon",
    "over", "under", "through", "between", "about", "before", "after", "during", "without", "not",
    "no", "do", "does", "did", "have", "has", "had", "can", "could", "will", "would", "shall",
    "should", "may", "might", "must",
};

// A value is two words with one space between them. "can't" and "cannot" share the value "can
// not", so both spellings end up as the same words. Keys use the ASCII apostrophe; a curly one
// matches only after the NFKC switch has mapped it. Forms such as "it's" or "he'd" have no row.
const std::array<Pair, 39> kContractions = {{
    {"i'm", "i am"},
    {"you're", "you are"},
    {"we're", "we are"},
    {"they're", "they are"},
    {"i've", "i have"},
    {"you've", "you have"},
    {"we've", "we have"},
    {"they've", "they have"},
    {"i'll", "i will"},
    {"you'll", "you will"},
    {"he'll", "he will"},
    {"she'll", "she will"},
    {"it'll", "it will"},
    {"we'll", "we will"},
    {"they'll", "they will"},
    {"can't", "can not"},
    {"cannot", "can not"},
    {"won't", "will not"},
    {"shan't", "shall not"},
    {"isn't", "is not"},
    {"aren't", "are not"},
    {"wasn't", "was not"},
    {"weren't", "were not"},
    {"don't", "do not"},
    {"doesn't", "does not"},
    {"didn't", "did not"},
    {"haven't", "have not"},
    {"hasn't", "has not"},
    {"hadn't", "had not"},
    {"couldn't", "could not"},
    {"wouldn't", "would not"},
    {"shouldn't", "should not"},
    {"mustn't", "must not"},
    {"needn't", "need not"},
    {"could've", "could have"},
    {"would've", "would have"},
    {"should've", "should have"},
    {"gonna", "going to"},
    {"wanna", "want to"},
}};

// Each inflected form needs its own row: "labour" is listed but "labours" is not. A value must be
// a single word, which a test checks. The mapping runs one way, so "color" is not a key.
const std::array<Pair, 63> kBritishAmerican = {{
    // "our" to "or"
    {"colour", "color"},
    {"colours", "colors"},
    {"coloured", "colored"},
    {"colouring", "coloring"},
    {"colourful", "colorful"},
    {"colourless", "colorless"},
    {"favour", "favor"},
    {"favours", "favors"},
    {"favoured", "favored"},
    {"favourite", "favorite"},
    {"favourites", "favorites"},
    {"honour", "honor"},
    {"honours", "honors"},
    {"honoured", "honored"},
    {"humour", "humor"},
    {"labour", "labor"},
    {"neighbour", "neighbor"},
    {"neighbours", "neighbors"},
    {"neighbourhood", "neighborhood"},
    {"odour", "odor"},
    {"rumour", "rumor"},
    {"rumours", "rumors"},
    // "re" to "er"
    {"centre", "center"},
    {"centres", "centers"},
    {"centred", "centered"},
    {"theatre", "theater"},
    {"theatres", "theaters"},
    {"metre", "meter"},
    {"metres", "meters"},
    {"litre", "liter"},
    {"litres", "liters"},
    {"fibre", "fiber"},
    {"fibres", "fibers"},
    // single words
    {"grey", "gray"},
    {"aluminium", "aluminum"},
    {"aeroplane", "airplane"},
    // "yse" to "yze"
    {"analyse", "analyze"},
    {"analysed", "analyzed"},
    {"analysing", "analyzing"},
    // "ise" to "ize"
    {"organise", "organize"},
    {"organised", "organized"},
    {"organising", "organizing"},
    {"organisation", "organization"},
    {"organisations", "organizations"},
    {"recognise", "recognize"},
    {"recognised", "recognized"},
    {"recognising", "recognizing"},
    {"realise", "realize"},
    {"realised", "realized"},
    {"realising", "realizing"},
    {"apologise", "apologize"},
    {"apologised", "apologized"},
    // doubled "l"
    {"travelling", "traveling"},
    {"travelled", "traveled"},
    {"traveller", "traveler"},
    {"cancelled", "canceled"},
    {"cancelling", "canceling"},
    // others
    {"jewellery", "jewelry"},
    {"cheque", "check"},
    {"cheques", "checks"},
    {"defence", "defense"},
    {"offence", "offense"},
    {"pretence", "pretense"},
}};

// The index is the number itself, so the order must not change: entry 13 is "thirteen".
const std::array<std::string_view, 20> kSmallNumbers = {
    "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven",
    "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen",
};

// The index is the tens digit. The first two entries only hold places, so that 2 lands on
// "twenty"; 21 is then entry 2 here plus entry 1 of kSmallNumbers.
const std::array<std::string_view, 10> kTens = {
    "", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety",
};

}  // namespace dovira::practice::tables

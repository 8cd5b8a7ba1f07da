/*
 * Exercises the whole life of a dictionary answer on data built in memory: the request check, the
 * cutting of text, the building of the page's result, the HTML switch and the final check. Two
 * builders supply a lookup group and a request, which go through buildDictResult, and some of
 * those results go on to validateDictResult to show that the two agree. The final check is also
 * tried alone, starting from one handmade result that passes and breaking it one way per case. No
 * state is shared between tests, so they can run in any order.
 */
#include "service/dictionary_lookup.h"

#include <functional>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "service/errors.h"

namespace dovira::service {
namespace {

// Each case expects the code of the first broken rule, so a request that breaks two rules pins
// their order: a blank query with six ids gives "dict.invalid", not "dict.limit". The pairs at the
// edges (8192 and 8193 bytes, limits 10 and 11) pin the bounds as inclusive.
TEST(ValidateDictLookup, RulesInOrder) {
  // Six different well-formed ids, so that only the rule on their number can refuse them, not the
  // rules on shape or repetition.
  const std::vector<std::string> six{"a", "b", "c", "d", "e", "f"};
  struct Case {
    std::string name;
    // Blank means more than ASCII spaces: one case is made only of U+3000 and U+00A0 and must be
    // refused like spaces and tabs.
    std::string query, source, target;
    std::vector<std::string> ids;
    int64_t limit;
    std::string want;  // "" for success
  } cases[] = {
      {"plain", "apple", "en", "", {}, 0, ""},
      {"full", "ice cream", "en", "zh-Hans", {"d1", "d_2"}, 10, ""},
      {"blank query", "  \t ", "en", "", {}, 0, "dict.invalid"},
      {"unicode blanks only", "\xE3\x80\x80\xC2\xA0", "en", "", {}, 0, "dict.invalid"},
      {"invalid utf8", "a\xFF", "en", "", {}, 0, "dict.invalid"},
      {"bad source", "a", "EN", "", {}, 0, "dict.invalid"},
      {"bad target", "a", "en", "x", {}, 0, "dict.invalid"},
      {"limit 11", "a", "en", "", {}, 11, "dict.invalid"},
      {"limit -1", "a", "en", "", {}, -1, "dict.invalid"},
      {"8192 bytes", std::string(8192, 'a'), "en", "", {}, 0, ""},
      {"8193 bytes", std::string(8193, 'a'), "en", "", {}, 0, "dict.limit"},
      {"six ids", "a", "en", "", six, 0, "dict.limit"},
      {"blank and six ids: first rule first", " ", "en", "", six, 0, "dict.invalid"},
      {"id with a blank", "a", "en", "", {"a b"}, 0, "dict.invalid"},
      {"id of 129", "a", "en", "", {std::string(129, 'a')}, 0, "dict.invalid"},
      {"id twice", "a", "en", "", {"x", "x"}, 0, "dict.invalid"},
  };
  for (const auto& c : cases) {
    Error e = validateDictLookup(c.query, c.source, c.target, c.ids, c.limit);
    // A successful check gives an Error whose text is empty, so a single comparison serves both
    // the passing and the failing cases.
    EXPECT_EQ(e.text(), c.want) << c.name;
  }
}

TEST(BoundedDictText, KeepsWholeCharacters) {
  // A text of exactly the limit is whole and not reported as cut; the flag turns true only when
  // bytes were dropped.
  EXPECT_EQ(boundedDictText("abc", 3), std::make_pair(std::string("abc"), false));
  EXPECT_EQ(boundedDictText("abc", 2), std::make_pair(std::string("ab"), true));
  // The text is 3 bytes, "a" and a two-byte character. A limit of 2 falls inside that character,
  // so the result goes back to 1 byte instead of ending in half a character.
  EXPECT_EQ(boundedDictText("a\xC3\xA9", 2), std::make_pair(std::string("a"), true));
  EXPECT_EQ(boundedDictText("\xE4\xB8\xAD", 0), std::make_pair(std::string(""), true));
}

// Builds a group as the lookup gives it for a record-based dictionary, with no definitions.
// Install id, version, title and both statuses come from the active install, while the attribution
// comes from the manifest, so a test that needs other values must change the right one of the two.
dictlookup::Group csvGroup(const std::string& dictId, const std::string& installId,
                           std::vector<csvdict::Record> records) {
  dictlookup::Group g;
  g.Registration.ID = dictId;
  store::DictionaryInstall in;
  in.ID = installId;
  in.Version = "1.2.3";
  in.Title = "Title";
  in.RightsStatus = "unknown";
  in.SignatureStatus = "unsigned";
  g.Registration.Active = in;
  g.Manifest.Attribution = "by someone";
  g.Records = std::move(records);
  return g;
}

// A request with neither target language nor dictionary ids. The limit of 10 is the highest the
// request check accepts, and it is filled in because the result functions expect an input already
// completed.
DictLookupInput input(const std::string& q, int64_t limit = 10) {
  DictLookupInput in;
  in.query = q;
  in.sourceLang = "en";
  in.limit = limit;
  return in;
}

TEST(BuildDictResult, CSVEntriesStableIdsAndNormalizedQuery) {
  dictlookup::LookupAnswer a;
  a.groups.push_back(csvGroup("d1", "inst1",
                              {{"apple", "", "a fruit", "pomme", ""}, {"apple", "/ap/", "b", "", "s:apples"}}));
  // A group that failed in the lookup has no records, yet it must still appear in the result with
  // its error, next to the group that succeeded.
  dictlookup::Group failed = csvGroup("d2", "inst2", {});
  failed.ErrorCode = "dict.unknown_code_from_somewhere";
  a.groups.push_back(failed);
  DictLookupInput in = input(" Apple ");
  DictLookupResult r = buildDictResult(in, a);
  // The query goes back exactly as typed, blanks and capital included; only the normalized form is
  // trimmed and lowercased.
  EXPECT_EQ(r.query, " Apple ");
  EXPECT_EQ(r.normalizedQuery, "apple");
  ASSERT_EQ(r.groups.size(), 2u);
  const auto& g = r.groups[0];
  EXPECT_EQ(g.installId, "inst1");
  EXPECT_EQ(g.dictionaryVersion, "1.2.3");
  ASSERT_EQ(g.entries.size(), 2u);
  // Empty fields add no line: the first record has nothing before "a fruit", so its text starts
  // there. In the second record the word forms are set off from the rest by an empty line.
  EXPECT_EQ(g.entries[0].document->content, "a fruit\npomme");
  EXPECT_EQ(g.entries[0].document->sanitizationVersion, 1);
  EXPECT_EQ(g.entries[0].document->documentType, "plain-text");
  EXPECT_EQ(g.entries[1].document->content, "/ap/\nb\n\nplural: apples");
  EXPECT_FALSE(g.entries[0].html.has_value());
  // The id is the SHA-256 in hex of install id, word and position, joined by line breaks. The
  // position keeps two records of the same word apart, and the install id keeps installs apart.
  // Changing any part or the separator changes every id.
  EXPECT_EQ(g.entries[0].entryId, sha256Hex("inst1\napple\n0"));
  EXPECT_EQ(g.entries[1].entryId, sha256Hex("inst1\napple\n1"));
  EXPECT_EQ(g.entries[0].attribution, "by someone");
  // An error code outside the public table is shown as "dict.io".
  ASSERT_TRUE(r.groups[1].error.has_value());
  EXPECT_EQ(r.groups[1].error->code, "dict.io");
  EXPECT_EQ(r.groups[1].error->message, "Dictionary data could not be read or saved.");
  EXPECT_TRUE(r.groups[1].entries.empty());

  // The same lookup gives the same ids; the result passes the final check.
  DictLookupResult again = buildDictResult(in, a);
  EXPECT_EQ(again.groups[0].entries[1].entryId, g.entries[1].entryId);
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means the result was
  // accepted, and the text is printed only if it was not.
  EXPECT_FALSE(validateDictResult(in, r)) << validateDictResult(in, r).text();
}

// ECDICT files write line breaks inside a field as \n and word forms as "s:lamps/p:lamped"; the
// shown text has the breaks and the forms by name, and backslashes that are no break stay.
TEST(BuildDictResult, ECDICTEscapesAndWordFormsAreShownReadably) {
  // The C++ literals double each backslash, so "\\n" here is the two characters backslash and n in
  // the record. Backslash-r-backslash-n becomes a single break, while a backslash-r with no
  // backslash-n after it stays as written. Two backslashes before n become one backslash and the
  // letter n, so escapes have to be read from left to right; a plain search for backslash-n would
  // break that case.
  struct Case {
    std::string name;
    // In the forms field, parts are split at "/" and shown joined by "; ". For
    // "x:foo/1:pq/junk//s:/ab:c", the empty part between the two slashes disappears, while an
    // unknown letter, a part without a colon, a form without a value and a key of two letters stay
    // as written. "1:pd" is spelled out letter by letter, but "1:pq" keeps "pq" raw because q has
    // no name.
    csvdict::Record rec;
    std::string want;
  } cases[] = {
      {"line breaks", {"lamp", "", "n. a light\\nn. a lantern", "n. 灯\\r\\nvt. 照亮", ""},
       "n. a light\nn. a lantern\nn. 灯\nvt. 照亮"},
      {"an escaped backslash before n is no break", {"w", "", "a \\\\n b", "", ""}, "a \\n b"},
      {"other backslashes stay", {"w", "", "C:\\temp \\r x\\", "", ""}, "C:\\temp \\r x\\"},
      {"real line breaks stay", {"w", "", "one\ntwo", "", ""}, "one\ntwo"},
      {"every form", {"lamp", "", "", "", "s:lamps/p:lamped/d:lamped/i:lamping/3:lamps/r:lamper/t:lampest"},
       "plural: lamps; past tense: lamped; past participle: lamped; -ing form: lamping; third person: lamps; "
       "comparative: lamper; superlative: lampest"},
      {"lemma and its forms", {"perceived", "", "v. saw", "", "0:perceive/1:pd"},
       "v. saw\n\nlemma: perceive; lemma's form: past tense, past participle"},
      {"unknown letters and odd parts stay", {"w", "", "", "", "x:foo/1:pq/junk//s:/ab:c"},
       "x:foo; lemma's form: pq; junk; s:; ab:c"},
      {"escapes in forms are not breaks", {"w", "", "", "", "s:a\\nb"}, "plural: a\\nb"},
  };
  for (const auto& c : cases) {
    dictlookup::LookupAnswer a;
    a.groups.push_back(csvGroup("d1", "inst1", {c.rec}));
    DictLookupResult r = buildDictResult(input(c.rec.Word), a);
    // Also holds for the records that carry nothing but word forms: they still give one entry.
    ASSERT_EQ(r.groups[0].entries.size(), 1u) << c.name;
    EXPECT_EQ(r.groups[0].entries[0].document->content, c.want) << c.name;
  }
}

TEST(BuildDictResult, DefinitionsKeepTextImagesRelatedAndHTMLForTheSwitch) {
  dictlookup::LookupAnswer a;
  dictlookup::Group g = csvGroup("d1", "inst1", {});
  dictlookup::Definition d;
  d.Headword = "apple";
  d.Document.HTML = "<!doctype html><p>apple</p>";
  d.Document.Text = "apple text";
  d.Document.Related = {"pear", "fruit"};
  // The bytes are not a real PNG, and the final check below still accepts them: it does not
  // require the data to be a readable image.
  d.Document.Images = {{"image0", "image/png", base64Encode("png"), 3, 4}};
  g.Definitions.push_back(d);
  a.groups.push_back(g);
  DictLookupInput in = input("apple");
  DictLookupResult r = buildDictResult(in, a);
  const DictEntry& e = r.groups[0].entries[0];
  EXPECT_EQ(e.document->content, "apple text");
  // Entries made from definitions carry version 2, those made from plain records version 1. The
  // final check accepts both for plain text, but only 2 for HTML.
  EXPECT_EQ(e.document->sanitizationVersion, 2);
  ASSERT_TRUE(e.html.has_value());
  EXPECT_EQ(e.html->documentType, "sandboxed-html");
  EXPECT_EQ(e.relatedHeadwords, (std::vector<std::string>{"pear", "fruit"}));
  ASSERT_EQ(e.resources.size(), 1u);
  EXPECT_EQ(e.resources[0].width, 3);

  // Works on a copy because the switch changes the result in place. In this build it is off, so
  // the HTML goes while the plain text stays, and the answer remains valid.
  DictLookupResult off = r;
  applyDictionaryHTML(off, dictionaryHTMLAllowed());
  EXPECT_FALSE(off.groups[0].entries[0].html.has_value());
  EXPECT_EQ(off.groups[0].entries[0].document->content, "apple text");
  EXPECT_FALSE(validateDictResult(in, off));
}

TEST(ApplyDictionaryHTML, WhenAllowedKeepsHTMLWhileTheRoomLeftByTextLasts) {
  DictLookupResult r;
  r.query = "w";
  DictLookupGroup g;
  // An HTML size of 0 means no HTML document at all, not an empty one, which the final check would
  // refuse.
  auto entry = [](size_t text, size_t html) {
    DictEntry e;
    e.document = DictDocument{2, "plain-text", std::string(text, 't')};
    if (html) e.html = DictDocument{2, "sandboxed-html", std::string(html, 'h')};
    return e;
  };
  const size_t MiB = 1048576;
  for (int i = 0; i < 7; ++i) g.entries.push_back(entry(MiB, 0));  // 7 MiB of text: 1 MiB of room
  g.entries.push_back(entry(0, 600 * 1024));                        // fits
  g.entries.push_back(entry(0, 600 * 1024));                        // no longer fits
  g.entries.push_back(entry(0, 100 * 1024));                        // fits what is left
  r.groups.push_back(g);
  applyDictionaryHTML(r, true);
  const auto& es = r.groups[0].entries;
  // The room is 8 MiB less 7 MiB of text, 1048576 bytes. The first HTML takes 614400 and leaves
  // 434176, so the second of the same size is dropped. The third needs only 102400 and is kept: an
  // HTML that does not fit uses no room and does not end the pass.
  EXPECT_TRUE(es[7].html.has_value());
  EXPECT_FALSE(es[8].html.has_value());
  EXPECT_TRUE(es[9].html.has_value());

  applyDictionaryHTML(r, false);
  for (const auto& e : r.groups[0].entries) EXPECT_FALSE(e.html.has_value());
}

// A result that passes every rule, changed by one case at a time.
DictLookupResult validResult() {
  DictLookupResult r;
  r.query = "Apple";
  r.normalizedQuery = "apple";
  DictLookupGroup g;
  g.dictionaryId = "d1";
  g.installId = "i1";
  g.dictionaryVersion = "1.0.0";
  g.title = "T";
  g.rightsStatus = "unverified";
  g.signatureStatus = "verified";
  DictEntry e;
  // Has the length of a SHA-256 in hex, like the ids buildDictResult makes.
  e.entryId = std::string(64, 'a');
  e.headword = "apple";
  e.document = DictDocument{2, "plain-text", "text"};
  e.html = DictDocument{2, "sandboxed-html", "<p>x</p>"};
  // The two resources show both allowed shapes: data with a positive size, and no data with a size
  // of 0 by 0.
  e.resources = {{"image0", "image/png", base64Encode("abc"), 1, 1}, {"image1", "image/webp", std::nullopt, 0, 0}};
  e.relatedHeadwords = {"pear"};
  e.attribution = "a";
  g.entries.push_back(e);
  r.groups.push_back(g);
  // A suggestion must name a dictionary and install that are among the groups, so edits to the
  // group's ids affect this one too.
  r.suggestions.push_back({"d1", "i1", "apples", "inflection"});
  return r;
}

TEST(ValidateDictResult, HandmadeResults) {
  // The limit of 2 caps the entries of a group; the case with three entries relies on it.
  DictLookupInput in = input("Apple", 2);
  // The unedited result has to pass first, otherwise a failing case would not prove that its own
  // edit was the cause.
  ASSERT_FALSE(validateDictResult(in, validResult())) << validateDictResult(in, validResult()).text();
  using Edit = std::function<void(DictLookupResult&)>;
  // The written return type matters: without it the lambda would return a copy, and the edits
  // below would change that copy instead of the result.
  auto entry = [](DictLookupResult& r) -> DictEntry& { return r.groups[0].entries[0]; };
  struct Case {
    std::string name;
    Edit edit;
    // Too many items or too much data gives "dict.limit", but an overlong title, headword or
    // attribution gives "dict.invalid", and a malformed dictionary version has its own code,
    // "dict.version".
    std::string want;
  } cases[] = {
      {"query differs", [](auto& r) { r.query = "apple"; }, "dict.invalid"},
      {"normalized query wrong", [](auto& r) { r.normalizedQuery = "Apple"; }, "dict.invalid"},
      {"normalization version", [](auto& r) { r.lookupNormalizationVersion = 2; }, "dict.invalid"},
      {"six groups", [](auto& r) { r.groups.resize(6, r.groups[0]); }, "dict.limit"},
      {"51 suggestions", [](auto& r) { r.suggestions.resize(51, r.suggestions[0]); }, "dict.limit"},
      {"bad dictionary id", [](auto& r) { r.groups[0].dictionaryId = "d/1"; }, "dict.invalid"},
      {"empty install id", [](auto& r) { r.groups[0].installId = ""; }, "dict.invalid"},
      {"same dictionary twice",
       [](auto& r) {
         r.groups.push_back(r.groups[0]);
         // Leaves the repeated dictionary as the only thing that can be refused.
         r.suggestions.clear();
       },
       "dict.invalid"},
      {"title too long", [](auto& r) { r.groups[0].title = std::string(513, 't'); }, "dict.invalid"},
      {"title not utf8", [](auto& r) { r.groups[0].title = "\xC3"; }, "dict.invalid"},
      {"bad version", [](auto& r) { r.groups[0].dictionaryVersion = "1.0"; }, "dict.version"},
      {"rights status", [](auto& r) { r.groups[0].rightsStatus = "ok"; }, "dict.invalid"},
      {"signature status", [](auto& r) { r.groups[0].signatureStatus = "signed"; }, "dict.invalid"},
      {"more entries than the limit",
       [&](auto& r) {
         auto e = entry(r);
         // New ids for both copies, so that the number of entries is the broken rule and not a
         // repeated entry id.
         e.entryId = std::string(64, 'b');
         r.groups[0].entries.push_back(e);
         e.entryId = std::string(64, 'c');
         r.groups[0].entries.push_back(e);
       },
       "dict.limit"},
      {"error code outside dict", [](auto& r) { r.groups[0].error = DictFailure{"internal", "x"}; }, "dict.invalid"},
      {"error code unknown", [](auto& r) { r.groups[0].error = DictFailure{"dict.nope", "x"}; }, "dict.invalid"},
      {"error message not the catalog's",
       [](auto& r) { r.groups[0].error = DictFailure{"dict.io", "something else"}; }, "dict.invalid"},
      {"entry id twice", [&](auto& r) { r.groups[0].entries.push_back(entry(r)); }, "dict.invalid"},
      {"headword too long", [&](auto& r) { entry(r).headword = std::string(8193, 'h'); }, "dict.invalid"},
      {"attribution too long", [&](auto& r) { entry(r).attribution = std::string(16385, 'a'); }, "dict.invalid"},
      {"65 resources",
       [&](auto& r) {
         auto& res = entry(r).resources;
         res.clear();
         // Different ids, no data and zero sizes keep each resource valid by itself, so only their
         // number, one above 64, is wrong.
         for (int i = 0; i < 65; ++i) res.push_back({"image" + std::to_string(i), "image/png", std::nullopt, 0, 0});
       },
       "dict.limit"},
      {"33 related", [&](auto& r) { entry(r).relatedHeadwords.assign(33, "x"); }, "dict.limit"},
      {"related not utf8", [&](auto& r) { entry(r).relatedHeadwords = {"\xFF"}; }, "dict.invalid"},
      {"document version 1 as html", [&](auto& r) { entry(r).document = DictDocument{1, "sandboxed-html", "x"}; },
       "dict.invalid"},
      {"document version 3", [&](auto& r) { entry(r).document = DictDocument{3, "plain-text", "x"}; }, "dict.invalid"},
      {"document type", [&](auto& r) { entry(r).document->documentType = "markdown"; }, "dict.invalid"},
      {"document over 1 MiB", [&](auto& r) { entry(r).document->content = std::string(1048577, 'x'); },
       "dict.limit"},
      {"html empty", [&](auto& r) { entry(r).html->content = ""; }, "dict.invalid"},
      {"html as plain text", [&](auto& r) { entry(r).html->documentType = "plain-text"; }, "dict.invalid"},
      {"html version 1", [&](auto& r) { entry(r).html->sanitizationVersion = 1; }, "dict.invalid"},
      {"resource id twice", [&](auto& r) { entry(r).resources[1].id = "image0"; }, "dict.invalid"},
      {"resource mime", [&](auto& r) { entry(r).resources[0].mime = "image/gif"; }, "dict.invalid"},
      {"negative width", [&](auto& r) { entry(r).resources[1].width = -1; }, "dict.invalid"},
      {"too many pixels", [&](auto& r) { entry(r).resources[1].width = 4001, entry(r).resources[1].height = 4000; },
       "dict.limit"},
      {"data with zero width", [&](auto& r) { entry(r).resources[0].width = 0; }, "dict.invalid"},
      {"data not base64", [&](auto& r) { entry(r).resources[0].dataBase64 = "!!!!"; }, "dict.invalid"},
      {"data without padding", [&](auto& r) { entry(r).resources[0].dataBase64 = "YWI"; }, "dict.invalid"},
      {"data empty", [&](auto& r) { entry(r).resources[0].dataBase64 = ""; }, "dict.invalid"},
      {"data too long", [&](auto& r) { entry(r).resources[0].dataBase64 = std::string(11184816, 'A'); },
       "dict.limit"},
      {"images together over 8 MiB",
       [&](auto& r) {
         // 6 MiB encodes to 8388608 characters, less than the 11184816 refused for a single image
         // in the case above. Only the two together, 12 MiB decoded, go over.
         std::string six = base64Encode(std::string(6 * 1048576, 'x'));
         entry(r).resources[0].dataBase64 = six;
         entry(r).resources[1].dataBase64 = six;
         // This resource starts at 0 by 0, and data with a zero size would be refused as
         // "dict.invalid" before the total matters.
         entry(r).resources[1].width = 1, entry(r).resources[1].height = 1;
       },
       "dict.limit"},
      {"truncated entry in untruncated group", [&](auto& r) { entry(r).truncated = true; }, "dict.invalid"},
      {"truncated group in untruncated result", [](auto& r) { r.groups[0].truncated = true; }, "dict.invalid"},
      {"text over 8 MiB: five groups of 1 MiB text and 1 MiB HTML",
       [&](auto& r) {
         // Each document is exactly at its own bound of 1 MiB. Five groups then hold 5 MiB of text
         // and 5 MiB of HTML: the text alone would fit in 8 MiB, so the case shows that HTML
         // counts too.
         entry(r).document->content = std::string(1048576, 'x');
         entry(r).html->content = std::string(1048576, 'h');
         for (int i = 0; i < 4; ++i) {
           DictLookupGroup g = r.groups[0];
           // Each copy needs its own dictionary id, as a repeated one is "dict.invalid"; five
           // groups is still an allowed number.
           g.dictionaryId = "g" + std::to_string(i);
           r.groups.push_back(g);
         }
       },
       "dict.limit"},
      {"suggestion for another install", [](auto& r) { r.suggestions[0].installId = "i2"; }, "dict.invalid"},
      {"suggestion for a missing group", [](auto& r) { r.suggestions[0].dictionaryId = "d9"; }, "dict.invalid"},
      {"suggestion reason", [](auto& r) { r.suggestions[0].reason = "guess"; }, "dict.invalid"},
  };
  for (const auto& c : cases) {
    // Starts from a fresh result each time, so no edit carries over into the next case.
    DictLookupResult r = validResult();
    c.edit(r);
    EXPECT_EQ(validateDictResult(in, r).text(), c.want) << c.name;
  }

  // Named dictionaries: a group of another one is refused.
  DictLookupInput named = in;
  named.dictionaryIds = {"d2"};
  EXPECT_EQ(validateDictResult(named, validResult()).text(), "dict.invalid");
  // The order of the named ids does not matter, and a named dictionary without a group, here "d2",
  // is no error.
  named.dictionaryIds = {"d2", "d1"};
  EXPECT_FALSE(validateDictResult(named, validResult()));
  // Consistent truncation flags pass.
  DictLookupResult t = validResult();
  // Truncation has to be passed upward: a cut entry needs its group marked, and a cut group needs
  // the result marked, so all three are set together.
  t.groups[0].entries[0].truncated = t.groups[0].truncated = t.truncated = true;
  EXPECT_FALSE(validateDictResult(in, t));
}

}  // namespace
}  // namespace dovira::service

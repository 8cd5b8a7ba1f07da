/*
 * Checks the text helpers on literal input and the whole definition path on small dictionaries
 * that the fixtures write and open in memory. Dictionary tests run a full lookup, so they cover
 * case keys, reading, sanitising and the HTML budget together. Image tests add an MDD part or
 * package files in a temporary folder. Expected values depend on entry order, literal byte counts
 * and the payload/ folder set by the fixtures, so changes there need matching changes here.
 */
#include "dictlookup/reading.h"

#include <fcntl.h>

#include "base/crypto.h"
#include "base/utf8.h"
#include "dictlookup/testutil.h"

namespace dovira::dictlookup {
namespace {

namespace dt = dovira::dictfmt::testing;
using namespace dovira::dictlookup::testing;

// Keys are compared in order as well as content, because lookups try them in that order. The text
// ice cream shows that only the first character is raised, and 42 that an unchanged text yields a
// single key.
TEST(CaseKeys, SimpleMappingPerCodePoint) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"Apple", {"Apple", "apple"}},
      {"apple", {"apple", "Apple"}},
      {"APPLE", {"APPLE", "apple"}},
      {"42", {"42"}},
      {"éclair", {"éclair", "Éclair"}},
      {"Ärger", {"Ärger", "ärger"}},
      {"ice cream", {"ice cream", "Ice cream"}},
      {"ßig", {"ßig"}},  // no single upper-case code point: one key
      {"", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(caseKeys(c.in), c.want) << c.in;
}

TEST(TextRecord, DecodesAndStripsOneMarkAndOneNul) {
  auto utf16 = [](std::string_view s) { return dt::utf16le(s); };
  // The strings with NUL bytes are built with an explicit length, because a plain literal would
  // end at the first one. In the lone high surrogate case the bytes form the units D83D and 0041,
  // so a lead unit is followed by an ordinary letter.
  struct Case {
    std::string name;
    mdx::Record rec;
    std::string want;  // empty with ok=false: unsupported encoding
    bool ok = true;
  } cases[] = {
      {"utf16 bom and nul", {"k", "k", utf16("\xEF\xBB\xBFhello") + std::string(2, '\0'), "UTF-16LE"}, "hello"},
      {"utf16 surrogate pair", {"k", "k", utf16("a\xF0\x9F\x98\x80") + std::string(2, '\0'), "UTF-16LE"},
       "a\xF0\x9F\x98\x80"},
      {"utf8 bom and nul", {"k", "k", std::string("\xEF\xBB\xBFhi\0", 6), "UTF-8"}, "hi"},
      {"only one nul removed", {"k", "k", std::string("hi\0\0", 4), "UTF-8"}, std::string("hi\0", 3)},
      {"bom in the middle kept", {"k", "k", "a\xEF\xBB\xBF", "UTF-8"}, "a\xEF\xBB\xBF"},
      {"invalid utf8", {"k", "k", "a\xFF", "UTF-8"}, "", false},
      {"lone high surrogate", {"k", "k", std::string("\x3D\xD8\x41\x00", 4), "UTF-16LE"}, "", false},
      {"lone low surrogate", {"k", "k", std::string("\x00\xDC", 2), "UTF-16LE"}, "", false},
      {"odd utf16 length", {"k", "k", std::string("a\0b", 3), "UTF-16LE"}, "", false},
  };
  for (const auto& c : cases) {
    auto got = textRecord(c.rec);
    if (!c.ok) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().text(), "dict.unsupported_encoding") << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// With limit 3 the byte at offset 3 is a continuation byte, so the cut backs off over offsets 3
// and 2 and stops at the lead byte at offset 1, leaving a. With limit 4 the next byte is z, so the
// full character stays. A cut inside a leading character backs off to an empty string.
TEST(BoundedDefinition, NeverSplitsACharacter) {
  EXPECT_EQ(boundedDefinition("abc", 10), "abc");
  EXPECT_EQ(boundedDefinition("abc", 3), "abc");
  EXPECT_EQ(boundedDefinition("a\xE4\xB8\xADz", 3), "a");  // the 3-byte character does not fit
  EXPECT_EQ(boundedDefinition("a\xE4\xB8\xADz", 4), "a\xE4\xB8\xAD");
  EXPECT_EQ(boundedDefinition("\xF0\x9F\x98\x80", 2), "");
}

// Entries are addressed by position from 0: apple is 0, color 1, the three run entries 2 to 4 and
// tag 5. The synonyms name color by that number, so inserting an entry before it means renumbering
// them.
dt::StarDictLayout starSample() {
  dt::StarDictLayout l;
  l.entries = {
      {"apple", dt::starDictFields({{'m', "a fruit"}})},
      {"color", dt::starDictFields({{'h', "<b>hue</b>"}})},
      {"run", dt::starDictFields({{'m', "one"}})},
      {"run", dt::starDictFields({{'m', "two"}})},
      {"run", dt::starDictFields({{'m', "three"}})},
      {"tag", dt::starDictFields({{'m', "<x> & 'y' \"z\""}, {'t', "second"}})},
  };
  l.synonyms = {{"colour", 1}, {"color", 1}, {"hue", 1}};
  return l;
}

Result<Definitions> lookup(const Readers& r, const std::string& text, int limit = 10) {
  int64_t html = 8 * kMiB;
  Query q;
  q.Text = text;
  q.Limit = limit;
  return lookupDefinitions(Context::background(), r, html, q);
}

TEST(StarDictReading, CaseKeysSynonymsLimitAndPlainFields) {
  auto r = starReaders(starSample());

  // The second case key finds the entry, shown under the key that matched.
  auto apple = lookup(*r, "Apple");
  ASSERT_TRUE(apple.ok()) << apple.error().text();
  ASSERT_EQ(apple->list.size(), 1u);
  EXPECT_EQ(apple->list[0].Headword, "apple");
  EXPECT_EQ(apple->list[0].Document.Text, "a fruit");
  EXPECT_FALSE(apple->more);

  // A synonym shows the synonym as headword and keeps the entry's HTML.
  auto colour = lookup(*r, "colour");
  ASSERT_TRUE(colour.ok());
  ASSERT_EQ(colour->list.size(), 1u);
  EXPECT_EQ(colour->list[0].Headword, "colour");
  EXPECT_EQ(colour->list[0].Document.Text, "hue");
  EXPECT_NE(colour->list[0].Document.HTML.find("<b>hue</b>"), std::string::npos);

  // Reached by its own key and by a synonym: listed once.
  auto color = lookup(*r, "color");
  ASSERT_TRUE(color.ok());
  EXPECT_EQ(color->list.size(), 1u);

  // More matches than the limit: the first ones in index order and the more flag.
  auto run = lookup(*r, "run", 2);
  ASSERT_TRUE(run.ok());
  ASSERT_EQ(run->list.size(), 2u);
  EXPECT_EQ(run->list[0].Document.Text, "one");
  EXPECT_EQ(run->list[1].Document.Text, "two");
  // The third run entry is collected as the surplus and then dropped, which is what sets the flag.
  // With limit 3 below, the walk ends by itself with nothing left over.
  EXPECT_TRUE(run->more);
  auto runAll = lookup(*r, "run", 3);
  ASSERT_TRUE(runAll.ok());
  EXPECT_EQ(runAll->list.size(), 3u);
  EXPECT_FALSE(runAll->more);

  // Fields other than 'h' are escaped text: markup in them is shown, never parsed, and the
  // document keeps no HTML.
  auto tag = lookup(*r, "tag");
  ASSERT_TRUE(tag.ok());
  ASSERT_EQ(tag->list.size(), 1u);
  EXPECT_NE(tag->list[0].Document.Text.find("<x> & 'y' \"z\""), std::string::npos) << tag->list[0].Document.Text;
  EXPECT_NE(tag->list[0].Document.Text.find("second"), std::string::npos);
  // The fields were wrapped in paragraphs for the sanitiser, yet none was of type h, so the
  // resulting HTML is discarded.
  EXPECT_EQ(tag->list[0].Document.HTML, "");

  auto none = lookup(*r, "pear");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->list.empty());
  EXPECT_FALSE(none->more);
}

TEST(MDXReading, UTF16RecordLosesItsMarkAndNul) {
  dt::MdxOptions o;
  o.encoding = "UTF-16LE";
  auto r = mdxReaders(dt::mdxFile({{"hello", "\xEF\xBB\xBFhello world"}, {"zzz", "x"}}, o));
  // Hello reaches the record through its lower-case key, and the headword shown is the record's
  // key, not the text asked for.
  auto got = lookup(*r, "Hello");
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->list.size(), 1u);
  EXPECT_EQ(got->list[0].Headword, "hello");
  EXPECT_EQ(got->list[0].Document.Text, "hello world");
  EXPECT_EQ(got->list[0].Document.Text.find('\0'), std::string::npos);
  EXPECT_FALSE(got->list[0].Document.HTML.empty());
}

TEST(MDXReading, LongEntryIsCutOnACharacterAndMarkedTruncated) {
  // 500,000 CJK characters: under 1 MiB as UTF-16, about 1.43 MiB as UTF-8.
  std::string text;
  for (int i = 0; i < 500000; ++i) text += "\xE4\xB8\xAD";
  dt::MdxOptions o;
  o.encoding = "UTF-16LE";
  auto r = mdxReaders(dt::mdxFile({{"long", text}, {"zzz", "x"}}, o));
  auto got = lookup(*r, "long");
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->list.size(), 1u);
  const auto& doc = got->list[0].Document;
  // The 1,500,000 bytes are cut at 1,048,576, which falls on the second byte of a character,
  // 349,525 characters being 1,048,575 bytes. The cut backs off by one byte, so the text handed to
  // the sanitiser is still valid UTF-8.
  EXPECT_TRUE(doc.Truncated);
  EXPECT_TRUE(got->more);
  EXPECT_TRUE(validUtf8(doc.Text));
  EXPECT_FALSE(doc.Text.empty());
  EXPECT_LE(doc.Text.size(), static_cast<size_t>(kMiB));
}

TEST(MDXReading, HTMLBudgetClearsHTMLButKeepsText) {
  auto r = mdxReaders(dt::mdxFile({{"a", "<i>alpha</i>"}, {"b", "<i>beta</i>"}}));
  Query q;
  q.Text = "a";
  q.Limit = 10;
  int64_t budget = 10;  // smaller than any document
  auto got = lookupDefinitions(Context::background(), *r, budget, q);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->list.size(), 1u);
  EXPECT_EQ(got->list[0].Document.HTML, "");
  EXPECT_EQ(got->list[0].Document.Text, "alpha");
  // Dropped HTML costs nothing, so the budget keeps its value for later entries.
  EXPECT_EQ(budget, 10);

  budget = 8 * kMiB;
  got = lookupDefinitions(Context::background(), *r, budget, q);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(budget, 8 * kMiB - static_cast<int64_t>(got->list[0].Document.HTML.size()));
}

// The page names four images and two must come back. The key img/a.png is found in the MDD part as
// \img\a.png, pics/b.png is missing there and comes from the package, pics/big.png is listed with
// too large a size, and the last path is in neither place. The ones that cannot be fetched do not
// fail the lookup.
TEST(Images, FromMDDPartsAndPackageResourcesOnly) {
  TempDir tmp;
  const std::string small = makePNG(1, 1);
  const std::string other = makePNG(2, 2, 7);
  ASSERT_TRUE(tmp.dir().makeDirs("payload/pics").ok());
  ASSERT_FALSE(tmp.dir().writeFileAtomic("payload/pics/b.png", other));
  // The file on disk is small; only its size in the manifest below is over the limit, so the
  // refusal must come from the declared size.
  ASSERT_FALSE(tmp.dir().writeFileAtomic("payload/pics/big.png", other));

  dt::MdxOptions mdd;
  mdd.kind = "mdd";
  const std::string mddFile = dt::mdxFile({{"\\img\\a.png", small}, {"\\zz", "x"}}, mdd);
  auto parts = mdx::OpenResources(Context::background(),
                                  {mdx::Part{0, std::make_shared<io::StringReaderAt>(mddFile),
                                             static_cast<int64_t>(mddFile.size())}});
  ASSERT_TRUE(parts.ok()) << parts.error().text();

  auto r = mdxReaders(dt::mdxFile(
      {{"pic", "<p>x<img src=\"img/a.png\"><img src=\"pics/b.png\"><img src=\"pics/big.png\"><img src=\"../etc/passwd\"></p>"},
       {"zzz", "y"}}));
  r->resources = std::shared_ptr<mdx::Resources>(std::move(*parts));
  // The paths carry the payload/ prefix because mdxReaders sets the entry point payload/x.mdx, and
  // image keys are resolved under its folder.
  r->manifest.Files = std::vector<datapack::File>{
      {"payload/pics/b.png", "resource", static_cast<int64_t>(other.size()), sha256Hex(other)},
      {"payload/pics/big.png", "resource", 8 * kMiB + 1, sha256Hex(other)},
  };
  std::vector<std::string> opened;
  r->openFile = [&](const std::string& path) -> Result<fs::UniqueFd> {
    opened.push_back(path);
    return tmp.dir().openFile(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  };

  auto got = lookup(*r, "pic");
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->list.size(), 1u);
  const auto& images = got->list[0].Document.Images;
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].Width, 1);
  EXPECT_EQ(images[1].Width, 2);
  // The package image declared over 8 MiB is never opened; the path outside is never asked for.
  EXPECT_EQ(opened, std::vector<std::string>{"payload/pics/b.png"});

  // A key found nowhere is "does not exist", and nothing is opened for it.
  auto missing = imageResource(Context::background(), *r, "pics/none.png");
  ASSERT_FALSE(missing.ok());
  ASSERT_NE(as<fs::PathError>(missing.error()), nullptr);
  EXPECT_EQ(opened.size(), 1u);
}

// The manifest declares 100 bytes, so the file passes the check on the declared size and is
// opened. It holds one byte more than 8 MiB, which fills the read buffer completely and gives the
// limit error.
TEST(Images, PackageFileLargerThanDeclaredLimitIsRefusedAfterReading) {
  TempDir tmp;
  ASSERT_TRUE(tmp.dir().makeDirs("payload").ok());
  ASSERT_FALSE(tmp.dir().writeFileAtomic("payload/huge.png", std::string(8 * kMiB + 1, 'x')));
  Readers r;
  r.manifest.Entrypoints = {"payload/d.mdx"};
  r.manifest.Files = std::vector<datapack::File>{{"payload/huge.png", "resource", 100, std::string(64, '0')}};
  r.openFile = [&](const std::string& path) { return tmp.dir().openFile(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC); };
  auto got = imageResource(Context::background(), r, "huge.png");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "dict.limit");
}

}  // namespace
}  // namespace dovira::dictlookup

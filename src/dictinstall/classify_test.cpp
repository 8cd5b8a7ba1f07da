/*
 * Runs classify and the three title functions over tables of made-up inputs. No file is created
 * for the paths, so a result can depend only on the names, the declared sizes and the hint. A
 * helper turns path lists into the records classify takes, and another flattens its result into
 * one string, so that a single comparison covers both the mapping and the order. The title tables
 * share their edge cases: bytes that are not UTF-8, invisible characters, blanks, names with
 * nothing left and names over 512 bytes.
 */
#include "dictinstall/classify.h"

#include <gtest/gtest.h>

#include "datapack/datapack.h"

namespace dovira::dictinstall {
namespace {

// Sets path and name to the same full string, so displayName plays no part here. The mapped and
// role fields stay empty for classify to fill in, and the default size of 10 bytes is far below
// the limit tested in the table.
std::vector<chosenFile> chosen(std::initializer_list<std::string> paths, int64_t size = 10) {
  std::vector<chosenFile> out;
  for (const auto& p : paths) {
    chosenFile f;
    f.path = f.name = p;
    f.size = size;
    out.push_back(f);
  }
  return out;
}

// The text follows the order of c.files without sorting it, so a change of order fails the
// comparison as surely as a wrong mapping.
std::string mapped(const classified& c) {
  std::string s;
  for (const auto& f : c.files) s += (s.empty() ? "" : " ") + f.mapped + "=" + f.path;
  return s;
}

// The size limit is inclusive: 512 << 20 = 536870912 bytes pass and one more gives ErrLimit.
// Resource files count from the plain ".mdd" as 0, then ".1.mdd", without gaps or leading zeros,
// so a set with ".2.mdd" but no ".1.mdd" is refused. Stems match without regard to case and may
// come from different directories. Results are sorted by mapped path, which puts
// "dictionary.1.mdd" before "dictionary.mdd", since '1' sorts before 'm'.
TEST(Classify, Table) {
  struct Case {
    const char* name;
    std::vector<chosenFile> files;
    std::string hint;
    std::string format;  // empty: the error below
    std::string order;   // mapped=path in result order, when given
    // Compared only in rows whose format is empty; the rows that succeed leave it as {}.
    Error want;
  } cases[] = {
      {"pack", chosen({"/a/x.DOVIRA-DATA"}), "", "dovira-data", "input.dovira-data=/a/x.DOVIRA-DATA", {}},
      {"pack of 512 MiB", chosen({"/a/x.dovira-data"}, int64_t{512} << 20), "", "dovira-data", "", {}},
      {"pack of 512 MiB + 1", chosen({"/a/x.dovira-data"}, (int64_t{512} << 20) + 1), "", "", "", datapack::ErrLimit},
      {"pack with hint mdx", chosen({"/a/x.dovira-data"}), "mdx", "", "", datapack::ErrInvalid},
      {"csv", chosen({"C:\\d\\Words.CSV"}), "ecdict-csv", "ecdict-csv", "payload/dictionary.csv=C:\\d\\Words.CSV", {}},
      {"csv with hint mdx", chosen({"/a/w.csv"}), "mdx", "", "", datapack::ErrInvalid},
      {"single mdx", chosen({"/a/d.mdx"}), "", "mdx", "payload/dictionary.mdx=/a/d.mdx", {}},
      {"mdx, mdd and 2.mdd (1 missing)", chosen({"/a/dict.mdx", "/a/dict.mdd", "/a/dict.2.mdd"}), "", "", "",
       datapack::ErrInvalid},
      {"mdx and 1.mdd (0 missing)", chosen({"/a/dict.mdx", "/a/dict.1.mdd"}), "", "", "", datapack::ErrInvalid},
      {"leading zero", chosen({"/a/dict.mdx", "/a/dict.mdd", "/a/dict.01.mdd"}), "", "", "", datapack::ErrInvalid},
      {"upper-case mdx with resources", chosen({"/a/DICT.MDX", "/b/dict.mdd", "/b/dict.1.mdd"}), "", "mdx",
       "payload/dictionary.1.mdd=/b/dict.1.mdd payload/dictionary.mdd=/b/dict.mdd "
       "payload/dictionary.mdx=/a/DICT.MDX",
       {}},
      {"mdd of another stem", chosen({"/a/dict.mdx", "/a/other.mdd"}), "", "", "", datapack::ErrInvalid},
      {"two mdx", chosen({"/a/a.mdx", "/a/b.mdx"}), "", "", "", datapack::ErrInvalid},
      {"mdx with hint stardict", chosen({"/a/d.mdx"}), "stardict", "", "", datapack::ErrInvalid},
      {"single ifo", chosen({"/a/a.ifo"}), "", "", "", datapack::ErrInvalid},
      {"stardict compressed with syn", chosen({"/a/a.ifo", "/a/a.idx.gz", "/a/a.dict.dz", "/a/a.syn"}), "",
       "stardict",
       "payload/dictionary.dict.dz=/a/a.dict.dz payload/dictionary.idx.gz=/a/a.idx.gz "
       "payload/dictionary.ifo=/a/a.ifo payload/dictionary.syn=/a/a.syn",
       {}},
      {"stardict plus readme", chosen({"/a/a.ifo", "/a/a.idx", "/a/a.dict", "/a/readme.txt"}), "", "", "",
       datapack::ErrInvalid},
      {"stardict stems differ", chosen({"/a/a.ifo", "/a/b.idx", "/a/a.dict"}), "", "", "", datapack::ErrInvalid},
      {"stardict with hint mdx", chosen({"/a/a.ifo", "/a/a.idx", "/a/a.dict"}), "mdx", "", "", datapack::ErrInvalid},
      {"two idx", chosen({"/a/a.ifo", "/a/a.idx", "/a/a.idx.gz", "/a/a.dict"}), "", "", "", datapack::ErrInvalid},
      {"unknown single file", chosen({"/a/notes.txt"}), "", "", "", datapack::ErrInvalid},
  };
  for (const Case& c : cases) {
    auto r = classify(c.files, c.hint);
    // A refused row must fail with exactly the wanted error, so a failure for another reason does
    // not pass. The message reads r->format or r.error() according to which of the two exists.
    if (c.format.empty()) {
      EXPECT_TRUE(!r && r.error() == c.want) << c.name << ": " << (r ? r->format : r.error().text());
      continue;
    }
    // Must be fatal, because the lines below dereference r.
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->format, c.format) << c.name;
    if (!c.order.empty()) {
      EXPECT_EQ(mapped(*r), c.order) << c.name;
    }
  }
}

// The same StarDict files chosen in another order give the same install: the order feeds the
// synthesized manifest, whose digest must not change on a repeat import.
TEST(Classify, StarDictOrderDoesNotDependOnTheChoice) {
  // One call gives no hint and the other names the right format, so the comparison also shows that
  // a correct hint changes nothing.
  auto a = classify(chosen({"/a/x.syn", "/a/x.dict", "/a/x.ifo", "/a/x.idx"}), "");
  auto b = classify(chosen({"/a/x.idx", "/a/x.ifo", "/a/x.dict", "/a/x.syn"}), "stardict");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(mapped(*a), mapped(*b));
  // Sorted by mapped path the set is .dict, .idx, .ifo, .syn, so index 2 is the description and
  // index 0 the article data.
  EXPECT_EQ(a->files[2].role, "dictionary");
  EXPECT_EQ(a->files[0].role, "resource");
}

// Only the last extension goes, so "ecdict.v2.csv" keeps its ".v2", while "...csv" leaves just
// ".." and gets the fallback title. An invalid byte also gives the fallback and is not repaired.
// The bytes E2 80 AE encode U+202E, a format character; the literal is split after them because
// "b" would otherwise be read as another hex digit.
TEST(Classify, NativeCSVTitle) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/d/  My Words .csv", "My Words"},
      {"/d/.csv", "Local ECDICT CSV"},
      {"C:\\d\\ecdict.v2.csv", "ecdict.v2"},
      {"/d/bad\xFF.csv", "Local ECDICT CSV"},
      {"/d/...csv", "Local ECDICT CSV"},
      {"/d/a\xE2\x80\xAE" "b.csv", "ab"},
      {"/d/" + std::string(600, 'w') + ".csv", std::string(512, 'w')},
  };
  for (const Case& c : cases) EXPECT_EQ(nativeCSVTitle(c.path), c.want) << c.path;
}

// A StarDict dictionary carries the book name of its description.
TEST(Classify, NativeStarDictTitle) {
  // Only the book name varies; the first line and the other keys stay fixed, so a fallback result
  // in these rows comes from the name itself.
  const auto ifo = [](const std::string& bookname) {
    return "StarDict's dict ifo file\nversion=3.0.0\nbookname=" + bookname + "\nwordcount=1\nidxfilesize=10\n";
  };
  // Slashes and backslashes stay in a book name, whereas stripControls drops them from file names.
  // U+200B counts as a format character, so a name made of it alone ends up empty and gives the
  // fallback.
  struct Case {
    std::string name, ifo, want;
  } cases[] = {
      {"its name", ifo("WordNet 3.0"), "WordNet 3.0"},
      {"separators kept", ifo("English/Chinese \\ Pinyin"), "English/Chinese \\ Pinyin"},
      {"control and format characters dropped", ifo("Ox\x07" "ford\xE2\x80\xAE"), "Oxford"},
      {"blanks around", ifo("\t Words \t"), "Words"},
      {"nothing left", ifo("\xE2\x80\x8B"), "Local StarDict"},
      {"long", ifo(std::string(600, 'w')), std::string(512, 'w')},
      {"not a description", "hello", "Local StarDict"},
      {"invalid UTF-8", ifo("bad\xFF"), "Local StarDict"},
      {"unread", "", "Local StarDict"},
  };
  for (const Case& c : cases) EXPECT_EQ(nativeStarDictTitle(c.ifo), c.want) << c.name;
}

// An MDX dictionary carries its header's Title unless it is empty or the editor's placeholder.
TEST(Classify, NativeMDXTitle) {
  // The placeholder is recognized whatever its case, outer blanks or doubled inner blank, and a
  // bare "Title" counts as one too.
  struct Case {
    std::string title, want;
  } cases[] = {
      {"Oxford Advanced Learner's 10th", "Oxford Advanced Learner's 10th"},
      {"  Collins / Cobuild\t", "Collins / Cobuild"},
      {"Ox\x07" "ford\xE2\x80\xAE", "Oxford"},
      {"Title (No HTML code allowed)", "Local MDX"},
      {" title  (no html CODE allowed) ", "Local MDX"},
      {"Title", "Local MDX"},
      {"", "Local MDX"},
      {"\xE2\x80\x8B", "Local MDX"},
      {"bad\xFF", "Local MDX"},
      {std::string(600, 'w'), std::string(512, 'w')},
  };
  for (const Case& c : cases) EXPECT_EQ(nativeMDXTitle(c.title), c.want) << c.title;
}

}  // namespace
}  // namespace dovira::dictinstall

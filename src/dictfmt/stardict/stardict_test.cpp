/*
 * Checks the StarDict reader against dictionaries built in memory. A layout, often `sample()`,
 * goes through `writeStarDict` and `filesOf` into `Open`, and what the Reader returns is compared
 * with the layout or with one expected error. An empty `Error` means success throughout, so
 * `EXPECT_FALSE` on a call asserts that it worked and `{}` in a case table means "must pass".
 * `parseIFO` and `parseFields` are also tested directly. For lookups the full walk is the
 * reference: the sparse table must give what filtering the walk gives. The last group writes to a
 * temporary directory and runs outside programs.
 */
#include "dictfmt/stardict/stardict.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "base/test_reader.h"
#include "dictfmt/testing/stardict_writer.h"

namespace dovira::stardict {
namespace {

namespace dt = dovira::dictfmt::testing;

// Size is taken from the string itself and no digest is set, so a test that wants a wrong size or
// a digest check has to change the returned Input.
Input input(const std::string& data) {
  return Input{std::make_shared<io::StringReaderAt>(data), static_cast<int64_t>(data.size()), std::nullopt};
}

// An empty synonym file leaves `Syn` at its default of null reader, size 0 and no digest, which is
// the form that counts as absent. `Dictzip` stays false, so a caller that swaps in compressed data
// has to set the flag too.
Files filesOf(const dt::StarDictFiles& f, bool gzipIndex = false) {
  Files files;
  files.IFO = input(f.ifo);
  files.Index = input(gzipIndex ? dt::gzipMember(f.idx) : f.idx);
  files.IndexGzip = gzipIndex;
  files.Dict = input(f.dict);
  if (!f.syn.empty()) files.Syn = input(f.syn);
  return files;
}

// Other tests lean on this content: the walk tests expect exactly three entries, and the synonyms
// use indexes 0 and 1, so an edit that leaves fewer than two entries must also drop them. The key
// "café" and the 't' field hold multi-byte UTF-8, and the last record is a field with no data.
dt::StarDictLayout sample() {
  dt::StarDictLayout s;
  s.bookname = "Sample";
  s.entries = {
      {"apple", dt::starDictFields({{'m', "a fruit"}, {'t', "ˈæp.əl"}})},
      {"bank", dt::starDictFields({{'h', "<b>river</b> side"}})},
      {"café", dt::starDictFields({{'m', ""}})},
  };
  s.synonyms = {{"apples", 0}, {"banks", 1}};
  return s;
}

// Both lists keep file order, so `words[i]` is the entry at index i and a synonym's Index can be
// used directly as a position in `words`.
struct Walked {
  std::vector<Headword> words;
  std::vector<Synonym> synonyms;
};

// Failures are reported with EXPECT, so a broken walk still returns what it collected; callers
// check the sizes with ASSERT before they index into the lists.
Walked walkAll(const Reader& r) {
  Walked w;
  EXPECT_FALSE(r.Walk(Context::background(), [&](const Headword& h) {
    w.words.push_back(h);
    return Error{};
  }));
  EXPECT_FALSE(r.WalkSynonyms(Context::background(), [&](const Synonym& s) {
    w.synonyms.push_back(s);
    return Error{};
  }));
  return w;
}

TEST(StarDict, OpensWalksAndReadsWith32And64BitOffsets) {
  // The offset in each index entry takes 4 or 8 bytes, which moves every later entry, so the same
  // content has to come out of both widths.
  for (int bits : {32, 64}) {
    SCOPED_TRACE(bits);
    dt::StarDictLayout layout = sample();
    layout.offsetBits = bits;
    const dt::StarDictFiles f = dt::writeStarDict(layout);
    auto r = Open(Context::background(), filesOf(f));
    ASSERT_TRUE(r) << r.error().text();
    const Info info = (*r)->info();
    EXPECT_EQ(info.BookName, "Sample");
    EXPECT_EQ(info.OffsetBits, bits);
    EXPECT_EQ(info.Entries, 3u);
    EXPECT_EQ(info.Synonyms, 2u);
    EXPECT_EQ(info.DictBytes, static_cast<int64_t>(f.dict.size()));
    // Hashes are ordered .ifo, index, data, .syn, so slot 3 is the synonym file and slot 1 the
    // index.
    EXPECT_EQ(info.Hashes[3], sha256(f.syn));
    EXPECT_EQ(info.Hashes[1], sha256(f.idx));

    const Walked w = walkAll(**r);
    ASSERT_EQ(w.words.size(), 3u);
    EXPECT_EQ(w.words[2].Key, "café");
    EXPECT_EQ(w.words[2].Index, 2u);
    // Records lie one after another from offset 0, so the second one starts where the first ends,
    // at the first record's length.
    EXPECT_EQ(w.words[1].Offset, layout.entries[0].record.size());
    ASSERT_EQ(w.synonyms.size(), 2u);
    EXPECT_EQ(w.synonyms[1].Key, "banks");
    EXPECT_EQ(w.synonyms[1].Index, 1u);

    auto fields = (*r)->Read(Context::background(), w.words[0]);
    ASSERT_TRUE(fields) << fields.error().text();
    ASSERT_EQ(fields->size(), 2u);
    EXPECT_EQ((*fields)[0].Type, 'm');
    EXPECT_EQ((*fields)[0].Data, "a fruit");
    EXPECT_EQ((*fields)[1].Type, 't');
    EXPECT_EQ((*fields)[1].Data, "ˈæp.əl");
  }
}

// The numbers sit on the edges of the format. An index entry is a key, a NUL, the offset and a
// 4-byte size, so one entry with a one-byte key takes 1 + 1 + 4 + 4 = 10 bytes, and two cannot fit
// in 13. The smallest synonym takes 1 + 1 + 4 = 6 bytes: 357913942 of them need 2147483652 bytes,
// just over 2 GiB, while one fewer would fit. The long line is "x=" plus 16,383 bytes, one more
// than 16,384.
TEST(StarDict, ParseIFO) {
  const std::string head = "StarDict's dict ifo file\n";
  const std::string min = "version=3.0.0\nbookname=B\nwordcount=1\nidxfilesize=10\n";
  struct Case {
    const char* name;
    std::string text;
    Error want;
  } cases[] = {
      {"minimal", head + min, {}},
      {"CR line ends, blank lines, blanks around =",
       "StarDict's dict ifo file\rversion = 2.4.2\r\r  \t\rbookname\t=  B \r\nwordcount=1\ridxfilesize=10\r", {}},
      {"unknown key ignored", head + min + "author=x\n", {}},
      {"first key bookname", head + "bookname=B\nversion=3.0.0\nwordcount=1\nidxfilesize=10\n", ErrCorrupt},
      {"repeated key", head + min + "wordcount=1\n", ErrCorrupt},
      {"no key lines", head + "\n\n", ErrCorrupt},
      {"line without =", head + min + "oops\n", ErrCorrupt},
      {"key with a dot", head + min + "a.b=1\n", ErrCorrupt},
      {"wrong first line", "StarDict dict ifo\n" + min, ErrCorrupt},
      {"tree dictionary", "StarDict's treedict ifo file\n" + min, ErrUnsupportedType},
      {"resource storage", "StarDict's storage ifo file\n" + min, ErrUnsupportedType},
      {"version 2.4.1", head + "version=2.4.1\nbookname=B\nwordcount=1\nidxfilesize=10\n", ErrUnsupportedVersion},
      {"empty bookname", head + "version=3.0.0\nbookname=\nwordcount=1\nidxfilesize=10\n", ErrCorrupt},
      {"missing bookname", head + "version=3.0.0\nwordcount=1\nidxfilesize=10\n", ErrCorrupt},
      {"dicttype", head + min + "dicttype=wordnet\n", ErrUnsupportedType},
      {"tdxfilesize", head + min + "tdxfilesize=1\n", ErrUnsupportedType},
      {"missing wordcount", head + "version=3.0.0\nbookname=B\nidxfilesize=10\n", ErrCorrupt},
      {"wordcount not decimal", head + "version=3.0.0\nbookname=B\nwordcount=-1\nidxfilesize=10\n", ErrCorrupt},
      {"wordcount beyond 64 bits",
       head + "version=3.0.0\nbookname=B\nwordcount=18446744073709551616\nidxfilesize=10\n", ErrCorrupt},
      {"idxfilesize 2 GiB", head + "version=3.0.0\nbookname=B\nwordcount=1\nidxfilesize=2147483648\n", {}},
      {"idxfilesize 2 GiB + 1", head + "version=3.0.0\nbookname=B\nwordcount=1\nidxfilesize=2147483649\n", ErrLimit},
      {"synwordcount not decimal", head + min + "synwordcount=x\n", ErrCorrupt},
      {"synwordcount too large", head + min + "synwordcount=357913942\n", ErrCorrupt},
      {"idxoffsetbits 48", head + min + "idxoffsetbits=48\n", ErrUnsupportedOffset},
      {"wordcount above what idxfilesize holds", head + "version=3.0.0\nbookname=B\nwordcount=2\nidxfilesize=13\n",
       ErrCorrupt},
      {"sametypesequence m and x", head + min + "sametypesequence=mx\n", ErrUnsupportedType},
      {"sametypesequence empty", head + min + "sametypesequence=\n", ErrCorrupt},
      {"sametypesequence of 257", head + min + "sametypesequence=" + std::string(257, 'm') + "\n", ErrLimit},
      {"NUL byte", head + min + std::string(1, '\0'), ErrEncoding},
      {"invalid UTF-8", head + min + "x=\xFF\n", ErrEncoding},
      {"line of 16,385 bytes", head + min + "x=" + std::string(16383, 'a') + "\n", ErrLimit},
      {"above 65,536 bytes", head + min + std::string(65536, '\n'), ErrLimit},
  };
  for (const Case& c : cases) {
    auto info = parseIFO(c.text);
    if (!c.want) {
      EXPECT_TRUE(info) << c.name << ": " << info.error().text();
    } else {
      // `!info` is tested first so that `error()` is asked for only on a failed result; the
      // message makes the same choice.
      EXPECT_TRUE(!info && info.error() == c.want) << c.name << ": " << (info ? "ok" : info.error().text());
    }
  }
  // With 64-bit offsets the smallest entry with a one-byte key grows to 1 + 1 + 8 + 4 = 14 bytes,
  // hence the larger idxfilesize here.
  auto info = parseIFO(head + "version=3.0.0\nbookname=B\nwordcount=1\nidxfilesize=14\nidxoffsetbits=64\nsametypesequence=tm\nsynwordcount=0\n");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->OffsetBits, 64);
  EXPECT_EQ(info->SameTypeSequence, "tm");
}

// Without a sequence every field carries its own type byte and ends in NUL. With one, the types
// come from the sequence and the last field runs to the end of the record without a NUL: "a\0b"
// under "mt" gives m = "a" and t = "b", and a NUL after the b is refused. That is why an empty
// record is one empty field under "m" but corrupt under "mt", where the NUL ending the first field
// is absent.
TEST(StarDict, ParseFields) {
  struct Case {
    const char* name;
    std::string rec, seq;
    Error want;
    size_t fields;
  } cases[] = {
      {"sequence m, 0 bytes: one empty field", "", "m", {}, 1},
      {"sequence mt, 0 bytes", "", "mt", ErrCorrupt, 0},
      {"no sequence, 0 bytes", "", "", ErrCorrupt, 0},
      {"sequence mt", std::string("a\0b", 3), "mt", {}, 2},
      {"NUL in the last field of a sequence", std::string("a\0b\0", 4), "mt", ErrCorrupt, 0},
      {"missing NUL", "mabc", "", ErrCorrupt, 0},
      {"unknown type", std::string("xabc\0", 5), "", ErrUnsupportedType, 0},
      {"invalid UTF-8", std::string("m\xC3\0", 3), "", ErrEncoding, 0},
      {"256 fields", std::string(512, '\0').replace(0, 0, ""), "", {}, 256},
      {"257 fields", std::string(514, '\0'), "", ErrLimit, 0},
      {"above 1 MiB", std::string((1 << 20) + 1, 'a'), "m", ErrLimit, 0},
  };
  // 256 fields of type "m" with empty data: "m\0" repeated.
  for (Case& c : cases) {
    // The two field-count rows are recognised by length alone and their content is replaced here:
    // 512 bytes become 256 fields of two bytes, 514 become 257. Any new row of either length would
    // be overwritten as well.
    if (c.rec.size() == 512 || c.rec.size() == 514) {
      std::string r;
      // The explicit length 2 keeps the NUL; built from the bare literal, the string would stop
      // after the "m".
      for (size_t i = 0; i < c.rec.size() / 2; ++i) r += std::string("m\0", 2);
      c.rec = r;
    }
  }
  for (const Case& c : cases) {
    auto f = parseFields(c.rec, c.seq);
    if (!c.want) {
      ASSERT_TRUE(f) << c.name << ": " << f.error().text();
      EXPECT_EQ(f->size(), c.fields) << c.name;
    } else {
      EXPECT_TRUE(!f && f.error() == c.want) << c.name << ": " << (f ? "ok" : f.error().text());
    }
  }
}

// Whole dictionaries that must open, or fail with one value.
TEST(StarDict, OpenRefusals) {
  using Edit = std::function<void(dt::StarDictLayout&, dt::StarDictFiles&, Files&)>;
  // Starts each case from a valid sample, so the edit is the only thing that can make it fail. An
  // edit either swaps single files in the finished set or changes the layout and calls `regen`.
  auto build = [](const Edit& edit, bool gzipIndex = false) {
    dt::StarDictLayout layout = sample();
    dt::StarDictFiles f = dt::writeStarDict(layout);
    Files files = filesOf(f, gzipIndex);
    edit(layout, f, files);
    return files;
  };
  // Replaces the whole set, so changes to the file set have to come after this call. It also goes
  // back to a plain index, whatever `build` was asked for.
  auto regen = [](dt::StarDictLayout& layout, dt::StarDictFiles& f, Files& files) {
    f = dt::writeStarDict(layout);
    files = filesOf(f);
  };
  struct Case {
    const char* name;
    Files files;
    Error want;
  } cases[] = {
      {"wordcount 0, empty index",
       build([&](auto& s, auto& f, auto& fs) {
         // The synonyms have to go as well: with no entries left, their indexes 0 and 1 would
         // point past the end.
         s.entries.clear();
         s.synonyms.clear();
         regen(s, f, fs);
       }),
       {}},
      {"one byte after the last index entry", build([](auto&, auto& f, auto& fs) {
         // The .ifo is changed to state one byte more, so that the size comparison passes and the
         // stray byte is met while entries are read. With 32-bit offsets the sample's index is 14
         // + 13 + 14 = 41 bytes, and the .ifo then says 42.
         const std::string size = "idxfilesize=" + std::to_string(f.idx.size());
         f.ifo.replace(f.ifo.find(size), size.size(), "idxfilesize=" + std::to_string(f.idx.size() + 1));
         fs.IFO = input(f.ifo);
         fs.Index = input(f.idx + "x");
       }),
       ErrCorrupt},
      {"plain index size differs from idxfilesize",
       build([](auto&, auto& f, auto& fs) { fs.Index = input(f.idx + "x"); }), ErrCorrupt},
      {"gzip index of the right expanded size", build([](auto&, auto&, auto&) {}, true), {}},
      {"gzip index expanding to one byte more", build([](auto&, auto& f, auto& fs) {
         // The gzip flag set by `build` stays on and the .ifo still states the right expanded
         // size, so the extra byte shows up only once the member is expanded.
         fs.Index = input(dt::gzipMember(f.idx + "x"));
       }, true),
       ErrCorrupt},
      {"key of 8,192 bytes",
       build([&](auto& s, auto& f, auto& fs) {
         // The long key now stands before "bank" although it sorts after it, so this row also
         // shows that an index out of order still opens.
         s.entries[0].key = std::string(8192, 'k');
         regen(s, f, fs);
       }),
       {}},
      {"key of 8,193 bytes",
       build([&](auto& s, auto& f, auto& fs) {
         s.entries[0].key = std::string(8193, 'k');
         regen(s, f, fs);
       }),
       ErrLimit},
      {"key not UTF-8",
       build([&](auto& s, auto& f, auto& fs) {
         // The byte 0xFF cannot occur anywhere in UTF-8.
         s.entries[0].key = "\xFF";
         regen(s, f, fs);
       }),
       ErrEncoding},
      {"sequence m, record of 0 bytes",
       build([&](auto& s, auto& f, auto& fs) {
         s.sameTypeSequence = "m";
         s.entries = {{"a", ""}, {"b", "text"}};
         regen(s, f, fs);
       }),
       {}},
      {"sequence mt, record of 0 bytes",
       build([&](auto& s, auto& f, auto& fs) {
         s.sameTypeSequence = "mt";
         s.entries = {{"a", ""}};
         // Only one entry is left, so the synonym with index 1 would be a second reason for
         // ErrCorrupt and could hide a missing record check.
         s.synonyms.clear();
         regen(s, f, fs);
       }),
       ErrCorrupt},
      {"no sequence, record of 0 bytes",
       build([&](auto& s, auto& f, auto& fs) {
         s.entries.push_back({"empty", ""});
         regen(s, f, fs);
       }),
       ErrCorrupt},
      {"record running past the data", build([](auto&, auto& f, auto& fs) { fs.Dict = input(f.dict.substr(0, f.dict.size() - 1)); }),
       ErrCorrupt},
      {"synonym pointing at wordcount",
       build([&](auto& s, auto& f, auto& fs) {
         // With three entries the valid indexes are 0 to 2, so 3 is the first one out of range.
         s.synonyms[0].index = 3;
         regen(s, f, fs);
       }),
       ErrCorrupt},
      {"synwordcount without a .syn file", build([](auto&, auto&, auto& fs) { fs.Syn = Input{}; }), ErrCorrupt},
      {".syn entries while synwordcount is missing", build([&](auto& s, auto& f, auto& fs) {
         // The old synonym bytes are saved first because `regen` overwrites `f`; they are put back
         // afterwards beside an .ifo written for no synonyms.
         const std::string syn = f.syn;
         s.synonyms.clear();
         regen(s, f, fs);
         fs.Syn = input(syn);
       }),
       ErrCorrupt},
      {"wrong expected digest for .syn", build([](auto&, auto& f, auto& fs) {
         // The first three digests are right, so the error can come only from the fourth file.
         fs.IFO.SHA256 = sha256(f.ifo);
         fs.Index.SHA256 = sha256(f.idx);
         fs.Dict.SHA256 = sha256(f.dict);
         fs.Syn.SHA256 = sha256(f.syn + "x");
       }),
       ErrChecksum},
      {"right expected digests", build([](auto&, auto& f, auto& fs) {
         // Index and data carry no digest here, which must not count as a mismatch.
         fs.IFO.SHA256 = sha256(f.ifo);
         fs.Syn.SHA256 = sha256(f.syn);
       }),
       {}},
      {"negative size", build([](auto&, auto&, auto& fs) { fs.Dict.Size = -1; }), ErrInvalidArgument},
      {"absent data reader", build([](auto&, auto&, auto& fs) { fs.Dict.Reader = nullptr; }), ErrInvalidArgument},
      {".syn digest without a reader",
       build([](auto&, auto&, auto& fs) { fs.Syn = Input{nullptr, 0, Sha256Digest{}}; }), ErrInvalidArgument},
      {"sizes above 2 GiB", build([](auto&, auto&, auto& fs) {
         // The data size is exactly 2 GiB, so the other files take the total above it. The reader
         // behind it holds a single byte, so the refusal has to rest on the stated size.
         fs.Dict = Input{io::TestReaderAt::of("x"), (int64_t{1} << 31), std::nullopt};
       }),
       ErrLimit},
      {".ifo above 64 KiB", build([](auto&, auto&, auto& fs) { fs.IFO = input(std::string(65537, '\n')); }),
       ErrLimit},
      {"dictzip flag on a plain data file", build([](auto&, auto&, auto& fs) { fs.Dictzip = true; }), ErrCorrupt},
  };
  for (const Case& c : cases) {
    auto r = Open(Context::background(), c.files);
    if (!c.want) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      EXPECT_TRUE(!r && r.error() == c.want) << c.name << ": " << (r ? "ok" : r.error().text());
    }
  }
}

TEST(StarDict, VisitorErrorComesBackUnchanged) {
  auto r = Open(Context::background(), filesOf(dt::writeStarDict(sample())));
  ASSERT_TRUE(r);
  const Error stop = newError("stop here");
  int seen = 0;
  // The visitor stops at the first of three entries; a count of 1 shows that it was not called
  // again after its error.
  Error err = (*r)->Walk(Context::background(), [&](const Headword&) { return ++seen == 1 ? stop : Error{}; });
  EXPECT_TRUE(err == stop);
  EXPECT_EQ(seen, 1);
  err = (*r)->WalkSynonyms(Context::background(), [&](const Synonym&) { return stop; });
  EXPECT_TRUE(err == stop);
  EXPECT_TRUE((*r)->Walk(Context::background(), nullptr) == ErrInvalidArgument);
  EXPECT_TRUE((*r)->WalkSynonyms(Context::background(), nullptr) == ErrInvalidArgument);
}

TEST(StarDict, ReadRefusesHeadwordsOutsideTheData) {
  const dt::StarDictFiles f = dt::writeStarDict(sample());
  auto r = Open(Context::background(), filesOf(f));
  ASSERT_TRUE(r);
  const auto n = static_cast<uint64_t>(f.dict.size());
  // Each row breaks one bound. An offset of n + 1 is refused even for 0 bytes, and 1 + n ends one
  // byte past the data. The row above 1 MiB also runs past this small file but wants ErrLimit, so
  // the size limit has to be tested before the range. UINT64_MAX + 1 wraps to 0, so a plain check
  // of offset + size against n would let it through.
  struct Case {
    uint64_t off;
    uint32_t size;
    Error want;
  } cases[] = {{n + 1, 0, ErrCorrupt}, {n, 1, ErrCorrupt}, {1, static_cast<uint32_t>(n), ErrCorrupt},
               {0, (1u << 20) + 1, ErrLimit}, {UINT64_MAX, 1, ErrCorrupt}};
  for (const Case& c : cases) {
    auto got = (*r)->Read(Context::background(), Headword{"", 0, c.off, c.size});
    EXPECT_TRUE(!got && got.error() == c.want) << c.off << "+" << c.size;
  }
  // The range asked for lies inside the data, so the cancelled context is what has to end the
  // read.
  auto cancelled = Context::background().withCancel();
  cancelled.cancel();
  auto got = (*r)->Read(cancelled, Headword{"", 0, 0, 1});
  EXPECT_TRUE(!got && got.error() == ErrCanceled);
}

TEST(StarDict, CloseEndsLaterOperationsButKeepsInfo) {
  auto r = Open(Context::background(), filesOf(dt::writeStarDict(sample())));
  ASSERT_TRUE(r);
  // A walk that has its snapshot finishes even though Close runs meanwhile.
  int seen = 0;
  // Close is called from the walk's own visitor, on the same thread, so a walk that made Close
  // wait until it ended would hang here.
  EXPECT_FALSE((*r)->Walk(Context::background(), [&](const Headword&) {
    if (++seen == 1) (*r)->Close();
    return Error{};
  }));
  EXPECT_EQ(seen, 3);
  (*r)->Close();
  // The Reader keeps its own copy of the Info apart from the layout, so dropping the layout does
  // not touch it.
  EXPECT_EQ((*r)->info().BookName, "Sample");
  EXPECT_TRUE((*r)->Walk(Context::background(), [](const Headword&) { return Error{}; }) == ErrClosed);
  EXPECT_TRUE((*r)->WalkSynonyms(Context::background(), [](const Synonym&) { return Error{}; }) == ErrClosed);
  auto got = (*r)->Read(Context::background(), Headword{"", 0, 0, 1});
  EXPECT_TRUE(!got && got.error() == ErrClosed);
}

// No result is asserted, since how many reads get in before Close depends on timing; the test is
// that the race ends without a crash or a hang. One byte is not a whole record, so these reads can
// fail while the Reader is still open, and only ErrClosed ends a thread's loop.
TEST(StarDict, CloseRacingReads) {
  auto r = Open(Context::background(), filesOf(dt::writeStarDict(sample())));
  ASSERT_TRUE(r);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto got = (*r)->Read(Context::background(), Headword{"", 0, 0, 1});
        if (!got && got.error() == ErrClosed) break;
      }
    });
  }
  (*r)->Close();
  // The threads use `r` by reference, so they have to be joined before it goes out of scope.
  for (auto& t : threads) t.join();
}

// Every k-th read failing gives "io" or "corrupt" (a short read), never success, until k passes
// the reads a whole Open makes.
TEST(StarDict, KthReadFailureSweep) {
  const dt::StarDictFiles f = dt::writeStarDict(sample());
  for (const bool gz : {false, true}) {
    for (int which = 0; which < 4; ++which) {
      bool passed = false;
      // Each k gets a fresh set of files with one reader that fails at its k-th read. The first k
      // for which Open succeeds lies past its last read of that file and ends the sweep; if that
      // has not happened by k = 49, the check on `passed` fails.
      for (int64_t k = 1; k < 50 && !passed; ++k) {
        Files files = filesOf(f, gz);
        Input* in[] = {&files.IFO, &files.Index, &files.Dict, &files.Syn};
        // The cast holds because `input` makes every reader a StringReaderAt. A switch to another
        // reader type there would have to change this line too.
        const auto& p = std::static_pointer_cast<const io::StringReaderAt>(in[which]->Reader);
        auto t = io::TestReaderAt::of(p->data());
        t->failRead(k);
        in[which]->Reader = std::shared_ptr<const io::ReaderAt>(std::move(t));
        auto r = Open(Context::background(), files);
        if (r) {
          passed = true;
          continue;
        }
        const Error e = r.error();
        EXPECT_TRUE(e == ErrIO || e == ErrCorrupt) << "file " << which << " gzip " << gz << " k " << k << ": " << e.text();
      }
      EXPECT_TRUE(passed) << "file " << which;
    }
  }
}

// Generated dictionaries (case variants, duplicates in runs longer than the sparse table's
// stride, synonyms pointing anywhere) searched through the sparse table and walked in full:
// Find, FindSynonyms and Entry must give exactly what a filtered walk gives.
TEST(StarDict, SparseTableAnswersAsTheWalk) {
  // The keys include pairs that differ only in ASCII case, which stand side by side in StarDict's
  // order but far apart in byte order, so a lookup has to compare bytes and not just folded text.
  // The accented pairs check that folding stops at ASCII.
  const std::vector<std::string> pool = {"a", "A", "ab", "Ab", "AB", "aB", "abc", "b", "B", "b-c", "ä", "Ä", "z", "zz", "Zz", "é"};
  auto sortBy = [](int order, std::vector<std::string>& keys, std::mt19937& rng) {
    if (order == 1) std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) { return compareKeys(a, b) < 0; });
    if (order == 2) std::sort(keys.begin(), keys.end());
    if (order == 0) std::shuffle(keys.begin(), keys.end(), rng);
  };
  // A fixed seed lets a failing round be run again with the same data.
  std::mt19937 rng(48);
  for (int round = 0; round < 24; ++round) {
    // The remainders by 3 and by 2 together repeat every six rounds, so 24 rounds run each order
    // with a plain and with a gzip index four times.
    const int order = round % 3;  // 0 shuffled, 1 StarDict's order, 2 bytes
    const bool gz = round % 2 == 1;
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> keys;
    const size_t n = 1 + rng() % 200;
    for (size_t i = 0; i < n; ++i) {
      // Now and then a long run of one key, so that runs cross the table's marks.
      const std::string k = pool[rng() % pool.size()];
      // 40 copies are more than the stride of 32, so once sorted such a run covers at least one
      // mark, and a search that began at the last mark with an equal key would miss the copies
      // before it.
      const size_t copies = rng() % 10 == 0 ? 40 : 1;
      for (size_t j = 0; j < copies; ++j) keys.push_back(k);
    }
    sortBy(order, keys, rng);
    dt::StarDictLayout layout;
    // The text is numbered so that duplicates of one key can still be told apart by their records
    // and offsets.
    for (size_t i = 0; i < keys.size(); ++i) layout.entries.push_back({keys[i], dt::starDictFields({{'m', "r" + std::to_string(i)}})});
    if (rng() % 4 != 0) {
      std::vector<std::string> synKeys;
      for (size_t i = 0, m = rng() % 80; i < m; ++i) synKeys.push_back(pool[rng() % pool.size()] + (rng() % 2 ? "s" : ""));
      sortBy(order, synKeys, rng);
      // The target is any entry, whatever its key, because a synonym is tied to its entry by
      // position alone.
      for (const std::string& k : synKeys) layout.synonyms.push_back({k, static_cast<uint32_t>(rng() % keys.size())});
    }
    auto r = Open(Context::background(), filesOf(dt::writeStarDict(layout), gz));
    ASSERT_TRUE(r) << r.error().text();
    auto l = (*r)->snapshot();
    ASSERT_TRUE(l);
    // A sorted file not recognised as such would be walked instead, and the comparisons below
    // would pass without using the table. Which order was found is left open, since a short or
    // all-lower-case list can satisfy both. Shuffled files are not checked because they can be in
    // order by chance.
    if (order != 0) {
      EXPECT_NE((*l)->index.sorted, 0);
    }
    const Walked all = walkAll(**r);
    ASSERT_EQ(all.words.size(), keys.size());

    // Besides the keys themselves this tries misses on every side: the index has no key ending in
    // "s", though the synonyms may; the empty string sorts before every key; and 0x7F sorts after
    // the ASCII keys but before the accented ones, which start with 0xC3.
    std::vector<std::string> words = pool;
    for (const std::string& w : pool) words.push_back(w + "s");
    words.push_back("");
    words.push_back("\x7f");
    for (const std::string& w : words) {
      SCOPED_TRACE(w);
      // The lists are compared whole, so a missing duplicate, an extra hit or a wrong order each
      // fail.
      std::vector<uint64_t> want, got;
      for (const Headword& h : all.words) {
        if (h.Key == w) want.push_back(h.Index);
      }
      ASSERT_FALSE((*r)->Find(Context::background(), w, [&](const Headword& h) {
        EXPECT_EQ(h.Key, w);
        EXPECT_EQ(h.Offset, all.words[h.Index].Offset);
        EXPECT_EQ(h.Size, all.words[h.Index].Size);
        got.push_back(h.Index);
        return Error{};
      }));
      EXPECT_EQ(got, want);
      std::vector<uint32_t> wantSyn, gotSyn;
      for (const Synonym& s : all.synonyms) {
        if (s.Key == w) wantSyn.push_back(s.Index);
      }
      ASSERT_FALSE((*r)->FindSynonyms(Context::background(), w, [&](const Synonym& s) {
        EXPECT_EQ(s.Key, w);
        gotSyn.push_back(s.Index);
        return Error{};
      }));
      EXPECT_EQ(gotSyn, wantSyn);
    }
    for (uint64_t i = 0; i < keys.size(); ++i) {
      auto h = (*r)->Entry(Context::background(), i);
      ASSERT_TRUE(h) << h.error().text();
      EXPECT_EQ(h->Key, all.words[i].Key);
      EXPECT_EQ(h->Index, i);
      EXPECT_EQ(h->Offset, all.words[i].Offset);
      EXPECT_EQ(h->Size, all.words[i].Size);
    }
    // Positions count from 0, so the number of entries is the first one past the end.
    EXPECT_TRUE((*r)->Entry(Context::background(), keys.size()).error() == ErrInvalidArgument);
  }
}

// A visitor's error ends a search and comes back unchanged, as it does a walk.
TEST(StarDict, SearchVisitorErrorComesBackUnchanged) {
  dt::StarDictLayout layout;
  // The stop comes at the 40th hit, beyond the first 32 entries, so the error also has to get
  // through after the search has passed a mark.
  for (int i = 0; i < 100; ++i) layout.entries.push_back({"same", dt::starDictFields({{'m', "r"}})});
  auto r = Open(Context::background(), filesOf(dt::writeStarDict(layout)));
  ASSERT_TRUE(r);
  const Error stop = newError("stop here");
  int seen = 0;
  EXPECT_TRUE((*r)->Find(Context::background(), "same", [&](const Headword&) { return ++seen == 40 ? stop : Error{}; }) == stop);
  EXPECT_EQ(seen, 40);
  EXPECT_TRUE((*r)->Find(Context::background(), "same", nullptr) == ErrInvalidArgument);
}

// Files made by Debian's own tools read the same as the plain ones.
class DebianTools : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT here keeps the test body from running, but TearDown still runs, so
  // `dir_` is set only once the directory exists.
  void SetUp() override {
    if (std::system("command -v dictzip >/dev/null 2>&1 && command -v gzip >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "dictzip or gzip not installed (scripts/debian-packages.txt)";
    }
    // `mkdtemp` writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/dv-stardict-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string dir_;
};

// A file that cannot be opened gives an empty string and no error, which is why the caller checks
// both results for being empty.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(DebianTools, DictzipAndGzipReadLikePlainFiles) {
  dt::StarDictLayout layout = sample();
  // Enough data for several dictzip chunks (its chunks hold about 58 KB).
  for (int i = 0; i < 400; ++i) {
    // 400 records of 40 words, each 6 to 9 bytes long with its blank, make between 96,000 and
    // 144,000 bytes, more than one chunk holds.
    std::string text;
    for (int j = 0; j < 40; ++j) text += "word" + std::to_string(i * 7 + j) + " ";
    layout.entries.push_back({"w" + std::to_string(i), dt::starDictFields({{'m', text}})});
  }
  const dt::StarDictFiles f = dt::writeStarDict(layout);
  {
    // Each stream is a temporary that is closed at the end of its statement, so both files are
    // complete on disk before the tools run.
    std::ofstream(dir_ + "/d.dict", std::ios::binary) << f.dict;
    std::ofstream(dir_ + "/d.idx", std::ios::binary) << f.idx;
  }
  // `-k` keeps the input files, and `&&` makes the exit status 0 only if both tools succeeded.
  ASSERT_EQ(std::system(("cd '" + dir_ + "' && dictzip -k d.dict && gzip -k -9 d.idx").c_str()), 0);
  const std::string dz = slurp(dir_ + "/d.dict.dz"), igz = slurp(dir_ + "/d.idx.gz");
  ASSERT_FALSE(dz.empty());
  ASSERT_FALSE(igz.empty());

  auto plain = Open(Context::background(), filesOf(f));
  ASSERT_TRUE(plain) << plain.error().text();
  // The .ifo and the synonyms stay those of the plain set: idxfilesize states the expanded size,
  // so compressing the index does not change it.
  Files files = filesOf(f);
  files.Dict = input(dz);
  files.Dictzip = true;
  files.Index = input(igz);
  files.IndexGzip = true;
  auto packed = Open(Context::background(), files);
  ASSERT_TRUE(packed) << packed.error().text();
  // The size is that of the expanded data, while the digest below covers the compressed file as
  // stored.
  EXPECT_EQ((*packed)->info().DictBytes, static_cast<int64_t>(f.dict.size()));
  EXPECT_EQ((*packed)->info().Hashes[2], sha256(dz));

  const Walked a = walkAll(**plain), b = walkAll(**packed);
  ASSERT_EQ(a.words.size(), b.words.size());
  // Offsets refer to the expanded data, so both readers must return the same fields for the same
  // entry, whichever chunks the packed one has to expand.
  for (size_t i = 0; i < a.words.size(); ++i) {
    ASSERT_EQ(a.words[i].Key, b.words[i].Key);
    auto fa = (*plain)->Read(Context::background(), a.words[i]);
    auto fb = (*packed)->Read(Context::background(), b.words[i]);
    ASSERT_TRUE(fa && fb);
    ASSERT_EQ(fa->size(), fb->size());
    for (size_t j = 0; j < fa->size(); ++j) EXPECT_EQ((*fa)[j].Data, (*fb)[j].Data);
  }
}

}  // namespace
}  // namespace dovira::stardict

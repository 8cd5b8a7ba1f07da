/*
 * Runs Parse over CSV text held in strings and over readers that deliver little at a time, fail or
 * generate their bytes, then checks the callback's records and the returned Source or error. The
 * table tests go through parse(), which gathers both outcomes in one Parsed, while tests that need
 * a special reader or callback call Parse directly. Byte counts and hashes are compared with the
 * whole raw input, since Parse hashes what it reads and not what it keeps. The last test leaves
 * parsing aside and pins lookupKey on chosen characters.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_reader.h"
#include "dictfmt/csvdict/csvdict.h"

namespace dovira::csvdict {
namespace {

// 46 bytes with its line feed; the offsets in the 2 GiB test below depend on this length.
const std::string kHeader = "word,phonetic,definition,translation,exchange\n";

struct Parsed {
  Error err;
  Source src;
  // Records delivered before any error, so this can be non-empty while err is set.
  std::vector<Record> rows;
};

Parsed parse(std::string_view csv, const Context& ctx = Context::background()) {
  io::StringReader r(csv);
  Parsed p;
  auto res = Parse(ctx, &r, [&](const Record& rec) {
    // The copy is needed: Parse reuses one Record and swaps new values into it for the next row.
    p.rows.push_back(rec);
    return Error();
  });
  if (res) {
    p.src = *res;
  } else {
    p.err = res.error();
  }
  return p;
}

Record rec(std::string w, std::string p = "", std::string d = "", std::string t = "", std::string e = "") {
  // Filled by position, so reordering the members of Record would move expected values into the
  // wrong fields.
  return Record{std::move(w), std::move(p), std::move(d), std::move(t), std::move(e)};
}

// Blank lines are skipped both before the header and between rows. Inside quotes a line feed or CR
// LF is data, because nextRecord ends a line, and drops its CR, only while no quote is open. A
// doubled quote flips that state twice and so leaves it unchanged. Values are never trimmed:
// blank() only tests the word, so " a " arrives with its spaces.
TEST(ParseTest, AcceptedShapes) {
  struct Case {
    const char* name;
    std::string csv;
    std::vector<Record> want;
  } cases[] = {
      {"CR LF and LF alike, blank lines skipped", "\n\r\n" + std::string("word,phonetic,definition,translation,exchange\r\n\r\na,1,2,3,4\r\n\nb,,,,\n\n"),
       {rec("a", "1", "2", "3", "4"), rec("b")}},
      {"quoted field spans lines", kHeader + "a,,\"line one\nline two\r\nthree\",,\n", {rec("a", "", "line one\nline two\r\nthree")}},
      {"doubled quotes", kHeader + "a,,\"say \"\"hi\"\" now\",,\n", {rec("a", "", "say \"hi\" now")}},
      {"commas inside quotes", kHeader + "\"a, b\",,,,\n", {rec("a, b")}},
      {"other order, extra column, values by name", "exchange,extra,translation,word,definition,phonetic\ne,x,t,w,d,p\n",
       {rec("w", "p", "d", "t", "e")}},
      {"quoted header names", "\"word\",\"phonetic\",definition,\"translation\",exchange\na,,,,\n", {rec("a")}},
      {"last line without line feed", kHeader + "a,,,,\nb,,,,z", {rec("a"), rec("b", "", "", "", "z")}},
      {"header only", kHeader, {}},
      {"values kept as written", kHeader + " a ,  ,\"\",,\n", {rec(" a ", "  ")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.csv);
    ASSERT_FALSE(p.err) << p.err.text();
    EXPECT_EQ(p.rows, c.want);
    EXPECT_EQ(p.src.Records, c.want.size());
    // Skipped blank lines and dropped CRs count too, as Input counts bytes on arrival, before
    // lines are formed.
    EXPECT_EQ(p.src.Bytes, static_cast<int64_t>(c.csv.size()));
    EXPECT_EQ(p.src.SHA256, sha256(c.csv));
  }
}

// A CR is dropped only in front of a line feed, so one at the end of the input stays in the line
// and fields() refuses it. An unclosed quote makes the rest of the input one line, in which no
// closing quote is found. Two empty header names clash in the map like any other duplicate.
TEST(ParseTest, RefusedShapes) {
  // 4 + 1048572 + 1 = 1048577 bytes. nextRecord holds one byte over the limit, since it could be a
  // CR about to be dropped, and refuses this line only on reaching its line feed.
  std::string longLine = kHeader + "a,,," + std::string(1048576 - 4, 'x') + ",\n";  // 1 MiB + 1 byte
  std::string many = "word,phonetic,definition,translation,exchange";
  for (int i = 5; i < 257; ++i) many += ",c" + std::to_string(i);
  struct Case {
    const char* name;
    std::string csv;
    Error want;
  } cases[] = {
      {"empty input", "", ErrInvalidCSV},
      {"only a byte-order mark", "\xEF\xBB\xBF", ErrInvalidCSV},
      {"only blank lines", "\n\r\n\n", ErrInvalidCSV},
      {"capital in a header name", "Word,phonetic,definition,translation,exchange\n", ErrInvalidCSV},
      {"space before a header name", " word,phonetic,definition,translation,exchange\n", ErrInvalidCSV},
      {"missing column", "word,phonetic,definition,translation\n", ErrInvalidCSV},
      {"duplicate header name", "word,phonetic,definition,translation,exchange,word\n", ErrInvalidCSV},
      {"duplicate empty header name", "word,phonetic,definition,translation,exchange,,\n", ErrInvalidCSV},
      {"trailing comma gives a field too many", kHeader + "a,,,,,\n", ErrInvalidCSV},
      {"field too few", kHeader + "a,,,\n", ErrInvalidCSV},
      {"word of spaces", kHeader + "   ,,,,\n", ErrInvalidCSV},
      {"word of Unicode white space", kHeader + "\xE3\x80\x80\xC2\xA0,,,,\n", ErrInvalidCSV},
      {"stray quote", kHeader + "a\"b,,,,\n", ErrInvalidCSV},
      {"text after closing quote", kHeader + "\"a\"b,,,,\n", ErrInvalidCSV},
      {"unclosed quote", kHeader + "\"a,,,,\n", ErrInvalidCSV},
      {"lone CR ends an unquoted field", kHeader + "a,,,,e\r", ErrInvalidCSV},
      {"lone CR after a quoted field", kHeader + "a,,,,\"e\"\r", ErrInvalidCSV},
      {"CR inside an unquoted field", kHeader + "a\rb,,,,\n", ErrInvalidCSV},
      {"invalid UTF-8", kHeader + "caf\xE9,,,,\n", ErrInvalidUTF8},
      {"surrogate in UTF-8", kHeader + "\xED\xA0\x80,,,,\n", ErrInvalidUTF8},
      {"overlong UTF-8", kHeader + "\xC0\xAF,,,,\n", ErrInvalidUTF8},
      {"line over 1 MiB", longLine, ErrLimit},
      {"257 fields", many + ",c257\n", ErrLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.csv);
    EXPECT_TRUE(is(p.err, c.want)) << p.err.text();
    // A failed Parse returns no partial count or hash, so src keeps its defaults.
    EXPECT_EQ(p.src, Source{});
  }
}

TEST(ParseTest, LineAndFieldLimitsAreInclusive) {
  // A row line of exactly 1 MiB, and a header of exactly 256 fields.
  std::string row = "a,,," + std::string(1048576 - 5, 'x') + ",";
  // 4 + 1048571 + 1 bytes, one fewer than the refused line above.
  ASSERT_EQ(row.size(), 1048576u);
  Parsed p = parse(kHeader + row + "\n");
  ASSERT_FALSE(p.err) << p.err.text();
  EXPECT_EQ(p.rows.at(0).Translation.size(), 1048576u - 5);

  std::string header = "word,phonetic,definition,translation,exchange";
  std::string line = "w,,,,";
  // Adds 251 columns to the first five, and as many commas to the row. The field limit is tested
  // before a field is begun, so the 256th passes when the line ends with it.
  for (int i = 5; i < 256; ++i) {
    header += ",c" + std::to_string(i);
    line += ",";
  }
  p = parse(header + "\n" + line + "\n");
  ASSERT_FALSE(p.err) << p.err.text();
  EXPECT_EQ(p.rows.size(), 1u);
}

TEST(ParseTest, ByteOrderMarkIsSkippedButCounted) {
  std::string plain = kHeader + "a,,,,\n";
  Parsed without = parse(plain);
  Parsed with = parse("\xEF\xBB\xBF" + plain);
  ASSERT_FALSE(with.err);
  EXPECT_EQ(with.rows, without.rows);
  // 52 bytes without the mark, 55 with it.
  EXPECT_EQ(with.src.Bytes, without.src.Bytes + 3);
  EXPECT_EQ(with.src.SHA256, sha256("\xEF\xBB\xBF" + plain));
  // A mark arriving one byte per read is still recognised.
  auto r = io::TestReaderAt::of("\xEF\xBB\xBF" + plain);
  // Parse must keep reading until three bytes are buffered; comparing after the first read would
  // leave the mark in front of "word" and the column would not be found.
  r->capReads(1);
  io::SectionReader seq(*r, 0, r->size());
  std::vector<Record> rows;
  auto src = Parse(Context::background(), &seq, [&](const Record& x) {
    rows.push_back(x);
    return Error();
  });
  ASSERT_TRUE(src) << src.error().text();
  EXPECT_EQ(rows, without.rows);
}

TEST(ParseTest, ErrorsOfReaderCallbackAndTokenComeBackUnchanged) {
  std::string csv = kHeader + "a,,,,\nb,,,,\n";
  auto r = io::TestReaderAt::of(csv);
  // With short reads the 58-byte text cannot arrive at once, so the failure is met partway
  // through.
  r->capReads(8);
  r->failRead(4);
  io::SectionReader seq(*r, 0, r->size());
  auto res = Parse(Context::background(), &seq, [](const Record&) { return Error(); });
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), io::ErrTestRead));

  Error stop = newError("stop here");
  int calls = 0;
  io::StringReader sr(csv);
  res = Parse(Context::background(), &sr, [&](const Record&) {
    ++calls;
    // Returned on the first of two rows; a second call would mean Parse went on after the
    // callback's error.
    return stop;
  });
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), stop));
  EXPECT_EQ(calls, 1);

  Context ctx = Context::background().withCancel();
  // nextRecord looks at the token before it takes the first byte of a line, so no row is needed to
  // notice this.
  ctx.cancel();
  EXPECT_TRUE(is(parse(csv, ctx).err, ErrCanceled));

  EXPECT_TRUE(is(Parse(Context::background(), nullptr, [](const Record&) { return Error(); }).error(),
                 ErrInvalidArgument));
}

// Input above 2 GiB: the reading stops at 2 GiB + 1 bytes, cutting the last line. That cut line
// must give the limit error, never be split or handed to the callback.
TEST(ParseTest, InputOverTwoGiBIsTheLimitErrorNotACutRow) {
  // Rows of 4 KiB, all with the same exchange value; the cut falls inside one.
  const std::string head = kHeader;
  std::string row = "w,p,d,t,";
  // 8 + 4087 + 1 = 4096 bytes, the last being the line feed.
  row += std::string(4096 - row.size() - 1, 'e') + "\n";
  const int64_t total = (int64_t{1} << 31) + 1 + 200;  // more than the limit
  // Bytes are computed from their offset, so the input never has to exist in memory. Offset 50,
  // for example, is byte 4 of the first row, as 50 - 46 = 4.
  io::TestReaderAt big(total, [&](int64_t off, char* buf, size_t n) {
    for (size_t i = 0; i < n;) {
      int64_t at = off + static_cast<int64_t>(i);
      if (at < static_cast<int64_t>(head.size())) {
        buf[i++] = head[static_cast<size_t>(at)];
        continue;
      }
      int64_t inRow = (at - static_cast<int64_t>(head.size())) % static_cast<int64_t>(row.size());
      size_t k = std::min(n - i, row.size() - static_cast<size_t>(inRow));
      std::memcpy(buf + i, row.data() + inRow, k);
      i += k;
    }
  });
  // Where the cut falls: inside the last field of a row, so the cut line still has five fields.
  int64_t cutInRow = ((int64_t{1} << 31) + 1 - static_cast<int64_t>(head.size())) % static_cast<int64_t>(row.size());
  // The cut is at byte 4051 of a row, past the 8 bytes of "w,p,d,t,". Split by mistake, such a
  // line would pass as a valid row with a short exchange value, which is what the callback counts.
  ASSERT_GT(cutInRow, 8);
  io::SectionReader seq(big, 0, total);
  std::string wantExchange = row.substr(8, row.size() - 9);
  uint64_t rows = 0, cut = 0;
  auto res = Parse(Context::background(), &seq, [&](const Record& r) {
    ++rows;
    if (r.Exchange != wantExchange) ++cut;
    return Error();
  });
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), ErrLimit)) << res.error().text();
  EXPECT_EQ(cut, 0u);
  // 524287 whole rows come before the cut; the bound shows that the limit was not reported early.
  EXPECT_GT(rows, 500000u);
}

// Keys stored in existing indexes are checked against this function at every open: a change of
// the Unicode tables under it would make those indexes refuse to open.
TEST(LookupKeyTest, PinnedOnCharactersWhoseMappingCouldMove) {
  // Bytes are escaped because composed and decomposed forms look alike in source. Some literals
  // are split before an "e", which the hex escape would otherwise take in as another digit.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"\xC4\xB0stanbul", "istanbul"},                // İ: simple lower case is plain i
      {"Stra\xC3\x9F" "e", "stra\xC3\x9F" "e"},       // ß stays (no full folding to ss)
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},  // ΣΑΣ: final Σ is σ, not ς
      {"\xC7\x84", "\xC7\x86"},                        // Ǆ -> ǆ
      {"\xC7\x85", "\xC7\x86"},                        // ǅ (title case) -> ǆ
      {"Cafe\xCC\x81", "caf\xC3\xA9"},                 // e + combining acute -> é
      {"\xE2\x84\xAB", "\xC3\xA5"},                    // Ångström sign -> å
      {"\xE3\x80\x80 Apple\t\n", "apple"},             // Unicode white space trimmed
      {" \xC2\xA0 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lookupKey(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace dovira::csvdict

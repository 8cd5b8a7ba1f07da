// The index build against a plain reference: every record keyed with the Unicode key function,
// all of them sorted in memory and encoded in one go. Whatever runs and merges the build goes
// through, its bytes must be the reference's.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_reader.h"
#include "dictfmt/csvdict/csvdict.h"
#include "dictfmt/csvdict/internal.h"
#include "vocab/identity.h"

namespace dovira::csvdict {
namespace {

using internal::getU32;
using internal::getU64;
using internal::putU32;
using internal::putU64;

std::string u64(uint64_t v) {
  char b[8];
  putU64(b, v);
  return std::string(b, 8);
}

std::string u32(uint32_t v) {
  char b[4];
  putU32(b, v);
  return std::string(b, 4);
}

// The index of `csv` made the plain way, or the error the parse or a key ends with.
Result<std::string> referenceIndex(const std::string& csv, Info* info = nullptr) {
  struct Row {
    std::string key;
    uint64_t ordinal;
    Record rec;
  };
  std::vector<Row> rows;
  io::StringReader r(csv);
  auto src = Parse(Context::background(), &r, [&](const Record& rec) -> Error {
    std::string key = vocab::LookupKey(rec.Word);
    if (key.empty() || key.size() > 1048576) return ErrLimit;
    rows.push_back({std::move(key), rows.size() + 1, rec});
    return {};
  });
  if (!src) return src.error();
  std::sort(rows.begin(), rows.end(),
            [](const Row& a, const Row& b) { return std::tie(a.key, a.ordinal) < std::tie(b.key, b.ordinal); });
  std::string table, area;
  for (const Row& row : rows) {
    table += u64(area.size());
    const std::string* f[6] = {&row.key, &row.rec.Word, &row.rec.Phonetic, &row.rec.Definition,
                               &row.rec.Translation, &row.rec.Exchange};
    area += u64(row.ordinal);
    for (const std::string* x : f) area += u32(static_cast<uint32_t>(x->size()));
    for (const std::string* x : f) area += *x;
  }
  table += u64(area.size());
  const std::string body = table + area;
  std::string h = "DVCSV001" + u32(1) + u32(1) + u32(1) + u32(160) + u64(rows.size()) +
                  u64(static_cast<uint64_t>(src->Bytes)) + u64(area.size());
  h.append(reinterpret_cast<const char*>(src->SHA256.data()), 32);
  Sha256Digest bodyDigest = sha256(body);
  h.append(reinterpret_cast<const char*>(bodyDigest.data()), 32);
  Sha256Digest headDigest = sha256(h);
  h.append(reinterpret_cast<const char*>(headDigest.data()), 32);
  h.append(16, '\0');
  if (info != nullptr) {
    info->Source = *src;
    info->IndexVersion = info->ParserVersion = info->NormalizationVersion = 1;
    info->IndexBytes = static_cast<int64_t>(h.size() + body.size());
  }
  return h + body;
}

std::string csvField(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Headwords that meet in every way the order cares about: duplicates, case and normalization
// variants, white space around them, keys sharing long prefixes or ending around the eighth
// byte, control characters and NUL, non-ASCII keys, and long ones.
std::string headword(std::mt19937& rng) {
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  auto letters = [&](std::string_view alphabet, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  switch (rng() % 9) {
    case 0:
    case 1:
      return letters("abAB", 1 + rng() % 4);
    case 2:
      return std::string(30, 'k') + letters("xyXY", 1 + rng() % 3);
    case 3:
      return pick({"abcdefg", "abcdefgh", "ABCDEFGH", "abcdefgh\x01", "abcdefghi", "abcdefg\x7f", "abcdefgH"}) +
             pick({"", "", "a", "A"});
    case 4:
      return pick({"a", "A", "ab"}) + pick({std::string("\0", 1), "\x01", "\x1c", "\x7f", "-", "'"}) +
             pick({"", "x"});
    case 5:
      return pick({"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "e\xCC\x81t\xC3\xA9", "E\xCC\x81T\xC3\x89",
                   "Stra\xC3\x9F" "e", "STRASSE", "strasse", "\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82",
                   "\xC4\xB0stanbul", "istanbul", "\xC7\x85", "\xC7\x86", "\xE2\x84\xAB", "\xC3\xA5", "\xE9\x87\x8A"});
    case 6:
      return pick({" ", "\t", "\xC2\xA0", "\xE3\x80\x80", "\x0b", ""}) + letters("abAB", 1 + rng() % 3) +
             pick({" ", "\t", "\xC2\x85", "\x0c", "\r", ""});
    case 7:
      return std::string(2000 + rng() % 3, 'L') + letters("lL", 1 + rng() % 2);
    default:
      return letters("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", 1 + rng() % 12);
  }
}

std::string generatedCSV(uint32_t seed, int rows) {
  std::mt19937 rng(seed);
  std::string csv = "exchange,word,phonetic,definition,translation,extra\n";
  for (int i = 0; i < rows; ++i) {
    std::string def = "meaning " + std::to_string(i);
    if (rng() % 5 == 0) def += ", with \"quotes\"\nand a second line";
    if (rng() % 7 == 0) def.clear();
    csv += csvField(rng() % 3 ? "" : "s:x") + "," + csvField(headword(rng)) + "," + csvField(rng() % 2 ? "" : "/p/") + "," +
           csvField(def) + "," + csvField(rng() % 2 ? "\xE9\x87\x8A\xE4\xB9\x89" : "") + ",x\n";
  }
  return csv;
}

class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("DOVIRA_TEST_TMP");
    std::string root = base ? base : "/tmp";
    ::mkdir(root.c_str(), 0700);
    std::string tmpl = root + "/csvdict_build_test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
    auto d = fs::Dir::open(path_);
    ASSERT_TRUE(d) << d.error().text();
    dir_.emplace(std::move(*d));
  }
  void TearDown() override {
    test_seam::setMergeHook(nullptr);
    test_seam::TEST_setTokenHook(nullptr);
    dir_.reset();
    auto parent = fs::Dir::open(path_.substr(0, path_.rfind('/')));
    if (parent) (void)parent->removeAll(path_.substr(path_.rfind('/') + 1));
  }
  std::vector<std::string> leftovers() {
    auto names = dir_->list();
    return names ? *names : std::vector<std::string>{"<list failed>"};
  }
  Result<std::string> buildBytes(const std::string& csv, const BuildLimits& limits,
                                 const Context& ctx = Context::background(), Info* info = nullptr) {
    io::StringReader r(csv);
    io::StringWriter w;
    DV_ASSIGN_OR_RETURN(Info got, build(ctx, &r, &*dir_, &w, limits));
    if (info != nullptr) *info = got;
    return std::move(w.data());
  }

  std::string path_;
  std::optional<fs::Dir> dir_;
};

TEST_F(BuildTest, SameBytesAsAPlainInMemorySort) {
  struct Case {
    const char* name;
    BuildLimits limits;
    size_t minPasses;  // merge passes the limits must force at least
  } cases[] = {
      {"installer limits: one run", {}, 0},
      {"one entry a run, fan-in 2", {1, 16 << 20, 2, 1 << 30}, 9},
      {"3 a run, fan-in 3", {3, 16 << 20, 3, 1 << 30}, 4},
      {"17 a run, fan-in 16", {17, 16 << 20, 16, 1 << 30}, 2},
      {"by bytes: about 8 KiB a run, fan-in 4", {65536, 8192, 4, 1 << 30}, 2},
      {"by bytes: below every entry", {65536, 1, 5, 1 << 30}, 4},
  };
  for (uint32_t seed : {1u, 2u, 3u}) {
    const std::string csv = generatedCSV(seed, 700);
    Info wantInfo;
    auto want = referenceIndex(csv, &wantInfo);
    ASSERT_TRUE(want) << want.error().text();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      size_t passes = 0;
      test_seam::setMergeHook([&](size_t) { ++passes; });
      Info info;
      auto got = buildBytes(csv, c.limits, Context::background(), &info);
      test_seam::setMergeHook(nullptr);
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_GE(passes, c.minPasses);
      ASSERT_EQ(got->size(), want->size());
      EXPECT_TRUE(*got == *want) << "first difference at byte "
                                 << std::mismatch(got->begin(), got->end(), want->begin()).first - got->begin();
      EXPECT_EQ(info, wantInfo);
      EXPECT_TRUE(leftovers().empty());
    }
  }
}

// Damage found after runs were written ends the build with the parse's own error, as the plain
// build ends, and takes the runs with it.
TEST_F(BuildTest, DamagedRowsAfterManyRunsFailAsBefore) {
  const std::string good = generatedCSV(4, 300);
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    const char* name;
    std::string csv;
    bool builds;
  } cases[] = {
      {"byte-order mark, CR LF and blank lines", bom + good + "\r\n\r\n,last,,,,x\r\n", true},
      {"stray quote", good + "\"bad\"x,,,,,x\n", false},
      {"invalid UTF-8", good + ",caf\xE9,,,,x\n", false},
      {"blank word", good + ",\" \xC2\xA0\",,,,x\n", false},
      {"one field short", good + ",w,,,\n", false},
      {"unclosed quote at the end", good + ",\"open,,,,x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto want = referenceIndex(c.csv);
    EXPECT_EQ(static_cast<bool>(want), c.builds);
    auto got = buildBytes(c.csv, {4, 16 << 20, 3, 1 << 30});
    ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(want));
    if (want) {
      EXPECT_TRUE(*got == *want);
    } else {
      EXPECT_TRUE(is(got.error(), want.error())) << got.error().text() << " / " << want.error().text();
    }
    EXPECT_TRUE(leftovers().empty());
  }
}

// Entries larger than the build's read pieces and the open's (a 600,000-byte headword makes
// an entry of about 1.2 MB) pass through runs, merges and the open walk whole; damage inside
// them is still found when the digests are put right again.
TEST_F(BuildTest, EntriesLargerThanEveryBuffer) {
  std::string csv = "word,phonetic,definition,translation,exchange\n";
  const std::string big(600000, 'Q');
  for (int i = 0; i < 12; ++i) {
    csv += (i % 3 == 0 ? big + std::to_string(i % 2) : "w" + std::to_string(i)) + ",," +
           std::string(static_cast<size_t>(i) * 40000, 'd') + ",,\n";
  }
  auto want = referenceIndex(csv);
  ASSERT_TRUE(want) << want.error().text();
  auto got = buildBytes(csv, {2, 16 << 20, 2, 1 << 30});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(*got == *want);
  ASSERT_TRUE(Open(Context::background(), std::make_shared<io::StringReaderAt>(*got),
                   static_cast<int64_t>(got->size())));

  const uint64_t n = getU64(got->data() + 24);
  const size_t area = 168 + 8 * n;
  // The first big entry by key order: its key starts right after its head.
  size_t first = std::string::npos;
  for (uint64_t i = 0; i < n && first == std::string::npos; ++i) {
    size_t at = area + getU64(got->data() + 160 + 8 * i);
    if (getU32(got->data() + at + 8) > 500000) first = at;
  }
  ASSERT_NE(first, std::string::npos);
  auto fixDigests = [](std::string& idx) {
    Sha256Digest body = sha256(std::string_view(idx).substr(160));
    std::memcpy(idx.data() + 80, body.data(), 32);
    Sha256Digest head = sha256(std::string_view(idx).substr(0, 112));
    std::memcpy(idx.data() + 112, head.data(), 32);
  };
  for (size_t at : {first + 32 + 300000, first + 32 + 600000 + 300000, got->size() - 1, size_t{1} << 20,
                    (size_t{1} << 20) + 1}) {
    for (bool fix : {false, true}) {
      std::string b = *got;
      b[at] = b[at] == 'q' ? 'Q' : '\xFF';
      if (fix) fixDigests(b);
      auto r = Open(Context::background(), std::make_shared<io::StringReaderAt>(b), static_cast<int64_t>(b.size()));
      ASSERT_FALSE(r) << at << (fix ? " (digests fixed)" : "");
      EXPECT_TRUE(is(r.error(), ErrInvalidIndex)) << at << ": " << r.error().text();
    }
  }
}

// A character cut between two fields makes both invalid, though the bytes of the entry read
// together are valid UTF-8; the open walk and the merge's run reading must both refuse it.
TEST_F(BuildTest, CharacterCutBetweenTwoFields) {
  const std::string csv = "word,phonetic,definition,translation,exchange\nx,\xC3\xA9,d,,\n";
  auto built = buildBytes(csv, {});
  ASSERT_TRUE(built);
  std::string b = *built;
  const size_t entry = 168 + 8;  // the only entry
  ASSERT_EQ(getU32(b.data() + entry + 16), 2u);  // phonetic: C3 A9
  ASSERT_EQ(getU32(b.data() + entry + 20), 1u);  // definition: d
  putU32(b.data() + entry + 16, 1);              // phonetic: C3
  putU32(b.data() + entry + 20, 2);              // definition: A9 d
  Sha256Digest body = sha256(std::string_view(b).substr(160));
  std::memcpy(b.data() + 80, body.data(), 32);
  Sha256Digest head = sha256(std::string_view(b).substr(0, 112));
  std::memcpy(b.data() + 112, head.data(), 32);
  auto r = Open(Context::background(), std::make_shared<io::StringReaderAt>(b), static_cast<int64_t>(b.size()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrInvalidIndex)) << r.error().text();
  EXPECT_FALSE(internal::validEntry(b.data() + entry));
  EXPECT_TRUE(internal::validEntry(built->data() + entry));
}

// A cancellation at any look the build takes at its token, while it writes runs, merges them
// or assembles the index, ends it with the token's error and leaves no work folder.
TEST_F(BuildTest, CancelledAtEveryLookAtTheToken) {
  const std::string csv = generatedCSV(7, 400);
  const BuildLimits limits{5, 16 << 20, 3, 1 << 30};
  int looks = 0;
  test_seam::TEST_setTokenHook([&] { ++looks; });
  ASSERT_TRUE(buildBytes(csv, limits));
  ASSERT_GT(looks, 100);
  for (int k = 1; k <= looks; ++k) {
    Context ctx = Context::background().withCancel();
    int seen = 0;
    test_seam::TEST_setTokenHook([&] {
      if (++seen == k) ctx.cancel();
    });
    io::StringReader r(csv);
    io::StringWriter w;
    auto res = build(ctx, &r, &*dir_, &w, limits);
    ASSERT_FALSE(res) << k;
    EXPECT_TRUE(is(res.error(), ErrCanceled)) << k << ": " << res.error().text();
    ASSERT_TRUE(leftovers().empty()) << k;
  }
}

// The key of ASCII text is made without the Unicode tables; it must be the same key.
TEST(LookupKeyTest, AsciiKeysMatchTheUnicodeKey) {
  std::vector<std::string> texts;
  for (int c = 0; c < 128; ++c) {
    const std::string ch(1, static_cast<char>(c));
    for (const std::string& t : {ch, ch + ch, "A" + ch + "b", ch + "Xy" + ch, ch + "a", "Z" + ch}) texts.push_back(t);
  }
  for (const char* t : {"", "Hello World", "  MiXeD\tCase \r\n", "\x1c\x1d\x1e\x1f", "caf\xC3\xA9", "\xC2\xA0" "a",
                        "a\xC2\x85", "Stra\xC3\x9F" "E", "\xE2\x80\x83x\xE2\x80\x83"}) {
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    const std::string want = vocab::LookupKey(t);
    EXPECT_EQ(lookupKey(t), want) << testing::PrintToString(t);
    EXPECT_TRUE(internal::isLookupKeyOf(want, t)) << testing::PrintToString(t);
    EXPECT_FALSE(internal::isLookupKeyOf(want + "a", t)) << testing::PrintToString(t);
    if (!want.empty()) {
      std::string other = want;
      other.back() = static_cast<char>(other.back() ^ 1);
      EXPECT_FALSE(internal::isLookupKeyOf(other, t)) << testing::PrintToString(t);
    }
  }
}

}  // namespace
}  // namespace dovira::csvdict

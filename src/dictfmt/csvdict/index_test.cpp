/*
 * Exercises the index from end to end in memory: CSV text goes through `build` into a string of
 * index bytes, `Open` verifies those bytes and `Lookup` queries them. Many tests change the bytes
 * in between, either leaving the digests stale or recomputing them, to choose which check in
 * `Open` has to refuse the file. Others vary the run and merge limits, fail single reads and
 * writes, cancel the token, or race threads. The fixture gives each test its own folder for the
 * build's temporary runs, and tests check that it is empty again afterwards. The merge hook is
 * process-wide state, so it must be cleared before a later test builds.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_reader.h"
#include "dictfmt/csvdict/csvdict.h"
#include "dictfmt/csvdict/internal.h"

namespace dovira::csvdict {
namespace {

using internal::getU32;
using internal::getU64;
using internal::putU32;
using internal::putU64;

// Names exactly the five required columns, in the order the rows below fill them. Taken alone it
// is a valid CSV with no rows.
const std::string kHeader = "word,phonetic,definition,translation,exchange\n";

// Rows whose keys collide in several ways: case variants, NFC variants, shared prefixes.
std::string sampleCSV() {
  // 23 rows, each with its own phonetic value, so a lookup's result shows which rows matched and
  // in what order. Five rows share the key "apple" (a1 to a5, one of them padded with spaces),
  // while "appl" and "applesauce" are neighbours that must not match it. The two cafés differ in
  // composed and combining accents and become one key only through NFC.
  return kHeader +
         "pear,p1,,,\n"
         "Apple,a1,first,,\n"
         "apple,a2,second,,\n"
         "banana,b1,,,\n"
         "APPLE,a3,third,,\n"
         "appl,x,,,\n"
         "caf\xC3\xA9,c1,,,\n"
         "Cafe\xCC\x81,c2,,,\n"
         "zebra,z1,,,\n"
         "applesauce,as,,,\n"
         "  apple  ,a4,fourth,,\n"
         "\xC3\x84pfel,ae,,,\n"
         "kiwi,k1,\"multi\nline\",,\n"
         "apple,a5,fifth,,\n"
         "melon,m1,,,\n"
         "Pear,p2,,,\n"
         "fig,f1,,,\n"
         "date,d1,,,\n"
         "grape,g1,,,\n"
         "lime,l1,,,\n"
         "lemon,le,,,\n"
         "plum,pl,,,\n"
         "cherry,ch,,,\n";
}

// Owns a fresh folder for each test, which `build` uses for its temporary runs. The CSV input and
// the finished index stay in memory, so whatever appears in this folder was left by a build.
class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("DOVIRA_TEST_TMP");
    std::string root = base ? base : "/tmp";
    ::mkdir(root.c_str(), 0700);
    // mkdtemp overwrites the X's in place, so the template must be a writable string, and
    // afterwards it holds the real path.
    std::string tmpl = root + "/csvdict_test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
    auto d = fs::Dir::open(path_);
    ASSERT_TRUE(d) << d.error().text();
    dir_.emplace(std::move(*d));
  }
  void TearDown() override {
    // Some tests end with a hook still set that captures their local variables by reference. Those
    // locals are gone by now, so a later build calling the hook would touch dead memory.
    test_seam::setMergeHook(nullptr);
    dir_.reset();
    // The folder is removed by name through its parent, hence the split of the path at its last
    // slash.
    auto parent = fs::Dir::open(path_.substr(0, path_.rfind('/')));
    if (parent) (void)parent->removeAll(path_.substr(path_.rfind('/') + 1));
  }
  std::vector<std::string> leftovers() {
    auto names = dir_->list();
    // A failed listing gives a non-empty result, so that the tests expecting no leftovers fail
    // instead of passing by accident.
    return names ? *names : std::vector<std::string>{"<list failed>"};
  }
  // Builds into a string and returns the index bytes, or the build's own error unchanged so that
  // callers can compare it by identity. It also checks that the size reported in Info is the
  // number of bytes really written.
  Result<std::string> buildBytes(const std::string& csv, const BuildLimits& limits = {},
                                 const Context& ctx = Context::background()) {
    io::StringReader r(csv);
    io::StringWriter w;
    DV_ASSIGN_OR_RETURN(Info info, build(ctx, &r, &*dir_, &w, limits));
    EXPECT_EQ(info.IndexBytes, static_cast<int64_t>(w.data().size()));
    return std::move(w.data());
  }

  std::string path_;
  std::optional<fs::Dir> dir_;
};

// The size passed is that of the string, so a test that cuts the bytes also changes the file size
// `Open` is told.
Result<std::unique_ptr<Index>> openBytes(const std::string& bytes, const Context& ctx = Context::background()) {
  return Open(ctx, std::make_shared<io::StringReaderAt>(bytes), static_cast<int64_t>(bytes.size()));
}

// The words of a lookup's records.
std::vector<std::string> phonetics(const LookupResult& r) {
  std::vector<std::string> out;
  // The phonetic value serves as the row's tag: words that differ only in case or spacing share a
  // key, and two "apple" rows even have the same word.
  for (const auto& rec : r.Records) out.push_back(rec.Phonetic);
  return out;
}

// Puts the three digests right again after a test changed an index, so that the walk rules
// (rather than the digest checks) have to find the change.
void fixDigests(std::string& idx) {
  // The order matters: the body digest is stored at bytes 80 to 111, inside the 112 bytes the
  // header digest covers. Hashing the header first would leave its digest stale.
  Sha256Digest body = sha256(std::string_view(idx).substr(160));
  std::memcpy(idx.data() + 80, body.data(), 32);
  Sha256Digest head = sha256(std::string_view(idx).substr(0, 112));
  std::memcpy(idx.data() + 112, head.data(), 32);
}

// Where entry i starts in the file.
size_t entryAt(const std::string& idx, uint64_t i) {
  // Offsets in the table count from the start of the entry area, which follows the 160-byte header
  // and N + 1 offsets of 8 bytes, hence 168 + 8N. With four entries and an offset of 70, the entry
  // starts at 168 + 32 + 70 = 270.
  uint64_t n = getU64(idx.data() + 24);
  return 168 + 8 * n + getU64(idx.data() + 160 + 8 * i);
}

TEST_F(IndexTest, BuildsAndFindsEveryVariantOfAKey) {
  const std::string csv = sampleCSV();
  auto bytes = buildBytes(csv);
  ASSERT_TRUE(bytes) << bytes.error().text();
  auto idx = openBytes(*bytes);
  ASSERT_TRUE(idx) << idx.error().text();
  Info info = (*idx)->Info();
  // The quoted line break in the kiwi row does not make a second record.
  EXPECT_EQ(info.Source.Records, 23u);
  EXPECT_EQ(info.Source.Bytes, static_cast<int64_t>(csv.size()));
  EXPECT_EQ(info.Source.SHA256, sha256(csv));
  EXPECT_EQ(info.IndexBytes, static_cast<int64_t>(bytes->size()));
  EXPECT_EQ(info.IndexVersion, 1u);

  Context bg = Context::background();
  // Case and surrounding white space vanish in the query's key just as in the stored ones. The
  // five rows are scattered over the CSV but must come back in file order, because equal keys are
  // sorted by ordinal.
  for (const char* q : {"apple", " Apple", "APPLE\t", "aPpLe"}) {
    auto r = (*idx)->Lookup(bg, q, 10);
    ASSERT_TRUE(r) << q << ": " << r.error().text();
    EXPECT_EQ(phonetics(*r), (std::vector<std::string>{"a1", "a2", "a3", "a4", "a5"})) << q;
    EXPECT_FALSE(r->More);
  }
  auto cafe = (*idx)->Lookup(bg, "CAF\xC3\x89", 10);
  ASSERT_TRUE(cafe);
  EXPECT_EQ(phonetics(*cafe), (std::vector<std::string>{"c1", "c2"}));
  auto kiwi = (*idx)->Lookup(bg, "kiwi", 1);
  ASSERT_TRUE(kiwi);
  EXPECT_EQ(kiwi->Records.at(0).Definition, "multi\nline");
  for (const char* q : {"cherry", "pear", "zebra", "appl", "applesauce"}) {
    EXPECT_TRUE((*idx)->Lookup(bg, q, 10)) << q;
  }

  // The three missing keys end the binary search in different places: "aaa" before the first
  // entry, "apples" between "apple" and "applesauce", "zzz" between "zebra" and the umlaut key,
  // whose first byte 0xC3 sorts after 'z'. The refused queries have an empty key after trimming
  // (U+3000 is white space too), a limit just outside 1..10, broken UTF-8, or one byte more than 1
  // MiB.
  struct Bad {
    std::string q;
    int limit;
    Error want;
  } bad[] = {
      {"apples", 10, ErrKeyNotFound},
      {"aaa", 10, ErrKeyNotFound},
      {"zzz", 10, ErrKeyNotFound},
      {" \t\xE3\x80\x80", 10, ErrInvalidArgument},
      {"", 10, ErrInvalidArgument},
      {"apple", 0, ErrInvalidArgument},
      {"apple", 11, ErrInvalidArgument},
      {"caf\xE9", 10, ErrInvalidArgument},
      {std::string(1048577, 'a'), 10, ErrInvalidArgument},
  };
  for (const auto& b : bad) {
    auto r = (*idx)->Lookup(bg, b.q, b.limit);
    // Only the first 20 bytes go into the message, as one of the queries is over a megabyte long.
    ASSERT_FALSE(r) << b.q.substr(0, 20);
    EXPECT_TRUE(is(r.error(), b.want)) << b.q.substr(0, 20) << ": " << r.error().text();
  }
}

TEST_F(IndexTest, LimitStopsTheScanAndSaysMore) {
  auto bytes = buildBytes(kHeader + "x,1,,,\nX,2,,,\nx ,3,,,\ny,,,,\nx,4,,,\n x,5,,,\n");
  ASSERT_TRUE(bytes);
  auto idx = openBytes(*bytes);
  ASSERT_TRUE(idx);
  // `Lookup` reads one key past the limit before it decides on `More`. With limit 5 the next key
  // is "y", so nothing is left; with limit 4 the next key is still "x". The "y" row between the x
  // rows in the CSV must not end the scan early, since the index is sorted.
  auto five = (*idx)->Lookup(Context::background(), "x", 5);
  ASSERT_TRUE(five);
  EXPECT_EQ(phonetics(*five), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_FALSE(five->More);
  auto four = (*idx)->Lookup(Context::background(), "x", 4);
  ASSERT_TRUE(four);
  EXPECT_EQ(phonetics(*four), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_TRUE(four->More);
}

TEST_F(IndexTest, EmptyDictionaryIsAHeaderAndOneOffset) {
  auto bytes = buildBytes(kHeader);
  ASSERT_TRUE(bytes) << bytes.error().text();
  // 160 header bytes plus the single closing offset, which is 0. With N = 0 `Open` must also skip
  // its average-entry-size check, which divides by N.
  EXPECT_EQ(bytes->size(), 168u);
  auto idx = openBytes(*bytes);
  ASSERT_TRUE(idx) << idx.error().text();
  EXPECT_EQ((*idx)->Info().Source.Records, 0u);
  EXPECT_TRUE(is((*idx)->Lookup(Context::background(), "a", 1).error(), ErrKeyNotFound));
}

// Runs and merges are invisible in the result: whatever the limits, the same bytes come out,
// and the work folder is gone.
TEST_F(IndexTest, RunAndMergeLimitsGiveTheSameIndex) {
  const std::string csv = sampleCSV();
  // The reference uses the default limits, under which 23 small entries fit in one run and nothing
  // is merged.
  auto want = buildBytes(csv);
  ASSERT_TRUE(want);
  struct Case {
    const char* name;
    BuildLimits limits;
    // Each pass divides the number of runs by the fan-in, rounding up, until one is left. Four
    // entries a run make 6 runs of the 23 rows, and fan-in 2 takes them to 3, 2 and 1; the last
    // merge starts with 2, so the list ends there.
    std::vector<size_t> passes;  // runs at the start of each merge pass
  } cases[] = {
      {"4 a run, fan-in 2", {4, 16 << 20, 2, 1 << 30}, {6, 3, 2}},
      {"1 a run, fan-in 3", {1, 16 << 20, 3, 1 << 30}, {23, 8, 3}},
      {"23 a run: no merge", {23, 16 << 20, 2, 1 << 30}, {}},
      {"22 a run: one merge", {22, 16 << 20, 16, 1 << 30}, {2}},
      {"bytes limit below every entry: one entry a run", {1000, 1, 16, 1 << 30}, {23, 2}},
      {"bytes limit of two small entries", {1000, 2 * (32 + 10 + 128), 4, 1 << 30}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> passes;
    test_seam::setMergeHook([&](size_t runs) { passes.push_back(runs); });
    auto got = buildBytes(csv, c.limits);
    test_seam::setMergeHook(nullptr);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(*got == *want);
    // (The run count of the byte-limited case depends on each entry's size: only its bytes are checked.)
    if (std::string(c.name).rfind("bytes limit of two", 0) != 0) {
      EXPECT_EQ(passes, c.passes);
    }
    EXPECT_TRUE(leftovers().empty());
  }
  // Seventeen runs with fan-in 16 take two passes: 16 + 1, then 2.
  std::string csv17 = kHeader;
  for (int i = 0; i < 17; ++i) csv17 += "w" + std::to_string(i) + ",,,,\n";
  std::vector<size_t> passes;
  test_seam::setMergeHook([&](size_t runs) { passes.push_back(runs); });
  ASSERT_TRUE(buildBytes(csv17, {1, 16 << 20, 16, 1 << 30}));
  EXPECT_EQ(passes, (std::vector<size_t>{17, 2}));
}

// The installer's limits with entries of exactly 128 bytes: 65,536 of them fill one run to the
// byte (65,536 x (128 + 128) = 16 MiB), one more starts a second run and a merge.
TEST_F(IndexTest, InstallerLimitsAtTheRunBoundary) {
  // Rows are generated in key order with words of a fixed 8 characters, so the entries are all the
  // same size and the total can be computed exactly.
  auto csvOf = [](int rows) {
    std::string csv = kHeader;
    char word[16];
    for (int i = 0; i < rows; ++i) {
      std::snprintf(word, sizeof word, "w%07d", i);
      csv += std::string(word) + ",," + std::string(80, 'd') + ",,\n";  // 32 + 8 + 8 + 80 bytes
    }
    return csv;
  };
  for (int rows : {65536, 65537}) {
    std::vector<size_t> passes;
    test_seam::setMergeHook([&](size_t runs) { passes.push_back(runs); });
    auto bytes = buildBytes(csvOf(rows));
    test_seam::setMergeHook(nullptr);
    ASSERT_TRUE(bytes) << bytes.error().text();
    EXPECT_EQ(bytes->size(), 168u + 8u * rows + 128u * rows);
    // At 65,536 rows the entry limit and the byte limit are both reached exactly, and neither may
    // start a new run yet. Each counts as an inclusive bound.
    EXPECT_EQ(passes, rows == 65536 ? std::vector<size_t>{} : std::vector<size_t>{2}) << rows;
  }
}

TEST_F(IndexTest, LargestIndexSizeIsEnforcedWhileParsing) {
  const std::string csv = sampleCSV();
  auto full = buildBytes(csv);
  ASSERT_TRUE(full);
  int64_t size = static_cast<int64_t>(full->size());
  // The limit is inclusive: an index of exactly `size` bytes passes, and one byte less is refused.
  EXPECT_TRUE(buildBytes(csv, {65536, 16 << 20, 16, size}));
  io::StringReader r(csv);
  io::StringWriter w;
  auto res = build(Context::background(), &r, &*dir_, &w, 65536, 16 << 20, 16, size - 1);
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), ErrLimit));
  // The header holds the row count and the source digest, which are known only once the whole CSV
  // is read. A limit hit during parsing must therefore leave the output untouched.
  EXPECT_TRUE(w.data().empty());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(IndexTest, BuildFailuresLeaveNoWorkFolder) {
  io::StringWriter w;
  // The row has four fields where the header names five.
  const std::string badCSV = kHeader + "a,,,\n";
  io::StringReader bad(badCSV);
  EXPECT_TRUE(is(build(Context::background(), &bad, &*dir_, &w).error(), ErrInvalidCSV));
  io::StringReader ok(kHeader);
  EXPECT_TRUE(is(build(Context::background(), nullptr, &*dir_, &w).error(), ErrInvalidArgument));
  EXPECT_TRUE(is(build(Context::background(), &ok, nullptr, &w).error(), ErrInvalidArgument));
  EXPECT_TRUE(is(build(Context::background(), &ok, &*dir_, nullptr).error(), ErrInvalidArgument));
  EXPECT_TRUE(leftovers().empty());

  // Cancelled when a merge pass starts: the token's error, and the runs are gone.
  Context ctx = Context::background().withCancel();
  // Two entries a run make 12 runs, so a merge is certain to start and the hook is certain to
  // cancel.
  test_seam::setMergeHook([&](size_t) {
    EXPECT_EQ(leftovers().size(), 1u);  // the work folder, with runs in it
    ctx.cancel();
  });
  auto res = buildBytes(sampleCSV(), {2, 16 << 20, 2, 1 << 30}, ctx);
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), ErrCanceled)) << res.error().text();
  EXPECT_TRUE(leftovers().empty());
}

// An output that fails at its k-th write: the failure comes back unchanged, for every k.
TEST_F(IndexTest, WriterFailingAtEveryWrite) {
  class FailingWriter final : public io::Writer {
   public:
    explicit FailingWriter(int k) : k_(k) {}
    // Fails at the k-th write only and accepts the later ones, so a build that ignored the error
    // would finish and be caught. With k = 0 it never fails, because the counter is already 1 at
    // the first comparison.
    Error write(const void*, size_t) override { return ++n_ == k_ ? io::ErrShortWrite : Error(); }
    int n_ = 0;
    int k_;
  };
  const std::string csv = sampleCSV();
  FailingWriter probe(0);
  io::StringReader r0(csv);
  ASSERT_TRUE(build(Context::background(), &r0, &*dir_, &probe, BuildLimits{3, 16 << 20, 2, 1 << 30}));
  // Guards the sweep below: with fewer writes it would hardly test anything.
  ASSERT_GE(probe.n_, 2);
  for (int k = 1; k <= probe.n_; ++k) {
    FailingWriter w(k);
    io::StringReader r(csv);
    auto res = build(Context::background(), &r, &*dir_, &w, BuildLimits{3, 16 << 20, 2, 1 << 30});
    ASSERT_FALSE(res) << k;
    EXPECT_TRUE(is(res.error(), io::ErrShortWrite)) << k;
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(IndexTest, ConcurrentBuildsInOneFolder) {
  const std::string csv = sampleCSV();
  auto want = buildBytes(csv);
  ASSERT_TRUE(want);
  std::vector<std::string> out(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The threads share the folder and the constant CSV text but have their own reader and writer,
    // and each stores into its own slot, so the test needs no lock. Small runs force each build to
    // merge, which would expose work folders that collide.
    threads.emplace_back([&, t] {
      io::StringReader r(csv);
      io::StringWriter w;
      auto res = build(Context::background(), &r, &*dir_, &w, BuildLimits{2, 16 << 20, 2, 1 << 30});
      out[t] = res ? w.data() : "failed: " + res.error().text();
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& o : out) EXPECT_TRUE(o == *want) << o.substr(0, 60);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(IndexTest, OpenRefusesSizesOutsideTheFormat) {
  Context bg = Context::background();
  auto tiny = io::TestReaderAt::of(std::string(167, '\0'));
  EXPECT_TRUE(is(Open(bg, std::move(tiny), 167).error(), ErrInvalidIndex));
  // The reader produces zeros on demand, so a file of 1 GiB + 1 byte costs no memory. The size
  // must be refused before any read, which the read count confirms.
  auto huge = std::make_shared<io::TestReaderAt>((int64_t{1} << 30) + 1, [](int64_t, char* b, size_t n) {
    std::memset(b, 0, n);
  });
  EXPECT_TRUE(is(Open(bg, huge, huge->size()).error(), ErrLimit));
  EXPECT_EQ(huge->reads(), 0);
  EXPECT_TRUE(is(Open(bg, nullptr, 200).error(), ErrInvalidArgument));
  EXPECT_TRUE(is(Open(bg, huge, -1).error(), ErrInvalidArgument));
}

TEST_F(IndexTest, EveryFlippedByteIsRefused) {
  auto bytes = buildBytes(kHeader + "one,,,,\nTwo,,,,\nthree,x,y,z,w\n");
  ASSERT_TRUE(bytes);
  for (size_t i = 0; i < bytes->size(); ++i) {
    std::string b = *bytes;
    b[i] ^= 0x20;
    // `Open` compares the three version fields at bytes 8 to 19 before it checks the header
    // digest, so damage there reads as an unknown version. Damage to the magic before them or to
    // anything after them is an invalid index.
    Error want = (i >= 8 && i < 20) ? ErrUnsupportedVersion : ErrInvalidIndex;
    auto r = openBytes(b);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_TRUE(is(r.error(), want)) << "byte " << i << ": " << r.error().text();
  }
  // A version of 2 is refused with its own sentence even with every digest right.
  for (size_t at : {8, 12, 16}) {
    std::string b = *bytes;
    putU32(b.data() + at, 2);
    fixDigests(b);
    EXPECT_TRUE(is(openBytes(b).error(), ErrUnsupportedVersion)) << at;
  }
}

// Changes that keep the digests right, so that only the walk can find them.
TEST_F(IndexTest, WalkRulesWithDigestsRecomputed) {
  auto built = buildBytes(kHeader + "a,1,,,\nA,2,,,\nb,,,,\nc,,def,,\n");
  ASSERT_TRUE(built);
  const std::string base = *built;
  // Entries in order: a(1), a(2), b(3), c(4).
  auto setOrdinal = [&](std::string& b, int i, uint64_t v) { putU64(b.data() + entryAt(b, i), v); };
  // Offsets used within an entry: the ordinal at 0, the key length at 8, the word length at 12,
  // the definition length at 20, and the key's first byte at 32. The entries are 35, 35, 34 and 37
  // bytes long, so the offset table reads 0, 35, 70, 104, 141. The last entry's definition has 3
  // bytes: a length of 4 asks for a byte that is not there, and 2 leaves one over.
  struct Case {
    const char* name;
    std::function<void(std::string&)> change;
  } cases[] = {
      {"same key, ordinals in the wrong order",
       [&](std::string& b) {
         // Both ordinals stay within 1..N, so only the rule that they rise within equal keys is
         // broken.
         setOrdinal(b, 0, 2);
         setOrdinal(b, 1, 1);
       }},
      {"same key and ordinal twice", [&](std::string& b) { setOrdinal(b, 1, 1); }},
      {"ordinal 0", [&](std::string& b) { setOrdinal(b, 2, 0); }},
      {"ordinal above N", [&](std::string& b) { setOrdinal(b, 3, 5); }},
      {"key not the lookup key of its word", [&](std::string& b) { b[entryAt(b, 2) + 32] = 'B'; }},
      {"keys out of order",
       [&](std::string& b) {
         // Key and word change together, so the key still belongs to its word and only the order
         // against the following "c" is wrong.
         b[entryAt(b, 2) + 32] = 'd';
         b[entryAt(b, 2) + 33] = 'd';
       }},
      {"offset table off by one", [&](std::string& b) { putU64(b.data() + 160 + 16, getU64(b.data() + 160 + 16) + 1); }},
      {"last offset not D", [&](std::string& b) { putU64(b.data() + 160 + 32, getU64(b.data() + 160 + 32) - 1); }},
      {"key length 0", [&](std::string& b) { putU32(b.data() + entryAt(b, 3) + 8, 0); }},
      {"word length 0", [&](std::string& b) { putU32(b.data() + entryAt(b, 3) + 12, 0); }},
      {"last entry runs past the end", [&](std::string& b) { putU32(b.data() + entryAt(b, 3) + 20, 4); }},
      {"last entry shorter than the entry area", [&](std::string& b) { putU32(b.data() + entryAt(b, 3) + 20, 2); }},
      {"invalid UTF-8 in a definition", [&](std::string& b) { b[entryAt(b, 3) + 32 + 2] = '\xFF'; }},
      {"entry count says one more, size unchanged", [&](std::string& b) { putU64(b.data() + 24, 5); }},
      {"source size 0", [&](std::string& b) { putU64(b.data() + 32, 0); }},
      {"source size above 2 GiB", [&](std::string& b) { putU64(b.data() + 32, (uint64_t{1} << 31) + 1); }},
      {"entry area smaller than N entries of 34 bytes",
       [&](std::string& b) {
         // Four entries in 135 bytes: rewrite the header claims and cut the file to match.
         uint64_t d = 4 * 34 - 1;
         // The file is cut to the size this header claims, so the size equation holds. What fails
         // is the average: 135 / 4 = 33 in whole numbers, below the 34 bytes of the smallest
         // entry.
         putU64(b.data() + 40, d);
         b.resize(168 + 8 * 4 + d);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string b = base;
    c.change(b);
    fixDigests(b);
    auto r = openBytes(b);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrInvalidIndex)) << r.error().text();
  }
  // The unchanged bytes still open, so each refusal above comes from the change made.
  EXPECT_TRUE(openBytes(base));
}

// Open walks a larger index in pieces of reads: a change at any entry, those at the seams of its
// reads included, is found.
TEST_F(IndexTest, WalkRulesHoldAcrossItsParts) {
  std::string csv = kHeader;
  for (int i = 0; i < 600; ++i) {
    char w[16];
    std::snprintf(w, sizeof w, "k%05d", i);
    csv += std::string(w) + ",,,,\n";
  }
  auto built = buildBytes(csv);
  ASSERT_TRUE(built);
  const std::string base = *built;
  ASSERT_TRUE(openBytes(base));
  // Starts at 2 because entry 1 would get the same key as entry 0, "k00000", with a higher
  // ordinal, which is a legal duplicate.
  for (uint64_t i = 2; i < 600; ++i) {
    // Entry i's key and word made to sort first: out of order with entry i - 1 alone.
    std::string b = base;
    const size_t at = entryAt(b, i);
    // Makes sure the key and the word are the 6-byte strings at 32 and 38. The replacements skip
    // the leading 'k' and keep the length, so no offset has to change.
    ASSERT_EQ(b.substr(at + 32, 6), b.substr(at + 38, 6));
    b.replace(at + 33, 5, "00000");
    b.replace(at + 39, 5, "00000");
    fixDigests(b);
    auto r = openBytes(b);
    EXPECT_FALSE(r) << "order at " << i;
    // The offset of entry i one byte off.
    b = base;
    // Entries are 44 bytes each, so the offset of entry 2, for example, goes from 88 to 89 and no
    // longer equals the sum of the sizes before it.
    putU64(b.data() + 160 + 8 * i, getU64(b.data() + 160 + 8 * i) + 1);
    fixDigests(b);
    r = openBytes(b);
    EXPECT_FALSE(r) << "offset of " << i;
  }
}

// A read that fails anywhere: never success, always the invalid-index sentence.
TEST_F(IndexTest, ReadFailureSweepsOverOpenAndLookup) {
  auto bytes = buildBytes(sampleCSV());
  ASSERT_TRUE(bytes);
  auto probe = std::shared_ptr<io::TestReaderAt>(io::TestReaderAt::of(*bytes));
  probe->capReads(100);  // many reads, so many places to fail
  auto idx = Open(Context::background(), probe, probe->size());
  ASSERT_TRUE(idx);
  // A successful run first tells how many reads there are, then one fresh reader for each of them
  // fails at that read.
  int64_t openReads = probe->reads();
  for (int64_t k = 1; k <= openReads; ++k) {
    auto r = std::shared_ptr<io::TestReaderAt>(io::TestReaderAt::of(*bytes));
    r->capReads(100);
    r->failRead(k);
    auto res = Open(Context::background(), r, r->size());
    ASSERT_FALSE(res) << k;
    EXPECT_TRUE(is(res.error(), ErrInvalidIndex)) << k << ": " << res.error().text();
  }
  int64_t before = probe->reads();
  ASSERT_TRUE((*idx)->Lookup(Context::background(), "apple", 10));
  int64_t lookupReads = probe->reads() - before;
  for (int64_t k = 1; k <= lookupReads; ++k) {
    // This reader has been counting since `Open`, so the failing read is given relative to its
    // current count. The same query repeats the same reads, which makes `lookupReads` the right
    // end for the sweep.
    probe->failRead(probe->reads() + k);
    auto res = (*idx)->Lookup(Context::background(), "apple", 10);
    ASSERT_FALSE(res) << k;
    EXPECT_TRUE(is(res.error(), ErrInvalidIndex)) << k << ": " << res.error().text();
  }
}

TEST_F(IndexTest, CancelledTokenAndClosedIndex) {
  auto bytes = buildBytes(sampleCSV());
  ASSERT_TRUE(bytes);
  Context done = Context::background().withCancel();
  done.cancel();
  // A token cancelled beforehand must stop both calls with its own error, not with one of the
  // index's.
  EXPECT_TRUE(is(openBytes(*bytes, done).error(), ErrCanceled));
  auto idx = openBytes(*bytes);
  ASSERT_TRUE(idx);
  EXPECT_TRUE(is((*idx)->Lookup(done, "apple", 1).error(), ErrCanceled));
  Info info = (*idx)->Info();
  (*idx)->Close();
  (*idx)->Close();
  EXPECT_TRUE(is((*idx)->Lookup(Context::background(), "apple", 1).error(), ErrIndexClosed));
  // Info is kept apart from the layout that `Close` drops, so it still answers.
  EXPECT_EQ((*idx)->Info(), info);
}

// Lookups racing Close: each one either finishes with its records or sees the index closed.
// (Run under ThreadSanitizer with DOVIRA_SANITIZE-style flags by hand.)
TEST_F(IndexTest, CloseRacingLookups) {
  auto bytes = buildBytes(sampleCSV());
  ASSERT_TRUE(bytes);
  for (int round = 0; round < 20; ++round) {
    auto idx = openBytes(*bytes);
    ASSERT_TRUE(idx);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          auto r = (*idx)->Lookup(Context::background(), "apple", 10);
          // A lookup that took its snapshot of the layout before `Close` must return all five
          // records; one that came later must see ErrIndexClosed. Anything else is counted in an
          // atomic and checked after the join.
          if (r ? r->Records.size() != 5 : !is(r.error(), ErrIndexClosed)) ++bad;
        }
      });
    }
    (*idx)->Close();
    // The threads use `idx` by reference, so they must end before it is destroyed at the end of
    // the round.
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
  }
}

}  // namespace
}  // namespace dovira::csvdict

/*
 * Tests word queries against the embedded data, the checksum and shape of that data, and the
 * decoder against small hand-built blobs. Blob writes the byte layout that Dictionary::Decode
 * reads, and gzip wraps it so that decodeEmbedded can be run on it too. The corruption tests cut,
 * change or extend a good blob, so their offsets depend on the default words and phones in Blob.
 */
#include "cmudict/cmudict.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "cmudict/dictionary.h"
#include "embed/cmudict_data.h"

namespace dovira::cmudict {
namespace {

std::string joined(const Pronunciation& p) {
  std::string s;
  for (auto ph : p) s += (s.empty() ? "" : " ") + std::string(ph);
  return s;
}

TEST(Pronunciations, StoredOrderAndCanonicalLookup) {
  const auto forP = Pronunciations("for");
  ASSERT_EQ(forP.size(), 3u);
  EXPECT_EQ(joined(forP[0]), "F AO1 R");
  EXPECT_EQ(joined(forP[1]), "F ER0");
  EXPECT_EQ(joined(forP[2]), "F R ER0");

  const auto the = Pronunciations("the");
  ASSERT_FALSE(the.empty());
  EXPECT_EQ(joined(the[0]), "DH AH0");
  // The variant number is dropped, not used to pick a pronunciation, so "the(2)" gives the full
  // list in the same order.
  for (const char* w : {"THE", "The", "the(2)", "THE(12)"}) {
    SCOPED_TRACE(w);
    ASSERT_EQ(Pronunciations(w).size(), the.size());
    EXPECT_EQ(joined(Pronunciations(w)[0]), "DH AH0");
  }
  for (const char* w : {"the()", "the(x)", "the(2", "the 2", "", "qqqzzxv", "the(2)x"}) {
    SCOPED_TRACE(w);
    EXPECT_TRUE(Pronunciations(w).empty());
  }
}

TEST(CanonicalWord, CutsOnlyDigitMarkers) {
  // Only one marker is cut, so "a(1)b(3)" keeps its inner one, and a marker alone leaves an empty
  // word.
  const std::pair<const char*, const char*> cases[] = {
      {"THE", "the"},        {"the(2)", "the"},   {"Read(12)", "read"}, {"the()", "the()"},
      {"the(x)", "the(x)"},  {"a(1)b(3)", "a(1)b"}, {"(7)", ""},        {"x(1a)", "x(1a)"},
      {"\xC3\x89MILE", "\xC3\xA9mile"},  // É lower-cased too
  };
  for (auto [in, want] : cases) EXPECT_EQ(canonicalWord(in), want) << in;
}

TEST(SoundComparisons, WordPairs) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
    bool near;
  };
  // No pair is both same and near, since NearSound returns false once two pronunciations have no
  // differing unit. A word missing from the dictionary matches nothing, itself included.
  const Case cases[] = {
      {"their", "there", true, false},  // DH EH1 R both
      {"to", "two", true, false},       // T UW1
      {"for", "fur", false, false},     // F ER0 against F ER1: equal once stress is gone
      {"cat", "bat", false, true},
      {"ship", "sheep", false, true},
      {"light", "right", false, true},
      {"cat", "cats", false, false},    // lengths differ
      {"word", "world", false, false},
      {"park", "pack", false, true},    // P AAR K against P AE K
      {"car", "core", false, true},     // K AAR against K AOR
      {"THEIR", "there(1)", true, false},
      {"qqqzzxv", "qqqzzxv", false, false},  // not in the dictionary
      {"cat", "qqqzzxv", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(SameSound(c.a, c.b), c.same);
    EXPECT_EQ(SameSound(c.b, c.a), c.same);
    EXPECT_EQ(NearSound(c.a, c.b), c.near);
    EXPECT_EQ(NearSound(c.b, c.a), c.near);
  }
}

TEST(SoundComparisons, FirstUseFromManyThreads) {
  // Every thread may be the first user; all must see the same decoded dictionary.
  std::vector<std::thread> threads;
  // The elements are int, not bool: vector<bool> packs several flags into one word, and threads
  // writing neighbours would race.
  std::vector<int> ok(8, 0);
  for (size_t i = 0; i < ok.size(); ++i) {
    threads.emplace_back([&ok, i] { ok[i] = SameSound("their", "there") && !Pronunciations("cat").empty(); });
  }
  for (auto& t : threads) t.join();
  for (int v : ok) EXPECT_EQ(v, 1);
}

// EVP_Digest sets n to the digest length, 32 for SHA-256, and each byte becomes two lower-case
// digits, high half first: 0xAF gives "af".
std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Hashes the compressed bytes as embedded, so data that changes without its checksum file fails
// here. The checksum is read from the source tree, hence the skip when its place is not given.
TEST(EmbeddedData, MatchesItsChecksum) {
  const char* root = std::getenv("DOVIRA_SOURCE_DIR");
  if (root == nullptr) GTEST_SKIP() << "DOVIRA_SOURCE_DIR not set";
  std::ifstream in(std::string(root) + "/src/cmudict/cmudict.bin.gz.sha256");
  ASSERT_TRUE(in) << "checksum file missing";
  std::string want;
  in >> want;
  ASSERT_EQ(embed::cmudict_data().size(), 1u);
  EXPECT_EQ(sha256Hex(embed::cmudict_data()[0].data), want);
}

// Reads the unpacked table with its own walk, independent of Dictionary::Decode, which is run only
// at the end.
TEST(EmbeddedData, ShapeOfTheShippedTable) {
  auto raw = gunzip(embed::cmudict_data()[0].data);
  ASSERT_TRUE(raw.ok());
  const std::string& s = *raw;
  ASSERT_EQ(s.substr(0, 7), "DCMUD1\n");
  // Order counts as well as content, because pronunciations refer to phones by position.
  const std::string phones =
      "AA0 AA1 AA2 AE0 AE1 AE2 AH0 AH1 AH2 AO0 AO1 AO2 AW0 AW1 AW2 AY0 AY1 AY2 B CH D DH EH0 EH1 "
      "EH2 ER0 ER1 ER2 EY0 EY1 EY2 F G HH IH0 IH1 IH2 IY0 IY1 IY2 JH K L M N NG OW0 OW1 OW2 OY0 "
      "OY1 OY2 P R S SH T TH UH0 UH1 UH2 UW0 UW1 UW2 V W Y Z ZH";
  size_t pos = 7;
  const size_t count = static_cast<uint8_t>(s[pos++]);
  EXPECT_EQ(count, 69u);
  std::string names;
  for (size_t i = 0; i < count; ++i) {
    const size_t len = static_cast<uint8_t>(s[pos]);
    names += (i ? " " : "") + s.substr(pos + 1, len);
    pos += 1 + len;
  }
  EXPECT_EQ(names, phones);
  // The count is little-endian. The top byte is widened to unsigned before its shift, since 128 or
  // more shifted by 24 would not fit in an int.
  const uint32_t words = static_cast<uint8_t>(s[pos]) | static_cast<uint8_t>(s[pos + 1]) << 8 |
                         static_cast<uint8_t>(s[pos + 2]) << 16 |
                         static_cast<uint32_t>(static_cast<uint8_t>(s[pos + 3])) << 24;
  pos += 4;
  EXPECT_GT(words, 120000u);  // the release decides the exact count
  size_t maxWord = 0, maxProns = 0, maxPhones = 0;
  bool charsOk = true;
  for (uint32_t w = 0; w < words; ++w) {
    const size_t len = static_cast<uint8_t>(s[pos]);
    for (char c : s.substr(pos + 1, len)) {
      // lookup lower-cases its key and cuts a digit marker, so a stored word with capitals or a
      // final "(2)" could not be found.
      if (!((c >= 'a' && c <= 'z') || c == '\'' || c == '-' || c == '.')) charsOk = false;
    }
    maxWord = std::max(maxWord, len);
    pos += 1 + len;
    const size_t prons = static_cast<uint8_t>(s[pos++]);
    maxProns = std::max(maxProns, prons);
    for (size_t p = 0; p < prons; ++p) {
      const size_t n = static_cast<uint8_t>(s[pos]);
      maxPhones = std::max(maxPhones, n);
      pos += 1 + n;
    }
  }
  EXPECT_EQ(pos, s.size());
  EXPECT_TRUE(charsOk);
  EXPECT_LE(maxWord, 28u);
  EXPECT_LE(maxProns, 4u);
  EXPECT_LE(maxPhones, 28u);
  EXPECT_TRUE(Dictionary::Decode(s).ok());
}

// A small dictionary in the decoded format, built field by field so that each test can break
// exactly one thing.
struct Blob {
  std::string magic = "DCMUD1\n";
  std::vector<std::string> phones = {"AH0", "K", "T"};
  struct Word {
    std::string text;
    std::vector<std::vector<uint8_t>> prons;
  };
  // The ids index phones: "at" is AH0 T, and "cat" is K AH0 T or K T.
  std::vector<Word> words = {{"at", {{0, 2}}}, {"cat", {{1, 0, 2}, {1, 2}}}};
  std::optional<uint32_t> count;  // defaults to words.size()

  // The defaults give 39 bytes: phone names start at 8, the word count at 16, "at" at 20 and "cat"
  // at 27. Sizes go into single bytes, so none may exceed 255.
  std::string bytes() const {
    std::string s = magic;
    s += static_cast<char>(phones.size());
    // Adding a char to a string joins them, which puts the length byte before the name.
    for (const auto& p : phones) s += static_cast<char>(p.size()) + p;
    const uint32_t n = count.value_or(static_cast<uint32_t>(words.size()));
    // Low byte first: 1000 is written as E8 03 00 00.
    for (int i = 0; i < 4; ++i) s += static_cast<char>((n >> (8 * i)) & 0xFF);
    for (const auto& w : words) {
      s += static_cast<char>(w.text.size()) + w.text;
      s += static_cast<char>(w.prons.size());
      for (const auto& p : w.prons) {
        s += static_cast<char>(p.size());
        for (uint8_t id : p) s += static_cast<char>(id);
      }
    }
    return s;
  }
};

// Adding 16 to the window bits selects the gzip wrapper that gunzip expects. deflateBound sizes
// the output for the worst case, so one deflate call with Z_FINISH completes the stream.
std::string gzip(std::string_view raw) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, raw.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(Decode, SmallDictionaryLooksUpWords) {
  auto d = Dictionary::Decode(Blob{}.bytes());
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->wordCount(), 2u);
  auto cat = d->lookup("CAT(2)");
  ASSERT_TRUE(cat.has_value());
  // The entry begins after the word: 2 pronunciations, then 3 ids and 2 ids, each with its length
  // in front. The explicit 8 is needed because the id 0 would end a C string.
  EXPECT_EQ(cat->bytes, std::string("\x02\x03\x01\x00\x02\x02\x01\x02", 8));
  EXPECT_FALSE(d->lookup("ca").has_value());
  EXPECT_FALSE(d->lookup("catt").has_value());
  EXPECT_FALSE(d->lookup("a").has_value());
  EXPECT_TRUE(d->lookup("at").has_value());
  EXPECT_EQ(d->phoneName(1), "K");

  Blob empty;
  empty.words.clear();
  auto e = Dictionary::Decode(empty.bytes());
  ASSERT_TRUE(e.ok());
  EXPECT_FALSE(e->lookup("at").has_value());
}

TEST(Decode, CorruptBlobsOneErrorEach) {
  struct Case {
    const char* name;
    std::string data;
    Error want;
  };
  std::vector<Case> cases;
  const std::string good = Blob{}.bytes();
  cases.push_back({"short", "DCMUD1\n", ErrInvalidHeader});
  cases.push_back({"magic", "DCMUD2\n" + good.substr(7), ErrInvalidHeader});
  {
    Blob b;
    b.phones = {"AH0", "", "T"};
    cases.push_back({"empty phone", b.bytes(), ErrInvalidPhoneTable});
  }
  cases.push_back({"phone past end", good.substr(0, 10), ErrInvalidPhoneTable});
  {
    // The phone count promises a third name, but the data ends before its length byte.
    cases.push_back({"phone table cut", good.substr(0, 8 + 4 + 2), ErrInvalidPhoneTable});
  }
  {
    // The 8 header bytes and the names with their lengths (4, 2 and 2) put the count at 16; three
    // of its four bytes are kept.
    const size_t countAt = 8 + 4 + 2 + 2;
    cases.push_back({"no word count", good.substr(0, countAt + 3), ErrMissingWordCount});
    Blob b;
    // 39 bytes allow at most 39 / 4 = 9 words, so 1000 is refused before space is reserved.
    b.count = 1000;
    cases.push_back({"count too large", b.bytes(), ErrInvalidWordCount});
  }
  {
    Blob b;
    b.words[0].text = "";
    cases.push_back({"empty word", b.bytes(), ErrInvalidWordRecord});
    Blob c;
    c.words = {{"cat", {{1}}}, {"at", {{2}}}};
    cases.push_back({"descending words", c.bytes(), ErrInvalidWordRecord});
    Blob d;
    d.words = {{"at", {{1}}}, {"at", {{2}}}};
    cases.push_back({"repeated word", d.bytes(), ErrInvalidWordRecord});
    // The last record is 12 bytes. Cutting 8 leaves its length byte and "cat" without a
    // pronunciation count; cutting 9 also loses the "t".
    cases.push_back({"no byte after word", good.substr(0, good.size() - 8), ErrInvalidWordRecord});
    cases.push_back({"word past end", good.substr(0, good.size() - 9), ErrInvalidWordRecord});
    Blob e;
    // The zeros follow the two real records, so the third is read as a word of length 0.
    e.count = 3;
    cases.push_back({"record missing", e.bytes() + std::string(12, '\0'), ErrInvalidWordRecord});
  }
  {
    Blob b;
    b.words[1].prons.clear();
    cases.push_back({"no pronunciation", b.bytes(), ErrWordWithoutPronunciation});
  }
  {
    Blob b;
    b.words[1].prons[1].clear();
    cases.push_back({"empty pronunciation", b.bytes(), ErrInvalidPronunciation});
    // Cutting one byte shortens the last two-id pronunciation; cutting three also removes its
    // length byte, so the second promised pronunciation has not begun.
    cases.push_back({"pronunciation past end", good.substr(0, good.size() - 1), ErrInvalidPronunciation});
    cases.push_back({"pronunciation count past end", good.substr(0, good.size() - 3), ErrInvalidPronunciation});
  }
  {
    Blob b;
    b.words[0].prons[0][1] = 3;
    cases.push_back({"phone id", b.bytes(), ErrInvalidPhoneID});
  }
  cases.push_back({"trailing", good + "x", ErrTrailingData});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Dictionary::Decode(c.data);
    ASSERT_FALSE(d.ok());
    EXPECT_TRUE(is(d.error(), c.want)) << d.error().text();

    // Through the embedded path the error is wrapped, still matching the inner one.
    auto e = decodeEmbedded(gzip(c.data));
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(is(e.error(), c.want));
    EXPECT_EQ(e.error().text(), "cmudict: invalid embedded dictionary: " + c.want.text());
  }
}

TEST(Decode, EveryTruncationAndByteChangeIsCheckedInBounds) {
  // Run under the sanitizers this shows that no damaged input is read past its end.
  const std::string good = Blob{}.bytes();
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(Dictionary::Decode(good.substr(0, n)).ok()) << n;
  }
  for (size_t i = 0; i < good.size(); ++i) {
    // Small values give zero or plausible but wrong counts, lengths and ids; 0x7F and 0xFF make
    // lengths that run past the 39 bytes.
    for (int v : {0, 1, 2, 3, 0x7F, 0xFF}) {
      std::string bad = good;
      bad[i] = static_cast<char>(v);
      auto d = Dictionary::Decode(bad);
      // Some changes still decode, such as a phone id turned into another valid one. No result is
      // asserted then; the lookups only exercise the offsets that were built.
      if (d.ok()) {
        d->lookup("at");
        d->lookup("cat");
      }
    }
  }
}

TEST(Decode, DamagedGzipIsRefused) {
  const std::string gz = gzip(Blob{}.bytes());
  ASSERT_TRUE(decodeEmbedded(gz).ok());
  std::string flipped = gz;
  // A gzip stream ends with the checksum and the content length, four bytes each, so the sixth
  // byte from the end belongs to the checksum.
  flipped[flipped.size() - 6] ^= 0x55;  // CRC-32 of the content
  for (const std::string& bad : {std::string(), gz.substr(0, gz.size() / 2), flipped, gz + "junk",
                                 std::string("not gzip at all")}) {
    auto e = decodeEmbedded(bad);
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(is(e.error(), ErrDecompress));
    EXPECT_EQ(e.error().text().rfind("cmudict: invalid embedded dictionary: ", 0), 0u);
  }
}

}  // namespace
}  // namespace dovira::cmudict

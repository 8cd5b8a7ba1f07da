#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "dictfmt/mdx/layout.h"
#include "dictfmt/mdx/mdx.h"
#include "dictfmt/testing/mdx_writer.h"

namespace dovira::mdx {
namespace {

using dictfmt::testing::MdxEntry;
using dictfmt::testing::MdxOptions;
using dictfmt::testing::MdxParts;

std::unique_ptr<Reader> open(const std::string& bytes) {
  auto r = Open(Context::background(), std::make_shared<io::StringReaderAt>(bytes), static_cast<int64_t>(bytes.size()));
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? std::move(*r) : nullptr;
}

std::unique_ptr<Reader> openEntries(const std::vector<MdxEntry>& entries, const MdxOptions& o = {}) {
  return open(dictfmt::testing::mdxFile(entries, o));
}

MdxOptions mdd() {
  MdxOptions o;
  o.kind = "mdd";
  o.encoding = "UTF-16LE";
  return o;
}

std::string text(const Record& r) { return r.Data.substr(0, r.Data.size() - 1); }  // without the zero unit

TEST(MdxLookup, WalkDeliversEveryKeyInOrder) {
  auto r = openEntries({{"a", "1"}, {"b", "22"}, {"c", "", true}, {"d", "4"}});
  std::vector<std::pair<std::string, uint64_t>> seen;
  EXPECT_FALSE(r->Walk(Context::background(), [&](const Headword& h) {
    seen.emplace_back(h.Key, h.Offset);
    return Error();
  }));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, uint64_t>>{{"a", 0}, {"b", 2}, {"c", 2}, {"d", 5}}));
  const Error stop = newError("stop");
  int calls = 0;
  EXPECT_EQ(r->Walk(Context::background(), [&](const Headword&) { return ++calls == 2 ? stop : Error(); }), stop);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(r->Walk(Context::background(), nullptr), ErrInvalidArgument);
}

TEST(MdxLookup, CandidatesLimitsAndArguments) {
  auto both = openEntries({{"Apple", "capital"}, {"apple", "lower"}, {"pear", "p"}});
  auto lower = openEntries({{"apple", "lower"}, {"pear", "p"}});
  auto a = both->LookupCandidates(Context::background(), {"Apple", "apple"}, 5);
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a->Records.size(), 1u);
  EXPECT_EQ(a->Records[0].Key, "Apple");
  EXPECT_EQ(text(a->Records[0]), "capital");
  auto b = lower->LookupCandidates(Context::background(), {"Apple", "apple"}, 5);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->Records[0].Key, "apple");
  EXPECT_EQ(b->Records[0].ResolvedKey, "apple");
  EXPECT_EQ(b->Records[0].Encoding, "UTF-8");
  EXPECT_EQ(b->Records[0].Data, std::string("lower\0", 6));
  auto none = lower->Lookup(Context::background(), "APPLE", 1);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), ErrNotFound);

  auto three = openEntries({{"a", "x"}, {"w", "1"}, {"w", "2"}, {"w", "3"}, {"z", "y"}});
  auto two = three->Lookup(Context::background(), "w", 2);
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->Records.size(), 2u);
  EXPECT_EQ(text(two->Records[1]), "2");
  EXPECT_TRUE(two->More);
  auto all = three->Lookup(Context::background(), "w", 3);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->Records.size(), 3u);
  EXPECT_EQ(text(all->Records[2]), "3");
  EXPECT_FALSE(all->More);

  struct {
    std::vector<std::string> keys;
    int limit;
  } bad[] = {
      {{"a", "b", "c", "d"}, 1}, {{}, 1}, {{""}, 1}, {{std::string("a\0b", 3)}, 1},
      {{"a\xFF"}, 1},           {{"a"}, 0}, {{"a"}, 11}, {{std::string(1048577, 'a')}, 1},
  };
  for (const auto& c : bad) {
    auto r = three->LookupCandidates(Context::background(), c.keys, c.limit);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ErrInvalidArgument);
  }
}

TEST(MdxLookup, Redirections) {
  std::vector<MdxEntry> entries = {
      {"alias", "@@@LINK=target\r\n"}, {"loop", "@@@LINK=loop"}, {"lost", "@@@LINK=nowhere"},
      {"target", "the record"},        {"two", "@@@LINK=target"}, {"two", "@@@LINK=target"},
  };
  // c0 links to c1 ... c8 links to c9; c9 is a real record.
  for (int i = 0; i < 9; ++i) entries.push_back({"c" + std::to_string(i), "@@@LINK=c" + std::to_string(i + 1)});
  entries.push_back({"c9", "end"});
  std::sort(entries.begin(), entries.end(), [](const MdxEntry& a, const MdxEntry& b) { return a.key < b.key; });
  for (const char* enc : {"UTF-8", "UTF-16LE"}) {
    MdxOptions o;
    o.encoding = enc;
    auto r = openEntries(entries, o);
    auto alias = r->Lookup(Context::background(), "alias", 3);
    ASSERT_TRUE(alias.ok()) << alias.error().text();
    ASSERT_EQ(alias->Records.size(), 1u);
    EXPECT_EQ(alias->Records[0].Key, "alias");
    EXPECT_EQ(alias->Records[0].ResolvedKey, "target");
    EXPECT_EQ(alias->Records[0].Encoding, enc);

    // Two redirections of one key to the same target are no cycle.
    auto two = r->Lookup(Context::background(), "two", 5);
    ASSERT_TRUE(two.ok()) << two.error().text();
    EXPECT_EQ(two->Records.size(), 2u);

    EXPECT_EQ(r->Lookup(Context::background(), "loop", 1).error(), ErrLinkCycle);
    EXPECT_EQ(r->Lookup(Context::background(), "lost", 1).error(), ErrNotFound);
    auto eight = r->Lookup(Context::background(), "c1", 1);  // eight redirections, then the record
    ASSERT_TRUE(eight.ok()) << eight.error().text();
    EXPECT_EQ(eight->Records[0].ResolvedKey, "c9");
    EXPECT_EQ(r->Lookup(Context::background(), "c0", 1).error(), ErrLinkLimit);  // nine
  }
}

TEST(MdxLookup, RecordsThatOpenButDoNotRead) {
  // The last record without its zero unit, and a last key whose record is empty.
  MdxParts cut = dictfmt::testing::mdxParts({{"a", "x"}, {"b", "y"}});
  cut.recordBlocks.back().pop_back();
  auto r = open(dictfmt::testing::mdxAssemble(cut));
  EXPECT_TRUE(r->Lookup(Context::background(), "a", 1).ok());
  EXPECT_EQ(r->Lookup(Context::background(), "b", 1).error(), ErrCorrupt);

  MdxParts empty = dictfmt::testing::mdxParts({{"a", "x"}, {"b", "y"}});
  empty.keyBlocks.back().keys.back().second = 4;  // the end of the record space
  auto e = open(dictfmt::testing::mdxAssemble(empty));
  EXPECT_EQ(e->Lookup(Context::background(), "b", 1).error(), ErrCorrupt);

  e->Close();
  EXPECT_EQ(e->Lookup(Context::background(), "a", 1).error(), ErrClosed);
  EXPECT_EQ(e->Walk(Context::background(), [](const Headword&) { return Error(); }), ErrClosed);
}

TEST(MdxResources, PartsAndLookups) {
  auto bytes = [](const std::vector<MdxEntry>& e) { return dictfmt::testing::mdxFile(e, mdd()); };
  auto part = [](int n, const std::string& b) {
    return Part{n, std::make_shared<io::StringReaderAt>(b), static_cast<int64_t>(b.size())};
  };
  const std::string p0 = bytes({{"\\a.png", "A0"}});
  const std::string p1 = bytes({{"\\b.png", "B1"}, {"\\c.png", "C1"}});
  const std::string p2 = bytes({{"\\c.png", "C2"}, {"\\d.png", "D2"}});
  const std::string dict = dictfmt::testing::mdxFile({{"a", "b"}});

  for (auto parts : std::vector<std::vector<Part>>{{part(0, p0), part(2, p1)},
                                                   {part(0, p0), part(0, p1)},
                                                   {part(0, p0), part(1, dict)},
                                                   {part(1, p0)},
                                                   {}}) {
    auto set = OpenResources(Context::background(), parts);
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error(), ErrInvalidArgument);
  }

  auto set = OpenResources(Context::background(), {part(2, p2), part(1, p1), part(0, p0)});
  ASSERT_TRUE(set.ok()) << set.error().text();
  auto res = [&](const std::string& key) { return (*set)->Resource(Context::background(), key); };
  EXPECT_EQ(*res("\\a.png"), "A0");
  EXPECT_EQ(*res("\\c.png"), "C1");  // in parts 1 and 2: the first wins
  EXPECT_EQ(*res("\\d.png"), "D2");
  EXPECT_EQ(res("\\e.png").error(), ErrNotFound);
  (*set)->Close();
  (*set)->Close();
  EXPECT_EQ(res("\\a.png").error(), ErrClosed);
}

}  // namespace
}  // namespace dovira::mdx

namespace dovira::mdx {
namespace {

// Lookups racing Close: each either answers from its snapshot or fails with ErrClosed, and
// nothing reads through a dropped layout (run under -fsanitize=thread to see races).
TEST(MdxReader, CloseRacingLookups) {
  std::vector<MdxEntry> entries;
  for (int i = 0; i < 200; ++i) entries.push_back({"k" + std::to_string(1000 + i), "record " + std::to_string(i)});
  for (int round = 0; round < 5; ++round) {
    auto r = openEntries(entries);
    std::atomic<int> ok{0}, closed{0}, other{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          auto found = r->Lookup(Context::background(), "k" + std::to_string(1000 + (t * 37 + i) % 200), 1);
          if (found.ok()) {
            ++ok;
          } else if (found.error() == ErrClosed) {
            ++closed;
          } else {
            ++other;
          }
        }
      });
    }
    r->Close();
    for (auto& th : threads) th.join();
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(ok.load() + closed.load(), 40);
  }
}

}  // namespace
}  // namespace dovira::mdx

namespace dovira::mdx {
namespace {

// Generated dictionaries (case variants, punctuation, duplicates across blocks, shared records,
// links and link cycles) looked up through the block index and through the pass over every
// block: answers and errors must be the same.

struct Case {
  std::string name;
  KeyOrder order;  // the order the keys are sorted in; None: shuffled
};

std::vector<std::string> alphabet() {
  return {"a", "A", "b", "B", "ab", "Ab", "AB", "a-b", "a b", "a.b", "abc", "ABC", "b-", "-b", "ä", "Äb", "z", "zz", "Z-z"};
}

std::vector<MdxEntry> generate(std::mt19937& rng, KeyOrder order, bool isMdd) {
  std::vector<std::string> pool = alphabet();
  std::vector<std::string> keys;
  const size_t n = 20 + rng() % 60;
  for (size_t i = 0; i < n; ++i) keys.push_back(pool[rng() % pool.size()]);
  if (order == KeyOrder::None) {
    std::shuffle(keys.begin(), keys.end(), rng);
  } else {
    std::stable_sort(keys.begin(), keys.end(), [order](const std::string& a, const std::string& b) {
      return orderKey(order, a) < orderKey(order, b);
    });
  }
  std::vector<MdxEntry> entries;
  for (size_t i = 0; i < keys.size(); ++i) {
    MdxEntry e{keys[i], "", i > 0 && rng() % 4 == 0};
    if (!e.sharesPrevious) {
      const unsigned kind = rng() % 6;
      if (!isMdd && kind == 0) {
        e.record = "@@@LINK=" + pool[rng() % pool.size()] + (rng() % 2 ? "\r\n" : "");
      } else {
        e.record = "rec" + std::to_string(i) + std::string(rng() % 3, 'x');
      }
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

void same(const Result<LookupResult>& got, const Result<LookupResult>& want, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(got.ok(), want.ok());
  if (!got.ok()) {
    EXPECT_EQ(got.error(), want.error());
    return;
  }
  EXPECT_EQ(got->More, want->More);
  ASSERT_EQ(got->Records.size(), want->Records.size());
  for (size_t i = 0; i < got->Records.size(); ++i) {
    EXPECT_EQ(got->Records[i].Key, want->Records[i].Key);
    EXPECT_EQ(got->Records[i].ResolvedKey, want->Records[i].ResolvedKey);
    EXPECT_EQ(got->Records[i].Data, want->Records[i].Data);
    EXPECT_EQ(got->Records[i].Encoding, want->Records[i].Encoding);
  }
}

TEST(MdxLookup, BlockIndexAnswersAsTheFullPass) {
  const std::vector<Case> cases = {{"bytes", KeyOrder::Bytes},
                                   {"folded", KeyOrder::AsciiFolded},
                                   {"stripped", KeyOrder::AsciiStripped},
                                   {"shuffled", KeyOrder::None}};
  std::mt19937 rng(48);
  int indexed = 0;
  for (int round = 0; round < 40; ++round) {
    for (const Case& c : cases) {
      const bool isMdd = round % 5 == 4;
      MdxOptions o = isMdd ? mdd() : MdxOptions{};
      if (!isMdd && round % 2 == 1) o.encoding = "UTF-16LE";
      o.keysPerBlock = 1 + rng() % 5;
      o.recordsPerBlock = 1 + rng() % 4;
      const std::vector<MdxEntry> entries = generate(rng, c.order, isMdd);
      SCOPED_TRACE(c.name + " round " + std::to_string(round));
      auto fast = openEntries(entries, o);
      ASSERT_TRUE(fast);
      auto l = fast->snapshot();
      ASSERT_TRUE(l.ok());
      if (c.order != KeyOrder::None) {
        // Sorted on this order, so the reader must have found one (perhaps a stricter one).
        EXPECT_NE((*l)->order, KeyOrder::None);
        if ((*l)->order != KeyOrder::None) ++indexed;
      }
      auto slow = TEST_scanningCopy(*fast);
      ASSERT_TRUE(slow);
      std::vector<std::string> words = alphabet();
      words.push_back("absent");
      words.push_back("a--b");
      for (const std::string& w : words) {
        const int limit = 1 + static_cast<int>(rng() % 10);
        same(fast->Lookup(Context::background(), w, limit), slow->Lookup(Context::background(), w, limit), w);
        const std::vector<std::string> cands = {w, words[rng() % words.size()], words[rng() % words.size()]};
        same(fast->LookupCandidates(Context::background(), cands, limit),
             slow->LookupCandidates(Context::background(), cands, limit), w + " candidates");
      }
    }
  }
  EXPECT_GT(indexed, 0);
}


}  // namespace
}  // namespace dovira::mdx

/*
 * Checks the path from stored values to typed records and the helpers that prepare statement
 * input. The row tests hand vectors of values straight to a Row and need no database. One query
 * test opens a store in a temporary directory to see how rows, missing rows and bad rows come
 * back, and the last test calls the argument helpers directly. Error texts are mostly compared in
 * full, so their wording and column numbers are part of what is fixed here.
 */
#include "store/rows.h"

#include <gtest/gtest.h>

#include "store/testutil.h"

namespace dovira::store {
namespace {

using testing::TempDir;

// The fields follow the order in which decodeRec reads them, so the values of a test row line up
// with a to g.
struct Rec {
  std::string a;
  int64_t b = 0;
  double c = 0;
  bool d = false;
  std::optional<std::string> e;
  std::optional<int64_t> f;
  std::optional<double> g;
};

// All seven reads run even after one has failed, which lets a single row show which of several
// errors is kept.
Rec decodeRec(Row& r) {
  Rec x;
  x.a = r.text();
  x.b = r.integer();
  x.c = r.real();
  x.d = r.boolean();
  x.e = r.optionalText();
  x.f = r.optionalInt();
  x.g = r.optionalReal();
  return x;
}

TEST(RowTest, TypedReadersAndFirstError) {
  struct Case {
    std::vector<Value> values;
    std::string want;  // empty: no error
  };
  // A default Value is NULL.
  const Value N;
  const std::vector<Case> cases = {
      {{std::string("a"), int64_t{1}, 2.5, int64_t{1}, N, N, N}, ""},
      {{std::string("a"), int64_t{1}, int64_t{2}, int64_t{0}, std::string("e"), int64_t{3}, int64_t{4}}, ""},
      {{std::string("a"), int64_t{1}, N, int64_t{0}, N, N, N}, "store: column 3: expected real, got null"},
      {{N, int64_t{1}, 1.0, int64_t{0}, N, N, N}, "store: column 1: expected text, got null"},
      {{std::string("a"), 1.5, 1.0, int64_t{0}, N, N, N}, "store: column 2: expected integer, got double"},
      {{std::string("a"), int64_t{1}, 1.0, int64_t{2}, N, N, N}, "store: column 4: expected 0 or 1, got integer"},
      {{std::string("a"), int64_t{1}, 1.0, int64_t{-1}, N, N, N}, "store: column 4: expected 0 or 1, got integer"},
      {{std::string("a"), int64_t{1}, 1.0, 1.0, N, N, N}, "store: column 4: expected integer, got double"},
      {{std::string("a"), int64_t{1}, 1.0, int64_t{0}, int64_t{5}, N, N},
       "store: column 5: expected nullable text, got integer"},
      {{std::string("a"), int64_t{1}, 1.0, int64_t{0}, N, std::string("x"), N},
       "store: column 6: expected nullable integer, got text"},
      {{std::string("a"), int64_t{1}, 1.0, int64_t{0}, N, N, sqlite::Blob{"b"}},
       "store: column 7: expected nullable real, got blob"},
      // The first mismatch wins over later ones.
      {{N, N, N, N, N, N, N}, "store: column 1: expected text, got null"},
      // Too few columns: the missing-column error replaces an earlier one.
      {{N, int64_t{1}}, "store: missing column 2"},
  };
  for (const auto& tc : cases) {
    Row r(tc.values);
    Rec x = decodeRec(r);
    if (tc.want.empty()) {
      EXPECT_FALSE(r.err()) << r.err().text();
    } else {
      EXPECT_EQ(r.err().text(), tc.want);
    }
  }
  // Row keeps only a reference, so the values need a named vector that outlives r. The third value
  // is an integer on purpose: real() has to turn it into 2.0.
  std::vector<Value> ok = {std::string("a"), int64_t{7}, int64_t{2}, int64_t{1}, std::string("e"), int64_t{3}, 1.5};
  Row r(ok);
  Rec x = decodeRec(r);
  EXPECT_EQ(x.b, 7);
  EXPECT_EQ(x.c, 2.0);
  EXPECT_TRUE(x.d);
  EXPECT_EQ(x.e, "e");
  EXPECT_EQ(x.f, 3);
  EXPECT_EQ(x.g, 1.5);
}

TEST(RowTest, JsonColumns) {
  // The inner function holds a reference to out. That is enough because Row::json calls it before
  // returning.
  auto decodeList = [](std::vector<int>& out) {
    return [&out](const json::Value& v) -> Error {
      out = v.get<std::vector<int>>();
      return {};
    };
  };
  {
    std::vector<Value> vals = {Value()};
    Row r(vals);
    // Starts with a 9 so that an untouched target can be told from a cleared one.
    std::vector<int> out = {9};
    r.json(decodeList(out));
    EXPECT_FALSE(r.err());
    EXPECT_EQ(out, std::vector<int>{9}) << "NULL leaves the target alone";
  }
  {
    std::vector<Value> vals = {std::string("[1,2]")};
    Row r(vals);
    std::vector<int> out;
    r.json(decodeList(out));
    EXPECT_FALSE(r.err());
    EXPECT_EQ(out, (std::vector<int>{1, 2}));
  }
  // The first text fails in the parser. The second parses, but reading an object as a list throws
  // inside the decoder. Both must end in the same prefix; the cause after it differs and is not
  // compared.
  for (const char* bad : {"[1,", "{\"a\":1}"}) {
    std::vector<Value> vals = {int64_t{1}, std::string(bad)};
    Row r(vals);
    // Reads past the first value, so the JSON is column 2 in the error.
    r.integer();
    std::vector<int> out;
    r.json(decodeList(out));
    EXPECT_EQ(r.err().text().rfind("store: column 2: invalid JSON: ", 0), 0u) << r.err().text();
  }
}

TEST(QueryTest, ManyOneAndNotFound) {
  TempDir dir;
  auto s = Store::Open(Context::background(), dir / "dovira.db");
  ASSERT_TRUE(s.ok());
  Context ctx = Context::background();
  ASSERT_FALSE(s->transaction(ctx, std::vector<Statement>{
                                       {"INSERT INTO word_stat(word, errors, seen) VALUES ('a', 1, 2)", {}},
                                       {"INSERT INTO word_stat(word, errors, seen) VALUES ('b', 3, 4)", {}},
                                   }));
  auto decode = [](Row& r) {
    std::string word = r.text();
    int64_t errors = r.integer();
    return std::make_pair(word, errors);
  };
  auto many = queryMany(ctx, *s, decode, "SELECT word, errors FROM word_stat ORDER BY word");
  ASSERT_TRUE(many.ok());
  ASSERT_EQ(many->size(), 2u);
  EXPECT_EQ((*many)[1], std::make_pair(std::string("b"), int64_t{3}));
  // The query yields two rows and queryOne keeps the first, so the ORDER BY decides that it is
  // "a".
  auto one = queryOne(ctx, *s, decode, "SELECT word, errors FROM word_stat ORDER BY word");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->first, "a");
  auto none = queryOne(ctx, *s, decode, "SELECT word, errors FROM word_stat WHERE word = ?", {"zz"});
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(is(none.error(), ErrNotFound));
  // An empty result is a success for queryMany, while queryOne reports ErrNotFound.
  auto empty = queryMany(ctx, *s, decode, "SELECT word, errors FROM word_stat WHERE 0");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // One bad row fails the whole list.
  auto bad = queryMany(ctx, *s, decode, "SELECT word, CASE word WHEN 'b' THEN 'x' ELSE 1 END FROM word_stat ORDER BY word");
  // Row "a" decodes well, yet its record is dropped with the rest. The error names the column but
  // not the row.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "store: column 2: expected integer, got text");
  // Three reads on rows of two columns; the third one fails.
  auto tooMany = queryMany(ctx, *s, [](Row& r) { r.text(); r.integer(); return r.integer(); },
                           "SELECT word, errors FROM word_stat");
  ASSERT_FALSE(tooMany.ok());
  EXPECT_EQ(tooMany.error().text(), "store: missing column 2");
}

TEST(QueryTest, JsonValuePageAndIds) {
  auto absent = jsonValue(json::Value());
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->value(), Value());
  auto emptyList = jsonValue(json::Value::array());
  ASSERT_TRUE(emptyList.ok());
  EXPECT_EQ(emptyList->value(), Value(std::string("[]")));
  auto obj = jsonValue(json::Value{{"t", "a<b"}});
  ASSERT_TRUE(obj.ok());
  EXPECT_EQ(obj->value(), Value(std::string("{\"t\":\"a\\u003cb\"}")));

  struct PageCase {
    Page page;
    bool ok;
    int64_t limit;
  };
  // Covers both edges of the limit: 1 and 1000 pass, 1001 and -1 fail, and 0 becomes 100. In the
  // refused cases the expected limit is not looked at.
  const PageCase cases[] = {{{0, 0}, true, 100},   {{1000, 5}, true, 1000}, {{1, 0}, true, 1},
                            {{1001, 0}, false, 0}, {{-1, 0}, false, 0},     {{10, -1}, false, 0}};
  for (const auto& tc : cases) {
    auto a = tc.page.args();
    EXPECT_EQ(a.ok(), tc.ok) << tc.page.Limit << "," << tc.page.Offset;
    if (a.ok()) {
      EXPECT_EQ(a->first, tc.limit);
      EXPECT_EQ(a->second, tc.page.Offset);
    } else {
      EXPECT_TRUE(is(a.error(), ErrInvalidPage));
    }
  }
  EXPECT_TRUE(is(requireID(""), ErrEmptyID));
  EXPECT_FALSE(requireID("x"));
}

}  // namespace
}  // namespace dovira::store

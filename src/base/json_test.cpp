/*
 * Pins down the exact text the classic writer produces, what the classic reader repairs or
 * refuses, and how the strict reader reports errors. Most tests are tables of input and expected
 * result, run through `mustWrite` and `mustRead`, which report a failure and let the test go on.
 * The idempotence tests join both directions: text from `write` must come out unchanged after
 * being read and written again. The strict tests parse with `readStrict`, wrap the result in a
 * `StrictObject`, ask for members, and then call `finish` to catch members nobody asked for.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

namespace dovira::json {
namespace {

// Uses EXPECT, since gtest's ASSERT macros return without a value and cannot stand in a function
// that returns one. On failure the caller gets an empty string and its own comparison fails as
// well.
std::string mustWrite(const Value& v) {
  auto r = write(v);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : std::string();
}

// A failed read is reported with its input and yields a null value, so later checks still have
// something to work on.
Value mustRead(std::string_view text) {
  auto r = read(text);
  EXPECT_TRUE(r.ok()) << "reading " << text << ": " << r.error().text();
  return r.ok() ? *r : Value();
}

// ---- Writer ---------------------------------------------------------------------------------

TEST(JsonWrite, Scalars) {
  struct Case {
    Value in;
    std::string want;
  } cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {0, "0"},
      {-5, "-5"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(mustWrite(c.in), c.want) << c.want;
}

TEST(JsonWrite, FloatsShortestClassicForm) {
  // The writer takes the shortest digits and places the point itself. 0.000123 is "1.23e-04", so
  // the point falls 3 places before the digits: "0." + "000" + "123". 12345678901234567890.0 has
  // 17 shortest digits and needs 20 before the point, so three zeros are added. The last literal
  // has no exact double and is already rounded to the even neighbour by the compiler.
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {1.0, "1"},
      {-3.0, "-3"},
      {0.0, "0"},
      {-0.0, "0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456789.125, "123456789.125"},
      {0.000123, "0.000123"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1.5e-10, "1.5e-10"},
      {1e-300, "1e-300"},
      {1e20, "100000000000000000000"},
      {12345678901234567890.0, "12345678901234567000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) EXPECT_EQ(mustWrite(Value(c.in)), c.want) << c.want;
}

TEST(JsonWrite, NonFiniteFloatsFail) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    // The bad number sits inside an object inside an array, so the error also has to travel up
    // through both recursive container branches of the writer.
    auto r = write(Value::array({1, Value::object({{"x", d}})}));
    ASSERT_FALSE(r.ok());
    // `rfind` with position 0 can match only at the start, which makes this a prefix test; the
    // rest of the text differs between NaN and the infinities.
    EXPECT_EQ(r.error().text().rfind("json: unsupported value: ", 0), 0u) << r.error().text();
  }
}

TEST(JsonWrite, StringEscapes) {
  // Strings holding a NUL carry an explicit length, as the literal would otherwise end there.
  // "a\xff" "b" is split because a hex escape would swallow the "b". In the truncated case 0xE2
  // fails for want of a third byte, then 0x82 fails as a lead byte, which gives two replacements.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\b\f\x01\x1f\x7f", 5), "\"\\b\\f\\u0001\\u001f\x7f\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"é€😀", "\"é€😀\""},
      // Each byte that does not start a valid sequence is one U+FFFD, written as the
      // character itself.
      {"a\xff" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xe2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                      // truncated
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},      // surrogate
      {"\xc0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                      // overlong
      {"\xf4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // > U+10FFFF
      {"\x80" "\xe2\x80\xa8", "\"\xEF\xBF\xBD\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(mustWrite(Value(c.in)), c.want) << c.want;
}

TEST(JsonWrite, ContainersCompactInInsertionOrder) {
  Value v = Value::object();
  v["zeta"] = 1;
  v["alpha"] = Value::array({1, Value::array({2, Value::array()}), Value::object()});
  v["absent"] = nullptr;
  v["empty"] = Value::array();
  // Member names go through the same escaping as string values.
  v["<key>"] = "v";
  EXPECT_EQ(mustWrite(v), R"({"zeta":1,"alpha":[1,[2,[]],{}],"absent":null,"empty":[],"\u003ckey\u003e":"v"})");
}

TEST(JsonWrite, SortedObjectSortsKeys) {
  // The order is by byte, not alphabetical: "B" (0x42) comes before "a" (0x61), and "a" before its
  // extension "aa".
  std::map<std::string, int> m{{"b", 2}, {"a", 1}, {"B", 3}, {"aa", 4}};
  EXPECT_EQ(mustWrite(sortedObject(m)), R"({"B":3,"a":1,"aa":4,"b":2})");
  EXPECT_EQ(mustWrite(sortedObject(std::map<std::string, int>{})), "{}");
}

// ---- Classic reader -------------------------------------------------------------------------

TEST(JsonRead, Values) {
  struct Case {
    std::string in;
    Value want;
  } cases[] = {
      {" null ", nullptr},
      {"true", true},
      {"-12", -12},
      {"1.5", 1.5},
      {"1e2", 100.0},
      {R"("\u003c\u00e9\n")", "<é\n"},
      {R"({"a":[1,{"b":null}],"c":"d"})", Value::object({{"a", Value::array({1, Value::object({{"b", nullptr}})})}, {"c", "d"}})},
      {"[]", Value::array()},
      {"{}", Value::object()},
  };
  // nlohmann compares integers and floats by numeric value, so this table does not prove which
  // number kind was stored; the next test checks the kind.
  for (const auto& c : cases) EXPECT_EQ(mustRead(c.in), c.want) << c.in;
}

TEST(JsonRead, NumbersKeepTheirValue) {
  Value u = mustRead("18446744073709551615");
  ASSERT_TRUE(u.is_number_unsigned());
  EXPECT_EQ(u.get<uint64_t>(), std::numeric_limits<uint64_t>::max());

  Value i = mustRead("-9223372036854775808");
  // `is_number_integer` is true for signed and unsigned values alike; the exact minimum below is
  // what shows that nothing was lost.
  ASSERT_TRUE(i.is_number_integer());
  EXPECT_EQ(i.get<int64_t>(), std::numeric_limits<int64_t>::min());

  // Beyond both 64-bit ranges an integer literal reads as a double, as Go's decoder does.
  Value big = mustRead("18446744073709551616");
  ASSERT_TRUE(big.is_number_float());
  EXPECT_EQ(big.get<double>(), 18446744073709551616.0);
  Value neg = mustRead("-9223372036854775809");
  // One below the int64 minimum falls back to a double, and the nearest double is the minimum
  // itself, so the last digit is lost.
  ASSERT_TRUE(neg.is_number_float());
  EXPECT_EQ(neg.get<double>(), -9223372036854775808.0);

  Value f = mustRead("0.1");
  ASSERT_TRUE(f.is_number_float());
  EXPECT_EQ(f.get<double>(), 0.1);
}

TEST(JsonRead, LaterDuplicateWinsAtEveryDepth) {
  // The second "a" erases the first and is appended at the end, so "b" now comes first. The inner
  // "x" is handled in the same way, by the key set of its own object.
  Value v = mustRead(R"({"a":1,"b":{"x":1,"x":[2]},"a":3})");
  EXPECT_EQ(mustWrite(v), R"({"b":{"x":[2]},"a":3})");
}

TEST(JsonRead, InvalidTextInStringsBecomesReplacement) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"\"a\xff" "b\"", "a\xEF\xBF\xBD" "b"},
      {"\"\xc0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\\\"\xfe\"", "\"\xEF\xBF\xBD"},
      {"\"\\\\\xfe\"", "\\\xEF\xBF\xBD"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},
      {R"("\udc00")", "\xEF\xBF\xBD"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\uD83D\uDE00")", "😀"},
  };
  for (const auto& c : cases) EXPECT_EQ(mustRead(c.in), Value(c.want)) << c.in;

  // Keys too.
  Value v = mustRead("{\"k\xff\":1}");
  EXPECT_NE(field(v, "k\xEF\xBF\xBD"), nullptr);
}

TEST(JsonRead, MalformedTextFails) {
  const char* cases[] = {
      "", " ", "{", "[1,]", "01", "{\"a\" 1}", "nul", "1 2", "{\"a\":1}x", "\xff", "[\xff]",
      "\"a\nb\"", "\"\\x\"", "\"\\u12\"", "1e400", "-", "{'a':1}", "[1]//c", "NaN",
      "\xEF\xBB\xBF{}",  // a byte order mark is no JSON text
  };
  // The bare \xff and [\xff] have their bad byte outside a string, where nothing is replaced, so
  // they must fail.
  for (const char* c : cases) {
    auto r = read(c);
    ASSERT_FALSE(r.ok()) << c;
    EXPECT_EQ(r.error().text().rfind("json: ", 0), 0u) << r.error().text();
  }
  // Nor is a raw NUL, which the tokenizer would take as the end of the text.
  for (const std::string& c : {std::string("{\"a\":1}\0x", 9), std::string("[1]\0", 4), std::string("\0", 1),
                              std::string("\"\xff\"\0", 4)}) {
    // The last text also has an invalid byte in its string; the NUL check runs before any
    // replacement, so the repair cannot hide it.
    EXPECT_FALSE(read(c).ok()) << c;
    EXPECT_FALSE(readStrict(c).ok()) << c;
  }
}

TEST(JsonRead, NestingLimit) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  auto ok = read(nested(1000));
  // The builder compares the number of open containers with the limit before opening another: the
  // 1000th sees 999 and passes, the 1001st sees 1000 and fails.
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(mustWrite(*ok), nested(1000));
  EXPECT_FALSE(read(nested(1001)).ok());
  // Far deeper input fails cleanly too: the tokenizer keeps no recursion of its own.
  EXPECT_FALSE(read(nested(1000000)).ok());

  // This starts at one level and the loop adds 999, giving the 1000 the writer accepts; the wrap
  // after it makes 1001. The writer counts the outermost array as depth 0, so both directions
  // share one limit.
  Value deep = Value::array();
  for (int i = 1; i < 1000; ++i) deep = Value::array({std::move(deep)});
  EXPECT_TRUE(write(deep).ok());
  deep = Value::array({std::move(deep)});
  EXPECT_FALSE(write(deep).ok());
}

TEST(JsonField, CaseInsensitiveLastMatchWins) {
  // "Name" and "name" are different keys to the reader, so both members stay; only `field` ignores
  // case, searching from the back.
  Value v = mustRead(R"({"Name":1,"other":0,"name":2})");
  ASSERT_NE(field(v, "NAME"), nullptr);
  EXPECT_EQ(*field(v, "NAME"), 2);
  EXPECT_EQ(*field(v, "Name"), 2);  // a later duplicate wins over an exact match
  EXPECT_EQ(*field(v, "other"), 0);
  EXPECT_EQ(field(v, "missing"), nullptr);
  EXPECT_EQ(field(Value::array({1}), "a"), nullptr);
  EXPECT_EQ(field(Value(), "a"), nullptr);

  // A repeated exact name moves to where it was last seen.
  Value w = mustRead(R"({"ID":1,"id":2,"ID":3})");
  // Had the third member replaced the first in place, "id":2 would still be last and be found here
  // instead of 3.
  EXPECT_EQ(*field(w, "id"), 3);
  EXPECT_EQ(*field(w, "Id"), 3);
}

// ---- Idempotence: write(read(write(x))) == write(x) ------------------------------------------

void expectIdempotent(const Value& v) {
  std::string once = mustWrite(v);
  std::string twice = mustWrite(mustRead(once));
  EXPECT_EQ(once, twice);
}

TEST(JsonIdempotence, Table) {
  Value draft = Value::object();
  draft["ID"] = "01HZX";
  draft["Base"] = Value::array({Value::object({{"ID", 1}, {"EstimateMs", 15000}})});
  draft["Extras"] = nullptr;
  draft["Queue"] = Value::array();
  // The sum is not the double nearest to 0.3, so it needs all 17 digits: 0.30000000000000004.
  draft["Ratio"] = 0.1 + 0.2;

  // The large floats take different ways back: 1e19 is written as plain digits that fit uint64 and
  // returns as an integer, while 18446744073709551616.0 becomes "18446744073709552000", which is
  // beyond uint64 and returns as a double. Both must give the same text again.
  std::vector<Value> cases = {
      nullptr,
      true,
      Value(std::numeric_limits<int64_t>::min()),
      Value(std::numeric_limits<int64_t>::max()),
      Value(std::numeric_limits<uint64_t>::max()),
      1.0,
      -0.0,
      1e21,
      1e20,
      1e-7,
      5e-324,
      1.7976931348623157e308,
      18446744073709551616.0,
      1e19,
      123.456,
      "<script>&amp;</script>\u2028\u2029",
      std::string("ctl\x01\x1f\x7f\b\f\n\r\t\"\\ \0end", 18),
      "bad \xff\xfe utf8 \xed\xa0\x80 \xe2\x82",
      "é 日本語 😀 \xEF\xBF\xBD",
      Value::array({Value::array({Value::array()}), Value::object(), nullptr, 1.5}),
      draft,
      sortedObject(std::map<std::string, Value>{{"z", 1}, {"a\xff", Value::array({"x"})}}),
  };
  for (const auto& v : cases) expectIdempotent(v);

  // Texts from elsewhere (duplicates, escapes, exponents, odd spacing, invalid UTF-8) settle
  // after one pass.
  const char* texts[] = {
      R"( { "a" : 1 , "A" : 2 , "a" : [ 1.0 , 1e2 , -0 , 0.5E-7 ] } )",
      R"({"s":"\u0041\u00e9\ud83d\ude00\ud800\/\b\f"})",
      "{\"k\":\"\xc3\x28\"}",
      "[123456789012345678901234567890, -1e-400, 1E+21]",
  };
  for (const char* t : texts) {
    // The first pass may change the text, so only its result is the reference. The first entry
    // settles as {"A":2,"a":[1,100,0,5e-8]}.
    std::string once = mustWrite(mustRead(t));
    EXPECT_EQ(mustWrite(mustRead(once)), once) << t;
  }
}

TEST(JsonIdempotence, RandomDoublesRoundTrip) {
  // The fixed seed repeats the same sequence on every run. Using raw bits as the double reaches
  // the whole exponent range, including subnormals; the NaNs and infinities among them are skipped
  // because `write` refuses them.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string once = mustWrite(Value(d));
    Value back = mustRead(once);
    // Whole numbers below 2^64 in magnitude may come back as integers, so any number kind is
    // accepted and the value is compared as a double.
    ASSERT_TRUE(back.is_number()) << once;
    if (d != 0) {
      EXPECT_EQ(back.get<double>(), d) << once;
    }
    EXPECT_EQ(mustWrite(back), once);
  }
}

// ---- Strict reader --------------------------------------------------------------------------

TEST(JsonStrict, RefusesWhatClassicReadingRepairs) {
  // Error paths are built from the open containers. For {"a":[1,[2,[]]]} the object and two arrays
  // use up the three levels; the outer array is inside its second element, index 1, and the inner
  // one holds one element, so the refused array would be index 1 too: "a[1][1]". A duplicate is
  // reported under the repeated name itself.
  struct Case {
    std::string in;
    int maxDepth;
    std::string want;  // error text; empty when accepted
  } cases[] = {
      {R"({"a":1,"b":[{"x":1},{"y":2}]})", 32, ""},
      {R"({"a":1,"a":2})", 32, R"(json: duplicate field "a")"},
      {R"({"a":{"b":1,"b":2}})", 32, R"(json: duplicate field "a.b")"},
      {R"({"l":[{"x":1},{"x":1,"x":2}]})", 32, R"(json: duplicate field "l[1].x")"},
      {R"({"A":1,"a":2})", 32, ""},  // names match exactly, so these differ
      {R"({"a":{"b":{"c":1}}})", 3, ""},
      {R"({"a":{"b":{"c":{}}}})", 3, R"(json: nesting deeper than 3 levels at "a.b.c")"},
      {R"({"a":[1,[2,[]]]})", 3, R"(json: nesting deeper than 3 levels at "a[1][1]")"},
      {"[[[[1]]]]", 3, R"(json: nesting deeper than 3 levels at "[0][0][0]")"},
  };
  for (const auto& c : cases) {
    auto r = readStrict(c.in, StrictLimits{c.maxDepth});
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.in << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
  // Invalid text is refused, not replaced.
  for (const char* bad : {"{\"a\":\"\xff\"}", R"({"a":"\ud800"})", R"({"a":1)", R"({"a":1} {})", "",
                          "\xEF\xBB\xBF{\"a\":1}"}) {
    // Strict reading skips the replacement step, so the tokenizer meets the bad byte or lone
    // surrogate as written and refuses it.
    auto r = readStrict(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text().rfind("json: ", 0), 0u) << r.error().text();
  }
}

TEST(JsonStrict, ObjectAccessors) {
  auto doc = readStrict(R"({"name":"n","count":-3,"big":18446744073709551615,"ratio":1,"frac":0.5,)"
                        R"("on":true,"sub":{"k":1},"list":[1,null],"nil":null})");
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  // `o` keeps a pointer into `*doc`, so `doc` has to stay alive and in place while the accessors
  // are used.
  auto o = StrictObject::of(*doc);
  ASSERT_TRUE(o.ok());

  EXPECT_EQ(*o->string("name"), std::optional<std::string>("n"));
  EXPECT_EQ(*o->integer("count"), std::optional<int64_t>(-3));
  // A number written as an integer is accepted here; the reverse, `integer` on 1.0, is refused.
  EXPECT_EQ(*o->number("ratio"), std::optional<double>(1.0));
  EXPECT_EQ(*o->number("frac"), std::optional<double>(0.5));
  EXPECT_EQ(*o->boolean("on"), std::optional<bool>(true));
  EXPECT_EQ(*o->object("sub"), std::optional<Value>(Value::object({{"k", 1}})));
  EXPECT_EQ(*o->array("list"), std::optional<Value>(Value::array({1, nullptr})));
  EXPECT_EQ(*o->string("nil", /*nullable=*/true), std::nullopt);
  EXPECT_EQ(*o->integer("absent"), std::nullopt);

  // The lookup marks "big" as known before its range is checked, so `finish` succeeds even though
  // this accessor failed.
  EXPECT_EQ(o->integer("big").error().text(), R"(json: field "big": integer out of range)");
  EXPECT_TRUE(o->finish().ok()) << o->finish().text();
}

TEST(JsonStrict, AccessorRefusals) {
  // An empty `want` means no error: "known" does not match "Known" exactly, so the member counts
  // as absent and `integer` succeeds with no value. The mismatch surfaces only when `finish` finds
  // "Known" unasked for, as the last case shows.
  struct Case {
    std::string doc;
    std::function<Error(StrictObject&)> read;
    std::string want;
  } cases[] = {
      {R"({"n":1.0})", [](StrictObject& o) { return o.integer("n").error(); }, R"(json: field "n": want integer)"},
      {R"({"n":1e2})", [](StrictObject& o) { return o.integer("n").error(); }, R"(json: field "n": want integer)"},
      {R"({"n":"1"})", [](StrictObject& o) { return o.integer("n").error(); }, R"(json: field "n": want integer)"},
      {R"({"n":null})", [](StrictObject& o) { return o.integer("n").error(); }, R"(json: field "n": null not allowed)"},
      {R"({"s":null})", [](StrictObject& o) { return o.string("s").error(); }, R"(json: field "s": null not allowed)"},
      {R"({"s":1})", [](StrictObject& o) { return o.string("s").error(); }, R"(json: field "s": want string)"},
      {R"({"b":0})", [](StrictObject& o) { return o.boolean("b").error(); }, R"(json: field "b": want boolean)"},
      {R"({"x":"1"})", [](StrictObject& o) { return o.number("x").error(); }, R"(json: field "x": want number)"},
      {R"({"o":[]})", [](StrictObject& o) { return o.object("o").error(); }, R"(json: field "o": want object)"},
      {R"({"a":{}})", [](StrictObject& o) { return o.array("a").error(); }, R"(json: field "a": want array)"},
      {R"({"a":null})", [](StrictObject& o) { return o.array("a").error(); }, R"(json: field "a": null not allowed)"},
      {R"({"Known":1})", [](StrictObject& o) { return o.integer("known").error(); }, ""},
      {R"({"known":1,"extra":2})",
       [](StrictObject& o) {
         (void)o.integer("known");
         return o.finish();
       },
       R"(json: unknown field "extra")"},
      {R"({"Known":1})",
       [](StrictObject& o) {
         (void)o.integer("known");
         return o.finish();
       },
       R"(json: unknown field "Known")"},
  };
  for (const auto& c : cases) {
    auto doc = readStrict(c.doc);
    ASSERT_TRUE(doc.ok()) << c.doc;
    auto o = StrictObject::of(*doc);
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(c.read(*o).text(), c.want) << c.doc;
  }
}

TEST(JsonStrict, NestedObjectsNameTheirPath) {
  auto doc = readStrict(R"({"translation":{"profiles":[{"id":"a","bogus":1}]}})");
  ASSERT_TRUE(doc.ok());
  auto top = StrictObject::of(*doc);
  ASSERT_TRUE(top.ok());
  auto tr = top->object("translation");
  // Two checks in one: the Result holds no error, and the optional inside it holds a value. Only
  // then may `**tr` be used.
  ASSERT_TRUE(tr.ok() && *tr);
  auto t = StrictObject::of(**tr, "translation");
  ASSERT_TRUE(t.ok());
  auto profiles = t->array("profiles");
  ASSERT_TRUE(profiles.ok() && *profiles);
  // `tr` and `profiles` hold copies of the members, and `t` and `p` point into those copies, so
  // they must outlive them. The path is given by the caller; a StrictObject does not learn its
  // place in the document by itself.
  auto p = StrictObject::of((**profiles)[0], "translation.profiles[0]");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p->string("id"), std::optional<std::string>("a"));
  EXPECT_EQ(p->finish().text(), R"(json: unknown field "translation.profiles[0].bogus")");
  EXPECT_EQ(t->integer("profiles").error().text(), R"(json: field "translation.profiles": want integer)");

  // Temporaries are fine in these two calls, because `of` fails before any pointer to them is
  // kept. Without a path the error names no field.
  EXPECT_EQ(StrictObject::of(Value::array(), "x").error().text(), R"(json: field "x": want object)");
  EXPECT_EQ(StrictObject::of(Value()).error().text(), "json: want object");
}

}  // namespace
}  // namespace dovira::json

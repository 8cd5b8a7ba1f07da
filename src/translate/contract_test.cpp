/*
 * Tests the contract from the outside: checks on values built in code, the strict object reader,
 * and the decoding of options and profile lists. Most tests run a table whose rows pair an input
 * with the expected verdict, and failures are also compared with ErrInvalid, so a refusal with
 * another error fails the test. Two builders give valid DeepL and Ollama profiles, and a row
 * usually spoils one thing in them. The last test joins decoding with the list check, since
 * repeated ids pass the first and fail the second.
 */
#include "translate/contract.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovira::translate {
namespace {

// Gives a valid profile for the "free" and "pro" presets, with the URL following the preset. A
// preset other than "pro" gets the free URL.
Profile deepl(std::string id = "deepl-1", std::string preset = "free") {
  Profile p;
  p.id = std::move(id);
  p.revision = 1;
  p.name = "DeepL";
  p.kind = "deepl";
  p.endpointPreset = preset;
  p.endpoint = std::string(preset == "pro" ? kDeepLProEndpoint : kDeepLFreeEndpoint);
  return p;
}

// endpointPreset stays empty, which ValidateProfile requires for this kind.
Profile ollama(std::string endpoint = "http://127.0.0.1:11434", std::string model = "qwen2.5:7b") {
  Profile p;
  p.id = "local_1";
  p.revision = 1;
  p.name = "Local";
  p.kind = "ollama";
  p.endpoint = std::move(endpoint);
  p.model = std::move(model);
  return p;
}

TEST(ValidateProfile, Table) {
  struct Case {
    const char* what;
    Profile p;
    bool ok;
  };
  // The profile is taken by value and returned, so an edit in one row cannot reach another.
  auto with = [](Profile p, auto edit) {
    edit(p);
    return p;
  };
  // Many rows sit on both sides of a limit: ports 1 and 65535 pass, 0 and 65536 fail; ids of 64
  // characters pass, 65 fail. "011434" breaks two rules, having six characters and a leading zero.
  // The blank name ends in U+3000, a space outside ASCII, and ED A0 80 would decode to the
  // surrogate U+D800. The NUL row passes the length 3, because a string built from the literal
  // alone would end before the NUL.
  const std::vector<Case> cases = {
      {"deepl free", deepl(), true},
      {"deepl pro", deepl("x", "pro"), true},
      {"deepl free preset, paid URL",
       with(deepl(), [](Profile& p) { p.endpoint = std::string(kDeepLProEndpoint); }), false},
      {"deepl pro preset, free URL",
       with(deepl("x", "pro"), [](Profile& p) { p.endpoint = std::string(kDeepLFreeEndpoint); }), false},
      {"deepl with model", with(deepl(), [](Profile& p) { p.model = "m"; }), false},
      {"deepl no preset", with(deepl(), [](Profile& p) { p.endpointPreset = ""; }), false},
      {"deepl preset case", with(deepl(), [](Profile& p) { p.endpointPreset = "Free"; }), false},
      {"deepl other host",
       with(deepl(), [](Profile& p) { p.endpoint = "https://api-free.deepl.com.evil/v2/translate"; }), false},
      {"deepl http",
       with(deepl(), [](Profile& p) { p.endpoint = "http://api-free.deepl.com/v2/translate"; }), false},
      {"deepl trailing slash",
       with(deepl(), [](Profile& p) { p.endpoint = "https://api-free.deepl.com/v2/translate/"; }), false},
      {"ollama v4", ollama(), true},
      {"ollama v6", ollama("http://[::1]:11434"), true},
      {"ollama port 1", ollama("http://127.0.0.1:1"), true},
      {"ollama port 65535", ollama("http://127.0.0.1:65535"), true},
      {"ollama trailing slash", ollama("http://127.0.0.1:11434/"), false},
      {"ollama localhost", ollama("http://localhost:11434"), false},
      {"ollama no port", ollama("http://127.0.0.1"), false},
      {"ollama empty port", ollama("http://127.0.0.1:"), false},
      {"ollama port 0", ollama("http://127.0.0.1:0"), false},
      {"ollama port 65536", ollama("http://127.0.0.1:65536"), false},
      {"ollama leading zero", ollama("http://127.0.0.1:011434"), false},
      {"ollama v6 unbracketed", ollama("http://::1:11434"), false},
      {"ollama v6 long form", ollama("http://[0:0:0:0:0:0:0:1]:11434"), false},
      {"ollama other loopback", ollama("http://127.0.0.2:11434"), false},
      {"ollama https", ollama("https://127.0.0.1:11434"), false},
      {"ollama user", ollama("http://u@127.0.0.1:11434"), false},
      {"ollama query", ollama("http://127.0.0.1:11434?x=1"), false},
      {"ollama empty query", ollama("http://127.0.0.1:11434?"), false},
      {"ollama fragment", ollama("http://127.0.0.1:11434#x"), false},
      {"ollama path", ollama("http://127.0.0.1:11434/api"), false},
      {"ollama opaque", ollama("http:127.0.0.1:11434"), false},
      {"ollama preset", with(ollama(), [](Profile& p) { p.endpointPreset = "free"; }), false},
      {"ollama model / and :", ollama("http://127.0.0.1:11434", "library/llama3:8b-q4_0"), true},
      {"ollama model leading -", ollama("http://127.0.0.1:11434", "-x"), false},
      {"ollama model space", ollama("http://127.0.0.1:11434", "llama 3"), false},
      {"ollama model empty", ollama("http://127.0.0.1:11434", ""), false},
      {"ollama model 128", ollama("http://127.0.0.1:11434", std::string(128, 'm')), true},
      {"ollama model 129", ollama("http://127.0.0.1:11434", std::string(129, 'm')), false},
      {"other kind", with(ollama(), [](Profile& p) { p.kind = "Ollama"; }), false},
      {"revision 0", with(deepl(), [](Profile& p) { p.revision = 0; }), false},
      {"revision max", with(deepl(), [](Profile& p) { p.revision = kMaxRevision; }), true},
      {"revision 2^53", with(deepl(), [](Profile& p) { p.revision = kMaxRevision + 1; }), false},
      {"id empty", with(deepl(), [](Profile& p) { p.id = ""; }), false},
      {"id 64", with(deepl(), [](Profile& p) { p.id = std::string(64, 'a'); }), true},
      {"id 65", with(deepl(), [](Profile& p) { p.id = std::string(65, 'a'); }), false},
      {"id dot", with(deepl(), [](Profile& p) { p.id = "a.b"; }), false},
      {"name blank", with(deepl(), [](Profile& p) { p.name = " \t\u3000"; }), false},
      {"name NUL", with(deepl(), [](Profile& p) { p.name = std::string("a\0b", 3); }), false},
      {"name bad UTF-8", with(deepl(), [](Profile& p) { p.name = "a\xff"; }), false},
      {"name surrogate", with(deepl(), [](Profile& p) { p.name = "\xed\xa0\x80"; }), false},
      {"name 128 bytes", with(deepl(), [](Profile& p) { p.name = std::string(128, 'n'); }), true},
      {"name 129 bytes", with(deepl(), [](Profile& p) { p.name = std::string(129, 'n'); }), false},
      {"name unicode", with(deepl(), [](Profile& p) { p.name = "Übersetzer 翻訳"; }), true},
  };
  for (const auto& c : cases) {
    Error err = ValidateProfile(c.p);
    // The row's label is printed on failure, since the line number is the same for the whole
    // table.
    EXPECT_EQ(err.ok(), c.ok) << c.what;
    if (err) {
      EXPECT_TRUE(is(err, ErrInvalid)) << c.what;
    }
  }
}

TEST(CheckOptions, TargetLanguageAndProfileID) {
  // An Error is true when it holds a failure, so EXPECT_FALSE here means the options were
  // accepted. An empty profile id is fine: no profile has to be chosen.
  EXPECT_FALSE(CheckOptions("", "zh-Hans", false, false));
  EXPECT_FALSE(CheckOptions("a_B-9", "en", true, true));
  EXPECT_TRUE(is(CheckOptions("", "", false, false), ErrInvalid));
  // Language codes are matched with case: "EN" is refused although "en" passes above.
  EXPECT_TRUE(is(CheckOptions("", "EN", false, false), ErrInvalid));
  EXPECT_TRUE(is(CheckOptions("a b", "en", false, false), ErrInvalid));
  EXPECT_TRUE(is(CheckOptions(std::string(65, 'a'), "en", false, false), ErrInvalid));
}

TEST(ValidateConfig, ListRules) {
  std::vector<Profile> two = {deepl("a"), deepl("b", "pro")};
  EXPECT_FALSE(ValidateConfig("", &two, "en", false, false));
  EXPECT_FALSE(ValidateConfig("b", &two, "en", false, false));
  EXPECT_TRUE(is(ValidateConfig("c", &two, "en", false, false), ErrInvalid));
  // "B" is a well-formed id but not in the list, which holds "b"; the lookup does not fold case.
  EXPECT_TRUE(is(ValidateConfig("B", &two, "en", false, false), ErrInvalid));
  // A null list is an error, while the empty list below is a valid configuration.
  EXPECT_TRUE(is(ValidateConfig("", nullptr, "en", false, false), ErrInvalid));
  std::vector<Profile> none;
  EXPECT_FALSE(ValidateConfig("", &none, "en", false, false));
  // The language is checked even when there are no profiles to look at.
  EXPECT_TRUE(is(ValidateConfig("", &none, "e", false, false), ErrInvalid));

  // The two profiles differ in preset and URL; sharing the id alone is enough for a refusal.
  std::vector<Profile> same = {deepl("a"), deepl("a", "pro")};
  EXPECT_TRUE(is(ValidateConfig("", &same, "en", false, false), ErrInvalid));
  // "a" and "A" are two different ids, and choosing "A" finds the second.
  std::vector<Profile> caseDiffers = {deepl("a"), deepl("A")};
  EXPECT_FALSE(ValidateConfig("A", &caseDiffers, "en", false, false));

  std::vector<Profile> many;
  // Ids run from p0 to p19, which is exactly the limit of 20. Adding p20 makes 21, and then the
  // list is refused even with no profile chosen.
  for (int i = 0; i < 20; ++i) many.push_back(deepl("p" + std::to_string(i)));
  EXPECT_FALSE(ValidateConfig("p19", &many, "en", false, false));
  many.push_back(deepl("p20"));
  EXPECT_TRUE(is(ValidateConfig("", &many, "en", false, false), ErrInvalid));

  // One bad profile refuses the whole list, though the first one is valid and none is chosen.
  std::vector<Profile> bad = {deepl("a"), ollama("http://localhost:1")};
  EXPECT_TRUE(is(ValidateConfig("", &bad, "en", false, false), ErrInvalid));
}

TEST(StrictObject, Table) {
  const std::vector<std::string_view> allowed = {"a", "b"};
  struct Case {
    const char* json;
    bool ok;
  };
  // The second row passes with a null inside the array, because only a member's own value may not
  // be null. The row starting with EF BB BF, a byte order mark, fails because the first byte that
  // is not white space has to be the opening brace. The last two rows hold a lone surrogate escape
  // and a byte that is not UTF-8, both refused although the brackets balance.
  const Case cases[] = {
      {R"({"a":1,"b":"x"})", true},
      {R"( {"a" : [1, {"z": null}] } )", true},
      {R"({})", true},
      {R"({"a":1})", true},
      {R"({"c":1})", false},
      {R"({"A":1})", false},
      {R"({"a":1,"a":2})", false},
      {R"({"a":null})", false},
      {R"({"a": null })", false},
      {R"({"a":1}{"b":2})", false},
      {R"({"a":1} x)", false},
      {R"({"a":1,})", false},
      {R"([{"a":1}])", false},
      {R"("a")", false},
      {"", false},
      {"\xEF\xBB\xBF{\"a\":1}", false},
      {R"({"a":"\ud800"})", false},
      {"{\"a\":\"\xff\"}", false},
  };
  for (const auto& c : cases) {
    auto r = StrictObject(c.json, allowed);
    EXPECT_EQ(r.ok(), c.ok) << c.json;
    if (!r.ok()) {
      EXPECT_TRUE(is(r.error(), ErrInvalid)) << c.json;
    }
  }
  // Both values hide closing brackets inside strings, and the second an escaped quote as well. A
  // scan that counted those would cut the slices short. The members come back in the order
  // written, b before a.
  auto r = StrictObject(R"({ "b" : {"x":[1,"]}"]} , "a":"q\"}" })", allowed);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].name, "b");
  // The raw slice keeps the value as written, without the spaces around it.
  EXPECT_EQ((*r)[0].raw, R"({"x":[1,"]}"]})");
  EXPECT_EQ((*r)[1].name, "a");
  // The quotes and the backslash are still there: decoding is a later step.
  EXPECT_EQ((*r)[1].raw, R"("q\"}")");
  // Escaped member names are compared decoded.
  EXPECT_FALSE(StrictObject(R"({"\u0061":1,"a":2})", allowed).ok());
  // The escape decodes to "a", which is an allowed name; alone it is no repeat.
  EXPECT_TRUE(StrictObject(R"({"\u0061":1})", allowed).ok());
}

TEST(DecodeOptions, Table) {
  struct Case {
    const char* json;
    bool ok;
    Options want;
  };
  // Rows that succeed list the full result, so they also check what absent members become: with
  // only autoAfterCheck given, the language is still "zh-Hans". Wrong types are not converted, so
  // the string "true" and the number 0 are refused as flags.
  const Case cases[] = {
      {R"({})", true, Options{}},
      {R"({"profileId":"p","targetLang":"de","autoAfterCheck":true,"sendContext":true})", true,
       Options{"p", "de", true, true}},
      {R"({"autoAfterCheck":true})", true, Options{"", "zh-Hans", true, false}},
      {R"({"targetLang":"DE"})", false, {}},
      {R"({"targetLang":""})", false, {}},
      {R"({"profileId":"a.b"})", false, {}},
      {R"({"profileId":1})", false, {}},
      {R"({"autoAfterCheck":"true"})", false, {}},
      {R"({"sendContext":0})", false, {}},
      {R"({"sendContext":null})", false, {}},
      {R"({"targetLang":"en","targetLang":"de"})", false, {}},
      {R"({"extra":1})", false, {}},
      {R"(null)", false, {}},
  };
  for (const auto& c : cases) {
    auto r = DecodeOptions(c.json);
    EXPECT_EQ(r.ok(), c.ok) << c.json;
    // A failed result holds no options to read, and `want` has no meaning in rows that expect a
    // refusal.
    if (r.ok() && c.ok) {
      EXPECT_EQ(*r, c.want) << c.json;
    }
    if (!r.ok()) {
      EXPECT_TRUE(is(r.error(), ErrInvalid)) << c.json;
    }
  }
}

// The id is pasted in without escaping, so pass only ids that need none.
std::string profileJSON(const std::string& id) {
  return R"({"id":")" + id +
         R"(","revision":1,"name":"D","kind":"deepl","endpointPreset":"free","endpoint":"https://api-free.deepl.com/v2/translate","model":""})";
}

TEST(DecodeProfiles, Table) {
  // Gives a JSON array of n profiles with ids prefix0, prefix1 and so on; the comma goes before
  // each one but the first.
  auto list = [](int n, const std::string& idPrefix = "p") {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + profileJSON(idPrefix + std::to_string(i));
    return s + "]";
  };
  struct Case {
    std::string json;
    bool ok;
    size_t n;
  };
  // The revision rows fail at different steps. 1.0 and "1" are not JSON integers, and
  // 99999999999999999999 does not fit 64 bits, so decoding refuses them. 9007199254740992 is 2^53:
  // it decodes, then fails as one above kMaxRevision. A missing revision stays 0, below the
  // minimum of 1. The Ollama rows leave out endpointPreset, whose empty default is what that kind
  // needs.
  const std::vector<Case> cases = {
      {"[]", true, 0},
      {" [ ] ", true, 0},
      {list(1), true, 1},
      {list(20), true, 20},
      {list(21), false, 0},
      {"[" + profileJSON("a") + "," + profileJSON("a") + "]", true, 2},  // ids compared later
      {"null", false, 0},
      {"{}", false, 0},
      {"[null]", false, 0},
      {"[1]", false, 0},
      {R"([{"id":"a","revision":1,"name":"D","kind":"ollama","endpoint":"http://127.0.0.1:1","model":"m"}])", true, 1},
      {R"([{"id":"a","revision":1,"name":"D","kind":"ollama","endpoint":"http://127.0.0.1:1","model":"m","x":1}])", false, 0},
      {R"([{"id":"a","revision":1,"name":"D","kind":"ollama","endpoint":"http://127.0.0.1:1","model":"m","model":"n"}])", false, 0},
      {R"([{"id":"a","revision":1.0,"name":"D","kind":"ollama","endpoint":"http://127.0.0.1:1","model":"m"}])", false, 0},
      {R"([{"id":"a","revision":"1","name":"D","kind":"ollama","endpoint":"http://127.0.0.1:1","model":"m"}])", false, 0},
      {R"([{"id":"a","name":"D","kind":"ollama","endpoint":"http://127.0.0.1:1","model":"m"}])", false, 0},
      {R"([{"id":"a","revision":9007199254740992,"name":"D","kind":"ollama","endpoint":"http://127.0.0.1:1","model":"m"}])", false, 0},
      {R"([{"id":"a","revision":99999999999999999999,"name":"D","kind":"ollama","endpoint":"http://127.0.0.1:1","model":"m"}])", false, 0},
      {"[" + profileJSON("a") + "] x", false, 0},
  };
  for (const auto& c : cases) {
    auto r = DecodeProfiles(c.json);
    EXPECT_EQ(r.ok(), c.ok) << c.json;
    // The size is read only from a successful result; `n` is a placeholder 0 in the rows that
    // fail.
    if (r.ok()) {
      EXPECT_EQ(r->size(), c.n) << c.json;
    }
    if (!r.ok()) {
      EXPECT_TRUE(is(r.error(), ErrInvalid)) << c.json;
    }
  }
  // Decoding looks at each profile by itself and accepts the repeated id; ValidateConfig compares
  // them and refuses. Code that decodes a list therefore needs both calls.
  auto dup = DecodeProfiles("[" + profileJSON("a") + "," + profileJSON("a") + "]");
  ASSERT_TRUE(dup.ok());
  EXPECT_TRUE(is(ValidateConfig("", &*dup, "en", false, false), ErrInvalid));
  auto one = DecodeProfiles(list(1));
  ASSERT_TRUE(one.ok());
  // list(1) numbers from 0, hence "p0". The builder's name "DeepL" is replaced by the "D" in the
  // JSON, and the other fields already agree, so one comparison covers the whole profile.
  Profile want = deepl("p0");
  want.name = "D";
  EXPECT_TRUE((*one)[0] == want) << "decoded fields";
}

}  // namespace
}  // namespace dovira::translate

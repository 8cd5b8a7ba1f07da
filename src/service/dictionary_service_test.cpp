/*
 * Drives the dictionary service through its method table, as the page's calls would, with a fake
 * backend behind it. The fake logs each call as a short string and answers with a preset error or
 * value, so a test can tell a refusal by the service (empty log) from a failure of the backend
 * (logged call). The tests go from entry and argument checks to error mapping, then the lookup's
 * settings, answer check and HTML switch, and end with the JSON shapes. Tests that need different
 * answers set the fake's fields between calls on the same service object, which works because the
 * service holds a pointer to it.
 */
#include "service/dictionary_service.h"

#include <gtest/gtest.h>

#include "apperr/apperr.h"
#include "datapack/datapack.h"
#include "service/errors.h"

namespace dovira::service {
namespace {

// Records what reached it and answers with `err` (or a fixed value).
class FakeBackend final : public DictionaryBackend {
 public:
  Result<std::string> BeginImport(const Context&, const DictImportInput& in) override {
    // The call is logged before `err` is looked at, here and in the other methods, so failed calls
    // show up too. A left-out hint leaves a trailing colon, as in "BeginImport:tok:".
    calls.push_back("BeginImport:" + in.selectionToken + ":" + in.formatHint);
    if (err) return err;
    return std::string("job1");
  }
  Error CancelImport(const Context&, const std::string& id) override {
    calls.push_back("CancelImport:" + id);
    return err;
  }
  Error Enable(const Context&, const std::string& id, bool on) override {
    calls.push_back("Enable:" + id + (on ? ":on" : ":off"));
    return err;
  }
  Result<DictJob> ImportStatus(const Context&, const std::string& id) override {
    calls.push_back("ImportStatus:" + id);
    if (err) return err;
    DictJob j;
    j.id = id;
    return j;
  }
  Result<std::vector<DictionaryInfo>> List(const Context&) override {
    calls.push_back("List");
    if (err) return err;
    return list;
  }
  Result<DictLookupResult> Lookup(const Context&, const DictLookupInput& in) override {
    calls.push_back("Lookup");
    // Keeps the input as the backend got it, after the service filled in the limit and target
    // language.
    seen = in;
    if (err) return err;
    if (lookupResult) return *lookupResult;
    DictLookupResult r;
    // The query is echoed because the service refuses an answer whose query differs from the one
    // asked.
    r.query = in.query;
    r.normalizedQuery = "apple";
    return r;
  }
  Result<std::optional<DictFileSelection>> SelectFiles(const Context&) override {
    calls.push_back("SelectFiles");
    if (err) return err;
    return selection;
  }
  Error SetOrder(const Context&, const std::vector<std::string>& ids) override {
    calls.push_back("SetOrder:" + std::to_string(ids.size()));
    return err;
  }
  Result<std::string> Uninstall(const Context&, const std::string& id) override {
    calls.push_back("Uninstall:" + id);
    if (err) return err;
    return std::string("job2");
  }

  // A default `Error` holds no failure, so the fake succeeds until a test sets this.
  Error err;
  std::vector<std::string> calls;
  DictLookupInput seen;
  std::optional<DictLookupResult> lookupResult;
  // Left empty, this stands for a user who chose nothing.
  std::optional<DictFileSelection> selection;
  std::vector<DictionaryInfo> list;
};

// Finds the method by name and runs it. An unknown name records a failure without stopping the
// test and returns "internal", so the caller still has a result to look at.
Result<json::Value> call(const ServiceObject& o, const std::string& method, const json::Value& args,
                         const Context& ctx = Context::background()) {
  for (const auto& m : o.methods) {
    if (m.name == method) return m.fn(ctx, args);
  }
  ADD_FAILURE() << "no method " << method;
  return publicError("internal");
}

// Success gives "", so comparing with "" asserts that a call went through.
std::string codeOf(const Result<json::Value>& r) { return r.ok() ? "" : apperr::Parse(r.error()).Code; }

// The limit 7 and language "de" differ from the 2 and "fr" that a request passes later, which
// shows where a value came from.
settings::Config config() {
  settings::Config c;
  c.dictionaryResultLimit = 7;
  c.dictionaryTargetLang = "de";
  return c;
}

TEST(DictionaryService, WithoutBackendEveryMethodIsNotImplementedBeforeArguments) {
  ServiceObject o = NewDictionaryService({});
  ASSERT_EQ(o.name, "Dictionary");
  // Pins the size of the table; adding a method means changing this number.
  ASSERT_EQ(o.methods.size(), 9u);
  for (const auto& m : o.methods) {
    // A plain string is no argument list, so a method that reads its arguments first would answer
    // "dict.invalid". Getting "dict.not_implemented" proves that the backend check comes earlier.
    EXPECT_EQ(codeOf(m.fn(Context::background(), json::Value("not even a list"))), "dict.not_implemented") << m.name;
  }
}

// Runs each row against the real checks and compares the backend's log. The rows also show that
// member names match without regard to case ("SELECTIONTOKEN" is found) and that unknown members
// such as "other" are ignored.
TEST(DictionaryService, ArgumentRules) {
  const json::Value longId = std::string(129, 'a');
  json::Value ids201 = json::Value::array();
  // The ids d0 to d200 are distinct and well formed, so the count of 201, one over the limit of
  // 200, is the reason for the refusal.
  for (int i = 0; i < 201; ++i) ids201.push_back("d" + std::to_string(i));
  struct Case {
    std::string method;
    json::Value args;
    std::string wantCall;  // "" when the backend must not be reached
  } cases[] = {
      {"BeginImport", json::Value::array({{{"selectionToken", "tok-1"}}}), "BeginImport:tok-1:"},
      {"BeginImport", json::Value::array({{{"selectionToken", "tok"}, {"formatHint", "mdx"}}}), "BeginImport:tok:mdx"},
      {"BeginImport", json::Value::array({{{"SELECTIONTOKEN", "tok"}, {"other", 1}}}), "BeginImport:tok:"},
      {"BeginImport", json::Value::array({{{"selectionToken", longId}}}), ""},
      {"BeginImport", json::Value::array({{{"selectionToken", "t\xC3\xA9"}}}), ""},
      {"BeginImport", json::Value::array({{{"selectionToken", "tok"}, {"formatHint", "zip"}}}), ""},
      {"BeginImport", json::Value::array({{{"selectionToken", 5}}}), ""},
      {"BeginImport", json::Value::array(), ""},
      {"ImportStatus", json::Value::array({"job-1"}), "ImportStatus:job-1"},
      {"ImportStatus", json::Value::array({""}), ""},
      {"CancelImport", json::Value::array({"job_1"}), "CancelImport:job_1"},
      {"CancelImport", json::Value::array({"../x"}), ""},
      {"Enable", json::Value::array({"d1", true}), "Enable:d1:on"},
      {"Enable", json::Value::array({"d1", false}), "Enable:d1:off"},
      {"Enable", json::Value::array({"d1", "yes"}), ""},
      {"Enable", json::Value::array({"d 1", true}), ""},
      {"SetOrder", json::Value::array({json::Value::array({"a", "b"})}), "SetOrder:2"},
      {"SetOrder", json::Value::array({json::Value::array()}), ""},
      {"SetOrder", json::Value::array({ids201}), ""},
      {"SetOrder", json::Value::array({json::Value::array({"a", "a"})}), ""},
      {"SetOrder", json::Value::array({json::Value::array({"a", 1})}), ""},
      {"Uninstall", json::Value::array({"d1"}), "Uninstall:d1"},
      {"Uninstall", json::Value::array({longId}), ""},
      {"Lookup", json::Value::array({{{"query", "apple"}, {"sourceLang", "en"}}}), "Lookup"},
      {"Lookup", json::Value::array({{{"query", "  "}, {"sourceLang", "en"}}}), ""},
      {"Lookup", json::Value::array({{{"query", "a"}, {"sourceLang", "en"}, {"limit", 11}}}), ""},
      {"Lookup", json::Value::array({{{"query", "a"}, {"sourceLang", "en"}, {"limit", 1.5}}}), ""},
      {"Lookup", json::Value::array({{{"query", "a"}, {"sourceLang", "en"}, {"dictionaryIds", "d1"}}}), ""},
      {"Lookup", json::Value::array({"apple"}), ""},
  };
  for (const auto& c : cases) {
    // A new fake for each row keeps one row's calls out of the next row's log.
    FakeBackend b;
    ServiceObject o = NewDictionaryService({&b, config, {}});
    auto r = call(o, c.method, c.args);
    std::string what = c.method + " " + c.args.dump();
    if (c.wantCall.empty()) {
      EXPECT_TRUE(b.calls.empty()) << what;
      // A refusal may come from the service's own argument checks or from the lookup validation,
      // so either code is accepted; what matters is that the backend was not called.
      EXPECT_TRUE(codeOf(r) == "dict.invalid" || codeOf(r) == "dict.limit") << what << " -> " << codeOf(r);
    } else {
      EXPECT_EQ(codeOf(r), "") << what << ": " << r.error().text();
      // Stops the test when the count is wrong, since the next line reads the first element.
      ASSERT_EQ(b.calls.size(), 1u) << what;
      EXPECT_EQ(b.calls[0], c.wantCall) << what;
    }
  }
}

// Covers known data errors, the two ways a context ends, a plain error, which becomes "dict.io",
// and a code outside the table, which comes out as "internal" instead of reaching the page under
// its own name.
TEST(DictionaryService, BackendErrorsBecomePublicDictCodes) {
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {datapack::ErrSelectionExpired, "dict.selection_expired"},
      {datapack::ErrBusy, "dict.busy"},
      {ErrCanceled, "dict.cancelled"},
      {ErrDeadlineExceeded, "dict.timed_out"},
      {newError("disk on fire"), "dict.io"},
      {makeError<datapack::CodeError>("dict.not_in_the_table"), "internal"},
  };
  for (const auto& c : cases) {
    FakeBackend b;
    b.err = c.err;
    ServiceObject o = NewDictionaryService({&b, config, {}});
    // Three methods with different arguments and answers are tried, since each maps the backend's
    // error in its own body.
    EXPECT_EQ(codeOf(call(o, "Uninstall", json::Value::array({"d1"}))), c.want) << c.err.text();
    EXPECT_EQ(codeOf(call(o, "List", json::Value::array())), c.want) << c.err.text();
    EXPECT_EQ(codeOf(call(o, "Lookup", json::Value::array({{{"query", "a"}, {"sourceLang", "en"}}}))), c.want);
  }
  // A closing runtime: its token has ended.
  FakeBackend b;
  ServiceObject o = NewDictionaryService({&b, config, {}});
  Context closing = Context::background().withCancel();
  // Cancelled before the call, so `enter` has to turn it away; the empty log below confirms that
  // the backend was not reached.
  closing.cancel();
  EXPECT_EQ(codeOf(call(o, "List", json::Value::array(), closing)), "dict.unavailable");
  EXPECT_TRUE(b.calls.empty());
}

TEST(DictionaryService, LookupCompletesTheInputFromSettingsAndChecksTheAnswer) {
  FakeBackend b;
  ServiceObject o = NewDictionaryService({&b, config, {}});
  auto r = call(o, "Lookup", json::Value::array({{{"query", "Apple"}, {"sourceLang", "en"}}}));
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The request gave no limit and no target language, so both values must come from `config`.
  EXPECT_EQ(b.seen.limit, 7);
  EXPECT_EQ(b.seen.targetLang, "de");
  EXPECT_EQ((*r)["normalizedQuery"], "apple");
  // A lookup that found nothing still answers with empty arrays, so the page can loop over them
  // without a null check.
  EXPECT_EQ((*r)["groups"], json::Value::array());
  EXPECT_EQ((*r)["suggestions"], json::Value::array());
  EXPECT_EQ((*r)["truncated"], false);

  // Given values win over the settings.
  r = call(o, "Lookup",
           json::Value::array({{{"query", "Apple"}, {"sourceLang", "en"}, {"targetLang", "fr"}, {"limit", 2}}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(b.seen.limit, 2);
  EXPECT_EQ(b.seen.targetLang, "fr");

  // An answer that breaks a rule never reaches the page.
  DictLookupResult bad;
  // The backend's query does not match "Apple", while the normalized query is the same as in the
  // accepted answer above. The mismatch is what turns a successful backend call into
  // "dict.invalid".
  bad.query = "something else";
  bad.normalizedQuery = "apple";
  b.lookupResult = bad;
  EXPECT_EQ(codeOf(call(o, "Lookup", json::Value::array({{{"query", "Apple"}, {"sourceLang", "en"}}}))),
            "dict.invalid");
}

// Builds an answer with one group and one entry that carries both a plain text document and an
// HTML one. The other fields are filled in so that it passes the service's answer check, as the
// test below needs with HTML switched on.
DictLookupResult withHTML() {
  DictLookupResult r;
  r.query = "apple";
  r.normalizedQuery = "apple";
  DictLookupGroup g;
  g.dictionaryId = "d1";
  g.installId = "i1";
  g.dictionaryVersion = "1.0.0";
  g.title = "T";
  g.rightsStatus = "unknown";
  g.signatureStatus = "unsigned";
  DictEntry e;
  e.entryId = std::string(64, 'a');
  e.headword = "apple";
  e.document = DictDocument{2, "plain-text", "apple"};
  e.html = DictDocument{2, "sandboxed-html", "<p>apple</p>"};
  g.entries.push_back(e);
  r.groups.push_back(g);
  return r;
}

TEST(DictionaryService, HTMLNeverReachesThePageUnlessTheSwitchAllowsIt) {
  FakeBackend b;
  b.lookupResult = withHTML();
  const json::Value args = json::Value::array({{{"query", "apple"}, {"sourceLang", "en"}}});
  // With no switch given, the service asks `dictionaryHTMLAllowed`, so this half relies on that
  // returning false in the test build.
  auto off = call(NewDictionaryService({&b, config, {}}), "Lookup", args);
  ASSERT_TRUE(off.ok()) << off.error().text();
  // The HTML is removed quietly: the entry keeps its plain text and the group reports no error.
  EXPECT_TRUE((*off)["groups"][0]["entries"][0]["html"].is_null());
  EXPECT_EQ((*off)["groups"][0]["entries"][0]["document"]["content"], "apple");
  EXPECT_TRUE((*off)["groups"][0]["error"].is_null());

  // The fake returns a copy of its stored answer, so the removal in the first call did not touch
  // the HTML expected here.
  auto on = call(NewDictionaryService({&b, config, [] { return true; }}), "Lookup", args);
  ASSERT_TRUE(on.ok());
  EXPECT_EQ((*on)["groups"][0]["entries"][0]["html"]["content"], "<p>apple</p>");
}

TEST(DictionaryService, SelectionListAndJobShapes) {
  FakeBackend b;
  ServiceObject o = NewDictionaryService({&b, config, {}});
  auto none = call(o, "SelectFiles", json::Value::array());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->is_null());
  b.selection = DictFileSelection{"tok", {{"a.mdx", 12}}, 99};
  auto sel = call(o, "SelectFiles", json::Value::array());
  ASSERT_TRUE(sel.ok());
  // Comparing the written text pins the order of the keys as well as their values.
  EXPECT_EQ(json::write(*sel).value(), R"({"token":"tok","files":[{"name":"a.mdx","sizeBytes":12}],"expiresAt":99})");

  auto empty = call(o, "List", json::Value::array());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, json::Value::array());
  // Members are given in declaration order, so a reordered struct would break this line. The last
  // one, `nullopt`, is a dictionary without an active install and must appear as null.
  b.list = {DictionaryInfo{"d1", "local", "p", true, 0, std::nullopt}};
  auto listed = call(o, "List", json::Value::array());
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE((*listed)[0]["active"].is_null());

  DictJob j;
  j.id = "j";
  // An unknown code is replaced when the failure is built, so the job shows "dict.io" with its
  // fixed message and the original code does not appear.
  j.error = dictFailure("dict.no_such_code");
  json::Value v = toJSON(j);
  EXPECT_EQ(v["error"]["code"], "dict.io");
  EXPECT_EQ(v["error"]["message"], "Dictionary data could not be read or saved.");
  // Optionals that were not set must be present as null.
  EXPECT_TRUE(v["dictionaryId"].is_null());
  EXPECT_TRUE(v["finishedAt"].is_null());
}

}  // namespace
}  // namespace dovira::service

/*
 * Checks the bridge through its public functions, with small toy methods bound for each case.
 * Asynchronous calls are made observable with promises and an atomic counter instead of sleeps, so
 * the results do not depend on timing. The cases cover reading a call, every kind of error
 * outcome, calls running side by side, events and their removal, the escaped JSON form, and the
 * locale. The locale test changes the process environment and puts it back at its end.
 */
#include "platform/bridge/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

namespace dovira::platform {
namespace {

TEST(ReadCall, ReadsNameArgsAndIdAndRefusesWhatIsNoCall) {
  auto full = readCall(R"({"id":7,"name":"Toy.Echo","args":[1,{"a":[2]}]})");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->name, "Toy.Echo");
  EXPECT_EQ(full->args, JsonValue::parse(R"([1,{"a":[2]}])"));
  EXPECT_EQ(full->id, 7);
  // No "args" gives the default empty array, and an id sent as a string is treated as absent
  // rather than converted.
  auto bare = readCall(R"({"name":"Toy.Echo","id":"7"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->args, JsonValue::array());
  EXPECT_FALSE(bare->id);  // the window host drops calls it could not answer

  // The brackets balance, so the nesting depth is the only reason to refuse this text.
  const std::string deep = R"({"name":"Toy.Echo","args":)" + std::string(50000, '[') + std::string(50000, ']') + "}";
  // The others are an array at the top, a missing name, a name that is a number, plain text, and a
  // whole object followed by more text.
  for (const std::string& bad : {deep, std::string("[]"), std::string(R"({"args":[]})"), std::string(R"({"name":1})"),
                                 std::string("not json"), std::string(R"({"name":"A.B"} x)")}) {
    // Cut to 40 characters, so a failure does not print the 100,000 brackets.
    EXPECT_FALSE(readCall(bad)) << bad.substr(0, 40);
  }
}

TEST(Bridge, CallsRunOnTheirOwnTaskAndReturnValuesOrErrorTexts) {
  Bridge b;
  const Error coded = newError("toy.failed: The toy failed.");
  b.bind("Toy.Echo", [](const CallContext&, const JsonValue& args) -> Result<JsonValue> { return args; });
  b.bind("Toy.Fail", [&](const CallContext&, const JsonValue&) -> Result<JsonValue> { return coded; });
  b.bind("Toy.Throw", [](const CallContext&, const JsonValue&) -> Result<JsonValue> {
    throw std::runtime_error("boom");
  });
  b.bind("Toy.Thread", [](const CallContext&, const JsonValue&) -> Result<JsonValue> {
    // The thread id is sent as its hash, a number, because the outcome carries only JSON text.
    return JsonValue(std::hash<std::thread::id>()(std::this_thread::get_id()));
  });
  b.bind("Toy.NaN", [](const CallContext&, const JsonValue&) -> Result<JsonValue> {
    return JsonValue(std::numeric_limits<double>::quiet_NaN());
  });

  // Makes the asynchronous call blocking: `get()` returns once the callback has set the promise on
  // the call's own thread.
  auto run = [&](std::string name, JsonValue args) {
    std::promise<CallOutcome> p;
    b.call(std::move(name), std::move(args), {}, [&](CallOutcome o) { p.set_value(std::move(o)); });
    return p.get_future().get();
  };
  auto echo = run("Toy.Echo", JsonValue::array({1, "two", nullptr}));
  ASSERT_TRUE(echo.ok);
  EXPECT_EQ(echo.resultJson, R"([1,"two",null])");

  const struct {
    const char* name;
    JsonValue args;
    std::string error;
  } failures[] = {
      {"Toy.Fail", JsonValue::array(), "toy.failed: The toy failed."},
      {"Toy.Missing", JsonValue::array(), "bridge: unknown method \"Toy.Missing\""},
      {"Toy.Echo", JsonValue::object(), "bridge: arguments of \"Toy.Echo\" are not a list"},
      {"Toy.Throw", JsonValue::array(), "bridge: method \"Toy.Throw\" failed: boom"},
  };
  // Checked apart from the table because the text after the prefix comes from the JSON writer;
  // only the bridge's own part is compared.
  auto nan = run("Toy.NaN", JsonValue::array());
  EXPECT_FALSE(nan.ok);
  EXPECT_EQ(nan.error.rfind("bridge: result of \"Toy.NaN\" cannot be sent: ", 0), 0u) << nan.error;
  for (const auto& f : failures) {
    auto out = run(f.name, f.args);
    EXPECT_FALSE(out.ok) << f.name;
    EXPECT_EQ(out.error, f.error) << f.name;
  }

  // The decimal text of the hash is also its JSON form, so the two compare directly. Equal texts
  // would mean the method ran on the test's thread.
  auto thread = run("Toy.Thread", JsonValue::array());
  EXPECT_NE(thread.resultJson, std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id())));
}

TEST(Bridge, SlowCallsDoNotHoldBackOthersAndWaitIdleWaitsForAll) {
  Bridge b;
  std::promise<void> release;
  // Shared, because a `std::function` needs a copyable lambda and a plain `std::future` can only
  // be moved.
  std::shared_future<void> released = release.get_future().share();
  b.bind("Toy.Block", [released](const CallContext&, const JsonValue&) -> Result<JsonValue> {
    released.wait();
    return JsonValue("late");
  });
  b.bind("Toy.Quick", [](const CallContext&, const JsonValue&) -> Result<JsonValue> { return JsonValue("quick"); });
  std::atomic<int> finished{0};
  b.call("Toy.Block", JsonValue::array(), {}, [&](CallOutcome) { ++finished; });
  std::promise<CallOutcome> quick;
  b.call("Toy.Quick", JsonValue::array(), {}, [&](CallOutcome o) { quick.set_value(o); });
  // "Toy.Block" was started first and cannot end before the release, so an answer here proves that
  // calls are not queued behind one another.
  EXPECT_EQ(quick.get_future().get().resultJson, "\"quick\"");
  EXPECT_EQ(finished.load(), 0);
  release.set_value();
  // The count drops only after `done` has returned, so `finished` can be read right after this
  // without polling.
  b.waitIdle();
  EXPECT_EQ(finished.load(), 1);
}

TEST(Bridge, EventsReachEveryListenerUntilRemoved) {
  Bridge b;
  std::vector<std::string> a, c;
  int ida = b.addListener([&](const std::string& n, const std::string& p) { a.push_back(n + p); });
  b.addListener([&](const std::string& n, const std::string& p) { c.push_back(n + p); });
  b.emit("PlayerPosition", JsonValue{{"positionMs", 5}});
  // Infinity has no JSON form, so this event must be missing from both lists below.
  b.emit("Dropped", JsonValue(std::numeric_limits<double>::infinity()));
  b.removeListener(ida);
  b.emit("ImportProgress", JsonValue{{"id", "j"}});
  // `a` was removed before the last event and holds one entry; `c` stayed and holds two, in the
  // order they were sent.
  EXPECT_EQ(a, (std::vector<std::string>{"PlayerPosition{\"positionMs\":5}"}));
  EXPECT_EQ(c, (std::vector<std::string>{"PlayerPosition{\"positionMs\":5}", "ImportProgress{\"id\":\"j\"}"}));
}

TEST(Bridge, WireJsonIsTheClassicForm) {
  // The byte 0xFF is never valid in UTF-8; it comes out as U+FFFD, the three bytes EF BF BD.
  EXPECT_EQ(jsonQuote("a\xff"), "\"a\xef\xbf\xbd\"");
  EXPECT_EQ(*toWireJson(JsonValue{{"t", "<b>&"}}), R"({"t":"\u003cb\u003e\u0026"})");
}

TEST(Bridge, InterfaceLocaleFromEnvironment) {
  const struct {
    const char* lang;
    const char* want;
  } cases[] = {{"en_US.UTF-8", "en-US"}, {"de_DE@euro", "de-DE"}, {"C", "en"}, {"C.UTF-8", "en"},
               {"POSIX", "en"},          {"", "en"},             {"fr", "fr"}, {"x;y", "en"}};
  const char* saved[3];
  const char* vars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::string keep[3];
  for (int i = 0; i < 3; ++i) {
    saved[i] = std::getenv(vars[i]);
    // The text is copied because the pointer from `getenv` may not survive the changes below;
    // afterwards `saved` only tells whether the variable was set.
    if (saved[i]) keep[i] = saved[i];
    unsetenv(vars[i]);
  }
  for (const auto& c : cases) {
    setenv("LANG", c.lang, 1);
    EXPECT_EQ(interfaceLocale(), c.want) << c.lang;
  }
  setenv("LANG", "en_GB.UTF-8", 1);
  setenv("LC_ALL", "pt_BR.UTF-8", 1);
  // Both variables are set, so this shows that LC_ALL goes before LANG.
  EXPECT_EQ(interfaceLocale(), "pt-BR");
  for (int i = 0; i < 3; ++i) {
    if (saved[i]) setenv(vars[i], keep[i].c_str(), 1); else unsetenv(vars[i]);
  }
}

}  // namespace
}  // namespace dovira::platform

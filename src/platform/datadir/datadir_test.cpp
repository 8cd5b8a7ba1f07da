/*
 * Runs the choice of data directory over a table of made-up environments. Each row's map stands in
 * for the process environment through the lookup argument, so the test neither reads nor changes
 * real variables.
 */
#include "platform/datadir/datadir.h"

#include <gtest/gtest.h>

#include <map>

namespace dovira::platform {
namespace {

TEST(DataDirectoryTest, ChoosesByTheEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    // A row with null must fail, and its error text must mention HOME.
    const char* want;  // null: an error
  };
  const Case cases[] = {
      {"override wins", {{"DOVIRA_DATA_DIR", "/d"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/d"},
      {"override kept as given", {{"DOVIRA_DATA_DIR", "rel/dir"}, {"HOME", "/h"}}, "rel/dir"},
      {"empty override is unset", {{"DOVIRA_DATA_DIR", ""}, {"HOME", "/h"}}, "/h/.local/share/Dovira"},
      {"XDG data home", {{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/h"}}, "/x/data/Dovira"},
      {"relative XDG ignored", {{"XDG_DATA_HOME", "data"}, {"HOME", "/h"}}, "/h/.local/share/Dovira"},
      {"empty XDG ignored", {{"XDG_DATA_HOME", ""}, {"HOME", "/h/"}}, "/h/.local/share/Dovira"},
      {"no HOME", {}, nullptr},
      {"empty HOME", {{"HOME", ""}}, nullptr},
      {"relative HOME", {{"HOME", "h"}}, nullptr},
      {"relative XDG and no HOME", {{"XDG_DATA_HOME", "x"}}, nullptr},
  };
  for (const auto& c : cases) {
    auto got = DataDirectory([&](std::string_view name) -> std::optional<std::string> {
      // A name missing from the map gives nullopt, while one mapped to "" gives a present but
      // empty value, so the rows can tell unset from empty.
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      // HOME is the last variable tried, so a failure has to name it even when a relative
      // XDG_DATA_HOME was passed over first.
      EXPECT_NE(got.error().text().find("HOME"), std::string::npos) << c.name;
    }
  }
}

}  // namespace
}  // namespace dovira::platform

/*
 * Checks the scripted dialogs, their file-drop call on the bridge, the updater's fixed answers and
 * the case-blind filter patterns. No window or display is involved: answers come from queues, and
 * bridge handlers are called directly. The updater is tested here too, though it comes from its
 * own header.
 */
#include "platform/dialogs/dialogs.h"

#include <gtest/gtest.h>

#include "platform/updates/updater.h"

namespace dovira::platform {
namespace {

TEST(ScriptedDialogs, AnswersInOrderThenCancelsAndRecordsWhatWasAsked) {
  ScriptedDialogs d;
  d.queueOpen({"/m/a.mp3", "/m/a.srt"});
  d.queueSave("/tmp/dovira-export.json");
  EXPECT_EQ(*d.openFiles({}, {"Choose media", {}, true}), (std::vector<std::string>{"/m/a.mp3", "/m/a.srt"}));
  // The only queued list was used up by the call before, so this one counts as cancelled: success
  // with no files.
  EXPECT_TRUE(d.openFiles({}, {"Again", {}, false})->empty());
  EXPECT_EQ(*d.saveFile({}, {"Export", "dovira-export.json", {}}), "/tmp/dovira-export.json");
  // The second save finds its queue empty and gets no path, which must not be confused with an
  // error.
  EXPECT_FALSE(d.saveFile({}, {"Export", "", {}})->has_value());
  // An Error converts to true when something failed, so false here means the message was shown.
  EXPECT_FALSE(d.showError({}, "Dovira", "store.io: cannot write"));
  // Cancelled dialogs are in the log as well, in call order across all three kinds.
  EXPECT_EQ(d.asked(), (std::vector<std::string>{"open: Choose media", "open: Again", "save: Export", "save: Export",
                                                 "error: Dovira: store.io: cannot write"}));
}

TEST(ScriptedDialogs, TheTestDropReachesEveryPageAsAFileDropAndRefusesWhatIsNoListOfPaths) {
  Bridge bridge;
  ScriptedDialogs d;
  bindScriptedDialogs(bridge, d);
  std::vector<std::string> seen;
  int id = bridge.addListener([&](const std::string& name, const std::string& payload) { seen.push_back(name + " " + payload); });
  JsonValue paths = JsonValue::array();
  paths.push_back("/m/a b.mp3");
  paths.push_back("C:\\m\\a.srt");
  JsonValue args = JsonValue::array();
  // The arguments are themselves a list, so a single list of paths has to be wrapped once more:
  // [["/m/a b.mp3", ...]].
  args.push_back(paths);
  CallOutcome ok = bridge.callNow("TestDialogs.Drop", args, {});
  EXPECT_TRUE(ok.ok) << ok.error;
  JsonValue bad = JsonValue::array();
  bad.push_back(JsonValue::array());
  // A number inside the list makes the whole drop fail, and no event is sent.
  bad[0].push_back(5);
  EXPECT_FALSE(bridge.callNow("TestDialogs.Drop", bad, {}).ok);
  // No argument at all is refused as well.
  EXPECT_FALSE(bridge.callNow("TestDialogs.Drop", JsonValue::array(), {}).ok);
  bridge.removeListener(id);
  // Exactly one event, from the valid call, may have arrived. The payload is compared as text, so
  // key order counts, and the backslashes appear in their JSON-escaped form.
  EXPECT_EQ(seen, (std::vector<std::string>{R"(TestFileDrop {"paths":["/m/a b.mp3","C:\\m\\a.srt"],"x":0,"y":0})"}));
}

// Both switches are turned on and a check is requested, yet the state must still read as off and
// the change callback must never run.
TEST(Updater, ReportsItselfNotEnabledWhateverIsAsked) {
  Updater u("1.2.3");
  bool called = false;
  auto off = u.onChange([&] { called = true; });
  u.setAutomaticChecks(true);
  u.setAutomaticDownloads(true);
  u.check();
  off();
  UpdaterState s = u.state();
  EXPECT_EQ(s.version, "1.2.3");
  EXPECT_FALSE(s.enabled);
  EXPECT_FALSE(s.automaticChecks);
  EXPECT_FALSE(s.automaticDownloads);
  EXPECT_EQ(s.lastCheckUnixMs, 0);
  EXPECT_EQ(s.availableVersion, "");
  EXPECT_FALSE(called);
}

TEST(FileFilters, PatternsMatchAnyLetterCase) {
  EXPECT_EQ(anyCasePattern("*.mdx"), "*.[mM][dD][xX]");
  EXPECT_EQ(anyCasePattern("*.MDX"), "*.[mM][dD][xX]");
  // The hyphen stays outside the brackets; only letters are widened.
  EXPECT_EQ(anyCasePattern("*.dovira-data"), "*.[dD][oO][vV][iI][rR][aA]-[dD][aA][tT][aA]");
  EXPECT_EQ(anyCasePattern("*.7z"), "*.7[zZ]");
}

}  // namespace
}  // namespace dovira::platform

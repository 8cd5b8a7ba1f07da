/*
 * Checks the updates service at two levels, and the event sink beside it. One test goes through a
 * bound runtime and bridge that have no updates backend, another calls the native backend directly
 * against a real temporary folder and a recording opener, and the last compares the exact text of
 * the events that the sink sends over a bridge. The JSON is compared as strings, so a change in
 * key order fails these tests too.
 */
#include "service/updates_service.h"

#include <gtest/gtest.h>

#include <fstream>

#include "apperr/apperr.h"
#include "platform/bridge/bridge.h"
#include "service/runtime.h"
#include "service/runtime_testutil.h"

namespace dovira::service {
namespace {

using namespace dovira::service::testing;

TEST(UpdatesServiceTest, WithoutABackendEveryMethodIsUnavailable) {
  std::string root = freshDir("updates-none");
  RuntimeOptions o;
  o.root = root;
  // The runtime gets an in-memory secret store and no updates backend, which is the condition
  // under test.
  o.secretBackend = std::make_shared<credentials::MemoryStore>();
  auto r = OpenRuntime(o);
  ASSERT_TRUE(r) << r.error().text();
  platform::Bridge bridge;
  (*r)->Bind(bridge);
  // The two setters get well-formed arguments, so an argument error cannot be mistaken for the
  // expected one.
  const std::pair<const char*, json::Value> calls[] = {
      {"Check", json::Value::array()},
      {"Get", json::Value::array()},
      {"OpenThirdPartyNotices", json::Value::array()},
      {"SetAutomaticChecks", json::Value::array({true})},
      {"SetAutomaticDownloads", json::Value::array({false})},
  };
  for (const auto& [method, args] : calls) {
    auto out = bridge.callNow(std::string("Updates.") + method, args, {});
    EXPECT_FALSE(out.ok) << method;
    EXPECT_EQ(out.error, publicError("updates.unavailable").text()) << method;
  }
  EXPECT_FALSE((*r)->Close());
  std::error_code ec;
  // The overload with an error code does not throw on file system errors, so a failed cleanup
  // cannot fail the test.
  std::filesystem::remove_all(root, ec);
}

TEST(UpdatesServiceTest, TheLinuxUpdaterIsNeverEnabledAndNoticesMustBeARegularFile) {
  std::string resources = freshDir("updates-resources");
  std::vector<std::string> opened;
  Error openFails;
  // The opener holds `opened` and `openFails` by reference. Assigning `openFails` later changes
  // what this same backend sees, and both variables must outlive it.
  auto backend = NativeUpdates(std::make_shared<platform::Updater>("1.2.3"), resources, [&](const std::string& p) {
    opened.push_back(p);
    return openFails;
  });
  UpdatesState s = backend->Snapshot();
  EXPECT_EQ(s.version, "1.2.3");
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.lastCheck, 0);
  EXPECT_EQ(toJSON(s).dump(), R"({"version":"1.2.3","enabled":false,"automaticChecks":false,)"
                              R"("automaticDownloads":false,"lastCheck":0,"availableVersion":""})");

  const std::string notices = resources + "/licenses/THIRD_PARTY_NOTICES.txt";
  EXPECT_EQ(codeOf(backend->OpenThirdPartyNotices()), "updates.notices_missing");
  // This also creates the "licenses" parent, which remains when the inner folder is removed and
  // which the file written below needs.
  std::filesystem::create_directories(notices);  // a folder by that name
  EXPECT_EQ(codeOf(backend->OpenThirdPartyNotices()), "updates.notices_missing");
  std::filesystem::remove(notices);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the backend looks at it.
  std::ofstream(notices) << "notices";
  EXPECT_FALSE(backend->OpenThirdPartyNotices());
  // A single entry also proves that the two earlier attempts, with nothing there and then with a
  // folder, never reached the opener.
  EXPECT_EQ(opened, std::vector<std::string>{notices});
  // No program for the file: the error keeps its code and says where the file is.
  openFails = newError("no handler");
  Error failed = backend->OpenThirdPartyNotices();
  EXPECT_EQ(codeOf(failed), "updates.notices_open_failed");
  const std::string said = apperr::Parse(failed).Message;
  EXPECT_NE(said.find("No program"), std::string::npos) << said;
  EXPECT_NE(said.find(notices), std::string::npos) << said;

  // Both the folder and the opener are absent here. The folder is checked first, so the code is
  // "updates.notices_missing" and not "updates.notices_open_failed".
  auto unknown = NativeUpdates(std::make_shared<platform::Updater>("1.2.3"), "", nullptr);
  EXPECT_EQ(codeOf(unknown->OpenThirdPartyNotices()), "updates.notices_missing");
  std::error_code ec;
  std::filesystem::remove_all(resources, ec);
}

TEST(NativeEventsTest, EachCallbackSendsItsNamedEventWithThePayloadKeys) {
  platform::Bridge bridge;
  std::vector<std::string> got;
  std::mutex mu;
  // Name and payload are joined with a space, giving one string per event to compare.
  int id = bridge.addListener([&](const std::string& name, const std::string& payload) {
    std::lock_guard g(mu);
    got.push_back(name + " " + payload);
  });
  EventSink sink = NativeEvents(bridge);
  sink.Updates({"1.0.0", false, false, false, 0, ""});
  sink.ASRDownload({"d1", "base.en", 10, 100, "downloading", ""});
  // The payload leaves out "src", and the rate 1.0 is written as 1.
  sink.Position({"src", "seg", 1500, true, 1.0});
  sink.Ended("seg", 2);
  sink.Error("audio.decode", "The audio could not be decoded.");
  // Fields not set here still appear in the payload with empty, false or zero values, such as
  // "tool" and "seq".
  sink.Import({"j1", "src", "download", "running", 0.5, "", "Title", false});
  bridge.removeListener(id);
  // `got` is read without the mutex here, so this has to stay after the listener is removed. The
  // vector comparison also fixes the order of the events and their number.
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"(updates-changed {"version":"1.0.0","enabled":false,"automaticChecks":false,"automaticDownloads":false,"lastCheck":0,"availableVersion":""})",
                     R"(ModelDownloadProgress {"id":"d1","modelId":"base.en","downloadedBytes":10,"totalBytes":100,"state":"downloading","errorCode":""})",
                     R"(PlayerPosition {"positionMs":1500,"playing":true,"rate":1,"segmentId":"seg"})",
                     R"(PlayerSegmentEnded {"segmentId":"seg","loopCount":2})",
                     R"(PlayerError {"code":"audio.decode","message":"The audio could not be decoded."})",
                     R"(ImportProgress {"id":"j1","sourceId":"src","stage":"download","state":"running","progress":0.5,"error":"","title":"Title","address":"","retryable":false,"tool":"","toolHint":"","toolMinimum":"","modelProblem":"","toolOutput":"","toolSignal":"","file":"","fileProblem":"","seq":0})",
                 }));
}

}  // namespace
}  // namespace dovira::service

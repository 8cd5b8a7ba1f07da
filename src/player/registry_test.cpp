/*
 * Checks the media registry from outside: files are written to a temporary folder, registered for
 * URLs, and the URLs are then requested through ServeHTTP and judged by status, headers and body.
 * Two fixtures divide the work. One uses plain files and a validity check that a test can turn
 * against a chosen registration; the other puts the files on a mounted drive whose lookups or
 * reads can be made to hang. The hanging tests first wait until a call is stuck in the drive, then
 * measure what other calls can still do, and their teardown lets the stuck calls finish before the
 * next test starts.
 */
#include "player/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>


#include <chrono>
#include <iterator>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "base/drive.h"
#include "base/stall_drive_testutil.h"
#include "codec/testutil.h"
#include "player/errors.h"

namespace dovira::player {
namespace {

using codec::testing::TempDir;
using codec::testing::writeFile;

// Flattens an error to "code: reason" so that a test compares both in one string. An error that is
// not of type Error falls back to its text, so a mismatch still prints something readable.
std::string reasonOf(const dovira::Error& err) {
  const auto* e = as<Error>(err);
  return e ? e->Code + ": " + e->Reason : err.text();
}

// Returns the first header whose name matches exactly, case included. An absent header and an
// empty one both give "", so a test expecting a value fails on either.
std::string header(const platform::SchemeResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

// 304 bytes, of which sniffImage looks at the first three. That is less than the 512 bytes
// ServeHTTP asks for when it sniffs, so the read ends at the end of the file.
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(300, 'j');
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "rest";

// `dir` is declared first and therefore destroyed last, so the folder outlives the registry that
// holds files in it. The registry's check captures `this` and looks into `invalid`, which lets a
// test revoke a registration without touching the registry.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir / "cache";
    std::filesystem::create_directories(root + "/job");
    video = root + "/job/video.mp4";
    std::string bytes;
    // The byte at position i is 'a' + i % 26, so a range cut at the wrong offset shows in its
    // content: byte 0 is 'a', byte 99 is 'v'. The length of 1000 is what the request table expects
    // in its lengths and Content-Range.
    for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
    writeFile(video, bytes);
    thumb = root + "/job/thumb.jpg";
    writeFile(thumb, kJpeg);
    auto r = Registry::NewRegistry(root, kDefaultRegistryLimit);
    ASSERT_TRUE(r.ok()) << r.error().text();
    reg = std::move(*r);
    // A check has to be set before any URL is requested: ServeHTTP treats an unset one as a
    // refusal and drops the registration.
    reg->setValid([this](const std::string& s, const std::string& k, const std::string& p) {
      std::lock_guard lock(mu);
      return !invalid.count(s + "|" + k + "|" + p);
    });
  }

  platform::SchemeResponse get(const std::string& url, std::map<std::string, std::string> headers = {},
                               std::string method = "GET", std::string query = "") {
    std::string path = url.rfind("dovira://", 0) == 0 ? url.substr(9) : url;
    return reg->ServeHTTP({method, path, query, std::move(headers)});
  }

  // Reading uses the body up, so it can be collected once per response. A read error ends the loop
  // just as the end of the body does; a caller notices it by the missing bytes.
  static std::string body(platform::SchemeResponse& r) {
    std::string out;
    char buf[4096];
    while (r.body) {
      auto n = r.body(buf, sizeof buf);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }

  TempDir dir;
  std::string root, video, thumb;
  std::unique_ptr<Registry> reg;
  std::mutex mu;
  std::set<std::string> invalid;
};

// The limits 0 and 4097 lie just outside the accepted range and 4096 is its last allowed value.
// The missing folder passes the argument checks and fails at the opening of the root, which is
// forgiven just for a drive that does not answer.
TEST_F(RegistryTest, ConfigurationIsChecked) {
  EXPECT_EQ(reasonOf(Registry::NewRegistry("relative/root", 16).error()), "invalid.argument: registry_config");
  EXPECT_EQ(reasonOf(Registry::NewRegistry(root, 0).error()), "invalid.argument: registry_config");
  EXPECT_EQ(reasonOf(Registry::NewRegistry(root, 4097).error()), "invalid.argument: registry_config");
  EXPECT_EQ(reasonOf(Registry::NewRegistry(root + "/missing", 16).error()), "store.io: cache_root");
  EXPECT_TRUE(Registry::NewRegistry(root, 4096).ok());
}

TEST_F(RegistryTest, RegistrationRules) {
  auto a = reg->Register("s1", "video", video);
  ASSERT_TRUE(a.ok()) << a.error().text();
  // 15 characters of prefix and 32 hex digits, two for each of the 16 random bytes: 47 in all.
  EXPECT_EQ(a->size(), std::string("dovira://video/").size() + 32);
  EXPECT_EQ(*reg->Register("s1", "video", video), *a);  // same file, same URL
  writeFile(root + "/job/other.mp4", "x");
  // A registration is recognised by source and path together, so a second file of the same source
  // gets its own URL beside the first.
  auto b = reg->Register("s1", "video", root + "/job/other.mp4");
  ASSERT_TRUE(b.ok());
  EXPECT_NE(*b, *a);

  writeFile(root + "/job/empty.mp4", "");
  // The link made to this file has a path inside the root, so it passes the lexical boundary check
  // and has to be refused when it is opened. That is why it expects "cache_file" while the direct
  // path outside expects "cache_boundary".
  writeFile(dir / "outside.mp4", "outside");
  ::symlink((dir / "outside.mp4").c_str(), (root + "/job/link.mp4").c_str());
  std::filesystem::create_directories(root + "/job/folder");
  // Source and kind are judged before the path, and the path by its names before the file is
  // opened. "/../outside.mp4" leaves the root once normalised, the root itself becomes ".", and a
  // colon is refused although the name lies inside.
  const struct {
    std::string source, kind, path, want;
  } refusals[] = {
      {"", "video", video, "invalid.argument: asset"},
      {"s1", "audio", video, "invalid.argument: asset"},
      {"s1", "video", root + "/job/empty.mp4", "store.io: cache_file"},
      {"s1", "video", root + "/job/missing.mp4", "store.io: cache_file"},
      {"s1", "video", root + "/job/folder", "store.io: cache_file"},
      {"s1", "video", root + "/job/link.mp4", "store.io: cache_file"},
      {"s1", "video", dir / "outside.mp4", "store.io: cache_boundary"},
      {"s1", "video", root + "/../outside.mp4", "store.io: cache_boundary"},
      {"s1", "video", root, "store.io: cache_boundary"},
      {"s1", "video", "job/video.mp4", "store.io: cache_boundary"},
      {"s1", "video", root + "/job/a:b.mp4", "store.io: cache_boundary"},
  };
  for (const auto& r : refusals) {
    auto got = reg->Register(r.source, r.kind, r.path);
    ASSERT_FALSE(got.ok()) << r.path;
    EXPECT_EQ(reasonOf(got.error()), r.want) << r.path;
  }
  // An empty error converts to false, so this expects success. The second Close finds the registry
  // already closed and returns the same.
  ASSERT_FALSE(reg->Close());
  ASSERT_FALSE(reg->Close());
  EXPECT_EQ(reasonOf(reg->Register("s1", "video", video).error()), "invalid.argument: closed");
  EXPECT_EQ(get(*a).status, 404);
}

TEST_F(RegistryTest, VideoBoundEvictsTheOldestButThumbnailsHaveTheirOwn) {
  std::vector<std::string> urls;
  // The loop includes the limit itself: 17 registrations against a bound of 16, so the last one
  // pushes out exactly the first. The file is the same each time; the differing sources make them
  // separate registrations.
  for (int i = 0; i <= kDefaultRegistryLimit; ++i) {
    auto u = reg->Register("s" + std::to_string(i), "video", video);
    ASSERT_TRUE(u.ok());
    urls.push_back(*u);
  }
  EXPECT_EQ(get(urls[0]).status, 404);
  for (size_t i = 1; i < urls.size(); ++i) EXPECT_EQ(get(urls[i]).status, 200) << i;

  // A library of 100 sources registers 100 thumbnails: every one of them still answers.
  std::vector<std::string> thumbs;
  // 100 is well above the video bound and well below kThumbLimit, so sharing one bound between the
  // two lists would fail here.
  for (int i = 0; i < 100; ++i) {
    auto u = reg->Register("s" + std::to_string(i), "thumb", thumb);
    ASSERT_TRUE(u.ok());
    thumbs.push_back(*u);
  }
  for (const auto& u : thumbs) EXPECT_EQ(get(u).status, 200) << u;
  // Video registrations are reset at every load; thumbnails stay.
  reg->resetVideos();
  EXPECT_EQ(get(urls.back()).status, 404);
  EXPECT_EQ(get(thumbs[0]).status, 200);
}

TEST_F(RegistryTest, ThumbnailsAtTheBoundDropTheLeastRecentlyRegistered) {
  auto first = reg->Register("s0", "thumb", thumb);
  auto second = reg->Register("s1", "thumb", thumb);
  // With s0 and s1 this makes exactly 4096 entries: the list is full and nothing has been evicted
  // yet.
  for (size_t i = 2; i < kThumbLimit; ++i) ASSERT_TRUE(reg->Register("s" + std::to_string(i), "thumb", thumb).ok());
  EXPECT_EQ(*reg->Register("s0", "thumb", thumb), *first);  // s0 is now the newest
  // Asking for s0 again moved it to the back and left s1 at the front, so this one registration
  // beyond the bound evicts s1.
  ASSERT_TRUE(reg->Register("new", "thumb", thumb).ok());
  EXPECT_EQ(get(*first).status, 200);
  EXPECT_EQ(get(*second).status, 404);
  EXPECT_EQ(reg->size(), kThumbLimit);
}

// Sends one request per row against a live video and a live thumbnail. The two POST rows fix the
// order of the checks: the method is judged after the lookup, so an unknown id answers 404
// whatever the method, and a live one 405.
TEST_F(RegistryTest, RequestTable) {
  const std::string v = *reg->Register("s1", "video", video);
  const std::string t = *reg->Register("s1", "thumb", thumb);
  const std::string id = v.substr(v.size() - 32);
  // Ids are issued in lower case and compared exactly. An id made of digits alone is unchanged by
  // upper-casing, which is why that row expects 200 if the two are equal.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct stat vst{};
  ::stat(video.c_str(), &vst);
  // HTTP dates count whole seconds, so the fraction of the file's time is left out.
  const std::string lastModified = platform::httpDate(static_cast<int64_t>(vst.st_mtim.tv_sec));
  // An empty contentType or a length of 0 means that the row does not check it, as with the
  // multipart answer, whose length depends on its boundary text.
  const struct {
    std::string name, path, method, query;
    std::map<std::string, std::string> headers;
    int status;
    std::string contentType;
    size_t length;
  } rows[] = {
      {"whole video", v.substr(9), "GET", "", {}, 200, "video/mp4", 1000},
      {"path form", "/" + v.substr(9), "GET", "", {}, 200, "video/mp4", 1000},
      {"first 100 bytes", v.substr(9), "GET", "", {{"Range", "bytes=0-99"}}, 206, "video/mp4", 100},
      {"two ranges", v.substr(9), "GET", "", {{"Range", "bytes=0-9,20-29"}}, 206, "multipart/byteranges", 0},
      {"unsatisfiable", v.substr(9), "GET", "", {{"Range", "bytes=5000-"}}, 416, "", 0},
      {"not modified", v.substr(9), "GET", "", {{"If-Modified-Since", lastModified}}, 304, "", 0},
      {"precondition", v.substr(9), "GET", "", {{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, 412, "", 0},
      {"head", v.substr(9), "HEAD", "", {}, 200, "video/mp4", 1000},
      {"thumb", t.substr(9), "GET", "", {}, 200, "image/jpeg", kJpeg.size()},
      {"post live", v.substr(9), "POST", "", {}, 405, "", 0},
      {"post unknown", "video/" + std::string(32, '0'), "POST", "", {}, 404, "", 0},
      {"query", v.substr(9), "GET", "a=1", {}, 404, "", 0},
      {"escape", "video/%30" + id.substr(2), "GET", "", {}, 404, "", 0},
      {"upper-case id", "video/" + upper, "GET", "", {}, upper == id ? 200 : 404, "", 0},
      {"wrong kind", "thumb/" + id, "GET", "", {}, 404, "", 0},
      {"short id", "video/" + id.substr(1), "GET", "", {}, 404, "", 0},
      {"extra part", v.substr(9) + "/x", "GET", "", {}, 404, "", 0},
      {"backslash", "video\\" + id, "GET", "", {}, 404, "", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = reg->ServeHTTP({row.method, row.path, row.query, row.headers});
    EXPECT_EQ(r.status, row.status);
    // The same body for each cause, so the page cannot tell a malformed path from an unknown id.
    if (row.status == 404) {
      EXPECT_EQ(body(r), "404 page not found\n");
    }
    if (row.status == 405) {
      EXPECT_EQ(header(r, "Allow"), "GET, HEAD");
      EXPECT_FALSE(r.body);
    }
    if (!row.contentType.empty()) {
      // Compares the beginning alone, because a multipart type is followed by its boundary
      // parameter.
      EXPECT_EQ(header(r, "Content-Type").rfind(row.contentType, 0), 0u) << header(r, "Content-Type");
      EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(header(r, "Accept-Ranges"), "bytes");
    }
    if (row.length > 0) {
      EXPECT_EQ(r.contentLength, row.length);
    }
    if (row.name == "first 100 bytes") {
      EXPECT_EQ(header(r, "Content-Range"), "bytes 0-99/1000");
      EXPECT_EQ(body(r), codec::testing::readFile(video).substr(0, 100));
    }
    // HEAD announces the full length of 1000 but carries no body to read.
    if (row.method == "HEAD") {
      EXPECT_FALSE(r.body);
    }
  }
}

// Registration accepts any file that is not empty; its type is judged from its first bytes when it
// is requested. So each row registers, and those without a known signature answer 404. The
// ".jpg"-less names play no part in it.
TEST_F(RegistryTest, ThumbnailsAreServedOnlyAsTheFourImageTypes) {
  const struct {
    std::string bytes, type;
  } rows[] = {
      {kJpeg, "image/jpeg"},
      {kPng, "image/png"},
      {"GIF87a...", "image/gif"},
      {"GIF89a...", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ....", 20), "image/webp"},
      {"<html><body>hi</body></html>", ""},
      {"BM bitmap", ""},
      {std::string("\0\0\1\0icon", 8), ""},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), ""},
  };
  int i = 0;
  for (const auto& row : rows) {
    // The counter moves on here, so file t0 belongs to source s1, t1 to s2 and so on; each row
    // still has its own source and path.
    std::string path = root + "/job/t" + std::to_string(i++);
    writeFile(path, row.bytes);
    auto u = reg->Register("s" + std::to_string(i), "thumb", path);
    ASSERT_TRUE(u.ok());
    auto r = get(*u);
    EXPECT_EQ(r.status, row.type.empty() ? 404 : 200) << row.bytes;
    if (!row.type.empty()) {
      EXPECT_EQ(header(r, "Content-Type"), row.type);
    }
  }
}

TEST_F(RegistryTest, InvalidatedOrNoLongerValidURLsAnswer404) {
  const std::string v = *reg->Register("s1", "video", video);
  const std::string t = *reg->Register("s1", "thumb", thumb);
  const std::string v2 = *reg->Register("s2", "video", video);
  {
    std::lock_guard lock(mu);
    // The key has the form the fixture's check builds, source|kind|path, so s1's thumbnail and
    // s2's registration of the same video stay valid.
    invalid.insert("s1|video|" + video);
  }
  EXPECT_EQ(get(v).status, 404);
  {
    std::lock_guard lock(mu);
    invalid.clear();
  }
  EXPECT_EQ(get(v).status, 404);  // the first refusal dropped the registration
  // The refusal dropped s1's video registrations alone; the thumbnail goes with the next call,
  // whose empty kind covers both lists.
  EXPECT_EQ(get(t).status, 200);
  reg->Invalidate("s1");
  EXPECT_EQ(get(t).status, 404);
  EXPECT_EQ(get(v2).status, 200);
  reg->InvalidateAsset("s2", "video");
  EXPECT_EQ(get(v2).status, 404);
  // A file that became empty after registration is not served.
  const std::string v3 = *reg->Register("s3", "video", video);
  // The path and the registration stay as they were and the check still agrees, so the 404 comes
  // from the size read at the time of the request.
  writeFile(video, "");
  EXPECT_EQ(get(v3).status, 404);
}

// The media on a drive that stops answering (the real FUSE drive): what one file's hung open or
// read costs, with the product's own bound.
class StalledRegistryTest : public ::testing::Test {
 protected:
  // Each picture in a folder of its own: the drive, like the kernel's FUSE, looks up one name of a
  // folder at a time, so a hung look at one file holds up its siblings' looks as well.
  void mount() {
    // One folder for each of the four rows of the hung-picture test, and "job" for the files that
    // must keep answering.
    for (const char* name : {"a0", "a1", "a2", "a3", "job"}) {
      std::filesystem::create_directories(dir / ("backing/" + std::string(name)));
      writeFile(dir / ("backing/" + std::string(name) + "/p.jpg"), kJpeg);
    }
    // Far more than one 4096-byte read, so the body is still unfinished when the drive is made to
    // hang after the first.
    std::string bytes(300000, 'v');
    writeFile(dir / "backing/job/video.mp4", bytes);
    auto d = testing::StallDrive::Mount(dir / "backing", dir / "mnt");
    // The skip returns from this helper and not from the test that called it, so each test looks
    // at `stall` afterwards and leaves when it is null.
    if (!d) GTEST_SKIP() << d.error().text();
    stall = std::move(*d);
    auto r = Registry::NewRegistry(dir / "mnt", kDefaultRegistryLimit);
    ASSERT_TRUE(r.ok()) << r.error().text();
    reg = std::move(*r);
    reg->setValid([](const std::string&, const std::string&, const std::string&) { return true; });
  }
  // Ends the drive, which fails the calls hung in it.
  void endDrive() { stall.reset(); }
  // The order matters: ending the drive fails the calls stuck in it, and only then can the count
  // of calls left behind fall to zero. The wait for that lasts up to 6000 times 10 ms, one minute.
  // Clearing the bound keeps one test's override from reaching the next.
  void TearDown() override {
    reg.reset();
    endDrive();  // the files are free again for the next test
    drive::TEST_setBound(std::nullopt);
    for (int i = 0; i < 6000 && drive::TEST_leftBehind() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(drive::TEST_leftBehind(), 0);
  }
  std::string m(const std::string& rel) const { return dir / ("mnt/" + rel); }
  platform::SchemeResponse get(const std::string& url) {
    return reg->ServeHTTP({"GET", url.substr(std::string("dovira://").size()), "", {}});
  }
  // Runs `f` elsewhere and waits for it, the limit only turning a hang into a failure: the drive
  // then ends, which fails every call hung in it, so that `f` returns.
  template <class F>
  auto within(F f) {
    // The async policy forces a thread of its own; a deferred call would not start until get(),
    // and the timed wait could not catch a hang.
    auto fut = std::async(std::launch::async, std::move(f));
    if (fut.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting for the drive's other files";
      // This leaves `stall` null, so a test has to check it again before using the drive after a
      // call to within().
      endDrive();
    }
    return fut.get();
  }

  codec::testing::TempDir dir;
  std::unique_ptr<testing::StallDrive> stall;
  std::unique_ptr<Registry> reg;
};

TEST_F(StalledRegistryTest, AHungPictureHoldsUpNoOtherRegistrationOrRequest) {
  mount();
  if (!stall) return;
  const std::string other = *reg->Register("s-b", "thumb", m("job/p.jpg"));
  // Which call hangs on the picture, and which call about another file must still be answered.
  const struct {
    bool hungServes, otherServes;
  } rows[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  int i = 0;
  for (const auto& row : rows) {
    const std::string rel = "a" + std::to_string(i++) + "/p.jpg";
    SCOPED_TRACE(rel + (row.hungServes ? " hung while served" : " hung while registered") +
                 (row.otherServes ? ", another served" : ", another registered"));
    std::string url;
    // Has to come before the hang, so that the registration goes through normally and the request
    // is what gets stuck.
    if (row.hungServes) url = *reg->Register("s-" + rel, "thumb", m(rel));
    stall->HangLooks(rel);
    auto hung = std::async(std::launch::async, [&]() -> std::string {
      if (row.hungServes) return std::to_string(get(url).status);
      auto u = reg->Register("s-" + rel, "thumb", m(rel));
      return u ? *u : reasonOf(u.error());
    });
    // Waits until the lookup has reached the drive; otherwise the other file might be asked for
    // before anything hangs, and the test would prove nothing.
    ASSERT_TRUE(stall && stall->WaitStalled(rel));
    if (row.otherServes) {
      EXPECT_EQ(within([&] { return get(other).status; }), 200);
    } else {
      auto u = within([&] { return reg->Register("s-b", "thumb", m("job/p.jpg")); });
      ASSERT_TRUE(u) << u.error().text();
      EXPECT_EQ(*u, other);
    }
    // The hung call gives up after the bound: a picture whose drive does not answer is registered
    // all the same (it fails to load, as a broken picture does), and a request for it is not found.
    const std::string got = within([&] { return hung.get(); });
    if (row.hungServes) {
      EXPECT_EQ(got, "404");
    } else {
      EXPECT_EQ(got.rfind("dovira://thumb/", 0), 0u) << got;
      EXPECT_EQ(get(got).status, 404);
      // A listing again does not hang a second call on the picture while the first is still hung.
      auto again = within([&] { return reg->Register("s-" + rel, "thumb", m(rel)); });
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, got);
    }
    // The count adds up over the rows, and `i` has already moved on: 1 after a0, 4 after a3. A
    // higher number would mean that a repeated call on the same picture had hung as well.
    EXPECT_EQ(drive::TEST_leftBehind(), i) << "one hung call per picture";
    if (!stall) return;
    stall->Answer();
  }
}

TEST_F(StalledRegistryTest, AReadTheDriveDoesNotAnswerEndsTheAnswer) {
  mount();
  if (!stall) return;
  const std::string video = *reg->Register("s1", "video", m("job/video.mp4"));
  const std::string thumb = *reg->Register("s1", "thumb", m("job/p.jpg"));
  auto r = get(video);
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(r.body);
  char buf[4096];
  auto first = r.body(buf, sizeof buf);
  ASSERT_TRUE(first) << first.error().text();
  stall->HangReads("job/video.mp4");
  // Reads on through whatever still arrives and returns either the 0 of a finished body or the
  // first error, which the checks below tell apart.
  auto rest = within([&]() -> Result<size_t> {
    for (;;) {
      auto n = r.body(buf, sizeof buf);
      if (!n || *n == 0) return n;
    }
  });
  ASSERT_FALSE(rest) << "the body ended as if whole";
  // The body wraps the drive's error in its own message; both the file's name and the "not
  // answering" kind must survive that.
  EXPECT_NE(rest.error().text().find(m("job/video.mp4")), std::string::npos) << rest.error().text();
  EXPECT_TRUE(drive::notAnswering(rest.error())) << rest.error().text();
  // A picture whose first bytes do not come is not found, and other files are still served.
  ASSERT_TRUE(stall);
  stall->HangReads("job/p.jpg");
  EXPECT_EQ(within([&] { return get(thumb).status; }), 404);
  ASSERT_TRUE(stall);
  stall->Answer();
  // Written to the backing folder directly, so creating the file does not depend on the mounted
  // drive.
  writeFile(dir / "backing/job/c.jpg", kPng);
  const std::string c = *reg->Register("s2", "thumb", m("job/c.jpg"));
  auto served = get(c);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(header(served, "Content-Type"), "image/png");
}

// Closing ends the waits for the drive: a registration whose picture hangs stops waiting at once,
// however long the drive would take (the calls wait for the drive itself here, not the bound).
TEST_F(StalledRegistryTest, CloseEndsTheWaitsForTheDrive) {
  mount();
  if (!stall) return;
  // An hour is far beyond the 90 seconds within() allows, so the bound cannot be what ends the
  // wait.
  drive::TEST_setBound(std::chrono::hours(1));
  stall->HangLooks("a0/p.jpg");
  auto hung = std::async(std::launch::async, [&] { return reg->Register("s", "thumb", m("a0/p.jpg")); });
  // Closing earlier could make Register refuse at its first look at the closed flag, without
  // having waited for the drive at all.
  ASSERT_TRUE(stall->WaitStalled("a0/p.jpg"));
  EXPECT_FALSE(reg->Close());
  auto got = within([&] { return hung.get(); });
  EXPECT_FALSE(got) << "a closed registry registers nothing";
}

}  // namespace
}  // namespace dovira::player

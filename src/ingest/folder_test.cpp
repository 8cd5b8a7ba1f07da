/*
 * Exercises the folder helpers, mostly on real files, links and FIFOs in temporary directories. An
 * Error tests true when something failed, so EXPECT_FALSE around a helper that returns one means
 * success, while a Result tests true when it holds a value. Refusals are compared by their whole
 * text, which also pins down which check answered. Two tests steer timing: one rewrites a file
 * from a hook in the middle of hashing, the other stalls a mounted drive's reads while a copy runs
 * on another thread.
 */
#include "ingest/folder.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "base/crypto.h"
#include "base/id.h"
#include "base/stall_drive_testutil.h"
#include "ingest/testutil.h"

namespace dovira::ingest {
namespace {

using testing::exists;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

// Pins the encoding byte for byte, including the order of keys, which is that of insertion and not
// alphabetical.
TEST(Encoding, EscapesAndNumbers) {
  json::Value v = json::Value::object();
  // Covers the short escapes, a control character without one, the HTML characters, U+2028 and
  // U+2029, a lone 0xff that is not valid UTF-8 and becomes U+FFFD, and a valid two-byte letter
  // that stays as it is.
  v["t"] = std::string("a\"\\\b\t\n\f\r\x01<>&\xe2\x80\xa8\xe2\x80\xa9\xff\xc3\xa9");
  // A whole number held as a double is written without a fraction, as 1.
  v["p"] = 1.0;
  v["h"] = 0.25;
  v["n"] = json::Value();
  v["e"] = std::string("\\u0008");  // an escaped backslash, not an escape
  auto s = encode(v);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*s,
            "{\"t\":\"a\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u003c\\u003e\\u0026\\u2028\\u2029\xef\xbf\xbd\xc3\xa9\","
            "\"p\":1,\"h\":0.25,\"n\":null,\"e\":\"\\\\u0008\"}");
}

TEST(Encoding, ManifestSizeLimitIsInclusive) {
  TempDir d;
  // {"x":"…"} has 8 bytes of framing.
  json::Value v = json::Value::object();
  // Six bytes stand before the text and two after it, so this value encodes to exactly
  // kMaxManifestBytes and must be accepted.
  v["x"] = std::string(kMaxManifestBytes - 8, 'a');
  ASSERT_FALSE(atomicJSON(d / "m.json", v));
  EXPECT_EQ(std::filesystem::file_size(d / "m.json"), static_cast<uintmax_t>(kMaxManifestBytes));
  writeAll(d / "m.json", "old");
  // One byte more than before, so the encoded text is one over the limit. The file was reset to
  // "old" to show that the refusal comes before the target is touched.
  v["x"] = std::string(kMaxManifestBytes - 7, 'a');
  auto err = atomicJSON(d / "m.json", v);
  EXPECT_EQ(err.text(), "store.io: manifest_size");
  EXPECT_EQ(readAll(d / "m.json"), "old");
  EXPECT_EQ(std::filesystem::directory_iterator(d.path()) == std::filesystem::directory_iterator(), false);
}

TEST(AtomicBytes, WritesPrivatelyAndLeavesNoTemporary) {
  TempDir d;
  ASSERT_FALSE(atomicBytes(d / "a.json", "{}"));
  EXPECT_EQ(readAll(d / "a.json"), "{}");
  struct stat st;
  ASSERT_EQ(::stat((d / "a.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  // A foreign entry adds 100 and the target adds 1, so the sum is 1 only if a.json is there and
  // nothing else is.
  for (auto& e : std::filesystem::directory_iterator(d.path())) entries += e.path().filename() != "a.json" ? 100 : 1;
  EXPECT_EQ(entries, 1);
  // The parent folder does not exist, and atomicBytes does not create it.
  EXPECT_EQ(atomicBytes(d / "missing/a.json", "{}").text(), "store.io: write");
}

TEST(JobID, LayoutAndValidity) {
  // Time 0 with all-zero random bytes must give the smallest id, which fixes both the length and
  // the zero symbol.
  std::array<uint8_t, 10> zero{};
  std::string id = encodeID(0, zero);
  EXPECT_EQ(id, std::string(26, '0'));
  EXPECT_TRUE(validID(id));
  FakeClock clock(1'700'000'000'000);
  auto a = ingest::newID(clock);
  ASSERT_TRUE(a);
  EXPECT_TRUE(validID(*a));
  // One millisecond later is enough: the time leads the id, so b sorts after a whatever random
  // bytes each drew.
  clock.advance(1);
  auto b = ingest::newID(clock);
  EXPECT_LT(*a, *b);
  // In order: 25 and 27 characters, a first symbol above 7, lower case, the letters missing from
  // the alphabet at either end, an embedded NUL at the right length of 26, and the empty string.
  for (std::string bad : {id.substr(1), id + "0", "8" + id.substr(1), "a" + id.substr(1), "I" + id.substr(1),
                          id.substr(1) + "L", id.substr(1) + "O", id.substr(1) + "U", id.substr(1) + "a",
                          std::string("7") + std::string(24, '0') + std::string(1, '\0'), std::string()}) {
    EXPECT_FALSE(validID(bad)) << bad;
  }
  // The largest valid id: 7 in front and the last symbol of the alphabet in the other 25 places.
  EXPECT_TRUE(validID("7ZZZZZZZZZZZZZZZZZZZZZZZZZ"));
}

TEST(Inspect, FingerprintsAndRefuses) {
  TempDir d;
  writeAll(d / "audio.ogg", "hello");
  // The limit equals the size of "hello", so this shows that it is inclusive; the first case below
  // repeats it with 4.
  auto a = inspect(Context::background(), d.path(), "audio.ogg", 5);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->Name, "audio.ogg");
  EXPECT_EQ(a->Size, 5);
  EXPECT_EQ(a->SHA256, sha256Hex("hello"));

  writeAll(d / "empty", "");
  std::filesystem::create_directory(d / "sub");
  ::symlink((d / "audio.ogg").c_str(), (d / "link").c_str());
  ::mkfifo((d / "fifo").c_str(), 0600);
  std::filesystem::create_directory(d / "real");
  writeAll(d / "real/audio.ogg", "x");
  ::symlink((d / "real").c_str(), (d / "linkdir").c_str());
  // The same file is asked for in several ways. "real/audio.ogg" exists yet is refused for the
  // slash in its name, and "linkdir" fails at the folder, before the name is looked up. The FIFO
  // is refused by its type from the stat, so no open can wait on it.
  struct Case {
    std::string folder, name;
    int64_t limit;
    const char* want;
  } cases[] = {
      {d.path(), "audio.ogg", 4, "store.io: artifact_size"},
      {d.path(), "empty", 10, "store.io: artifact_size"},
      {d.path(), "sub", 10, "store.io: unsafe_artifact"},
      {d.path(), "link", 10, "store.io: unsafe_artifact"},
      {d.path(), "fifo", 10, "store.io: unsafe_artifact"},
      {d.path(), "missing", 10, "store.io: artifact_missing"},
      {d.path(), "a:b", 10, "store.io: unsafe_artifact"},
      {d.path(), "a\\b", 10, "store.io: unsafe_artifact"},
      {d.path(), "real/audio.ogg", 10, "store.io: unsafe_artifact"},
      {d.path(), "..", 10, "store.io: unsafe_artifact"},
      {d / "linkdir", "audio.ogg", 10, "store.io: unsafe_directory"},
      {d / "missingdir", "audio.ogg", 10, "store.io: unsafe_directory"},
  };
  for (const auto& c : cases) {
    auto r = inspect(Context::background(), c.folder, c.name, c.limit);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
  // A context that has ended already lets the checks of the file pass and stops at the top of the
  // read loop, so the result is the retryable "read" error.
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  auto r = inspect(ctx, d.path(), "audio.ogg", 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "store.io: read");
  EXPECT_TRUE(asIngest(r.error())->Retryable);
}

// A file's identity vouches for its hash only when nothing wrote the file while it was hashed:
// one rewritten meanwhile (same size, other bytes) gives its hash without an identity, so that
// the next check reads it again instead of trusting a hash of what it no longer holds.
TEST(Inspect, AFileWrittenWhileHashedHasNoIdentity) {
  TempDir d;
  writeAll(d / "audio.ogg", "hello");
  // The control case: with nobody writing, an identity is present and equals the one computed from
  // a separate stat of the path.
  auto steady = inspectWithIdentity(Context::background(), d.path(), "audio.ogg", 10);
  ASSERT_TRUE(steady) << steady.error().text();
  ASSERT_TRUE(steady->Identity);
  struct stat st {};
  ASSERT_EQ(::stat((d / "audio.ogg").c_str(), &st), 0);
  EXPECT_EQ(*steady->Identity, identityOf(st));

  int writes = 0;
  TEST_setDuringInspect([&](const std::string& name) {
    // The hook runs after each read that returned bytes. The counter limits it to one rewrite and
    // lets the test confirm below that it ran.
    if (name != "audio.ogg" || writes++ > 0) return;
    // "jello" is as long as "hello". Another length could end in artifact_changed, and the test
    // would never reach the comparison of identities.
    writeAll(d / "audio.ogg", "jello");
    // Dated back as a copy keeping its times would be: the times differ from those at the open
    // even when the write fell within the clock's last tick.
    const struct timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (d / "audio.ogg").c_str(), times, 0), 0);
  });
  auto rewritten = inspectWithIdentity(Context::background(), d.path(), "audio.ogg", 10);
  // Removed before the assertions, because a failing ASSERT leaves the test at once and the hook
  // refers to local variables of this function.
  TEST_setDuringInspect(nullptr);
  ASSERT_TRUE(rewritten) << rewritten.error().text();
  ASSERT_EQ(writes, 1);
  // The single read had already returned the five old bytes when the hook wrote, so the hash is
  // that of "hello".
  EXPECT_EQ(rewritten->File.SHA256, sha256Hex("hello")) << "what was read";
  EXPECT_FALSE(rewritten->Identity) << "the identity of the rewritten file vouches for the old bytes";
}

TEST(CopyInput, LimitsTypesAndLeftovers) {
  TempDir d;
  std::filesystem::create_directory(d / "job");
  writeAll(d / "in.wav", std::string(100, 'x'));
  // 100 bytes under a limit of 100: the limit of a copy is inclusive as well.
  ASSERT_FALSE(copyInput(Context::background(), d / "in.wav", d / "job", "download.audio", 100));
  EXPECT_EQ(readAll(d / "job/download.audio"), std::string(100, 'x'));

  struct Case {
    std::string src;
    int64_t limit;
    const char* want;
  };
  std::filesystem::create_directory(d / "folder");
  ::symlink((d / "in.wav").c_str(), (d / "link.wav").c_str());
  ::mkfifo((d / "fifo.wav").c_str(), 0600);
  // Wrong choices give invalid.argument, whereas a missing file gives store.io, since it may come
  // back. The first case is one byte over its limit.
  const Case cases[] = {
      {d / "in.wav", 99, "invalid.argument: input_size"},
      {d / "folder", 1000, "invalid.argument: input_type"},
      {d / "link.wav", 1000, "invalid.argument: input_type"},
      {d / "fifo.wav", 1000, "invalid.argument: input_type"},  // returns at once, no writer needed
      {d / "missing.wav", 1000, "store.io: input_read"},
  };
  for (const auto& c : cases) {
    auto err = copyInput(Context::background(), c.src, d / "job", "x.audio", c.limit);
    EXPECT_EQ(err.text(), c.want) << c.src;
    // These cases fail before the output is opened, so neither the partial name nor the final one
    // may appear.
    EXPECT_FALSE(exists(d / "job/x.audio.part"));
    EXPECT_FALSE(exists(d / "job/x.audio"));
  }
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  // The source and limit are those of the successful copy above, so only the cancellation can be
  // the cause.
  EXPECT_EQ(copyInput(ctx, d / "in.wav", d / "job", "c.audio", 100).text(), "store.io: copy");
  EXPECT_FALSE(exists(d / "job/c.audio.part"));
  // The relative output folder is refused by safeOutputDir, which copyInput calls once the source
  // has passed its own checks.
  EXPECT_EQ(copyInput(Context::background(), d / "in.wav", "job", "x", 100).text(),
            "invalid.argument: output_directory");
}

// A chosen file on a drive whose reads stop answering (a hung USB stick): a cancellation ends the
// copy at once, and without one the copy fails as a drive that does not answer; neither leaves a
// partial file. The drive is let go only at the end, so nothing here returns because it came back.
TEST(CopyInput, AHungChosenFileEndsOnCancelOrAsNotAnswering) {
  TempDir d;
  std::filesystem::create_directory(d / "job");
  auto drive = dovira::testing::StallDrive::Mount(d / "backing", d / "mnt");
  // Where the stalling drive cannot be mounted the test is skipped, not failed.
  if (!drive) GTEST_SKIP() << drive.error().text();
  // The files are written through the backing folder and read through the mount, before reads are
  // made to hang.
  writeAll(d / "backing/talk.wav", std::string(4096, 'x'));
  writeAll(d / "backing/notes.srt", std::string(64, 'y'));
  (*drive)->HangReads("*");
  // The first case cancels during the stalled read. The second leaves the context alone, so the
  // copy can end only through the drive call's own bound.
  struct Case {
    const char* file;
    bool cancel;
    const char* want;
  } cases[] = {{"talk.wav", true, "store.io: copy"}, {"notes.srt", false, "store.io: input_not_answering"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto ctx = Context::background().withCancel();
    const std::string src = (*drive)->mount() + "/" + c.file;
    // copyInput blocks its caller, so it runs on a thread of its own while this one watches the
    // drive and cancels.
    auto copy = std::async(std::launch::async, [&] { return copyInput(ctx, src, d / "job", "x.audio", 1 << 20); });
    // Waits until the read is really stuck. A cancellation sent earlier could be caught by the
    // check at the start of copyInput and would prove nothing about a hung read.
    ASSERT_TRUE((*drive)->WaitStalled(c.file));
    if (c.cancel) ctx.cancel();
    // A limit that only turns a hang into a failure.
    if (copy.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the copy did not end";
      (*drive)->Release();
    }
    // The cancelled copy reports "copy" and not "input_not_answering", because onDrive looks at
    // the context first.
    EXPECT_EQ(copy.get().text(), c.want);
    EXPECT_FALSE(exists(d / "job/x.audio.part"));
    EXPECT_FALSE(exists(d / "job/x.audio"));
  }
  drive->reset();
}

TEST(Cleanup, RemovesOnlyPartialFiles) {
  TempDir d;
  // One name for each pattern of partialName, then two finished files that must stay.
  for (const char* n : {"video.mp4.part", "x.ytdl", "transcode.ogg.tmp", "v.f137.mp4.part-Frag12", "job.json",
                        "audio.ogg"}) {
    writeAll(d / n, "x");
  }
  // Its name matches a pattern, but cleanup passes over directories.
  std::filesystem::create_directory(d / "keep.part");
  cleanup(d.path());
  for (const char* gone : {"video.mp4.part", "x.ytdl", "transcode.ogg.tmp", "v.f137.mp4.part-Frag12"}) {
    EXPECT_FALSE(exists(d / gone)) << gone;
  }
  for (const char* kept : {"job.json", "audio.ogg", "keep.part"}) EXPECT_TRUE(exists(d / kept)) << kept;
}

TEST(SafeOutputDir, Checks) {
  TempDir d;
  std::filesystem::create_directory(d / "job");
  EXPECT_FALSE(safeOutputDir(d / "job"));
  ::chdir(d.path().c_str());
  // The working directory is now the temporary one, so "job" does name a real folder and is
  // refused only for being relative.
  EXPECT_EQ(safeOutputDir("job").text(), "invalid.argument: output_directory");
  ::symlink((d / "job").c_str(), (d / "jl").c_str());
  // The link leads to the folder accepted above; it is refused because the folder is reached
  // through a link.
  EXPECT_EQ(safeOutputDir(d / "jl").text(), "store.io: unsafe_directory");
  writeAll(d / "file", "x");
  EXPECT_EQ(safeOutputDir(d / "file").text(), "store.io: unsafe_directory");
  ::symlink("/etc/passwd", (d / "job/evil").c_str());
  // The same folder that passed at the start is now refused, because of the one link placed in it.
  EXPECT_EQ(safeOutputDir(d / "job").text(), "store.io: unsafe_artifact");
}

TEST(Paths, CleanRelativeAndSafeFile) {
  EXPECT_EQ(cleanPath("/a//b/./c/../d/"), "/a/b/d");
  // There is nothing above the root, so the ".." is dropped.
  EXPECT_EQ(cleanPath("/.."), "/");
  EXPECT_EQ(*relativeTo("/r", "/r/a/b"), "a/b");
  EXPECT_FALSE(relativeTo("/r", "/r"));
  // "/rx" begins with the same text as "/r" but is a sibling, not a folder inside it.
  EXPECT_FALSE(relativeTo("/r", "/rx/a"));
  TempDir d;
  std::filesystem::create_directories(d / "root/J");
  writeAll(d / "root/J/a.wav", "x");
  ::symlink((d / "root/J").c_str(), (d / "root/L").c_str());
  EXPECT_FALSE(safeFile(d / "root", d / "root/J/a.wav"));
  // A missing last element is accepted: the check is about links and not about whether the file
  // exists.
  EXPECT_FALSE(safeFile(d / "root", d / "root/J/missing.wav"));
  // The link sits in the middle of the path and its target is inside the root, and still the path
  // is refused.
  EXPECT_EQ(safeFile(d / "root", d / "root/L/a.wav").text(), "cache link");
  // This would lead to the same file as the accepted path above, but it is not in clean form. That
  // is decided on the text, before the disk is looked at.
  EXPECT_EQ(safeFile(d / "root", d / "root/J/../J/a.wav").text(), "unsafe cache path");
  EXPECT_EQ(safeFile(d / "root", d / "other/a.wav").text(), "unsafe cache path");
  EXPECT_EQ(safeFile(d / "root", d / "root").text(), "unsafe cache path");
  // Paths that point inside but are not in clean form, and relative ones.
  for (std::string p : {"root//J/a.wav", "root/J/a.wav/", "root/./J/a.wav", "root/J/"}) {
    EXPECT_EQ(safeFile(d / "root", (d.path() + "/" + p)).text(), "unsafe cache path") << p;
  }
  EXPECT_EQ(safeFile(d / "root", "root/J/a.wav").text(), "unsafe cache path");
  // Folders not made yet, and an import area not made yet, hold no link.
  EXPECT_FALSE(safeFile(d / "root", d / "root/new/deeper/a.wav"));
  // Here the root itself is missing, which safeFile sees when opening it; in the line above the
  // walk stops at the missing "new".
  EXPECT_FALSE(safeFile(d / "none", d / "none/J/a.wav"));
}

}  // namespace
}  // namespace dovira::ingest

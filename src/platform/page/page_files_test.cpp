/*
 * Tests the blob parser on hand-built blobs, the content types, and, when the page was built in,
 * the real embedded files. The blobs are put together record by record in the packed format, so
 * damage can be placed at an exact spot. The last test follows the asset links in the embedded
 * index page and looks each one up.
 */
#include "platform/page/page_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace dovira::platform {
namespace {

// Encodes one file as the parser expects it, without checking the path, so bad paths can be built
// too. record("a.js", "xyz") is 4 + 4 + 8 + 3 = 19 bytes.
std::string record(std::string_view path, std::string_view data) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((path.size() >> (8 * i)) & 0xff));
  out += path;
  // Widened to 64 bits first, since a shift of up to 56 would be undefined on a 32-bit size_t.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((uint64_t{data.size()} >> (8 * i)) & 0xff));
  out += data;
  return out;
}

TEST(FileBlob, ParsesRecordsIncludingEmptyAndBinaryFiles) {
  // The explicit length 2 keeps the leading NUL byte, at which a plain literal would end.
  std::string blob = std::string(kFileBlobMagic) + record("index.html", "<p>") + record("assets/a.bin", std::string("\0\xff", 2)) +
                     record("empty.txt", "");
  auto files = parseFileBlob(blob);
  ASSERT_TRUE(files) << files.error().text();
  ASSERT_EQ(files->size(), 3u);
  // Packed second but listed first: the parser returns files in path order, not blob order.
  EXPECT_EQ((*files)[0].path, "assets/a.bin");
  EXPECT_EQ((*files)[0].data, std::string_view("\0\xff", 2));
  EXPECT_EQ((*files)[1].path, "empty.txt");
  EXPECT_EQ((*files)[1].data, "");
  EXPECT_EQ((*files)[2].data, "<p>");
  // The magic alone is a valid blob with no files.
  auto none = parseFileBlob(kFileBlobMagic);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(FileBlob, RefusesDamagedOrUnsafeBlobs) {
  const std::string magic(kFileBlobMagic);
  // The cuts below fall at chosen places in these 19 bytes: 2 bytes end inside the path length, 6
  // leave half of the four-byte path, and 18 leave two of the three data bytes.
  std::string good = record("a.js", "xyz");
  const struct {
    const char* name;
    std::string blob;
  } cases[] = {
      {"no magic", good},
      {"truncated length", magic + good.substr(0, 2)},
      {"truncated path", magic + good.substr(0, 6)},
      {"truncated data", magic + good.substr(0, good.size() - 1)},
      {"absolute path", magic + record("/etc/passwd", "x")},
      {"parent path", magic + record("assets/../../x", "x")},
      {"empty path", magic + record("", "x")},
      {"empty component", magic + record("a//b", "x")},
      {"duplicate", magic + good + good},
  };
  for (const auto& c : cases) {
    // Only refusal is checked; the name tells which case failed.
    EXPECT_FALSE(parseFileBlob(c.blob)) << c.name;
  }
}

TEST(PageFiles, ContentTypes) {
  EXPECT_EQ(contentTypeFor("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(contentTypeFor("assets/index-abc.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(contentTypeFor("assets/x.css"), "text/css; charset=utf-8");
  EXPECT_EQ(contentTypeFor("noext"), "application/octet-stream");
}

#ifdef DOVIRA_PAGE_BUILT
TEST(PageFiles, EmbedsTheBuiltPageWithEveryScriptItLoads) {
  const EmbeddedFile* index = findPageFile("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_NE(index->data.find("<div id=\"root\">"), std::string_view::npos);
  // Every "./assets/..." the page names must be in the blob, or the page loads blank.
  std::string_view html = index->data;
  size_t at = 0;
  int found = 0;
  while ((at = html.find("./assets/", at)) != std::string_view::npos) {
    // The link is taken to run up to the next double quote, as in an HTML attribute.
    size_t end = html.find('"', at);
    ASSERT_NE(end, std::string_view::npos);
    // Skips the "./", since embedded paths have no such prefix: "./assets/x.js" is looked up as
    // "assets/x.js".
    std::string_view path = html.substr(at + 2, end - at - 2);
    EXPECT_NE(findPageFile(path), nullptr) << path;
    ++found;
    at = end;
  }
  // Without this, a page that names no assets would pass with nothing checked.
  EXPECT_GE(found, 1);
  EXPECT_EQ(findPageFile("missing.html"), nullptr);
}
#endif

}  // namespace
}  // namespace dovira::platform

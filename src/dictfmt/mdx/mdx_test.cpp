/*
 * Exercises opening MDX and MDD files built in memory, from whole valid files down to single
 * damaged bytes. Test data goes through the writer helpers: entries and options give a finished
 * file, or entries give parts which a test alters before assembling them, with a callback where it
 * wants to shape each block itself. The bytes then pass through `openBytes` into `Open`, and the
 * tests compare the resulting `Info` or the identity of the error. The last test covers what
 * remains usable after a reader is closed. The expected errors also pin the order of checks, so
 * moving a check in `Open` can fail a case whose input is still refused.
 */
#include "dictfmt/mdx/mdx.h"

#include <gtest/gtest.h>

#include "base/test_reader.h"
#include "dictfmt/mdx/layout.h"
#include "dictfmt/testing/mdx_writer.h"

namespace dovira::mdx {
namespace {

using dictfmt::testing::MdxEntry;
using dictfmt::testing::MdxOptions;
using dictfmt::testing::MdxParts;
using dictfmt::testing::mdxAssemble;
using dictfmt::testing::mdxBlock;
using dictfmt::testing::mdxParts;

// The size is taken before the bytes are moved into the shared input; reading it inside the call
// could see a string already emptied. The layout keeps the input alive, so the caller need not
// hold on to anything but the reader.
Result<std::unique_ptr<Reader>> openBytes(std::string bytes, const Context& ctx = Context::background()) {
  const auto size = static_cast<int64_t>(bytes.size());
  return Open(ctx, std::make_shared<io::StringReaderAt>(std::move(bytes)), size);
}

// Success comes back as an empty Error, which lets a table row write `{}` for a file that must
// open. The reader itself is dropped here.
Error openError(std::string bytes) {
  auto r = openBytes(std::move(bytes));
  return r.ok() ? Error() : r.error();
}

// Kind, encoding and header text are set independently, so a test can put a header on a file that
// contradicts the data behind it.
MdxOptions options(std::string kind, std::string encoding, std::string header = "") {
  MdxOptions o;
  o.kind = std::move(kind);
  o.encoding = std::move(encoding);
  o.headerText = std::move(header);
  return o;
}

// Both limits get the same number; with 10, the five words fit into one key block and one record
// block.
MdxOptions perBlock(size_t n) {
  MdxOptions o;
  o.keysPerBlock = o.recordsPerBlock = n;
  return o;
}

// Keys are in ascending order, and later tests depend on the words and their places: "banana" must
// end the first key block, and the second must hold at least two keys.
const std::vector<MdxEntry> kWords = {
    {"apple", "<b>apple</b> a fruit"}, {"banana", "a long fruit"}, {"cherry", "a small fruit"},
    {"date", "a sweet fruit"},         {"elder", "a tree"},
};

TEST(MdxOpen, ValidFiles) {
  struct {
    const char* what;
    std::vector<MdxEntry> entries;
    MdxOptions options;
    std::string encoding;
  } cases[] = {
      {"UTF-8", kWords, {}, "UTF-8"},
      {"UTF-16LE with a non-BMP key", {{"a\U0001F600", "x"}, {"b\u00E9", "y"}}, options("mdx", "UTF-16LE"), "UTF-16LE"},
      {"MDD", {{"\\img\\a.png", std::string("\x89PNG\0\1", 6)}, {"\\img\\b.png", "BB"}}, options("mdd", "UTF-16LE"), "binary"},
      {"one block each", kWords, perBlock(10), "UTF-8"},
      {"shared offsets", {{"a", "x"}, {"b", "", true}, {"c", "y"}}, {}, "UTF-8"},
  };
  for (auto& c : cases) {
    auto r = openBytes(dictfmt::testing::mdxFile(c.entries, c.options));
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().text();
    Info info = (*r)->info();
    EXPECT_EQ(info.Kind, c.options.kind) << c.what;
    // The expected encoding is a column of its own because an MDD file reports "binary" although
    // its writer option is UTF-16LE.
    EXPECT_EQ(info.Encoding, c.encoding) << c.what;
    // Entries counts keys, not distinct records: the shared-offset case has three keys and must
    // report 3.
    EXPECT_EQ(info.Entries, c.entries.size()) << c.what;
  }

  // Stored blocks everywhere; ExpandedBytes sums the index, the key blocks and the record blocks.
  MdxParts p = mdxParts(kWords);
  uint64_t expanded = 0;
  // Adds up the expanded size of each block as the file is assembled, so the total is ready only
  // after `mdxAssemble` returns. The empty dictionary below uses the same callback and adds to the
  // sum again, which is why the comparison comes first.
  auto stored = [&](char, size_t, const std::string& e) {
    expanded += e.size();
    return mdxBlock(0, e);
  };
  auto r = openBytes(mdxAssemble(p, stored));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ((*r)->info().ExpandedBytes, expanded);

  // An empty dictionary: no blocks, and an 8-byte index block of nothing.
  auto empty = openBytes(mdxAssemble(mdxParts({}), stored));
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_EQ((*empty)->info().Entries, 0u);
}

TEST(MdxOpen, Header) {
  const std::string attrs = " GeneratedByEngineVersion=\"2.0\" RequiredEngineVersion=\"2.0\" Encrypted=\"0\"";
  struct {
    std::string kind;
    std::string header;
    Error want;
  } cases[] = {
      {"mdx", "\uFEFF<Dictionary" + attrs + " Encoding=\"UTF-8\"/>\r\n" + std::string(1, '\0'), {}},
      {"mdx", "<Dictionary" + attrs + " Encoding=\"utf-8\" Title=\"&amp;\"></Dictionary>", {}},
      {"mdx", "<Dictionary" + attrs + " Encoding=\"UTF-16\"/>", {}},
      {"mdx", "<?xml version=\"1.0\"?><Dictionary" + attrs + " Encoding=\"UTF-8\"/>", ErrCorrupt},
      {"mdx", "<!-- c --><Dictionary" + attrs + " Encoding=\"UTF-8\"/>", ErrCorrupt},
      {"mdx", "<!DOCTYPE d><Dictionary" + attrs + " Encoding=\"UTF-8\"/>", ErrCorrupt},
      {"mdx", "<Dictionary" + attrs + " Encoding=\"UTF-8\"><x/></Dictionary>", ErrCorrupt},
      {"mdx", "<Dictionary" + attrs + " Encoding=\"UTF-8\">text</Dictionary>", ErrCorrupt},
      {"mdx", "<Dictionary" + attrs + " Encoding=\"UTF-8\"/><?pi?>", ErrCorrupt},
      {"mdx", "<Dict" + attrs + " Encoding=\"UTF-8\"/>", ErrCorrupt},
      {"mdx", "<d:Dictionary xmlns:d=\"u\"" + attrs + " Encoding=\"UTF-8\"/>", ErrCorrupt},
      {"mdx", "<Dictionary" + attrs + " Encoding=\"UTF-8\"", ErrCorrupt},
      {"mdx", " \r\n", ErrCorrupt},
      {"mdx", "<Dictionary GeneratedByEngineVersion=\"1.2\" RequiredEngineVersion=\"2.0\" Encrypted=\"0\" Encoding=\"UTF-8\"/>",
       ErrUnsupportedVersion},
      {"mdx", "<Dictionary GeneratedByEngineVersion=\"2.0\" RequiredEngineVersion=\"3.0\" Encrypted=\"0\" Encoding=\"UTF-8\"/>",
       ErrUnsupportedVersion},
      {"mdx", "<Dictionary RequiredEngineVersion=\"2.0\" Encrypted=\"0\" Encoding=\"UTF-8\"/>", ErrUnsupportedVersion},
      {"mdx", "<Dictionary GeneratedByEngineVersion=\"2.0\" RequiredEngineVersion=\"2.0\" Encrypted=\"2\" Encoding=\"UTF-8\"/>",
       ErrUnsupportedEncryption},
      {"mdx", "<Dictionary GeneratedByEngineVersion=\"2.0\" RequiredEngineVersion=\"2.0\" Encrypted=\"Yes\" Encoding=\"UTF-8\"/>",
       ErrUnsupportedEncryption},
      // Not encrypted, said in the words of an older header: refused all the same, as the
      // header's version, not as encryption.
      {"mdx", "<Dictionary GeneratedByEngineVersion=\"2.0\" RequiredEngineVersion=\"2.0\" Encrypted=\"No\" Encoding=\"UTF-8\"/>",
       ErrUnsupportedVersion},
      {"mdx", "<Dictionary GeneratedByEngineVersion=\"2.0\" RequiredEngineVersion=\"2.0\" Encoding=\"UTF-8\"/>",
       ErrUnsupportedEncryption},
      {"mdx", "<Dictionary" + attrs + " Encoding=\"GBK\"/>", ErrUnsupportedEncoding},
      {"mdx", "<Dictionary" + attrs + "/>", ErrUnsupportedEncoding},
      {"mdd", "<Library_Data" + attrs + " Encoding=\"UTF-8\"/>", ErrUnsupportedEncoding},
      {"mdd", "<Library_Data" + attrs + "/>", {}},
  };
  for (const auto& c : cases) {
    MdxOptions o = options(c.kind, "UTF-8", c.header);
    // The data must match the width the header announces, or a row meant to open would fail on its
    // keys instead of testing the header.
    if (c.kind == "mdd" || c.header.find("UTF-16") != std::string::npos) o.encoding = "UTF-16LE";
    Error err = openError(dictfmt::testing::mdxFile({{"a", "b"}}, o));
    EXPECT_EQ(err, c.want) << c.header << " gave " << err.text();
  }
  // The Title, entities read, from the whole file and from its header alone.
  {
    const std::string file = dictfmt::testing::mdxFile(
        {{"a", "b"}}, options("mdx", "UTF-8", "<Dictionary" + attrs + " Encoding=\"UTF-8\" Title=\" A &amp; B \"/>"));
    auto r = openBytes(file);
    ASSERT_TRUE(r.ok()) << r.error().text();
    // The spaces inside the quotes survive: the title is neither trimmed nor collapsed, only
    // `&amp;` is turned into `&`.
    EXPECT_EQ((*r)->info().Title, " A & B ");
    io::StringReaderAt in(file);
    EXPECT_EQ(ReadTitle(in, static_cast<int64_t>(file.size())).value(), " A & B ");
    const std::string untitled =
        dictfmt::testing::mdxFile({{"a", "b"}}, options("mdx", "UTF-8", "<Dictionary" + attrs + " Encoding=\"UTF-8\"/>"));
    io::StringReaderAt in2(untitled);
    EXPECT_EQ(ReadTitle(in2, static_cast<int64_t>(untitled.size())).value(), "");
    std::string damaged = file;
    damaged[6] ^= 1;  // inside the header: its checksum no longer matches
    io::StringReaderAt in3(damaged);
    // The flipped bit also spoils the header's text, so getting ErrChecksum rather than ErrCorrupt
    // shows that the checksum is compared before the header is parsed.
    EXPECT_EQ(ReadTitle(in3, static_cast<int64_t>(damaged.size())).error(), ErrChecksum);
  }
  // A header that is no valid UTF-16LE.
  auto h = parseHeader(std::string("<\0\0\xD8", 4));
  // The four bytes are the units 0x003C and 0xD800, the second a high surrogate with no low one
  // after it. The explicit length keeps the embedded zeros in the string.
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error(), ErrUnsupportedEncoding);
}

TEST(MdxOpen, BlocksAndLayout) {
  const MdxParts p = mdxParts(kWords);
  const std::string good = mdxAssemble(p);
  struct {
    const char* what;
    std::string bytes;
    Error want;
  } cases[] = {
      {"one byte appended", good + "x", ErrCorrupt},
      {"one byte missing", good.substr(0, good.size() - 1), ErrCorrupt},
      {"spare byte after a zlib stream",
       mdxAssemble(p, [](char w, size_t, const std::string& e) { return mdxBlock(2, e) + std::string(w == 'r' ? 1 : 0, '\0'); }),
       ErrCorrupt},
      {"block type 1", mdxAssemble(p, [](char w, size_t i, const std::string& e) {
         return mdxBlock(w == 'r' && i == 1 ? 1 : 2, e);
       }), ErrUnsupportedCompression},
      {"stored size not expanded + 8",
       mdxAssemble(p, [](char w, size_t, const std::string& e) { return w == 'k' ? mdxBlock(0, e) + "!" : mdxBlock(2, e); }),
       ErrCorrupt},
      {"record block checksum", mdxAssemble(p, [](char w, size_t, const std::string& e) {
         std::string b = mdxBlock(2, e);
         // Byte 7 is the last of the block's 8-byte head, so the compressed data stays intact and
         // only the comparison with the checksum can fail.
         if (w == 'r') b[7] ^= 1;
         return b;
       }), ErrChecksum},
      {"key block's last key differs from the index", mdxAssemble(p, [](char w, size_t i, const std::string& e) {
         std::string x = e;
         // The block ends with the key's one-byte terminator, so size - 2 is the key's last
         // letter. The block is compressed after the change and its checksum fits; only the
         // comparison with the index can notice it.
         if (w == 'k' && i == 0) x[x.size() - 2] = 'b';  // "banana" -> "bananb"
         return mdxBlock(2, x);
       }), ErrCorrupt},
  };
  for (const auto& c : cases) EXPECT_EQ(openError(c.bytes), c.want) << c.what;

  // The header checksum must be little-endian.
  std::string swapped = good;
  // The header length is big-endian in bytes 0 to 3; the lower two suffice for a header under
  // 65536 bytes. The checksum follows at 4 + H, and the two swaps reverse its four bytes.
  const size_t H = (static_cast<unsigned char>(good[2]) << 8) | static_cast<unsigned char>(good[3]);
  std::swap(swapped[4 + H], swapped[4 + H + 3]);
  std::swap(swapped[4 + H + 1], swapped[4 + H + 2]);
  EXPECT_EQ(openError(swapped), ErrChecksum);

  // Record offsets start at 0 and never decrease; equal ones are fine.
  MdxParts first = p;
  first.keyBlocks[0].keys[0].second = 1;
  EXPECT_EQ(openError(mdxAssemble(first)), ErrCorrupt);
  MdxParts down = p;
  // The first key of this block now points beyond the second, so the offsets fall from one key to
  // the next.
  std::swap(down.keyBlocks[1].keys[0].second, down.keyBlocks[1].keys[1].second);
  EXPECT_EQ(openError(mdxAssemble(down)), ErrCorrupt);

  // Entry counts: the two section headers and the key blocks must agree; too many is a limit.
  MdxParts more = p;
  more.entries += 1;
  EXPECT_EQ(openError(mdxAssemble(more)), ErrCorrupt);
  MdxParts huge = p;
  // Only the count changes, and the blocks still hold five keys. ErrLimit instead of ErrCorrupt
  // means the count is held against the limit before it is compared with the keys found.
  huge.entries = 238609295;
  EXPECT_EQ(openError(mdxAssemble(huge)), ErrLimit);

  // A record over 1 MiB in an MDX file is a limit; in an MDD file it is allowed up to 8 MiB.
  EXPECT_EQ(openError(dictfmt::testing::mdxFile({{"a", std::string(1048576, 'x')}, {"b", "y"}})), ErrLimit);
  EXPECT_FALSE(openError(dictfmt::testing::mdxFile({{"a", std::string(1048576, 'x')}, {"b", "y"}}, options("mdd", "UTF-16LE"))));
}

TEST(MdxOpen, InputSizeReadsAndContext) {
  auto zeros = [](int64_t, char* buf, size_t n) { std::fill(buf, buf + n, '\0'); };
  // Exactly 2 GiB passes the size check (and these zeros then fail their header checksum).
  auto atLimit = Open(Context::background(), std::make_shared<io::TestReaderAt>(2147483648ll, zeros), 2147483648ll);
  ASSERT_FALSE(atLimit.ok());
  EXPECT_EQ(atLimit.error(), ErrChecksum);
  auto over = Open(Context::background(), std::make_shared<io::TestReaderAt>(2147483649ll, zeros), 2147483649ll);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), ErrLimit);

  auto none = Open(Context::background(), nullptr, 10);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), ErrInvalidArgument);
  auto negative = Open(Context::background(), std::make_shared<io::StringReaderAt>("x"), -1);
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error(), ErrInvalidArgument);

  // A plain read that fails is "io"; a failing read inside a zlib stream is "corrupt"; never success.
  const std::string good = dictfmt::testing::mdxFile(kWords);
  // Fails the first read, then the second and so on, with a new input each time, until a run needs
  // fewer than k reads and succeeds. Each earlier run must end in an error, so no failed read can
  // go unnoticed.
  for (int64_t k = 1;; ++k) {
    auto in = io::TestReaderAt::of(good);
    in->failRead(k);
    auto r = Open(Context::background(), std::shared_ptr<const io::ReaderAt>(std::move(in)), static_cast<int64_t>(good.size()));
    // Requiring k above 5 proves that at least five different reads were made to fail, so the loop
    // cannot pass by succeeding at once.
    if (r.ok()) {
      // Past the last read: the planned failure never happened.
      EXPECT_GT(k, 5);
      break;
    }
    EXPECT_TRUE(r.error() == ErrIO || r.error() == ErrCorrupt) << k << ": " << r.error().text();
  }

  Context ctx = Context::background().withCancel();
  // Cancelled before the call and on a file known to be valid, so the context is the only possible
  // cause of failure; its error must come back unchanged.
  ctx.cancel();
  auto canceled = openBytes(good, ctx);
  ASSERT_FALSE(canceled.ok());
  EXPECT_EQ(canceled.error(), ErrCanceled);
}

TEST(MdxReader, CloseKeepsInfo) {
  auto r = openBytes(dictfmt::testing::mdxFile(kWords));
  ASSERT_TRUE(r.ok());
  Info before = (*r)->info();
  // Taken before closing, this shared pointer holds the layout by itself, as an operation already
  // under way would.
  auto snap = (*r)->snapshot();
  ASSERT_TRUE(snap.ok());
  (*r)->Close();
  (*r)->Close();
  // The reader answers from its own copy of the Info, which closing, even twice, does not touch.
  EXPECT_EQ((*r)->info().Entries, before.Entries);
  EXPECT_EQ((*r)->info().ExpandedBytes, before.ExpandedBytes);
  auto after = (*r)->snapshot();
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), ErrClosed);
  // A copy taken before Close stays usable.
  EXPECT_EQ((*snap)->info.Entries, before.Entries);
}

}  // namespace
}  // namespace dovira::mdx

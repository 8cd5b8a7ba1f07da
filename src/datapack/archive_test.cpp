/*
 * Runs VerifyArchive over small zip archives built in memory and compares the code that comes
 * back, with ed25519Verify also tested directly. A manifest is computed from the real file bytes,
 * basePack wraps it with those files, a test then bends an entry, the zip structure or the
 * manifest, and writeZip turns the result into bytes for verifyBytes, whose outcome codeOf
 * flattens to a string. Later tests swap in readers that fail or cancel at a chosen read, relying
 * on repeated runs making the same reads. The last fixture feeds in archives made by the installed
 * zip tool.
 */
#include "datapack/archive.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/test_reader.h"
#include "datapack/identity.h"
#include "datapack/zip.h"
#include "datapack/zip_writer_test.h"

// The archive fixtures name only the fields they bend; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace dovira::datapack {
namespace {

using json::Value;
using testing::ZipFile;
using testing::ZipOptions;
using testing::writeZip;

// The app version verifyBytes passes in. A manifest asking for at least 0.1.0 is accepted against
// it, and one asking for 1.0.1 gives dict.version.
const std::string kApp = "1.0.0";
// A header line of 46 bytes and a row of 10, so 56 in all. Offset 50 is the last letter of
// "apple"; the same-size content case overwrites it, so keep that offset valid when editing this
// text.
const std::string kDict = "word,phonetic,definition,translation,exchange\napple,,,,\n";
const std::string kLicense = "Permission is granted.\n";

// The manifest of a pack holding `files` (path, role, bytes); payload digest computed.
std::string manifestFor(const std::vector<std::tuple<std::string, std::string, std::string>>& files,
                        const std::function<void(Value&)>& change = nullptr) {
  Value m = Value::object();
  m["schemaVersion"] = 1;
  m["packageId"] = "org.example.dict";
  m["version"] = "1.0.0";
  m["release"] = 1;
  m["type"] = "dictionary";
  m["minAppVersion"] = "0.1.0";
  m["title"] = "Example";
  m["publisher"] = nullptr;
  m["languages"] = {{"source", "en"}, {"targets", Value::array()}};
  m["format"] = "ecdict-csv";
  m["entrypoints"] = {"payload/dict.csv"};
  m["licenseFiles"] = Value::array();
  m["attribution"] = "";
  m["files"] = Value::array();
  std::vector<File> list;
  for (const auto& [path, role, data] : files) {
    // Size and digest come from the bytes themselves, so an unmodified manifest agrees with its
    // files; for kDict the size is 56.
    File f{path, role, static_cast<int64_t>(data.size()), sha256Hex(data)};
    list.push_back(f);
    m["files"].push_back({{"path", f.Path}, {"role", f.Role}, {"sizeBytes", f.SizeBytes}, {"sha256", f.SHA256}});
    // The role string also fills licenseFiles, so a file passed as "license" appears in both lists
    // without the caller repeating it.
    if (role == "license") m["licenseFiles"].push_back(path);
  }
  // PayloadHash returns a result that is dereferenced unchecked, so the file list given here must
  // be one it accepts.
  m["payloadSha256"] = *PayloadHash(list);
  m["permissions"] = Value::array();
  // Runs last, so it can override a field set above. The digests are not recomputed afterwards: a
  // change to the file list has to update payloadSha256 itself.
  if (change) change(m);
  return m.dump(1);
}

// Tests address these entries by index: 0 is the manifest, 1 the dictionary, 2 the license, which
// is stored uncompressed. Repeated calls must yield the same bytes, because the digest and
// signature tests take the manifest from one call and the archive from another.
std::vector<ZipFile> basePack() {
  return {
      ZipFile{"manifest.json", manifestFor({{"payload/dict.csv", "dictionary", kDict},
                                            {"licenses/LICENSE.txt", "license", kLicense}})},
      ZipFile{"payload/dict.csv", kDict},
      ZipFile{"licenses/LICENSE.txt", kLicense, 0},
  };
}

// With the default empty key list the pack is treated as unsigned, and the default context is
// never cancelled by the tests.
Result<Verified> verifyBytes(const std::string& zip, const std::vector<TrustedKey>& keys = {},
                             const Context& ctx = Context::background()) {
  io::StringReaderAt r(zip);
  return VerifyArchive(ctx, r, static_cast<int64_t>(zip.size()), kApp, keys);
}

// Success becomes "ok", so one string comparison covers both accepted and refused packs.
std::string codeOf(const Result<Verified>& r) { return r ? std::string("ok") : r.error().text(); }

TEST(VerifyArchiveTest, AcceptsAWellFormedPack) {
  std::string zip = writeZip(basePack());
  auto v = verifyBytes(zip);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->PublisherID, "local");
  EXPECT_EQ(v->SignatureStatus, "unsigned");
  EXPECT_EQ(v->RightsStatus, "unverified");
  EXPECT_EQ(v->InputSHA256, sha256Hex(zip));
  // The digest is over the manifest entry's uncompressed bytes, not over its compressed form in
  // the archive.
  EXPECT_EQ(v->ManifestSHA256, sha256Hex(basePack()[0].data));
  EXPECT_EQ(v->PayloadSHA256, v->Manifest.PayloadSHA256);
  EXPECT_EQ(v->Manifest.PackageID, "org.example.dict");
}

// One change a row against the well-formed pack; the code each must give.
TEST(VerifyArchiveTest, ArchiveTable) {
  // Starts from a fresh basePack on each call, so a change made for one row cannot leak into
  // another.
  auto with = [](std::function<void(std::vector<ZipFile>&)> f, ZipOptions o = {}) {
    auto files = basePack();
    f(files);
    return writeZip(files, o);
  };
  auto plus = [&](ZipFile extra) {
    return with([=](std::vector<ZipFile>& fs) { fs.push_back(extra); });
  };
  auto unchanged = [](std::vector<ZipFile>&) {};
  // A pack whose manifest lists payload/A.csv too, so only the case rule can refuse it.
  auto caseDup = [] {
    std::string a = "word,phonetic,definition,translation,exchange\nb,,,,\n";
    return writeZip({ZipFile{"manifest.json", manifestFor({{"payload/dict.csv", "dictionary", kDict}, {"payload/A.csv", "resource", a}})},
                     ZipFile{"payload/dict.csv", kDict}, ZipFile{"payload/A.csv", a}, ZipFile{"payload/a.csv", a}});
  };
  // The upper 16 bits of the external attributes hold the Unix mode; 040755 is a directory with
  // mode 755. It is accepted because payload/dict.csv, a listed file, lies beneath it.
  ZipFile dirEntry{"payload/", "", 0};
  dirEntry.externalAttrs = 040755u << 16;
  ZipFile bigDir = dirEntry;
  // The same directory entry, now declaring one byte and carrying one.
  bigDir.usize = 1;
  bigDir.raw = "x";
  // A well-formed directory entry that differs from the accepted one in its name alone: no listed
  // file starts with extra/, hence dict.manifest and not dict.path.
  ZipFile emptyDir{"extra/", "", 0};
  emptyDir.externalAttrs = 040755u << 16;
  ZipFile dosDir{"payload/dir", "", 0};
  // The high byte of the version field is the host system, here 0 for MS-DOS, so the attributes
  // are DOS flags and 0x10 marks a directory. The name has no trailing slash, and the two
  // disagree.
  dosDir.madeBy = 0x0014;
  dosDir.externalAttrs = 0x10;
  ZipFile link{"payload/link", "dict.csv", 0};
  // Mode type 0120000 is a symbolic link, and the entry's data is the link target. It must be
  // refused by type even though the name itself is acceptable.
  link.externalAttrs = 0120777u << 16;
  ZipFile fifo{"payload/fifo", "", 0};
  // Mode type 010000 is a FIFO, another type that is neither a regular file nor a directory.
  fifo.externalAttrs = 010644u << 16;
  ZipFile nonUtf8Comment{"payload/x.txt", "x", 0};
  // Clearing the flags drops bit 11, which declares names and comments to be UTF-8, while the
  // comment below has bytes above 0x7F.
  nonUtf8Comment.flags = 0;
  nonUtf8Comment.comment = "caf\xC3\xA9";
  ZipFile unicodePath = basePack()[1];
  {
    // An Info-ZIP Unicode-path field naming another path is ignored: the central name counts.
    std::string up;
    std::string evil = "../../etc/passwd";
    testing::le(up, 0x7075, 2);
    // The field's size covers a version byte, a four-byte CRC and the name: 5 + 16 = 21 here. The
    // three writes that follow must add up to it.
    testing::le(up, 5 + evil.size(), 2);
    up.push_back(1);
    testing::le(up, 0, 4);
    up += evil;
    unicodePath.extra = up;
  }
  struct Case {
    const char* name;
    std::string zip;
    std::string want;
  } cases[] = {
      {"21 bytes", std::string(21, 'P'), "dict.manifest"},
      {"a byte after the end record", with(unchanged, ZipOptions{.trailing = "x"}), "dict.manifest"},
      {"comment length overshoots the end", with(unchanged, ZipOptions{.comment = "abc", .commentLength = 4}), "dict.manifest"},
      {"comment that reaches the end exactly", with(unchanged, ZipOptions{.comment = "hello"}), "ok"},
      {"wrong total entries", with(unchanged, ZipOptions{.totalEntries = 4}), "dict.manifest"},
      {"no entries", writeZip({}), "dict.limit"},
      {"does not begin with a local header", "JUNK" + with(unchanged), "dict.manifest"},
      {"names differing in case", caseDup(), "dict.path"},
      {"backslash", plus(ZipFile{"payload\\x.csv", "x"}), "dict.path"},
      {"space", plus(ZipFile{"payload/a b.csv", "x"}), "dict.path"},
      {"non-ASCII letter", plus(ZipFile{"payload/caf\xC3\xA9.csv", "x"}), "dict.path"},
      {"dot-dot component", plus(ZipFile{"payload/../x.csv", "x"}), "dict.path"},
      {"component ending in a dot", plus(ZipFile{"payload/x.", "x"}), "dict.path"},
      {"CON", plus(ZipFile{"payload/CON", "x"}), "dict.path"},
      {"nul.txt", plus(ZipFile{"payload/nul.txt", "x"}), "dict.path"},
      {"COM1", plus(ZipFile{"payload/COM1", "x"}), "dict.path"},
      {"lpt9.csv", plus(ZipFile{"payload/lpt9.csv", "x"}), "dict.path"},
      {"COM0 passes the path rule but is not listed", plus(ZipFile{"payload/COM0", "x"}), "dict.manifest"},
      {"name of 242 bytes", plus(ZipFile{std::string(242, 'a'), "x"}), "dict.path"},
      {"non-UTF-8 comment without the UTF-8 flag", plus(nonUtf8Comment), "dict.path"},
      {"directory entry of size 0", plus(dirEntry), "ok"},
      {"directory entry with a size", plus(bigDir), "dict.path"},
      {"empty directory holding no listed file", plus(emptyDir), "dict.manifest"},
      {"MS-DOS directory without a slash", plus(dosDir), "dict.path"},
      {"symbolic link", plus(link), "dict.path"},
      {"named pipe", plus(fifo), "dict.path"},
      {"stray file at the root", plus(ZipFile{"readme.txt", "hi"}), "dict.manifest"},
      {"Manifest.json instead of manifest.json",
       with([](std::vector<ZipFile>& fs) { fs[0].name = "Manifest.json"; }), "dict.manifest"},
      {"file used as a folder", plus(ZipFile{"payload/dict.csv/x", "x"}), "dict.path"},
      {"stored size differs from sizeBytes",
       with([](std::vector<ZipFile>& fs) { fs[1].data += "extra,,,,\n"; }), "dict.checksum"},
      {"same size, other content", with([](std::vector<ZipFile>& fs) { fs[1].data[50] = 'b'; }), "dict.checksum"},
      {"CRC-32 wrong", with([](std::vector<ZipFile>& fs) { fs[1].crc = 1; }), "dict.checksum"},
      {"deflate stream cut short", with([](std::vector<ZipFile>& fs) {
         // Half of a valid deflate stream. Setting raw replaces the bytes written for the entry
         // while data still describes the whole file, so inflating runs out of input before the
         // declared size is reached.
         std::string z = testing::rawDeflate(fs[1].data);
         fs[1].raw = z.substr(0, z.size() / 2);
       }), "dict.checksum"},
      {"stored entry shorter than declared", with([](std::vector<ZipFile>& fs) {
         // 22 bytes are written where the declared size stays 23.
         fs[2].raw = fs[2].data.substr(1);
       }), "dict.checksum"},
      {"encrypted entry with a good name", with([](std::vector<ZipFile>& fs) { fs[1].flags |= 1; }),
       "dict.unsupported_encryption"},
      {"strong encryption bit", with([](std::vector<ZipFile>& fs) { fs[1].flags |= 0x40; }), "dict.unsupported_encryption"},
      {"encryption checked before the method", with([](std::vector<ZipFile>& fs) {
         // Flag bit 0 marks encryption and method 12 is bzip2. Both are refused on their own with
         // different codes, so the expected result pins which check comes first.
         fs[1].flags |= 1;
         fs[1].method = 12;
       }), "dict.unsupported_encryption"},
      {"bzip2 entry", with([](std::vector<ZipFile>& fs) { fs[1].method = 12; }), "dict.unsupported_compression"},
      {"first bad entry decides: name before encryption",
       with([](std::vector<ZipFile>& fs) {
         // The flag is set before the insertion because the insertion moves the dictionary from
         // index 1 to 2. The badly named entry then comes first in the archive and its code wins.
         fs[1].flags |= 1;
         fs.insert(fs.begin() + 1, ZipFile{"payload/a b", "x"});
       }), "dict.path"},
      {"first bad entry decides: encryption before name",
       with([](std::vector<ZipFile>& fs) {
         // The mirror of the row above: the encrypted entry stays at index 1 and the badly named
         // one goes to the end, so the encryption code wins.
         fs[1].flags |= 1;
         fs.push_back(ZipFile{"payload/a b", "x"});
       }), "dict.unsupported_encryption"},
      {"local header offset at no header", with([](std::vector<ZipFile>& fs) { fs[2].localOffset = 1; }), "dict.manifest"},
      {"Unicode-path extra field ignored", with([&](std::vector<ZipFile>& fs) { fs[1] = unicodePath; }), "ok"},
      {"zip64 sizes and offsets", with([](std::vector<ZipFile>& fs) {
         // Zip64 fields are legal on entries far too small to need them, so their use alone must
         // not cause a refusal.
         for (auto& f : fs) f.zip64 = true;
       }), "ok"},
      {"zip64 end records", with(unchanged, ZipOptions{.zip64End = true}), "ok"},
      {"zip64 locator with two disks", with(unchanged, ZipOptions{.zip64End = true, .zip64Disks = 2}), "dict.manifest"},
      {"zip64 record size off by one", with(unchanged, ZipOptions{.zip64End = true, .zip64SizeDelta = 1}), "dict.manifest"},
      {"entry data in a gap before the directory", with(unchanged, ZipOptions{.gap = "padding"}), "ok"},
  };
  for (const auto& c : cases) {
    // The row name is printed on a mismatch, since the loop line alone would not tell which
    // archive failed.
    EXPECT_EQ(codeOf(verifyBytes(c.zip)), c.want) << c.name;
  }

  // A central record whose sizes are 0xFFFFFFFF with no zip64 field: the reader refuses it.
  std::string z = writeZip(basePack());
  // The last central directory signature, so the record changed is the license's. The explicit
  // length 4 builds the string from exactly the signature's bytes.
  size_t cd = z.rfind(std::string("PK\x01\x02", 4));
  // In a central record the compressed size is at +20 and the uncompressed size at +24, four bytes
  // each, so eight bytes cover both. All ones means the real value is in a zip64 field, which this
  // record does not have.
  std::memset(z.data() + cd + 20, 0xFF, 8);
  EXPECT_EQ(codeOf(verifyBytes(z)), "dict.manifest");
}

TEST(VerifyArchiveTest, SizeAndCountLimits) {
  EXPECT_EQ(codeOf(verifyBytes("")), "dict.limit");
  // 512 MiB + 1 is refused before anything is read; 512 MiB itself is read in full.
  auto over = std::make_shared<io::TestReaderAt>(kMaxArchiveBytes + 1, [](int64_t, char* b, size_t n) {
    std::memset(b, 0, n);
  });
  EXPECT_EQ(codeOf(VerifyArchive(Context::background(), *over, over->size(), kApp, {})), "dict.limit");
  // Zero reads shows that the limit is applied to the size argument before the reader is touched.
  EXPECT_EQ(over->reads(), 0);
  {
    // A real 512 MiB pack: the entries, a gap of zeros, then the directory (served virtually).
    auto files = basePack();
    std::string gapless = writeZip(files);
    // Everything before the first central record: the local headers and their data. They keep
    // their offsets in the big archive, so the offsets in the directory stay right.
    std::string entries = gapless.substr(0, gapless.find(std::string("PK\x01\x02", 4)));
    // The directory and end record after a gap: written with a one-byte gap, then the end
    // record's directory offset (32 bits at +16) moved to where the tail really starts.
    std::string probe = writeZip(files, ZipOptions{.gap = "x"});
    // Skips the entries and the single gap byte, leaving the central directory and the end record.
    std::string tail = probe.substr(entries.size() + 1);
    // Chosen so that entries, gap and tail add up to exactly kMaxArchiveBytes, the largest size
    // allowed.
    int64_t gap = kMaxArchiveBytes - static_cast<int64_t>(entries.size() + tail.size());
    uint32_t dirOffset = static_cast<uint32_t>(entries.size() + gap);
    // The end record is 22 bytes when it has no comment, as here, so it starts that far from the
    // end of the tail.
    size_t eocd = tail.size() - 22;
    // Writes the offset least significant byte first, as zip requires. It is below 2^29, so 32
    // bits hold it and no zip64 record is needed.
    for (int i = 0; i < 4; ++i) tail[eocd + 16 + i] = static_cast<char>((dirOffset >> (8 * i)) & 0xFF);
    int64_t tailAt = static_cast<int64_t>(entries.size()) + gap;
    io::TestReaderAt big(kMaxArchiveBytes, [&](int64_t off, char* b, size_t n) {
      for (size_t i = 0; i < n; ++i) {
        // A read may straddle two regions, so the source is picked per byte: entries, zeros for
        // the gap, or tail. This serves 512 MiB while holding little more than the small pack in
        // memory.
        int64_t at = off + static_cast<int64_t>(i);
        if (at < static_cast<int64_t>(entries.size())) {
          b[i] = entries[static_cast<size_t>(at)];
        } else if (at >= tailAt) {
          b[i] = tail[static_cast<size_t>(at - tailAt)];
        } else {
          b[i] = 0;
        }
      }
    });
    auto v = VerifyArchive(Context::background(), big, big.size(), kApp, {});
    EXPECT_EQ(codeOf(v), "ok");
  }

  // 20,003 directory entries: refused by the pre-flight before any entry is opened.
  std::vector<ZipFile> many;
  for (int i = 0; i < 20003; ++i) many.push_back(ZipFile{"payload/f" + std::to_string(i), "", 0});
  std::string manyZip = writeZip(many);
  auto counting = io::TestReaderAt::of(manyZip);
  EXPECT_EQ(codeOf(VerifyArchive(Context::background(), *counting, counting->size(), kApp, {})), "dict.limit");
  // Refusing on the count must cost at most two reads; going through 20,003 entries first would
  // need far more.
  EXPECT_LE(counting->reads(), 2);
}

TEST(VerifyArchiveTest, ControlFileLimits) {
  auto packWithManifestOf = [](size_t size) {
    std::string m = manifestFor({{"payload/dict.csv", "dictionary", kDict}});
    // Pads with spaces just before the closing brace, where JSON ignores them, so the size changes
    // and the meaning does not. The requested size must not be below the manifest's own length, or
    // the unsigned subtraction wraps.
    m.insert(m.size() - 1, std::string(size - m.size(), ' '));
    return writeZip({ZipFile{"manifest.json", m}, ZipFile{"payload/dict.csv", kDict}});
  };
  // 4194304 bytes is 4 MiB, the largest manifest accepted; the next line adds one byte.
  EXPECT_EQ(codeOf(verifyBytes(packWithManifestOf(4194304))), "ok");
  EXPECT_EQ(codeOf(verifyBytes(packWithManifestOf(4194305))), "dict.limit");
  // Declared small but inflating past the limit.
  auto lying = basePack();
  // The declared size says 10 bytes but the stream yields the whole manifest. The mismatch is
  // reported as dict.checksum, not as a limit.
  lying[0].usize = 10;
  EXPECT_EQ(codeOf(verifyBytes(writeZip(lying))), "dict.checksum");
  // The manifest's own rules give their codes unchanged.
  auto schema = basePack();
  // The same two files are listed again, so the archive still matches its manifest and the schema
  // version is the one thing left to refuse.
  schema[0].data = manifestFor({{"payload/dict.csv", "dictionary", kDict}, {"licenses/LICENSE.txt", "license", kLicense}},
                               [](Value& m) { m["schemaVersion"] = 2; });
  EXPECT_EQ(codeOf(verifyBytes(writeZip(schema))), "dict.schema");
  auto app = basePack();
  app[0].data = manifestFor({{"payload/dict.csv", "dictionary", kDict}, {"licenses/LICENSE.txt", "license", kLicense}},
                            [](Value& m) { m["minAppVersion"] = "1.0.1"; });
  EXPECT_EQ(codeOf(verifyBytes(writeZip(app))), "dict.version");
  auto sigPack = basePack();
  // One byte above kMaxSignatureBytes. The code is dict.limit rather than dict.signature, so size
  // is judged before content.
  sigPack.push_back(ZipFile{"manifest.sig", std::string(4097, ' ')});
  EXPECT_EQ(codeOf(verifyBytes(writeZip(sigPack))), "dict.limit");
}

// --- signatures ---------------------------------------------------------------------------

std::string unhex(std::string_view h) {
  std::string out;
  // Takes two digits at a time, "72" giving the single byte 0x72. An odd last digit is dropped,
  // and std::stoi throws on a pair that does not start with a hex digit.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(SignatureTest, Rfc8032Vectors) {
  EXPECT_EQ(kSignatureDomain.size(), 23u);
  struct V {
    const char* pk;
    const char* msg;
    const char* sig;
  } vectors[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& v : vectors) {
    std::string pk = unhex(v.pk), msg = unhex(v.msg), sig = unhex(v.sig);
    EXPECT_TRUE(ed25519Verify(pk, msg, sig));
    std::string bad = sig;
    // Flips one bit in the first half of the 64-byte signature, so the length stays right and only
    // the mathematics can reject it.
    bad[10] ^= 1;
    EXPECT_FALSE(ed25519Verify(pk, msg, bad));
    EXPECT_FALSE(ed25519Verify(pk, msg + "x", sig));
  }
}

// A key pair made inside the test.
struct KeyPair {
  // Owns the key and frees it with EVP_PKEY_free; holding it this way also makes the struct
  // move-only.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::string pub;
  KeyPair() {
    EVP_PKEY* k = nullptr;
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_keygen(c, &k);
    // The generated key does not depend on the context that made it, so the context can go before
    // the key is used.
    EVP_PKEY_CTX_free(c);
    key.reset(k);
    pub.resize(32);
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(pub.data()), &n);
  }
  std::string sign(std::string_view msg) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // The digest argument is null because Ed25519 does its own hashing. It also has to be signed
    // in one EVP_DigestSign call, not fed in pieces.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key.get());
    std::string sig(64, '\0');
    size_t n = 64;
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n, reinterpret_cast<const unsigned char*>(msg.data()),
                   msg.size());
    EVP_MD_CTX_free(md);
    return sig;
  }
};

std::string sigFile(const std::string& keyId, const std::string& b64, const std::string& alg = "ed25519") {
  return Value{{"algorithm", alg}, {"keyId", keyId}, {"signatureBase64", b64}}.dump();
}

TEST(SignatureTest, SignedPacksAndTheirRefusals) {
  KeyPair k, other;
  const std::string manifest = basePack()[0].data;
  // The domain prefix is part of the signed message but is not stored in the pack, so the verifier
  // must prepend the same 23 bytes.
  std::string good64 = base64Encode(k.sign(std::string(kSignatureDomain) + manifest));
  TrustedKey tk{"key-1", "example", "org.example.", k.pub, false};

  auto packWith = [&](const std::string& sig) {
    auto files = basePack();
    files.push_back(ZipFile{"manifest.sig", sig});
    return writeZip(files);
  };
  auto v = verifyBytes(packWith(sigFile("key-1", good64)), {tk});
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->PublisherID, "example");
  EXPECT_EQ(v->SignatureStatus, "verified");

  // Non-canonical base64: the unused low bits of the last character set.
  std::string nonCanonical = good64;
  // 64 bytes encode to 88 characters ending in "==", so the first '=' is at 86 and the last data
  // character at 85.
  size_t last = nonCanonical.find('=') - 1;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // That character carries two data bits and four zero bits, so it is A, Q, g or w; setting the
  // lowest bit turns A into B. A lenient decoder would return the same 64 bytes, which is why the
  // text itself must be checked.
  nonCanonical[last] = alphabet[alphabet.find(nonCanonical[last]) | 1];
  TrustedKey revoked = tk;
  revoked.Revoked = true;
  TrustedKey twin = tk;
  // Shares the id of tk but holds another public key. Although tk alone would verify, the
  // ambiguous id is refused.
  twin.PublicKey = other.pub;
  TrustedKey local = tk;
  // "local" is the publisher reported for unsigned packs, so a signing key may not claim it.
  local.PublisherID = "local";
  TrustedKey noDot = tk;
  noDot.PackagePrefix = "org.example";
  TrustedKey elsewhere = tk;
  elsewhere.PackagePrefix = "com.other.";
  TrustedKey shortKey = tk;
  // Drops the first byte, leaving 31 of the required 32.
  shortKey.PublicKey = k.pub.substr(1);
  struct Case {
    const char* name;
    std::string sig;
    std::vector<TrustedKey> keys;
  } cases[] = {
      {"no trusted keys", sigFile("key-1", good64), {}},
      {"revoked key", sigFile("key-1", good64), {revoked}},
      {"two keys with one id", sigFile("key-1", good64), {tk, twin}},
      {"unknown key id", sigFile("key-2", good64), {tk}},
      {"non-canonical base64", sigFile("key-1", nonCanonical), {tk}},
      {"unpadded base64", sigFile("key-1", good64.substr(0, good64.size() - 2)), {tk}},
      {"other algorithm", sigFile("key-1", good64, "rsa"), {tk}},
      {"key id outside the pattern", sigFile("Key-1", good64), {tk}},
      {"publisher local", sigFile("key-1", good64), {local}},
      {"prefix without its dot", sigFile("key-1", good64), {noDot}},
      {"package outside the prefix", sigFile("key-1", good64), {elsewhere}},
      {"public key of 31 bytes", sigFile("key-1", good64), {shortKey}},
      {"signed by another key", sigFile("key-1", base64Encode(other.sign(std::string(kSignatureDomain) + manifest))), {tk}},
      {"signed without the domain prefix", sigFile("key-1", base64Encode(k.sign(manifest))), {tk}},
      {"empty signature file", "", {tk}},
      {"extra key in the signature file",
       Value{{"algorithm", "ed25519"}, {"keyId", "key-1"}, {"signatureBase64", good64}, {"note", "x"}}.dump(), {tk}},
  };
  for (const auto& c : cases) {
    // Attaching a signature that fails must not fall back to an unsigned result, even with no
    // trusted keys or an empty signature file.
    EXPECT_EQ(codeOf(verifyBytes(packWith(c.sig), c.keys)), "dict.signature") << c.name;
  }
}

// --- read failures and cancellation -------------------------------------------------------

// Every read that fails ends in one of the verification's codes, never in success.
TEST(VerifyArchiveTest, ReadFailureSweep) {
  std::string zip = writeZip(basePack());
  auto probe = io::TestReaderAt::of(zip);
  ASSERT_TRUE(VerifyArchive(Context::background(), *probe, probe->size(), kApp, {}));
  // The number of reads in a clean run sets the range of the sweep.
  const int64_t reads = probe->reads();
  // Guards against a sweep that passes while testing next to nothing.
  ASSERT_GT(reads, 5);
  for (int64_t k = 1; k <= reads; ++k) {
    // A new reader for each k, so its read count starts again from zero.
    auto r = io::TestReaderAt::of(zip);
    r->failRead(k);
    auto v = VerifyArchive(Context::background(), *r, r->size(), kApp, {});
    ASSERT_FALSE(v) << k;
    const CodeError* ce = as<CodeError>(v.error());
    // The error must carry a code of its own; a raw reader error passed straight through would
    // fail here.
    ASSERT_NE(ce, nullptr) << k << ": " << v.error().text();
    EXPECT_TRUE(ce->code == "dict.manifest" || ce->code == "dict.checksum" || ce->code == "dict.io")
        << k << ": " << ce->code;
  }
}

// A token cancelled during the k-th read, or just before the successful return: "cancelled",
// and no result, for every k.
TEST(VerifyArchiveTest, CancellationAtEveryRead) {
  std::string zip = writeZip(basePack());
  class CancellingReader final : public io::ReaderAt {
   public:
    CancellingReader(const std::string& d, Context c, int64_t k) : data_(d), ctx_(std::move(c)), k_(k) {}
    Result<size_t> readAt(void* buf, size_t n, int64_t off) const override {
      // Cancels first and then still returns good data, so the read itself gives no error and the
      // verifier has to notice the token. The count is mutable because readAt is const.
      if (++n_ == k_) ctx_.cancel();
      return data_.readAt(buf, n, off);
    }
    io::StringReaderAt data_;
    Context ctx_;
    int64_t k_;
    mutable int64_t n_ = 0;
  };
  Context probeCtx = Context::background().withCancel();
  // The count starts at 1 and rises, so -1 never matches and this run just counts the reads.
  CancellingReader probe(zip, probeCtx, -1);
  ASSERT_TRUE(VerifyArchive(probeCtx, probe, static_cast<int64_t>(zip.size()), kApp, {}));
  // The last k cancels during the final read, when no later read could reveal it; a check before
  // returning is what makes that round end in dict.cancelled.
  for (int64_t k = 1; k <= probe.n_; ++k) {
    Context ctx = Context::background().withCancel();
    CancellingReader r(zip, ctx, k);
    auto v = VerifyArchive(ctx, r, static_cast<int64_t>(zip.size()), kApp, {});
    ASSERT_FALSE(v) << k;
    EXPECT_EQ(v.error().text(), "dict.cancelled") << k;
  }
  Context done = Context::background().withCancel();
  // Cancelled before the call, so the verification starts with a token that has already ended.
  done.cancel();
  EXPECT_EQ(codeOf(verifyBytes(zip, {}, done)), "dict.cancelled");
}

// --- archives made by Debian's zip -------------------------------------------------------

class DebianZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns here while dir_ is still empty, so TearDown, which runs even then, has
    // nothing to remove.
    if (std::system("command -v zip >/dev/null 2>&1") != 0) GTEST_SKIP() << "zip is not installed";
    const char* base = std::getenv("DOVIRA_TEST_TMP");
    std::string root = base ? base : "/tmp";
    ::mkdir(root.c_str(), 0700);
    std::string tmpl = root + "/datapack_zip-XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl holds the real directory name afterwards and is
    // copied to dir_ below.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(std::system(("mkdir -p " + dir_ + "/pack/payload " + dir_ + "/pack/licenses").c_str()), 0);
    put("pack/payload/dict.csv", kDict);
    put("pack/licenses/LICENSE.txt", kLicense);
    put("pack/manifest.json", basePack()[0].data);
  }
  void TearDown() override {
    if (!dir_.empty()) (void)std::system(("rm -rf " + dir_).c_str());
  }
  // Does not create folders, so the directories must exist before the first call.
  void put(const std::string& rel, const std::string& data) {
    std::ofstream(dir_ + "/" + rel, std::ios::binary) << data;
  }
  std::string zip(const std::string& flags) {
    std::string out = dir_ + "/out.zip";
    // Changing into pack makes the entry names relative to it, such as payload/dict.csv. The old
    // output is removed first because zip would otherwise update the existing archive instead of
    // making a new one.
    std::string cmd = "cd " + dir_ + "/pack && rm -f " + out + " && zip -q -r " + flags + " " + out + " . >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(out, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(DebianZipTest, RealArchives) {
  EXPECT_EQ(codeOf(verifyBytes(zip(""))), "ok");
  // -fz forces zip64 records, checking real ones beside those from the test writer.
  EXPECT_EQ(codeOf(verifyBytes(zip("-fz"))), "ok");
  EXPECT_EQ(codeOf(verifyBytes(zip("-e -P secret"))), "dict.unsupported_encryption");
  EXPECT_EQ(codeOf(verifyBytes(zip("-Z bzip2"))), "dict.unsupported_compression");
  // Comes after the other archives because the link stays in the tree and would be picked up by
  // them too.
  ASSERT_EQ(::symlink("dict.csv", (dir_ + "/pack/payload/link.csv").c_str()), 0);
  // -y stores the link as a link; without it zip would follow it and store the target's content as
  // an ordinary file.
  EXPECT_EQ(codeOf(verifyBytes(zip("-y"))), "dict.path");
}

}  // namespace
}  // namespace dovira::datapack

/*
 * Checks the manifest reader against one manifest that passes and variations on it. In the two
 * rule tables a row gets a fresh valid JSON value, applies its change, and is written back to text
 * for ParseManifest, so changes cannot leak from row to row. The strict JSON table holds finished
 * bytes instead, since some of its faults exist only in the text. Refusals are compared by code,
 * and a document with several faults reports the rule checked first. The payload digest depends on
 * the file list, so a row that edits files and must still match the digest calls rehash after its
 * last edit.
 */
#include "datapack/manifest.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "datapack/identity.h"

namespace dovira::datapack {
namespace {

using json::Value;

// The hashed texts are 16 and 13 bytes long, the sizes validManifest declares for the dictionary
// and the license file. Change a text and its size together to keep the sample consistent.
const std::string kDictSha = sha256Hex("dictionary bytes");
const std::string kLicSha = sha256Hex("license bytes");

// Members are written without checks, so rows can also build file elements that break the rules.
Value file(const std::string& path, const std::string& role, int64_t size, const std::string& sha) {
  Value f = Value::object();
  f["path"] = path;
  f["role"] = role;
  f["sizeBytes"] = size;
  f["sha256"] = sha;
  return f;
}

// Fills in "payloadSha256" for the current file list.
void rehash(Value& m) {
  // PayloadHash takes typed File records, so the JSON list is converted first. The get calls need
  // members of the right type, which means rehash must run before a row removes or mistypes a file
  // member.
  std::vector<File> files;
  for (const auto& f : m["files"]) {
    files.push_back({f["path"].get<std::string>(), f["role"].get<std::string>(), f["sizeBytes"].get<int64_t>(),
                     f["sha256"].get<std::string>()});
  }
  // When PayloadHash gives no digest, the text "bad" is stored in its place, so the manifest is
  // still complete JSON and the refusal comes from ParseManifest.
  auto h = PayloadHash(files);
  m["payloadSha256"] = h ? *h : std::string("bad");
}

// The base for the tables: one dictionary, one license and one provenance file, at indexes 0, 1
// and 2. Rows address files by these indexes, so new files belong at the end. Several optional
// members, such as description, sourceURL and provenanceFiles, are left out on purpose of the rows
// that add them.
Value validManifest() {
  Value m = Value::object();
  m["schemaVersion"] = 1;
  m["packageId"] = "org.example.ecdict";
  m["version"] = "1.2.0";
  m["release"] = 3;
  m["type"] = "dictionary";
  m["minAppVersion"] = "0.1.0";
  m["title"] = "Example dictionary";
  m["publisher"] = "Example";
  m["languages"] = {{"source", "en"}, {"targets", {"zh-Hans"}}};
  m["format"] = "ecdict-csv";
  m["entrypoints"] = {"payload/dict.csv"};
  m["licenseFiles"] = {"licenses/LICENSE.txt"};
  // An empty attribution is accepted, while an empty title is refused.
  m["attribution"] = "";
  m["files"] = Value::array();
  m["files"].push_back(file("payload/dict.csv", "dictionary", 16, kDictSha));
  m["files"].push_back(file("licenses/LICENSE.txt", "license", 13, kLicSha));
  // Shares the license file's digest: two files may have equal content digests as long as their
  // paths differ. ParseManifest gets no file contents, so the size of 1 is not compared with
  // anything real.
  m["files"].push_back(file("licenses/SOURCE.txt", "provenance", 1, kLicSha));
  m["permissions"] = Value::array();
  // Must follow the last push_back, because the digest covers the whole list.
  rehash(m);
  return m;
}

std::string dump(const Value& v) { return v.dump(); }

Error parse(const std::string& bytes, const std::string& app = "1.9.9") { return ParseManifest(bytes, app).err; }

TEST(ManifestTest, AcceptsAValidManifestAndItsOptionalForms) {
  ParsedManifest p = ParseManifest(dump(validManifest()), "1.0.0");
  ASSERT_FALSE(p.err) << p.err.text();
  EXPECT_EQ(p.manifest.PackageID, "org.example.ecdict");
  EXPECT_EQ(p.manifest.Publisher, "Example");
  EXPECT_FALSE(p.manifest.Description);
  // ASSERT stops the test here when the list is absent, since the next line dereferences it.
  ASSERT_TRUE(p.manifest.Files);
  EXPECT_EQ(p.manifest.Files->size(), 3u);

  struct Case {
    const char* name;
    std::function<void(Value&)> change;
  } cases[] = {
      {"publisher null", [](Value& m) { m["publisher"] = nullptr; }},
      {"description null", [](Value& m) { m["description"] = nullptr; }},
      {"optional texts given", [](Value& m) {
         m["description"] = "d";
         m["upstreamRevision"] = "r1";
         m["licenseExpression"] = "MIT";
         // 2^53 - 1, the largest value accepted; the refusal table has 2^53.
         m["acquiredAt"] = 9007199254740991LL;
       }},
      {"targets empty", [](Value& m) { m["languages"]["targets"] = Value::array(); }},
      {"entry point in capitals", [](Value& m) {
         // The path and the entry point change together, because an entry point has to match a
         // listed path. The new path also changes the digest, hence the rehash.
         m["files"][0]["path"] = "payload/Dict.CSV";
         m["entrypoints"] = {"payload/Dict.CSV"};
         rehash(m);
       }},
      {"HTTPS in capitals", [](Value& m) { m["sourceURL"] = "HTTPS://example.org/ecdict"; }},
      {"provenance named by both optional arrays", [](Value& m) {
         // Both members are present, but SOURCE.txt is named only once across them; naming it in
         // both is refused.
         m["provenanceFiles"] = {"licenses/SOURCE.txt"};
         m["redistributionEvidence"] = Value::array();
       }},
      {"provenance file named by no group", [](Value&) {}},
      {"no license files at all", [](Value& m) {
         // Removes the license file at index 1. The name list must be emptied too, or it would
         // name a file that is no longer listed.
         m["files"].erase(1);
         m["licenseFiles"] = Value::array();
         rehash(m);
       }},
      {"minAppVersion equal to the application", [](Value& m) { m["minAppVersion"] = "1.9.9"; }},
      {"version 0.0.0", [](Value& m) { m["version"] = "0.0.0"; }},
      {"COM0 is no device", [](Value& m) {
         // Only the digits 1 to 9 make a COM device name, so COM0 is an ordinary file name.
         m["files"][2]["path"] = "licenses/COM0.txt";
         rehash(m);
       }},
  };
  for (const auto& c : cases) {
    // A new manifest per row keeps an earlier change from hiding or causing a failure.
    Value m = validManifest();
    c.change(m);
    EXPECT_FALSE(parse(dump(m))) << c.name << ": " << parse(dump(m)).text();
  }
}

// One change a row, roughly in the order the rules are checked; each gives its own code.
TEST(ManifestTest, EachRuleGivesItsCode) {
  struct Case {
    const char* name;
    std::function<void(Value&)> change;
    Error want;
  } cases[] = {
      {"schemaVersion 2 wins over later faults", [](Value& m) {
         // Three faults at once: the schema code must win over those for the type and the version.
         m["schemaVersion"] = 2;
         m["type"] = "other";
         m["version"] = "x";
       }, ErrSchema},
      {"type", [](Value& m) { m["type"] = "grammar"; }, ErrUnsupportedType},
      {"permissions null", [](Value& m) { m["permissions"] = nullptr; }, ErrPermission},
      {"permissions not empty", [](Value& m) { m["permissions"] = {"net"}; }, ErrPermission},
      {"packageId pattern", [](Value& m) { m["packageId"] = "Org.example"; }, ErrInvalid},
      {"release 0", [](Value& m) { m["release"] = 0; }, ErrInvalid},
      {"release 2^31", [](Value& m) { m["release"] = 2147483648LL; }, ErrInvalid},
      {"version 1.0", [](Value& m) { m["version"] = "1.0"; }, ErrVersion},
      {"version 01.2.3", [](Value& m) { m["version"] = "01.2.3"; }, ErrVersion},
      {"version 1.2.3-beta", [](Value& m) { m["version"] = "1.2.3-beta"; }, ErrVersion},
      {"version 1.2.2147483648", [](Value& m) { m["version"] = "1.2.2147483648"; }, ErrVersion},
      {"minAppVersion 1.10.0 above 1.9.9", [](Value& m) { m["minAppVersion"] = "1.10.0"; }, ErrVersion},
      {"minAppVersion malformed", [](Value& m) { m["minAppVersion"] = "1"; }, ErrVersion},
      {"title empty", [](Value& m) { m["title"] = ""; }, ErrInvalid},
      {"title 513 bytes", [](Value& m) { m["title"] = std::string(513, 't'); }, ErrInvalid},
      {"title with NUL", [](Value& m) { m["title"] = std::string("a\0b", 3); }, ErrInvalid},
      {"attribution 16385 bytes", [](Value& m) { m["attribution"] = std::string(16385, 'a'); }, ErrInvalid},
      {"publisher 513 bytes", [](Value& m) { m["publisher"] = std::string(513, 'p'); }, ErrInvalid},
      {"acquiredAt 2^53", [](Value& m) { m["acquiredAt"] = 9007199254740992LL; }, ErrInvalid},
      {"acquiredAt negative", [](Value& m) { m["acquiredAt"] = -1; }, ErrInvalid},
      {"sourceURL with user", [](Value& m) { m["sourceURL"] = "https://me@example.org/"; }, ErrInvalid},
      {"sourceURL without host", [](Value& m) { m["sourceURL"] = "https:///path"; }, ErrInvalid},
      {"sourceURL ftp", [](Value& m) { m["sourceURL"] = "ftp://example.org/"; }, ErrInvalid},
      {"sourceURL too long", [](Value& m) { m["sourceURL"] = "https://example.org/" + std::string(2029, 'a'); }, ErrInvalid},
      {"sourceURL no address", [](Value& m) { m["sourceURL"] = "example.org/x"; }, ErrInvalid},
      {"source language", [](Value& m) { m["languages"]["source"] = "EN"; }, ErrInvalid},
      {"targets null", [](Value& m) { m["languages"]["targets"] = nullptr; }, ErrInvalid},
      {"17 targets", [](Value& m) {
         Value t = Value::array();
         // Gives en-x10 to en-x26, all different. A repeated target has the same code, so a
         // duplicate here would hide whether the count of 17 was refused.
         for (int i = 0; i < 17; ++i) t.push_back("en-x" + std::to_string(10 + i));
         m["languages"]["targets"] = t;
       }, ErrInvalid},
      {"repeated target", [](Value& m) { m["languages"]["targets"] = {"fr", "fr"}; }, ErrInvalid},
      {"format", [](Value& m) { m["format"] = "dsl"; }, ErrUnsupportedFormat},
      {"files null", [](Value& m) { m["files"] = nullptr; }, ErrLimit},
      {"files empty", [](Value& m) { m["files"] = Value::array(); }, ErrLimit},
      {"sizes add up past 2 GiB", [](Value& m) {
         // The first size equals kMaxFileBytes, which one file may have. With the other two files
         // the sum is 2147483648 + 1 + 1 = 2147483650, so it is the total that breaks the limit.
         m["files"][0]["sizeBytes"] = 2147483648LL;
         m["files"][1]["sizeBytes"] = 1;
       }, ErrLimit},
      {"negative size", [](Value& m) { m["files"][0]["sizeBytes"] = -1; }, ErrLimit},
      {"bad path", [](Value& m) { m["files"][2]["path"] = "licenses/a b.txt"; }, ErrPath},
      {"path duplicate ignoring case", [](Value& m) { m["files"][2]["path"] = "licenses/license.TXT"; }, ErrPath},
      {"role outside its folder", [](Value& m) { m["files"][2]["role"] = "resource"; }, ErrPath},
      {"file used as folder", [](Value& m) { m["files"][2]["path"] = "payload/dict.csv/x"; }, ErrPath},
      {"digest in capitals", [](Value& m) {
         // The digest keeps its value and changes only its letter case, so the refusal is about
         // the lower-case form.
         std::string s = m["files"][2]["sha256"];
         for (char& c : s) c = static_cast<char>(std::toupper(c));
         m["files"][2]["sha256"] = s;
       }, ErrChecksum},
      {"two entry points", [](Value& m) { m["entrypoints"] = {"payload/dict.csv", "payload/dict.csv"}; }, ErrInvalid},
      {"entry point not listed", [](Value& m) { m["entrypoints"] = {"payload/other.csv"}; }, ErrInvalid},
      {"entry point of the wrong extension", [](Value& m) {
         // The renamed file stays listed and named as the entry point, leaving the extension as
         // the only fault once the loop below has renewed the digest.
         m["files"][0]["path"] = "payload/dict.txt";
         m["entrypoints"] = {"payload/dict.txt"};
       }, ErrInvalid},
      {"entry point of role resource", [](Value& m) { m["files"][0]["role"] = "resource"; }, ErrInvalid},
      {"licenseFiles null", [](Value& m) { m["licenseFiles"] = nullptr; }, ErrInvalid},
      {"license listed twice", [](Value& m) { m["licenseFiles"] = {"licenses/LICENSE.txt", "licenses/LICENSE.txt"}; }, ErrInvalid},
      {"provenance named as license", [](Value& m) { m["licenseFiles"] = {"licenses/LICENSE.txt", "licenses/SOURCE.txt"}; }, ErrInvalid},
      {"provenance twice across its two arrays", [](Value& m) {
         // Either array alone could name the file; the repetition is counted across both.
         m["provenanceFiles"] = {"licenses/SOURCE.txt"};
         m["redistributionEvidence"] = {"licenses/SOURCE.txt"};
       }, ErrInvalid},
      {"license file not named", [](Value& m) { m["licenseFiles"] = Value::array(); }, ErrInvalid},
      {"payload digest in capitals", [](Value& m) {
         // The right digest in the wrong letter case, which shows that the comparison does not
         // fold case.
         std::string s = m["payloadSha256"];
         for (char& c : s) c = static_cast<char>(std::toupper(c));
         m["payloadSha256"] = s;
       }, ErrChecksum},
      {"payload digest of another list", [](Value& m) { m["files"][2]["sizeBytes"] = 2; }, ErrChecksum},
  };
  for (const auto& c : cases) {
    Value m = validManifest();
    c.change(m);
    // This row is recognised by the start of its name, so renaming it also drops its rehash. Other
    // rows that edit files leave the digest stale, and the code they expect shows that their rule
    // is checked before the digest.
    if (std::string(c.name).find("entry point of the wrong") == 0) rehash(m);
    Error got = parse(dump(m));
    // The text of an expected error is its code, which is what hasCode looks for.
    EXPECT_TRUE(hasCode(got, c.want.text())) << c.name << ": want " << c.want.text() << ", got " << got.text();
  }
}

TEST(ManifestTest, StrictJsonRefusals) {
  // Compact text of the valid manifest. Faults that a JSON value cannot hold, such as a repeated
  // key or trailing data, are spliced into it: dropping the last character removes the closing
  // brace so that another member can follow.
  std::string good = dump(validManifest());
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"key with a capital", [&] {
         Value m = validManifest();
         m["Title"] = m["title"];
         m.erase("title");
         return dump(m);
       }()},
      {"key twice", good.substr(0, good.size() - 1) + ",\"title\":\"again\"}"},
      {"second value after the manifest", good + " {}"},
      {"unknown key", [&] {
         Value m = validManifest();
         m["extra"] = 1;
         return dump(m);
       }()},
      {"publisher missing", [&] {
         // Publisher may be null but not missing, so leaving it out is refused.
         Value m = validManifest();
         m.erase("publisher");
         return dump(m);
       }()},
      {"release 1.0", [&] {
         // Equal to an integer in value, but written with a fraction, which is refused for
         // integers.
         Value m = validManifest();
         m["release"] = 1.0;
         return dump(m);
       }()},
      {"release as a string", [&] {
         Value m = validManifest();
         m["release"] = "3";
         return dump(m);
       }()},
      {"title null", [&] {
         Value m = validManifest();
         m["title"] = nullptr;
         return dump(m);
       }()},
      {"file with an unknown key", [&] {
         Value m = validManifest();
         m["files"][0]["mode"] = 1;
         return dump(m);
       }()},
      {"file without sha256", [&] {
         Value m = validManifest();
         m["files"][0].erase("sha256");
         return dump(m);
       }()},
      {"null element in an array", [&] {
         Value m = validManifest();
         // An array member may be null, but a null element inside an array is refused.
         m["entrypoints"] = {nullptr};
         return dump(m);
       }()},
      {"deeper than 32", std::string(40, '[') + std::string(40, ']')},
      {"byte order mark", "\xEF\xBB\xBF" + good},
      {"invalid UTF-8", good.substr(0, good.size() - 1) + ",\"x\":\"\xFF\"}"},
      {"size in exponent form", [&] {
         // 1.6e1 is still 16, so only the notation is wrong. The search text is 14 characters long
         // and depends on the first size in validManifest; if that changes, find fails and replace
         // throws std::out_of_range.
         std::string s = good;
         s.replace(s.find("\"sizeBytes\":16"), 14, "\"sizeBytes\":1.6e1");
         return s;
       }()},
      {"not an object", "[]"},
  };
  for (const auto& c : cases) {
    // A fresh record per row, because StrictJSON leaves what it had read in the record when it
    // refuses.
    Manifest m;
    EXPECT_TRUE(hasCode(StrictJSON(c.bytes, m), "dict.invalid")) << c.name;
    EXPECT_TRUE(hasCode(parse(c.bytes), "dict.invalid")) << c.name;
  }
  // One byte above kMaxManifestBytes. Blanks alone are not valid JSON either, so getting the limit
  // code shows that the size is checked before parsing.
  EXPECT_TRUE(hasCode(parse(std::string(4194305, ' ')), "dict.limit"));
}

TEST(ManifestTest, PathRule) {
  // COM0 and CONSOLE.txt resemble device names without being one, and a leading dot is allowed
  // although a trailing one is not.
  for (const char* ok : {"payload/dict.csv", "a", "COM0", "payload/x.y_z-1", "licenses/.hidden", "CONSOLE.txt"}) {
    EXPECT_TRUE(validPath(ok)) << ok;
  }
  std::string deep;
  // Builds 17 components in 33 bytes, so only the limit of 16 components is broken.
  for (int i = 0; i < 17; ++i) deep += (i ? "/d" : "d");
  // Device names are refused in any letter case, in any folder and with any extension: for
  // aux.tar.gz the part before the first dot decides. The 129-byte name breaks only the component
  // limit, while the 241-byte one breaks the limit on the whole path as well.
  for (const std::string bad :
       {std::string(""), std::string("a\\b"), std::string("a b"), std::string("caf\xC3\xA9"), std::string("a/../b"),
        std::string("a/./b"), std::string("a/b."), std::string("/a"), std::string("a/"), std::string("a//b"),
        std::string("CON"), std::string("nul.txt"), std::string("x/COM1"), std::string("lpt9.csv"),
        std::string("aux.tar.gz"), std::string(241, 'a'), std::string(129, 'a'), deep}) {
    EXPECT_FALSE(validPath(bad)) << bad;
  }
  // 128 + 1 + 111 = 240 bytes: the longest path, with its first component at the longest length
  // too.
  EXPECT_TRUE(validPath(std::string(128, 'a') + "/" + std::string(111, 'b')));
}

}  // namespace
}  // namespace dovira::datapack

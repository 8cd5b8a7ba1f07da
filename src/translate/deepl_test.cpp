/*
 * Runs the DeepL translator against a local fake server, reached through the test seam, so that
 * requests pass through the real client with its address check and TLS. Small helpers build a
 * valid profile, input and key reader, and a test then changes the one thing it is about. Tables
 * pair a key, a status or a body with the code expected from `Translate`, from `Probe` or from
 * both. Where the expected translation code is empty, the call must succeed.
 */
#include "translate/deepl.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/freed_watch_testutil.h"
#include "translate/test_fakes.h"

namespace dovira::translate {
namespace {

using namespace dovira::translate::testing;

namespace fs = std::filesystem;

// Identifier "d1" and revision 2 are what the expected provider identity "deepl:d1:2" is made of.
// The endpoint follows the preset, so the two always agree.
Profile profile(const std::string& preset = "free") {
  return {"d1", 2, "DeepL", "deepl", preset,
          std::string(preset == "pro" ? kDeepLProEndpoint : kDeepLFreeEndpoint), ""};
}

// The default source "en" goes out as "EN", so a fake answer must name that language, in either
// case, to be accepted. `Previous`, `Next` and `SendContext` are left at their defaults.
Input input(std::string source = "en", std::string target = "zh-Hans") {
  Input in;
  in.SegmentID = "s1";
  in.AttemptID = "a1";
  in.RequestID = "r1";
  in.Text = "Hello";
  in.Identity.Profile = profile();
  in.Identity.SourceLang = std::move(source);
  in.Identity.TargetLang = std::move(target);
  in.Identity.SourceHash = std::string(64, '0');
  return in;
}

// Each call returns a new copy of the captured key, so the translator can take over and wipe what
// it gets without spoiling the next read.
KeyReader fixedKey(std::string key) {
  return [key](const Profile&) -> ::dovira::Result<std::string> { return key; };
}

std::string code(const Error& e) { return errorCode(e); }

TEST(DeepLLanguage, Table) {
  struct Case {
    std::string tag;
    std::string source, target;  // empty: unsupported
  };
  // "EN-gb" covers the folding of case. "en-au" and "zh-cn" show that an unknown region is not
  // reduced to its plain language, and "nb" and "he" are missing from the table altogether.
  std::vector<Case> cases = {
      {"zh-Hans", "ZH", "ZH-HANS"}, {"en-US", "EN", "EN-US"}, {"EN-gb", "EN", "EN-GB"}, {"pt-br", "PT", "PT-BR"},
      {"de", "DE", "DE"},          {"en", "EN", "EN"},       {"nb", "", ""},          {"he", "", ""},
      {"en-au", "", ""},           {"zh-cn", "", ""},        {"", "", ""},
  };
  for (const auto& k : cases) {
    auto s = deepLLanguage(k.tag, false);
    auto t = deepLLanguage(k.tag, true);
    // An unsupported tag must fail in both directions, so both expected strings are empty for it.
    EXPECT_EQ(s ? *s : "", k.source) << k.tag;
    EXPECT_EQ(t ? *t : "", k.target) << k.tag;
    if (!s) {
      EXPECT_EQ(code(s.error()), "translation.unsupported_language");
    }
  }
}

TEST(DeepL, TranslatesThroughTheVendorHostOverVerifiedTls) {
  FakeDeepL srv;
  DeepL d(fixedKey("k3y:fx"), srv.seam());
  auto out = d.Translate(Context::background(), input("en-US", "zh-Hans"));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->Text, "你好");
  // The caller's tags come back unchanged, although "EN" and "ZH-HANS" were sent.
  EXPECT_EQ(out->SourceLang, "en-US");
  EXPECT_EQ(out->TargetLang, "zh-Hans");
  EXPECT_EQ(out->ProviderIdentity, "deepl:d1:2");
  auto req = srv.last();
  EXPECT_EQ(req.get_header_value("Authorization"), "DeepL-Auth-Key k3y:fx");
  EXPECT_EQ(req.get_header_value("Accept-Encoding"), "gzip");
  // The connection goes to the local port, yet the request still names the vendor's host.
  EXPECT_EQ(req.get_header_value("Host"), host(kDeepLFreeEndpoint));
  auto body = nlohmann::json::parse(req.body);
  EXPECT_EQ(body["source_lang"], "EN");
  EXPECT_EQ(body["target_lang"], "ZH-HANS");
  // Without `SendContext` the field is left out, not sent empty.
  EXPECT_FALSE(body.contains("context"));

  Input ctx = input();
  ctx.Identity.SendContext = true;
  ASSERT_TRUE(d.Translate(Context::background(), ctx));
  // Both neighbours are empty here, so only the separator between them is left.
  EXPECT_EQ(nlohmann::json::parse(srv.last().body)["context"], "\n");
}

TEST(DeepL, ACertificateFromAnotherCAIsRefused) {
  FakeDeepL srv;
  // The system's CA bundle takes the place of the fake server's own CA, so the handshake fails. No
  // request may reach the server, since it would carry the key.
  DeepL d(fixedKey("key"), DeepLTestSeam{srv.port, "/etc/ssl/certs/ca-certificates.crt"});
  auto out = d.Translate(Context::background(), input());
  ASSERT_FALSE(out);
  EXPECT_EQ(code(out.error()), "translation.unavailable");
  EXPECT_TRUE(srv.requests.empty());
}

TEST(DeepL, KeysAndReaderErrors) {
  FakeDeepL srv;
  struct Case {
    KeyReader reader;
    std::string translate;  // error code, "" for success
    std::string probe;      // probe code, or the error code
  };
  // Makes a reader that fails with the given code, to show which codes pass through and which are
  // folded into others.
  auto failing = [](std::string c) {
    return KeyReader([c](const Profile&) -> ::dovira::Result<std::string> { return codeError(c); });
  };
  // An unusable key is "translation.invalid" for a translation but "auth_failed" for a probe;
  // 4,097 bytes is one more than allowed. The "dbus" error has no code, so `Translate` falls back
  // to "translation.failed" and `Probe` to "secret_unavailable".
  std::vector<Case> cases = {
      {fixedKey("good-key"), "", "ok"},
      {fixedKey(""), "translation.missing_key", "missing_key"},
      {fixedKey("with space"), "translation.invalid", "auth_failed"},
      {fixedKey("line\nfeed"), "translation.invalid", "auth_failed"},
      {fixedKey(std::string(4097, 'k')), "translation.invalid", "auth_failed"},
      {nullptr, "translation.missing_key", "missing_key"},
      {failing("translation.missing_key"), "translation.missing_key", "missing_key"},
      {failing("translation.secret_unavailable"), "translation.secret_unavailable", "secret_unavailable"},
      {failing("translation.stale"), "translation.stale", "translation.stale"},
      {[](const Profile&) -> ::dovira::Result<std::string> { return newError("dbus"); }, "translation.failed",
       "secret_unavailable"},
  };
  for (const auto& k : cases) {
    DeepL d(k.reader, srv.seam());
    auto out = d.Translate(Context::background(), input());
    EXPECT_EQ(out ? "" : code(out.error()), k.translate);
    // The reader is passed again because `Probe` does not use the one given to the constructor.
    auto p = d.Probe(Context::background(), profile(), k.reader);
    // "translation.stale" arrives as an error and the other outcomes as probe codes; both are
    // compared with the same column.
    EXPECT_EQ(p ? *p : code(p.error()), k.probe);
  }
}

// The key's copies in the request headers are wiped before their memory goes back, for a
// translation and for the connection test.
TEST(DeepL, NoCopyOfTheKeyIsFreedUnwiped) {
  if (!::dovira::testing::FreedWatch::available()) GTEST_SKIP() << "the sanitizer owns the allocator";
  // At 31 bytes the key is too long for the inline buffer of the common string implementations, so
  // its copies lie on the heap, where the watch can see them freed.
  const std::string key = "wipe-me-0123456789abcdefghij:fx";
  FakeDeepL srv;
  // `key`, `reader` and the reader's copy inside `d` are built before the watch and so destroyed
  // after it. Their unwiped bytes are therefore not counted.
  KeyReader reader = fixedKey(key);
  DeepL d(reader, srv.seam());
  ::dovira::testing::FreedWatch watch(key);
  auto out = d.Translate(Context::background(), input());
  ASSERT_TRUE(out) << out.error().text();
  // Checked after each call, so that a failure tells which of the two paths freed a copy.
  EXPECT_EQ(watch.leaks(), 0) << "translate";
  auto probe = d.Probe(Context::background(), profile(), reader);
  ASSERT_TRUE(probe) << probe.error().text();
  EXPECT_EQ(watch.leaks(), 0) << "probe";
}

TEST(DeepL, StatusTables) {
  struct Case {
    int status;
    std::string translate, probe;
  };
  // The two columns differ in places: 456 is a limit for a translation but a plain failure for a
  // probe.
  std::vector<Case> cases = {
      {400, "translation.invalid", "failed"},       {401, "translation.auth", "auth_failed"},
      {403, "translation.auth", "auth_failed"},     {413, "translation.limit", "limit_exceeded"},
      {414, "translation.limit", "limit_exceeded"}, {456, "translation.limit", "failed"},
      {429, "translation.rate_limited", "rate_limited"}, {302, "translation.failed", "failed"},
      {500, "translation.failed", "failed"},
  };
  // The status decides even when the error page is larger than any answer may be (sent as a
  // type the server library does not compress, so it arrives at its full size).
  for (const std::string& page : {std::string("{}"), std::string(300000, ' ') + "{}"}) {
    for (const auto& k : cases) {
      // A new server for each case, declared after `page` and `k`, which its handler captures by
      // reference.
      FakeDeepL srv;
      srv.translate = srv.usage = [&page, &k](const httplib::Request&, httplib::Response& res) {
        res.status = k.status;
        res.set_content(page, "application/octet-stream");
      };
      if (k.status == 302) {
        // The target of the redirect would redirect again. As the client follows none, the first
        // 302 is what gets judged, and the page size plays no part.
        srv.translate = srv.usage = [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/v2/usage"); };
      }
      DeepL d(fixedKey("key"), srv.seam());
      auto out = d.Translate(Context::background(), input());
      ASSERT_FALSE(out) << k.status;
      EXPECT_EQ(code(out.error()), k.translate) << k.status << " page " << page.size();
      EXPECT_EQ(*d.Probe(Context::background(), profile(), fixedKey("key")), k.probe) << k.status << " page " << page.size();
    }
  }
}

TEST(DeepL, Answers) {
  // The lower-case "en" is deliberate: it must pass as the "EN" that was asked for.
  const std::string good = R"({"translations":[{"detected_source_language":"en","text":"你好"}]})";
  // 262,144 letters plus the JSON around them. Compressed, this is small on the wire and passes
  // the cap only once decoded; sent plain, it is too large as it arrives.
  const std::string huge = R"({"translations":[{"detected_source_language":"EN","text":")" + std::string(262144, 'a') + R"("}]})";
  struct Case {
    std::string name;
    FakeDeepL::Handler answer;
    // Error code, "" for success.
    std::string want;
  };
  std::vector<Case> cases = {
      {"gzip", FakeDeepL::json(good, 200, true), ""},
      {"decoded past the cap", FakeDeepL::json(huge, 200, true), "translation.limit"},
      {"raw past the cap", FakeDeepL::json(huge), "translation.limit"},
      {"two translations",
       FakeDeepL::json(R"({"translations":[{"detected_source_language":"EN","text":"a"},{"detected_source_language":"EN","text":"b"}]})"),
       "translation.invalid_output"},
      {"other language", FakeDeepL::json(R"({"translations":[{"detected_source_language":"DE","text":"a"}]})"),
       "translation.invalid_output"},
      {"duplicate key", FakeDeepL::json(R"({"translations":[{"detected_source_language":"EN","text":"a","text":"b"}]})"),
       "translation.invalid_output"},
      {"trailing value", FakeDeepL::json(good + " {}"), "translation.invalid_output"},
      {"wrong type", FakeDeepL::json(R"({"translations":[{"detected_source_language":"EN","text":5}]})"),
       "translation.invalid_output"},
      {"broken gzip",
       [](const httplib::Request&, httplib::Response& res) {
         // The header promises gzip but the body is plain text, so decoding has to fail.
         res.set_header("Content-Encoding", "gzip");
         res.set_content("not gzip", "application/octet-stream");
       },
       "translation.invalid_output"},
      {"other encoding",
       [](const httplib::Request&, httplib::Response& res) {
         // An encoding the request did not offer, as it accepts gzip only.
         res.set_header("Content-Encoding", "br");
         res.set_content("x", "application/octet-stream");
       },
       "translation.invalid_output"},
  };
  for (auto& k : cases) {
    FakeDeepL srv;
    srv.translate = k.answer;
    auto out = DeepL(fixedKey("key"), srv.seam()).Translate(Context::background(), input());
    EXPECT_EQ(out ? "" : code(out.error()), k.want) << k.name;
  }
}

TEST(DeepL, UsageForms) {
  struct Case {
    std::string name;
    FakeDeepL::Handler answer;
    std::string want;
  };
  // A pair of zeros is still a valid answer. "neither pair" holds one half of each form, which
  // must not count as a whole one.
  std::vector<Case> cases = {
      {"account pair", FakeDeepL::json(R"({"character_count":0,"character_limit":0})"), "ok"},
      {"key pair, gzip", FakeDeepL::json(R"({"api_key_character_count":5,"api_key_character_limit":9})", 200, true), "ok"},
      {"neither pair", FakeDeepL::json(R"({"character_count":5,"api_key_character_limit":9})"), "invalid_response"},
      {"negative", FakeDeepL::json(R"({"character_count":-1,"character_limit":9})"), "invalid_response"},
      {"decoded past the cap", FakeDeepL::json(R"({"x":")" + std::string(262144, 'a') + R"("})", 200, true),
       "limit_exceeded"},
      {"html", [](const httplib::Request&, httplib::Response& res) { res.set_content("<html/>", "text/html"); },
       "invalid_response"},
  };
  for (auto& k : cases) {
    FakeDeepL srv;
    srv.usage = k.answer;
    // Built without a reader, because `Probe` reads the key through its own argument.
    DeepL d(nullptr, srv.seam());
    EXPECT_EQ(*d.Probe(Context::background(), profile(), fixedKey("key")), k.want) << k.name;
  }
  // The paid plan is asked on its own host.
  FakeDeepL srv;
  DeepL d(nullptr, srv.seam());
  ASSERT_EQ(*d.Probe(Context::background(), profile("pro"), fixedKey("key")), "ok");
  // Both vendor hosts lead to the same local port, so the Host header is what tells them apart.
  EXPECT_EQ(srv.last().get_header_value("Host"), host(kDeepLProEndpoint));
}

}  // namespace
}  // namespace dovira::translate

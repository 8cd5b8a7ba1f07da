/*
 * Runs the Ollama translator in process against a loopback fake server and checks the translated
 * output, the request the server received, and the error or probe code for each kind of bad reply.
 * The fake starts with good answers on its four paths. The table tests replace at most one of them
 * per case, so a failure can be traced to that single reply. The profile built by the fake carries
 * its port into the translator, and bodies recorded by the fake are read back to check what was
 * sent.
 */
#include "translate/ollama.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "translate/test_fakes.h"

namespace dovira::translate {
namespace {

using namespace dovira::translate::testing;

// Builds one request for the given profile. The text holds "<", ">" and "&" so that the escaping
// check has something to find, and the language pair en and zh-Hans equals the one in the fake's
// default chat answer, which the translator needs in order to accept it.
Input input(const Profile& p) {
  Input in;
  in.SegmentID = "s1";
  in.AttemptID = "a1";
  in.RequestID = "r1";
  in.Text = "Hello <b>&";
  in.Identity.Profile = p;
  in.Identity.SourceLang = "en";
  in.Identity.TargetLang = "zh-Hans";
  in.Identity.SourceHash = std::string(64, '0');
  return in;
}

std::string code(const Error& e) { return errorCode(e); }

TEST(Ollama, ModelNameCompletion) {
  struct Case {
    std::string in, want;
  };
  // A colon counts as a tag mark only after the last slash. In "host:5000/llama3" the colon
  // belongs to the port, so ":latest" is still added, while "host:5000/llama3:q4" already has a
  // tag and stays as it is.
  for (const auto& k : std::vector<Case>{{"llama3", "llama3:latest"},
                                         {"llama3:8b", "llama3:8b"},
                                         {"library/llama3", "library/llama3:latest"},
                                         {"host:5000/llama3", "host:5000/llama3:latest"},
                                         {"host:5000/llama3:q4", "host:5000/llama3:q4"}}) {
    EXPECT_EQ(modelName(k.in), k.want) << k.in;
  }
}

TEST(Ollama, TranslatesWithASchemaAndAFreshMarker) {
  FakeOllama srv;
  Ollama o;
  auto out = o.Translate(Context::background(), input(srv.profile()));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->Text, "你好");
  EXPECT_EQ(out->SourceLang, "en");
  EXPECT_EQ(out->TargetLang, "zh-Hans");
  // Joins the provider with the first two values of the fake's profile, "o1" and 3, so the
  // identity changes when either of them does.
  EXPECT_EQ(out->ProviderIdentity, "ollama:o1:3");
  auto first = nlohmann::json::parse(srv.lastBody("/api/chat"));
  // The request carries the name as the profile spells it, although the listing that matched it
  // says "llama3:latest".
  EXPECT_EQ(first["model"], "llama3");
  EXPECT_EQ(first["stream"], false);
  EXPECT_EQ(first["format"]["required"].size(), 3u);
  std::string user = first["messages"][1]["content"];
  // Position 0 makes this a starts-with test. It is an ASSERT because the substr below means
  // nothing if the prefix is absent.
  ASSERT_EQ(user.rfind("DOVIRA_DATA_", 0), 0u);
  // The prefix has 12 characters and 32 more follow it, which gives 44.
  std::string marker = user.substr(0, 44);
  // The same marker stands alone on the last line, so it encloses the data on both sides.
  EXPECT_TRUE(user.ends_with("\n" + marker));
  // The sentence stays data: its markup is escaped inside the data object.
  EXPECT_NE(user.find(R"("Text":"Hello \u003cb\u003e\u0026")"), std::string::npos) << user;
  // With no previous sentence the member is still sent, as an empty string.
  EXPECT_NE(user.find(R"("Previous":"")"), std::string::npos);
  // Repeats the call with the same translator and an equal input, so a marker kept in the object
  // or derived from the text would come out the same and fail the last check.
  ASSERT_TRUE(o.Translate(Context::background(), input(srv.profile())));
  std::string second = nlohmann::json::parse(srv.lastBody("/api/chat"))["messages"][1]["content"];
  EXPECT_NE(second.substr(0, 44), marker);
}

TEST(Ollama, RefusedAnswersAndStatuses) {
  auto tagsWith = [](const std::string& model) {
    return FakeOllama::json(R"({"models":[)" + model + "]}");
  };
  // Builds one entry of the model listing. The name fills both "name" and "model", and the other
  // arguments let a case spoil exactly one property while the rest stay acceptable.
  auto listed = [](const std::string& name, const std::string& digest, int64_t size, const std::string& format,
                   const std::string& remote = "") {
    return R"({"name":")" + name + R"(","model":")" + name + R"(","digest":")" + digest + R"(","size":)" +
           std::to_string(size) + R"(,"details":{"format":")" + format + R"("},"remote_host":")" + remote + R"("})";
  };
  struct Case {
    std::string name, path;
    FakeOllama::Handler answer;
    std::string want;
  };
  // The same content as the fake's default answer. Cases that embed it must therefore be refused
  // for the envelope around it. The dump() calls turn it into a quoted JSON string, since the chat
  // content is text that itself holds JSON.
  const std::string good = R"({"text":"你好","sourceLang":"en","targetLang":"zh-Hans"})";
  // The meaning of a status depends on the path: 404 from tags or show means the model cannot be
  // used, but 404 from chat is a plain failure. The oversized body is 262145 spaces plus two
  // braces, 262147 bytes in all, just above 256 KiB (262144).
  std::vector<Case> cases = {
      {"remote host", "/api/tags", tagsWith(listed("llama3:latest", kDigest, 1, "gguf", "https://x")), "translation.unsupported_model"},
      {"size 0", "/api/tags", tagsWith(listed("llama3:latest", kDigest, 0, "gguf")), "translation.unsupported_model"},
      {"format", "/api/tags", tagsWith(listed("llama3:latest", kDigest, 1, "safetensors")), "translation.unsupported_model"},
      {"short digest", "/api/tags", tagsWith(listed("llama3:latest", "abc", 1, "gguf")), "translation.unsupported_model"},
      {"other model", "/api/tags", tagsWith(listed("mistral:latest", kDigest, 1, "gguf")), "translation.unsupported_model"},
      {"tags 404", "/api/tags", FakeOllama::json("{}", 404), "translation.unsupported_model"},
      {"no completion", "/api/show",
       FakeOllama::json(R"({"details":{"format":"gguf"},"model_info":{"general.architecture":"llama"},"capabilities":["embedding"]})"),
       "translation.unsupported_model"},
      {"show 404", "/api/show", FakeOllama::json("{}", 404), "translation.unsupported_model"},
      {"chat 404", "/api/chat", FakeOllama::json("{}", 404), "translation.failed"},
      {"chat 401", "/api/chat", FakeOllama::json("{}", 401), "translation.auth"},
      {"chat 429", "/api/chat", FakeOllama::json("{}", 429), "translation.rate_limited"},
      {"redirect", "/api/chat", FakeOllama::json("{}", 302), "translation.failed"},
      {"done reason", "/api/chat",
       FakeOllama::json(R"({"model":"llama3","done":true,"done_reason":"length","message":{"role":"assistant","content":"{}"}})"),
       "translation.invalid_output"},
      {"fourth key", "/api/chat", FakeOllama::chatAnswer(R"({"text":"a","sourceLang":"en","targetLang":"zh-Hans","x":1})"),
       "translation.invalid_output"},
      {"tag case", "/api/chat", FakeOllama::chatAnswer(R"({"text":"a","sourceLang":"EN","targetLang":"zh-Hans"})"),
       "translation.invalid_output"},
      {"duplicate key in content", "/api/chat",
       FakeOllama::chatAnswer(R"({"text":"a","text":"b","sourceLang":"en","targetLang":"zh-Hans"})"), "translation.invalid_output"},
      {"tool call", "/api/chat",
       FakeOllama::json(R"({"model":"llama3","done":true,"done_reason":"stop","message":{"role":"assistant","content":)" +
                        nlohmann::json(good).dump() + R"(,"tool_calls":[{"function":{}}]}})"),
       "translation.invalid_output"},
      {"thinking", "/api/chat",
       FakeOllama::json(R"({"model":"llama3","done":true,"done_reason":"stop","message":{"role":"assistant","thinking":"hm","content":)" +
                        nlohmann::json(good).dump() + "}}"),
       "translation.invalid_output"},
      {"other model answers", "/api/chat",
       FakeOllama::json(R"({"model":"mistral","done":true,"done_reason":"stop","message":{"role":"assistant","content":)" +
                        nlohmann::json(good).dump() + "}}"),
       "translation.invalid_output"},
      {"duplicate key in answer", "/api/chat",
       FakeOllama::json(R"({"model":"llama3","model":"llama3","done":true,"done_reason":"stop","message":{"role":"assistant","content":)" +
                        nlohmann::json(good).dump() + "}}"),
       "translation.invalid_output"},
      {"gzip", "/api/chat",
       FakeOllama::json(R"({"model":"llama3","done":true,"done_reason":"stop","message":{"role":"assistant","content":)" +
                            nlohmann::json(good).dump() + "}}",
                        200, "gzip"),
       "translation.invalid_output"},
      {"html page", "/api/tags",
       [](const httplib::Request&, httplib::Response& res) { res.set_content("<html>hi</html>", "text/html"); },
       "translation.invalid_output"},
      {"oversized", "/api/chat", FakeOllama::json(std::string(262145, ' ') + "{}"), "translation.limit"},
      // The status decides before the size of an error page.
      {"large 401", "/api/chat", FakeOllama::json(std::string(300000, ' ') + "{}", 401), "translation.auth"},
      {"large 429", "/api/chat", FakeOllama::json(std::string(300000, ' ') + "{}", 429), "translation.rate_limited"},
      {"large 404 of tags", "/api/tags", FakeOllama::json(std::string(300000, ' ') + "{}", 404),
       "translation.unsupported_model"},
  };
  for (auto& k : cases) {
    // A new server per case, so a replaced answer cannot leak into the next one.
    FakeOllama srv;
    srv.set(k.path, k.answer);
    auto out = Ollama().Translate(Context::background(), input(srv.profile()));
    // Stops the whole test on an unexpected success, because error() below is meaningful only for
    // a failed result.
    ASSERT_FALSE(out) << k.name;
    EXPECT_EQ(code(out.error()), k.want) << k.name;
  }
}

TEST(Ollama, CloudModelsAndAbsentServers) {
  FakeOllama srv;
  Ollama o;
  // The two spellings "-Cloud" and "-cloud" show that the suffix is matched without regard to
  // case.
  auto cloud = o.Translate(Context::background(), input(srv.profile("gpt-oss:120b-Cloud")));
  EXPECT_EQ(code(cloud.error()), "translation.unsupported_model");
  EXPECT_EQ(*o.Probe(Context::background(), srv.profile("gpt-oss:120b-cloud")), "unsupported_model");
  // Zero requests prove that the name alone led to the refusal, before the server was asked
  // anything.
  EXPECT_EQ(srv.calls("/api/tags") + srv.calls("/api/version"), 0u);

  // Keeps the endpoint of a server that is about to stop, so later calls go to a loopback port
  // where the fake no longer listens.
  Profile p = srv.profile();
  srv.stop();
  EXPECT_EQ(code(o.Translate(Context::background(), input(p)).error()), "translation.unavailable");
  EXPECT_EQ(*o.Probe(Context::background(), p), "unreachable");

  // The server is still down here, so this also fixes the precedence: a cancelled context reports
  // "cancelled" and not "unreachable".
  Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  EXPECT_EQ(*o.Probe(cancelled, p), "cancelled");

  Profile remote = p;
  // A well-formed address that is not loopback. Both calls must refuse it as an invalid profile,
  // and Probe does so with an error instead of a probe code.
  remote.endpoint = "http://192.168.1.2:11434";
  EXPECT_EQ(code(o.Translate(Context::background(), input(remote)).error()), "translation.invalid");
  EXPECT_EQ(code(o.Probe(Context::background(), remote).error()), "translation.invalid");
}

TEST(Ollama, ProbeCodes) {
  struct Case {
    std::string name, path;
    FakeOllama::Handler answer;
    std::string want;
  };
  // The version must begin with a digit and contain a dot: "0.5.7" passes, "5" and "v0.5" do not.
  // A short digest gives "invalid_response" here, whereas Translate reports the same listing as an
  // unsupported model.
  std::vector<Case> cases = {
      {"good", "", nullptr, "ok"},
      {"gzip version is decoded", "/api/version", FakeOllama::json(R"({"version":"0.5.7"})", 200, "gzip"), "ok"},
      {"version without a dot", "/api/version", FakeOllama::json(R"({"version":"5"})"), "invalid_response"},
      {"version not a digit", "/api/version", FakeOllama::json(R"({"version":"v0.5"})"), "invalid_response"},
      {"html", "/api/version", [](const httplib::Request&, httplib::Response& res) { res.set_content("<html/>", "text/html"); },
       "invalid_response"},
      {"no models member", "/api/tags", FakeOllama::json(R"({})"), "invalid_response"},
      {"missing", "/api/tags", FakeOllama::json(R"({"models":[]})"), "model_missing"},
      {"remote", "/api/tags",
       FakeOllama::json(R"({"models":[{"name":"llama3","model":"llama3","digest":")" + kDigest +
                        R"(","size":1,"details":{"format":"gguf"},"remote_model":"x"}]})"),
       "unsupported_model"},
      {"short digest", "/api/tags",
       FakeOllama::json(R"({"models":[{"name":"llama3","model":"llama3","digest":"ab","size":1,"details":{"format":"gguf"}}]})"),
       "invalid_response"},
      {"401", "/api/version", FakeOllama::json("{}", 401), "auth_failed"},
      {"429", "/api/tags", FakeOllama::json("{}", 429), "rate_limited"},
      {"500", "/api/tags", FakeOllama::json("{}", 500), "failed"},
  };
  for (auto& k : cases) {
    FakeOllama srv;
    // The "good" case has a null handler, which makes an empty std::function that tests false, so
    // all the default answers stay in place.
    if (k.answer) srv.set(k.path, k.answer);
    auto c = Ollama().Probe(Context::background(), srv.profile());
    // Even a 401 or 500 from the server is a successful probe with a code as its value; only the
    // code tells the outcomes apart.
    ASSERT_TRUE(c) << k.name;
    EXPECT_EQ(*c, k.want) << k.name;
  }
}

}  // namespace
}  // namespace dovira::translate

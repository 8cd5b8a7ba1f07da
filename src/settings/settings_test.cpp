/*
 * Tests the settings document and its store from the outside. The first tests feed text to
 * decodeDocument, options to the two validators and values to encodeDocument, without touching the
 * disk. The StoreTest fixture then gives each test a temporary root and edits config.json
 * directly, as another program would, to show that changes start from the file while Get answers
 * from memory. FailingOps breaks one step of a write to prove that file, memory and directory
 * listing stay as they were. An Error is true on failure, so EXPECT_FALSE around a call means that
 * it succeeded.
 */
#include "settings/settings.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace dovira::settings {
namespace {

namespace fs = std::filesystem;

// Must describe the same profile as deepl("d1") below; ValuesAndFallbacks compares the decoded
// form of one with the other.
const char* kDeepL =
    R"({"id":"d1","revision":1,"name":"DeepL","kind":"deepl","endpointPreset":"free","endpoint":"https://api-free.deepl.com/v2/translate","model":""})";

// model is not set here and stays empty, as in the JSON above. Only the id varies, so two calls
// with the same id give a duplicate.
translate::Profile deepl(std::string id) {
  translate::Profile p;
  p.id = std::move(id);
  p.revision = 1;
  p.name = "DeepL";
  p.kind = "deepl";
  p.endpointPreset = "free";
  p.endpoint = std::string(translate::kDeepLFreeEndpoint);
  return p;
}

// The outcome of decoding: "ok" or the error's text.
std::string outcome(std::string_view doc) {
  auto r = decodeDocument(doc);
  return r.ok() ? "ok" : r.error().text();
}

TEST(DecodeDocument, Table) {
  struct Case {
    std::string doc;
    std::string want;
  };
  // The expected error also pins the stage that refuses: corrupt for syntax and wrong types,
  // future_version before unknown_field, and invalid_argument for values of the right type that
  // break a rule. For example "targetLang":5 is corrupt, but "targetLang":null passes the type
  // check and is refused by the strict decoder.
  const std::vector<Case> cases = {
      {"{}", "ok"},
      {" \n{ }\t", "ok"},
      {"", "settings.corrupt"},
      {"  ", "settings.corrupt"},
      {"[]", "settings.corrupt"},
      {"null", "settings.corrupt"},
      {"{} {}", "settings.corrupt"},
      {R"({"rate":1}{"rate":1})", "settings.corrupt"},
      {R"({"rate":1} x)", "settings.corrupt"},
      {R"({"rate":1,})", "settings.corrupt"},
      {R"({"rate":1)", "settings.corrupt"},
      {"\xEF\xBB\xBF{}", "settings.corrupt"},
      // version
      {R"({"version":1})", "ok"},
      {R"({"version":2})", "ok"},
      {R"({"version":3})", "ok"},
      {R"({"version": 3 })", "ok"},
      {R"({"version":4})", "settings.future_version"},
      {R"({"version":10})", "settings.future_version"},
      {R"({"version":123456789012345678901234567890})", "settings.future_version"},
      {R"({"version":4,"unknown":1})", "settings.future_version"},
      {R"({"version":0})", "settings.corrupt"},
      {R"({"version":3.0})", "settings.corrupt"},
      {R"({"version":3e0})", "settings.corrupt"},
      {R"({"version":-3})", "settings.corrupt"},
      {R"({"version":"3"})", "settings.corrupt"},
      {R"({"version":null})", "settings.corrupt"},
      {R"({"version":03})", "settings.corrupt"},
      {R"({"version":3,"version":3})", "settings.corrupt"},
      // keys
      {R"({"unknown":1})", "settings.unknown_field"},
      {R"({"Rate":1})", "settings.unknown_field"},
      {R"({"translationprofiles":[]})", "settings.unknown_field"},
      {R"({"rate":null})", "settings.corrupt"},
      {R"({"translation":null})", "settings.corrupt"},
      {R"({"rate":1,"rate":1})", "settings.corrupt"},
      // types
      {R"({"rate":"1"})", "settings.corrupt"},
      {R"({"rate":1e400})", "settings.corrupt"},
      {R"({"dayStartHour":4.0})", "settings.corrupt"},
      {R"({"dayStartHour":"4"})", "settings.corrupt"},
      {R"({"reviewLimit":9223372036854775807})", "ok"},
      {R"({"reviewLimit":9223372036854775808})", "settings.corrupt"},
      {R"({"contractions":1})", "settings.corrupt"},
      {R"({"defaultMode":["full"]})", "settings.corrupt"},
      {"{\"aiBaseURL\":\"\xff\"}", "settings.corrupt"},
      // checks
      {R"({"rate":2})", "settings.invalid_argument"},
      {R"({"rate":0.49})", "settings.invalid_argument"},
      {R"({"rate":0.5})", "ok"},
      {R"({"rate":1.5})", "ok"},
      {R"({"dayStartHour":-1})", "settings.invalid_argument"},
      {R"({"dayStartHour":24})", "settings.invalid_argument"},
      {R"({"dayStartHour":0})", "ok"},
      {R"({"dayStartHour":23})", "ok"},
      {R"({"dictionaryResultLimit":0})", "settings.invalid_argument"},
      {R"({"dictionaryResultLimit":11})", "settings.invalid_argument"},
      {R"({"dictionaryResultLimit":1})", "ok"},
      {R"({"dictionaryTargetLang":"zh-Hans"})", "ok"},
      {R"({"dictionaryTargetLang":"ZH"})", "settings.invalid_argument"},
      {R"({"reviewLimit":-1})", "settings.invalid_argument"},
      {R"({"newLimit":-1})", "settings.invalid_argument"},
      {R"({"padMs":-1})", "settings.invalid_argument"},
      {R"({"maxHeight":0})", "settings.invalid_argument"},
      {R"({"defaultMode":"Full"})", "settings.invalid_argument"},
      {R"({"defaultMode":"progressive"})", "ok"},
      {R"({"audioDecoder":"gstreamer"})", "settings.invalid_argument"},
      {R"({"aiCodexPath":"codex"})", "settings.invalid_argument"},
      {R"({"aiCodexPath":"/no/such/codex"})", "ok"},
      {R"({"aiModel":"-x"})", "settings.invalid_argument"},
      {R"({"aiProvider":"anthropic"})", "ok"},
      {R"({"asrModel":"tiny.en"})", "ok"},
      {R"({"aiProvider":"gemini"})", "ok"},
      // translation
      {R"({"translation":{}})", "ok"},
      {R"({"translation":"x"})", "settings.corrupt"},
      {R"({"translation":{"targetLang":5}})", "settings.corrupt"},
      {R"({"translation":{"TargetLang":5}})", "settings.corrupt"},
      {R"({"translation":{"targetLang":"en","targetLang":"de"}})", "settings.invalid_argument"},
      {R"({"translation":{"targetLang":null}})", "settings.invalid_argument"},
      {R"({"translation":{"extra":1}})", "settings.invalid_argument"},
      {R"({"translation":{"targetLang":"EN"}})", "settings.invalid_argument"},
      {R"({"translation":{"profileId":"d1"}})", "settings.invalid_argument"},
      {std::string(R"({"translation":{"profileId":"d1"},"translationProfiles":[)") + kDeepL + "]}", "ok"},
      {std::string(R"({"translationProfiles":[)") + kDeepL + "," + kDeepL + "]}", "settings.invalid_argument"},
      {R"({"translationProfiles":[]})", "ok"},
      {R"({"translationProfiles":{}})", "settings.corrupt"},
      {R"({"translationProfiles":[1]})", "settings.corrupt"},
      {R"({"translationProfiles":[null]})", "settings.invalid_argument"},
      {R"({"translationProfiles":[{"revision":"1"}]})", "settings.corrupt"},
      {R"({"translationProfiles":[{"id":"x","extra":1}]})", "settings.invalid_argument"},
  };
  // The document is printed on failure, since the line number is the same for each case.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.doc), c.want) << c.doc;
}

TEST(DecodeDocument, ValuesAndFallbacks) {
  // Mixes an old version, two names that are not known and ordinary values in one document, so the
  // fallbacks are seen not to disturb their neighbours.
  auto r = decodeDocument(std::string(R"({"version":1,"reviewLimit":7,"rate":0.75,"asrModel":"tiny","aiProvider":"x",)") +
                          R"("translation":{"sendContext":true},"translationProfiles":[)" + kDeepL + "]}");
  ASSERT_TRUE(r.ok()) << r.error().text();
  const auto& [profiles, c] = *r;
  EXPECT_EQ(c.reviewLimit, 7);
  EXPECT_EQ(c.rate, 0.75);
  // "tiny" and "x" are replaced before validate runs, which would otherwise refuse them.
  EXPECT_EQ(c.asrModel, "base.en");
  EXPECT_EQ(c.aiProvider, "");
  EXPECT_EQ(c.translation.targetLang, "zh-Hans");  // absent inside "translation"
  EXPECT_TRUE(c.translation.sendContext);
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_TRUE(profiles[0] == deepl("d1"));
  EXPECT_EQ(c.newLimit, 10);  // absent keys keep their defaults
}

TEST(Validate, StrictAndNonStrict) {
  Config c = Defaults();
  EXPECT_FALSE(Validate(c));
  // A provider that needs a model, with none set: refused by the strict form, accepted by the one
  // used for reading the file.
  c.aiProvider = "openai-compatible";
  EXPECT_TRUE(is(Validate(c), ErrInvalidArgument));
  EXPECT_FALSE(validate(c, false));
  c.aiModel = "gpt-4o-mini";
  EXPECT_FALSE(Validate(c));
  // NaN is neither below 0.5 nor above 1.5, so this holds only while the range is tested as
  // "inside".
  c.rate = std::nan("");
  EXPECT_TRUE(is(Validate(c), ErrInvalidArgument));
  c.rate = 1;
  // The explicit length of 4 keeps the NUL and the "b" in the string. Built from the literal alone
  // it would end at "/a", which is a valid path.
  c.aiCodexPath = std::string("/a\0b", 4);
  EXPECT_TRUE(is(Validate(c), ErrInvalidArgument));
  c.aiCodexPath = "/usr/bin/codex";
  // The validators have no fallback: a name that decodeDocument would replace is an error when it
  // comes from a caller.
  c.asrModel = "tiny";
  EXPECT_TRUE(is(Validate(c), ErrInvalidArgument));
  // Made valid again so that the capital letter in the provider is the only fault left.
  c.asrModel = "large-v3-turbo";
  c.aiProvider = "Anthropic";
  EXPECT_TRUE(is(Validate(c), ErrInvalidArgument));

  EXPECT_TRUE(ValidAIModel("claude-3-5-sonnet-latest"));
  EXPECT_TRUE(ValidAIModel("org/model:tag_1.5"));
  EXPECT_FALSE(ValidAIModel(""));
  EXPECT_FALSE(ValidAIModel("-m"));
  EXPECT_FALSE(ValidAIModel("a b"));
  // 128 characters is the last accepted length, 129 the first refused.
  EXPECT_TRUE(ValidAIModel(std::string(128, 'a')));
  EXPECT_FALSE(ValidAIModel(std::string(129, 'a')));
}

TEST(EncodeDocument, LayoutAndRoundTrip) {
  Config c = Defaults();
  // Holds each kind of character that the writer escapes except U+2029: "&", "<", ">" and the line
  // separator.
  c.aiBaseURL = "https://h/?a=1&b=<2>\u2028";
  c.rate = 0.8;
  auto text = encodeDocument({deepl("d1")}, c);
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(text->starts_with("{\n  \"translationProfiles\": [\n    {\n      \"id\": \"d1\",\n"));
  EXPECT_NE(text->find("\n  \"version\": 3,\n  \"translation\": {\n    \"profileId\": \"\",\n"),
            std::string::npos);
  // The text ends with the closing brace, without a line break.
  EXPECT_TRUE(text->ends_with("\n  \"asrUseGPU\": false\n}"));
  EXPECT_NE(text->find(R"(a=1\u0026b=\u003c2\u003e\u2028)"), std::string::npos);
  auto back = decodeDocument(*text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  // Comparing whole Config values catches an option that is written but not read back, provided
  // its value differs from the default; here that covers aiBaseURL and rate.
  EXPECT_TRUE(back->second == c);
  EXPECT_TRUE(back->first == std::vector<translate::Profile>{deepl("d1")});

  // Numbers as every other document of the program writes them.
  Config whole = Defaults();
  whole.rate = 1.0;
  auto integral = encodeDocument({}, whole);
  ASSERT_TRUE(integral.ok());
  EXPECT_NE(integral->find("\n  \"rate\": 1,\n"), std::string::npos) << *integral;
  EXPECT_NE(text->find("\n  \"rate\": 0.8,\n"), std::string::npos);
  // The rate was written as the integer 1 and must still be accepted where a double is expected.
  EXPECT_TRUE(decodeDocument(*integral).ok());

  auto empty = encodeDocument({}, Defaults());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->starts_with("{\n  \"translationProfiles\": [],\n  \"version\": 3,\n"));

  // A lone 0xFF byte is not UTF-8, and the writer refuses it rather than replacing it.
  c.aiBaseURL = "\xff";
  EXPECT_TRUE(is(encodeDocument({}, c).error(), ErrInvalidArgument));
  // The value alone is as long as the limit, so the quotes and the other members push the document
  // over it.
  c.aiBaseURL = std::string(kMaxFileBytes, 'u');
  EXPECT_TRUE(is(encodeDocument({}, c).error(), ErrTooLarge));
}

class StoreTest : public ::testing::Test {
 protected:
  // Each test gets its own root, so tests can run side by side. dir_ is only a name at this point:
  // the data directory does not exist until a test or the store creates it.
  void SetUp() override {
    const char* base = getenv("DOVIRA_TEST_TMP");
    fs::path root = base ? fs::path(base) : fs::temp_directory_path();
    fs::create_directories(root);
    // mkdtemp replaces the six X characters in place, which is why it gets the string's own buffer
    // and root_ is taken from it afterwards.
    std::string tmpl = (root / "settings-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/data";
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a failed clean-up cannot end the test
    // run.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string file() const { return dir_ + "/config.json"; }
  std::string readFile() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Goes past the store on purpose: it plays the part of another program, or of damage, and leaves
  // the store's memory as it was.
  void writeFile(const std::string& text) const {
    fs::create_directories(dir_);
    // The stream is a temporary, so the text is flushed and the file closed at the end of this
    // statement, before the store reads it.
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
  }
  // Lists everything in the data directory, so a temporary file left behind shows up beside
  // "config.json".
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    return names;
  }

  std::string root_;
  std::string dir_;
};

TEST_F(StoreTest, MissingFileGivesDefaultsAndFirstUpdateCreatesIt) {
  auto s = Store::Open(dir_);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_TRUE((*s)->Get() == Defaults());
  EXPECT_EQ((*s)->Get().translation.targetLang, "zh-Hans");
  EXPECT_TRUE((*s)->TranslationProfiles().empty());
  EXPECT_FALSE(fs::exists(dir_)) << "opening writes nothing";

  Config c = Defaults();
  c.reviewLimit = 5;
  // The first change has to create the data directory as well as the file.
  ASSERT_FALSE((*s)->Update(c));
  std::string text = readFile();
  EXPECT_TRUE(text.starts_with("{\n  \"translationProfiles\": [],\n  \"version\": 3,\n")) << text;
  struct stat st;
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  // The mode is exact whatever the umask of the test run, because createTemp sets it again after
  // opening; chmod in ensureDir does the same for the directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
  EXPECT_EQ((*s)->Get().reviewLimit, 5);

  // A second store has only the file to go by, so this compares the disk and not the first store's
  // memory.
  auto again = Store::Open(dir_);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE((*again)->Get() == c);
}

TEST_F(StoreTest, OpenRefusesBlankDirectoryAndResolvesRelative) {
  EXPECT_TRUE(is(Store::Open("").error(), ErrInvalidArgument));
  EXPECT_TRUE(is(Store::Open(" \t").error(), ErrInvalidArgument));
  // Nothing is created in the working directory, as opening does not write. The trailing slash
  // must be gone from dir().
  auto s = Store::Open("relative/dir/");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->dir(), (fs::current_path() / "relative/dir").string());
}

TEST_F(StoreTest, SizeLimit) {
  std::string doc = "{}";
  // Padding with spaces keeps the JSON valid, so only the size decides: 1048576 bytes open, and
  // 1048577 are refused.
  doc.resize(kMaxFileBytes, ' ');
  writeFile(doc);
  EXPECT_TRUE(Store::Open(dir_).ok());
  writeFile(doc + " ");
  EXPECT_TRUE(is(Store::Open(dir_).error(), ErrTooLarge));
}

TEST_F(StoreTest, IrregularEntriesAreIOErrors) {
  fs::create_directories(dir_);
  // A directory under the file's name: it exists, so it must not be taken for a missing file and
  // answered with defaults.
  fs::create_directory(file());
  EXPECT_TRUE(is(Store::Open(dir_).error(), ErrIO));
  fs::remove(file());

  // The link leads to a valid document, so the refusal can only come from its being a link.
  std::string target = root_ + "/elsewhere.json";
  std::ofstream(target) << "{}";
  fs::create_symlink(target, file());
  EXPECT_TRUE(is(Store::Open(dir_).error(), ErrIO));
  fs::remove(file());

  // A plain read-only open of a pipe without a writer would block; the check before the open
  // refuses it, so the test ends.
  ASSERT_EQ(mkfifo(file().c_str(), 0600), 0);
  EXPECT_TRUE(is(Store::Open(dir_).error(), ErrIO));
}

TEST_F(StoreTest, DamagedFileIsNeverRewritten) {
  writeFile(R"({"rate":"fast"})");
  EXPECT_TRUE(is(Store::Open(dir_).error(), ErrCorrupt));
  EXPECT_EQ(readFile(), R"({"rate":"fast"})");

  // Damaged after start-up: changes fail with the reading error, Get answers from memory.
  writeFile(R"({"reviewLimit":9})");
  auto s = Store::Open(dir_);
  ASSERT_TRUE(s.ok());
  // The file now comes from a newer version. Writing over it would lose what that version stored,
  // so both changing methods must stop at the read.
  writeFile(R"({"version":7})");
  Config c = Defaults();
  EXPECT_TRUE(is((*s)->Update(c), ErrFutureVersion));
  EXPECT_TRUE(is((*s)->ReplaceTranslationProfiles({}, ""), ErrFutureVersion));
  EXPECT_EQ(readFile(), R"({"version":7})");
  // 9 was read at opening; neither the new file nor the failed changes reach it.
  EXPECT_EQ((*s)->Get().reviewLimit, 9);
}

TEST_F(StoreTest, UpdateChecksAgainstTheFile) {
  auto s = Store::Open(dir_);
  ASSERT_TRUE(s.ok());
  // Profile and selection arrive together, so the selected id is checked against the new list, not
  // the empty one in the file.
  ASSERT_FALSE((*s)->ReplaceTranslationProfiles({deepl("d1")}, "d1"));
  EXPECT_EQ((*s)->Get().translation.profileId, "d1");

  Config strictFails = (*s)->Get();
  // The same options would be accepted from the file; Update takes the strict form because they
  // come from a caller.
  strictFails.aiProvider = "anthropic";
  std::string before = readFile();
  EXPECT_TRUE(is((*s)->Update(strictFails), ErrInvalidArgument));
  Config unknownModel = (*s)->Get();
  unknownModel.asrModel = "tiny";
  EXPECT_TRUE(is((*s)->Update(unknownModel), ErrInvalidArgument));
  EXPECT_EQ(readFile(), before);

  // Someone else removed the profile from the file: memory still lists it, the file decides.
  writeFile("{}");
  // This copy still selects "d1", which memory lists and the file no longer does.
  Config c = (*s)->Get();
  EXPECT_EQ((*s)->TranslationProfiles().size(), 1u);
  EXPECT_TRUE(is((*s)->Update(c), ErrInvalidArgument));
  EXPECT_EQ(readFile(), "{}");
  // With nothing selected, the same options are accepted against the file's empty list.
  c.translation.profileId = "";
  ASSERT_FALSE((*s)->Update(c));
  EXPECT_TRUE((*s)->TranslationProfiles().empty()) << "memory follows the file's profiles";
}

TEST_F(StoreTest, ReplaceTranslationProfilesKeepsTheFilesOptions) {
  auto s = Store::Open(dir_);
  ASSERT_TRUE(s.ok());
  // Written after opening, so memory still holds the defaults; 7 and "de" below can come only from
  // the second reading of the file.
  writeFile(R"({"version":2,"reviewLimit":7,"translation":{"targetLang":"de"}})");
  ASSERT_FALSE((*s)->ReplaceTranslationProfiles({deepl("a"), deepl("b")}, "b"));
  Config c = (*s)->Get();
  EXPECT_EQ(c.reviewLimit, 7);
  EXPECT_EQ(c.translation.targetLang, "de");
  EXPECT_EQ(c.translation.profileId, "b");
  EXPECT_EQ((*s)->TranslationProfiles().size(), 2u);
  // The file said version 2 and was rewritten as version 3 by the change.
  EXPECT_NE(readFile().find("\"version\": 3"), std::string::npos);

  std::string before = readFile();
  // Three refusals follow, each with one fault: a repeated id, a selected id that is not in the
  // list, and an endpoint that differs from an otherwise valid profile. None may alter the file or
  // memory.
  EXPECT_TRUE(is((*s)->ReplaceTranslationProfiles({deepl("a"), deepl("a")}, ""), ErrInvalidArgument));
  EXPECT_TRUE(is((*s)->ReplaceTranslationProfiles({deepl("a")}, "zz"), ErrInvalidArgument));
  translate::Profile bad = deepl("c");
  bad.endpoint = "https://evil.example/v2/translate";
  EXPECT_TRUE(is((*s)->ReplaceTranslationProfiles({bad}, ""), ErrInvalidArgument));
  EXPECT_EQ(readFile(), before);
  EXPECT_EQ((*s)->TranslationProfiles().size(), 2u);
}

// Replaces the file operations to fail at one step.
class FailingOps : public FileOps {
 public:
  // The steps stand in the order in which atomicWrite reaches them.
  enum class Step { Create, Write, Rename };
  explicit FailingOps(Step step) : step_(step) {}
  Result<Temp> createTemp(const std::string& dir, std::string_view prefix, std::string_view suffix) override {
    if (step_ == Step::Create) return ErrIO;
    // The real file is made first, so that the store has something to remove when the later step
    // fails.
    auto t = FileOps::createTemp(dir, prefix, suffix);
    if (t && step_ == Step::Write) {
      // A descriptor that cannot be written to makes the write itself fail.
      int ro = open(t->path.c_str(), O_RDONLY | O_CLOEXEC);
      // The writable descriptor is closed here because the store will only see, and close, the
      // read-only one put in its place.
      close(t->fd);
      t->fd = ro;
    }
    return t;
  }
  Error rename(const std::string& from, const std::string& to) override {
    // Not ErrIO on purpose: the test expects ErrIO, so it also shows that the store puts its own
    // error in place of this one.
    if (step_ == Step::Rename) return newError("rename refused");
    return FileOps::rename(from, to);
  }

 private:
  Step step_;
};

TEST_F(StoreTest, WriteFailureLeavesTheOldFileAndMemory) {
  // Each round writes the file afresh and opens a new store, so one step's failure cannot affect
  // the next.
  for (auto step : {FailingOps::Step::Create, FailingOps::Step::Write, FailingOps::Step::Rename}) {
    writeFile(R"({"reviewLimit":3})");
    auto s = Store::Open(dir_, std::make_shared<FailingOps>(step));
    ASSERT_TRUE(s.ok());
    Config c = (*s)->Get();
    c.reviewLimit = 4;
    EXPECT_TRUE(is((*s)->Update(c), ErrIO)) << static_cast<int>(step);
    // Both changing methods go through the same write, and both must leave memory alone when it
    // fails.
    EXPECT_TRUE(is((*s)->ReplaceTranslationProfiles({deepl("a")}, "a"), ErrIO));
    EXPECT_EQ(readFile(), R"({"reviewLimit":3})");
    EXPECT_EQ((*s)->Get().reviewLimit, 3);
    EXPECT_TRUE((*s)->TranslationProfiles().empty());
    EXPECT_EQ(entries(), std::vector<std::string>{"config.json"}) << "temporary file removed";
  }
}

TEST_F(StoreTest, TooLargeEncodingWritesNothing) {
  writeFile(R"({"reviewLimit":3})");
  auto s = Store::Open(dir_);
  ASSERT_TRUE(s.ok());
  Config c = (*s)->Get();
  // Fails in the encoder, before a temporary file is made, and the options themselves pass
  // Validate.
  c.aiBaseURL = std::string(kMaxFileBytes, 'u');
  EXPECT_TRUE(is((*s)->Update(c), ErrTooLarge));
  EXPECT_EQ(readFile(), R"({"reviewLimit":3})");
}

TEST_F(StoreTest, DirectoryThatIsAFileIsAnIOError) {
  fs::create_directories(root_);
  // The data directory's own name is taken by a plain file, which gives ENOTDIR instead of ENOENT.
  std::ofstream(dir_) << "x";
  auto s = Store::Open(dir_);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(is(s.error(), ErrIO));  // lstat through a file: not "missing"
}

TEST_F(StoreTest, ConcurrentChangesAndReads) {
  auto s = Store::Open(dir_);
  ASSERT_TRUE(s.ok());
  Store& store = **s;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 20; ++i) {
        Config c = store.Get();
        // The values tell the threads apart: thread 0 writes 0 to 19 and thread 3 writes 300 to
        // 319.
        c.reviewLimit = t * 100 + i;
        EXPECT_FALSE(store.Update(c));
        // Another thread may have changed the option since this thread's Update, so only the sign
        // can be checked, not the value.
        EXPECT_GE(store.Get().reviewLimit, 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto again = Store::Open(dir_);
  ASSERT_TRUE(again.ok());
  // Which thread came last is open, but file and memory must agree on it, because both are changed
  // under one hold of the lock.
  EXPECT_TRUE((*again)->Get() == store.Get());
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

}  // namespace
}  // namespace dovira::settings

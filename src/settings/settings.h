// The user's options: the settings document "config.json" in the data directory (version 3,
// strict keys, at most 1 MiB), read at start-up and replaced atomically on every change.
// `Store` is safe from any thread; callers always receive copies.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "settings/errors.h"
#include "translate/contract.h"

namespace dovira::settings {

inline constexpr std::string_view kFileName = "config.json";
inline constexpr int kVersion = 3;
inline constexpr size_t kMaxFileBytes = 1048576;

// The options; in the file they stand at the top level beside "translationProfiles" and
// "version", under these names.
struct Config {
  translate::Options translation;
  std::string dictionaryTargetLang;
  int64_t dictionaryResultLimit = 10;
  int64_t reviewLimit = 50;
  int64_t newLimit = 10;
  int64_t dayStartHour = 4;
  bool contractions = false;
  bool numberEquivalence = true;
  bool britishAmericanEquivalence = true;
  std::string defaultMode = "full";
  int64_t padMs = 150;
  double rate = 1.0;
  bool autoSlowDown = true;
  bool downloadVideo = true;
  int64_t maxHeight = 720;
  std::string audioDecoder = "auto";
  std::string aiProvider;
  std::string aiModel;
  std::string aiBaseURL;
  bool aiLegacyMaxTokens = false;
  std::string aiCodexPath;
  std::string asrModel = "base.en";
  bool asrUseGPU = false;
  friend bool operator==(const Config&, const Config&) = default;
};

Config Defaults();

// 1 to 128 characters, each an ASCII letter or digit or one of ".", "_", ":", "/", "-", and the
// first not "-".
bool ValidAIModel(std::string_view model);

// The strict check of options that come from outside; ErrInvalidArgument on any failure.
Error Validate(const Config& config);
// The shared check; the non-strict form (used when the file is read) lets an AI provider that
// needs a model go without one.
Error validate(const Config& config, bool strict);

// The options as a JSON object, keys in the document's order, "translation" with all its keys.
json::Value configJSON(const Config& config);

// How the store makes and moves its temporary file; tests replace it to inject failures.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // Creates a new file in `dir` whose name is `prefix`, random digits and `suffix`, with mode
  // 0600, open for writing. Returns the open descriptor and the file's path.
  struct Temp {
    int fd = -1;
    std::string path;
  };
  virtual Result<Temp> createTemp(const std::string& dir, std::string_view prefix,
                                  std::string_view suffix);
  // Renames `from` to `to`, replacing `to`.
  virtual Error rename(const std::string& from, const std::string& to);
};

class Store {
 public:
  // `dir` is the data directory; a relative one is taken from the working directory. Reads
  // the document (a missing file gives the defaults and nothing is written). Any reading error
  // is returned and no store is made.
  static Result<std::unique_ptr<Store>> Open(std::string_view dir,
                                             std::shared_ptr<FileOps> ops = nullptr);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The current options, from memory.
  Config Get() const;
  // The current translation profiles, from memory.
  std::vector<translate::Profile> TranslationProfiles() const;

  // Replaces the options and rewrites the file; the profiles stay as the file holds them. The
  // file is read again first: its reading error is returned, and a selected translation
  // profile must be one the file lists. On failure the file and memory stay as they were.
  Error Update(const Config& config);
  // Replaces the profiles and the selected profile id; every other option is kept as the file
  // holds it now.
  Error ReplaceTranslationProfiles(const std::vector<translate::Profile>& profiles,
                                   std::string_view selectedID);

  const std::string& dir() const { return dir_; }

 private:
  struct Document {
    std::vector<translate::Profile> profiles;
    Config config;
  };
  Store(std::string dir, std::shared_ptr<FileOps> ops) : dir_(std::move(dir)), ops_(std::move(ops)) {}
  Result<Document> readDocument() const;
  Error write(const Document& doc) const;

  mutable std::shared_mutex mu_;
  std::string dir_;
  std::shared_ptr<FileOps> ops_;
  Config config_;
  std::vector<translate::Profile> profiles_;
};

// Decodes the bytes of "config.json" (exposed for tests).
Result<std::pair<std::vector<translate::Profile>, Config>> decodeDocument(std::string_view bytes);
// Encodes a document: indented JSON, keys in the fixed order, no final line break.
Result<std::string> encodeDocument(const std::vector<translate::Profile>& profiles,
                                   const Config& config);

}  // namespace dovira::settings

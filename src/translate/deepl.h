// The DeepL translator: one sentence through the vendor's HTTPS API, and the key and
// reachability test of a DeepL profile.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "http/http.h"
#include "translate/answer.h"
#include "translate/engine.h"

namespace dovira::translate {

// Reads a profile's key; the caller wipes the returned bytes after use.
using KeyReader = std::function<::dovira::Result<std::string>(const Profile&)>;

// The vendor's code for a language tag, or "translation.unsupported_language".
::dovira::Result<std::string> deepLLanguage(std::string_view tag, bool target);

// 1 to 4,096 bytes, each 0x21-0x7E (keeps CR, LF and spaces out of the header).
bool validDeepLKey(std::string_view key);

// Tests only (never reachable from settings or the environment): both vendor hosts connect
// to 127.0.0.1:`port`, and `caFile` is trusted instead of the system's CAs. URLs, the
// destination checks and certificate verification stay as they are.
struct DeepLTestSeam {
  int port = 0;
  std::string caFile;
};

class DeepL final : public Translator {
 public:
  explicit DeepL(KeyReader keyReader);
  DeepL(KeyReader keyReader, const DeepLTestSeam& TEST_seam);
  ::dovira::Result<Output> Translate(const Context& ctx, const Input& in) override;
  // An error only for an unusable profile ("translation.invalid") or one that changed while
  // its key was read ("translation.stale"); otherwise a probe code.
  ::dovira::Result<ProbeCode> Probe(const Context& ctx, const Profile& profile, const KeyReader& keyReader);
  void Close();

 private:
  KeyReader keyReader_;
  http::Client client_;
};

}  // namespace dovira::translate

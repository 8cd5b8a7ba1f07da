// A hosted language model over HTTPS, in one of two dialects: the Anthropic-style Messages API
// ("anthropic") and the OpenAI-compatible Chat Completions API ("openai-compatible"). The key is
// read from the credential store at every call; redirects are never followed; the reply is
// capped and judged here, so only a plain, complete text answer reaches the caller.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "ai/errors.h"
#include "ai/explain.h"
#include "base/result.h"
#include "settings/secrets.h"

namespace dovira::http {
class Client;
}

namespace dovira::apiprovider {

inline constexpr std::string_view KindAnthropic = "anthropic";
inline constexpr std::string_view KindOpenAICompatible = "openai-compatible";
inline constexpr std::string_view DefaultAnthropicURL = "https://api.anthropic.com";
inline constexpr std::string_view DefaultOpenAIURL = "https://api.openai.com/v1";
inline constexpr std::string_view AnthropicVersion = "2026-10-21";
inline constexpr size_t MaxReplyBytes = 524288;
inline constexpr int DefaultMaxTokens = 4096;

// A failure with a lower-case reason; its text is "apiprovider: <reason>". Nothing of the
// reply, the key or the request is in it.
class Error final : public dovira::ErrorNode, public ai::TimeoutReporter {
 public:
  explicit Error(std::string reason) : Reason(std::move(reason)) {}
  std::string text() const override { return "apiprovider: " + Reason; }
  // The exceeded-deadline error for "timeout", the cancellation error for "cancelled".
  std::vector<dovira::Error> unwrap() const override;
  bool isTimeout() const override { return Reason == "timeout"; }
  std::string Reason;
};
dovira::Error fail(std::string reason);
// The reason of an apiprovider error in the chain; empty when there is none.
std::string reasonOf(const dovira::Error& err);

// Where keys come from: the settings' AI reader in the program, anything in tests.
class KeyReader {
 public:
  virtual ~KeyReader() = default;
  virtual dovira::Result<settings::Secret> ReadForAI(std::string_view name) const = 0;
};
std::shared_ptr<KeyReader> keysFrom(settings::AIReader reader);

// Tests only: the socket goes to 127.0.0.1:port whatever the URL's host, and the given CA is
// trusted; the URL, its checks and TLS verification stay as written.
struct TestSeam {
  int port = 0;
  std::string caFile;
};

class Provider final : public ai::AIProvider {
 public:
  ~Provider() override;
  dovira::Result<std::string> Complete(const dovira::Context& ctx, const ai::Prompt& p) override;
  dovira::Error Check(const dovira::Context& ctx) override;
  std::string ID() const override;

  const std::string& kind() const { return kind_; }
  const std::string& baseURL() const { return baseURL_; }

 private:
  friend dovira::Result<std::shared_ptr<Provider>> New(std::string_view, std::string_view, std::string_view,
                                                       std::shared_ptr<KeyReader>, int, bool, const TestSeam*);
  Provider() = default;
  dovira::Result<std::string> body(const ai::Prompt& p) const;

  std::string kind_, baseURL_, model_;
  std::shared_ptr<KeyReader> keys_;
  int maxTokens_ = DefaultMaxTokens;
  bool legacy_ = false;
  std::unique_ptr<http::Client> client_;
};
std::ostream& operator<<(std::ostream& os, const Provider&);

// Fails with "invalid_config" for an unknown kind, a blank model, no key reader, negative max
// tokens, legacy max tokens with "anthropic", or a base URL that does not normalize.
dovira::Result<std::shared_ptr<Provider>> New(std::string_view kind, std::string_view baseURL, std::string_view model,
                                              std::shared_ptr<KeyReader> keys, int maxTokens, bool legacyMaxTokens,
                                              const TestSeam* seam = nullptr);

// Whether `New` would accept `baseURL` for `kind`: the settings refuse what the provider would.
// Fails with "invalid_config" as `New` does.
dovira::Error CheckBaseURL(std::string_view kind, std::string_view baseURL);

// ---- Exposed for tests and the settings check ----
dovira::Result<std::string> normalizeBaseURL(std::string_view baseURL, std::string_view kind);
std::string queryEscape(std::string_view s);
// The reason for a non-2xx status.
std::string statusReason(long status);
// The answer of a 2xx reply, or an error with its reason.
dovira::Result<std::string> parseResponse(std::string_view kind, std::string_view reply);

}  // namespace dovira::apiprovider

// The Ollama translator: a local model on a loopback Ollama server, asked through its chat
// interface for a schema-constrained JSON answer, with the sentence inside a random data marker.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "http/http.h"
#include "translate/answer.h"
#include "translate/engine.h"

namespace dovira::translate {

// The model name with ":latest" added when no tag follows the last "/".
std::string modelName(std::string_view name);

class Ollama final : public Translator {
 public:
  Ollama();
  ::dovira::Result<Output> Translate(const Context& ctx, const Input& in) override;
  // "translation.invalid" for an unusable profile; otherwise a probe code.
  ::dovira::Result<ProbeCode> Probe(const Context& ctx, const Profile& profile);
  void Close();

 private:
  Error call(const Context& ctx, const std::string& path, const json::Value* body, const Profile& profile,
             json::Value& out);
  http::Client client_;
};

}  // namespace dovira::translate

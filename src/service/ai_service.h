// The bound object "AI": structured explanations of a checked attempt ("Explain"), a readable
// prompt to paste into any AI chat ("Prompt", needs no provider), what is configured and what
// an explanation sends ("Status"), and a connection check ("TestProvider"). Errors are public
// coded errors.
#pragma once

#include <chrono>
#include <string>

#include "ai/explain.h"
#include "base/json.h"
#include "base/result.h"
#include "service/service_object.h"

namespace dovira::service {

class Runtime;

struct AIObjectOptions {
  // The bound of "TestProvider"; tests shorten it.
  std::chrono::milliseconds testTimeout{30000};
};

ServiceObject AIObject(Runtime& r, AIObjectOptions options = {});

// The explanation request of a checked attempt, read under the domain mutex.
Result<ai::Request> aiRequest(Runtime& r, const std::string& attemptID);
Result<json::Value> aiExplain(Runtime& r, const std::string& attemptID);
Result<std::string> aiPrompt(Runtime& r, const std::string& attemptID);
Result<json::Value> aiStatus(Runtime& r, bool refresh);
Error aiTestProvider(Runtime& r, std::chrono::milliseconds limit = std::chrono::seconds(30));

json::Value explanationJSON(const ai::Explanation& e);

}  // namespace dovira::service

// Errors of AI explanations and word meanings: a public dotted code ("ai.timeout",
// "ai.invalid_output", ...), a snake-case reason and a hidden cause.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace dovira::ai {

// Its text is "<Code>: <Reason>"; the cause (for instance the provider's own error, whose
// reason the runtime reads later) stays out of the text but is reached through is/as.
class Error final : public ErrorNode {
 public:
  Error(std::string code, std::string reason, dovira::Error cause = {})
      : Code(std::move(code)), Reason(std::move(reason)), cause_(std::move(cause)) {}
  std::string text() const override;
  std::vector<dovira::Error> unwrap() const override;
  const dovira::Error& cause() const { return cause_; }

  std::string Code;
  std::string Reason;

 private:
  dovira::Error cause_;
};

}  // namespace dovira::ai

namespace dovira::ai {

// Implemented by error nodes that can tell they mean a passed time limit (a transport's timeout).
class TimeoutReporter {
 public:
  virtual ~TimeoutReporter() = default;
  virtual bool isTimeout() const = 0;
};

}  // namespace dovira::ai

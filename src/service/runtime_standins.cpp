#include "service/runtime_standins.h"

#include "service/errors.h"
#include "store/errors.h"

namespace dovira::service {

ServiceObject refusingObject(std::string name, std::initializer_list<std::string_view> methods,
                             std::string_view code) {
  ServiceObject o{std::move(name), {}};
  std::string c(code);
  for (auto m : methods) {
    o.methods.push_back({std::string(m), [c](const Context&, const json::Value&) -> Result<json::Value> {
                           return publicError(c);
                         }});
  }
  return o;
}

}  // namespace dovira::service

namespace dovira::service {

// A part without a speech-model store (the tests' fakes) has no model-file imports.
Error ModelStorePart::cancelJob(const std::string&) { return publicError("invalid.argument"); }
Error ModelStorePart::dismissJob(const std::string&) { return publicError("invalid.argument"); }
// ... and cannot transcribe: whisper-cli counts as missing.
Result<std::shared_ptr<void>> ModelStorePart::asrPrerequisites(const Context&) {
  return publicError("toolchain.missing");
}

}  // namespace dovira::service

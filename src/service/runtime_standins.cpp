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

// Model-file imports arrive with the speech-model store; until then none exists.
Error ModelStorePart::cancelJob(const std::string&) { return publicError("invalid.argument"); }
Error ModelStorePart::dismissJob(const std::string&) { return publicError("invalid.argument"); }
// Speech recognition is not part of this build yet: whisper-cli is never usable.
Result<std::shared_ptr<void>> ModelStorePart::asrPrerequisites(const Context&) {
  return publicError("toolchain.missing");
}

}  // namespace dovira::service

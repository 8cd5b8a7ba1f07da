#include "service/runtime_standins.h"

#include "service/errors.h"
#include "store/errors.h"

namespace dovira::service {

store::ProjectReview standInProjection() {
  return [](const std::vector<store::Attempt>&) -> Result<store::ReviewState> {
    return wrap(store::ErrUnprojectableHistory, "review projection not built");
  };
}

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

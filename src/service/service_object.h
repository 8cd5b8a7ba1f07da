// The shape every bound service object takes: a list of methods, each named as the page calls it
// after the object's name and a dot ("Submit" of "Practice" is called as "Practice.Submit").
//
// A method takes the call's context and its positional JSON arguments (always an array) and
// returns a JSON value or an error that is already a public coded error (see errors.h: map inner
// errors with `mapError` or build them with `publicError`). The runtime wraps every method with
// its API gate before binding it, so methods never take the gate themselves; the domain mutex and
// other locks they need are handed to the object when it is made.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace dovira::service {

using MethodFn = std::function<Result<json::Value>(const Context&, const json::Value& args)>;

struct ServiceMethod {
  std::string name;  // the method's name without the object ("Submit")
  MethodFn fn;
};

struct ServiceObject {
  std::string name;  // the bound object's name ("Practice")
  std::vector<ServiceMethod> methods;
};

}  // namespace dovira::service

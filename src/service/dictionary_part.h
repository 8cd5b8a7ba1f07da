// The dictionary manager as the runtime holds it.
#pragma once

#include <memory>

#include "base/result.h"
#include "dictinstall/manager.h"
#include "service/runtime_parts.h"

namespace dovira::service {

class Runtime;

// Opens the manager over the runtime's data directory and learning store with the runtime's
// token and clock, the application's version and no trusted signing keys.
Result<std::unique_ptr<DictionaryPart>> OpenDictionaryPart(Runtime& r);
// Wraps an open manager (tests).
std::unique_ptr<DictionaryPart> DictionaryPartOf(std::unique_ptr<dictinstall::Manager> m);

}  // namespace dovira::service

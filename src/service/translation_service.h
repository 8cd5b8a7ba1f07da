// The `Translation` object: the page's translation requests, profiles, keys, status and the
// connection test. Every method checks its arguments, works only through the runtime's
// translation back end (made on the first call), re-checks what comes back, and returns the
// translation records or a public coded error.
#pragma once

#include <chrono>

#include "service/service_object.h"

namespace dovira::service {

class Runtime;

// How long one call may take, counted from the runtime's token.
struct TranslationLimits {
  std::chrono::milliseconds deepl{15000};
  std::chrono::milliseconds ollama{60000};
  std::chrono::milliseconds test{10000};
};

ServiceObject TranslationObject(Runtime& r, TranslationLimits limits = {});

}  // namespace dovira::service

// Test-only: the end-to-end test page (tests/e2e/page), built and embedded like the real page.
#pragma once

#include <span>

#include "base/embed.h"

namespace dovira::platform {

std::span<const EmbeddedFile> e2ePageFiles();

}  // namespace dovira::platform

// Opening a local folder or file with the desktop's default handler (the file browser for a
// folder), without a window toolkit and without a shell: the path is handed over as a file URI.
#pragma once

#include <string>

#include "base/error.h"

namespace dovira::platform {

// `path` must be absolute; an error when it is not or when no handler could be started.
Error openPath(const std::string& path);

}  // namespace dovira::platform

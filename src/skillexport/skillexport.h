// The read-only command line for outside agents: "help", "version", "paths" and
// "export mistakes". One command per process writes exactly one JSON document to standard output,
// perhaps one line to standard error, and returns an exit code. Nothing under the data directory
// is ever written; the learning database is opened strictly read-only.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"

namespace dovira::skillexport {

struct RunResult {
  bool handled = false;  // false: the arguments are not ours, the program starts normally
  int exitCode = 0;
};

// The arguments are those after the program's name. Handles them only when the first is exactly
// "help", "--help", "paths", "export", "version" or "--version"; the command then runs under a
// 5-second deadline derived from `ctx` and writes to the two descriptors.
RunResult Run(const Context& ctx, const std::vector<std::string>& args, int stdoutFd, int stderrFd);

// Whether `Run` would handle these arguments.
bool Handles(const std::vector<std::string>& args);

}  // namespace dovira::skillexport

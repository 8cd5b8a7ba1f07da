// The per-user data directory, shared by the program and its command-line export.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace dovira::platform {

// Looks up one environment variable; none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// "DOVIRA_DATA_DIR" when it is set and not empty (as given); else "$XDG_DATA_HOME/Dovira" when
// XDG_DATA_HOME is an absolute path; else "$HOME/.local/share/Dovira". Creates nothing. Fails
// when HOME is needed and is unset, empty or not absolute.
Result<std::string> DataDirectory(const EnvLookup& env);
// The same over the process environment.
Result<std::string> DataDirectory();

}  // namespace dovira::platform

// The `Settings` object (options and AI keys) and the `Toolchain` object (external programs).
#pragma once

#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "service/service_object.h"
#include "settings/settings.h"

namespace dovira::service {

class Runtime;

ServiceObject SettingsObject(Runtime& r);
ServiceObject ToolchainObject(Runtime& r);

// The runtime methods behind them; errors are public coded errors.
Error settingsUpdate(Runtime& r, const settings::Config& next);
Error settingsSetSecret(Runtime& r, const std::string& name, const std::string& value);
Result<bool> settingsHasSecret(Runtime& r, const std::string& name);
// `refresh` probes the tools again (the page's "Check again", after the user installed one);
// otherwise the detector's last answer is given.
Result<json::Value> toolchainStatus(Runtime& r, const Context& ctx, bool refresh = false);

// The page's `Config` object: every member must be a known option of the right type (integers
// written as integers); members it leaves out keep their defaults. "invalid.argument" otherwise.
Result<settings::Config> decodeConfig(const json::Value& v);

}  // namespace dovira::service

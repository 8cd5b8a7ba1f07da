// The `Updates` object over the updates backend, and the backend over this system's updater.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/updates/updater.h"
#include "service/runtime_parts.h"
#include "service/service_object.h"

namespace dovira::service {

class Runtime;

ServiceObject UpdatesObject(Runtime& r);

// The backend over the updater. `resourcesDir` is the application's resources folder (empty:
// unknown); `openPath` opens a file with the desktop's handler.
std::shared_ptr<UpdatesBackend> NativeUpdates(std::shared_ptr<platform::Updater> updater, std::string resourcesDir,
                                              std::function<Error(const std::string&)> openPath);

}  // namespace dovira::service

#include "platform/updates/updater.h"

namespace dovira::platform {

UpdaterState Updater::state() const {
  UpdaterState s;
  s.version = version_;
  return s;
}

}  // namespace dovira::platform

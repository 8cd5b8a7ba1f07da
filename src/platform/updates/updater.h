// The updater of the Linux build, and where the application's resources are.
//
// The updater of the Linux build. Linux packages are updated by the system's package manager,
// so this updater is never enabled: it reports its state, ignores the switches and checks, and
// never changes (no change callback ever runs).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace dovira::platform {

struct UpdaterState {
  std::string version;  // the application's own version
  bool enabled = false;
  bool automaticChecks = false;
  bool automaticDownloads = false;
  int64_t lastCheckUnixMs = 0;  // 0: never
  std::string availableVersion;
};

// The application's resources folder (its "licenses" among them): "resources" beside the
// program when it runs from a build tree, else the installed data folder at its fixed place
// relative to the installed program ("../share/dovira" in the usual layout); empty when neither
// is a folder.
std::string resourcesDirectory();

class Updater {
 public:
  explicit Updater(std::string version) : version_(std::move(version)) {}

  UpdaterState state() const;
  void check() {}
  void setAutomaticChecks(bool) {}
  void setAutomaticDownloads(bool) {}
  // Registers a callback for state changes; returns the operation that removes it.
  std::function<void()> onChange(std::function<void()>) {
    return [] {};
  }

 private:
  std::string version_;
};

}  // namespace dovira::platform

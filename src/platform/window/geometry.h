// Remembered window geometry: one JSON file in the data directory, "window-state.json", holding
// each window's last size, position and maximized state under its state key ("main").
#pragma once

#include <optional>
#include <string>

#include "base/result.h"

namespace dovira::platform {

struct WindowGeometry {
  int x = 0, y = 0;
  int width = 0, height = 0;
  bool maximized = false;
};

inline constexpr const char* kWindowStateFile = "window-state.json";

// The geometry under `key`, or none when the file, the key or sane values are missing
// (sizes below the minimum or absurdly large are dropped, never applied).
std::optional<WindowGeometry> loadGeometry(const std::string& dataDir, const std::string& key, int minWidth,
                                           int minHeight);

// Stores `g` under `key`, keeping the other keys; the file is replaced atomically (mode 0600).
Error saveGeometry(const std::string& dataDir, const std::string& key, const WindowGeometry& g);

}  // namespace dovira::platform

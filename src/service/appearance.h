// The window background: validated, applied to the calling window and kept in the file
// "window-background" of the data directory for the next start.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/bridge/bridge.h"

namespace dovira::service {

inline constexpr std::string_view kDefaultBackground = "light-dark(#e7dfcf, #0f1630)";

// "#" and six lower-case hex digits, or "light-dark(<colour>, <colour>)" with exactly one
// blank after the comma.
bool validBackground(std::string_view value);

class Appearance {
 public:
  explicit Appearance(std::string file) : file_(std::move(file)) {}

  // "invalid.argument" for a value that is not accepted or that the window refuses (then
  // nothing is stored); "store.io" when the file cannot be written.
  Error SetBackground(const platform::CallContext& ctx, const std::string& value) const;
  // The stored value, or the default when the file is missing, unreadable or not one value.
  std::string saved() const;

  // Binds "Appearance.SetBackground".
  void bind(platform::Bridge& bridge) const;

 private:
  std::string file_;
  // Calls arrive on several threads at once (one per connection in page mode): one write at a
  // time, or two writers share the temporary file and the older colour can end up kept.
  mutable std::mutex writeMu_;
};

}  // namespace dovira::service

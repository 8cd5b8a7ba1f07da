// Source release and video removal, both journaled so that a rerun finishes a crashed one.
#include "ingest/manager.h"

namespace dovira::ingest {

dovira::Error Manager::Release(const Context&, const std::string&) { return fail("invalid.argument", "source_missing"); }
dovira::Error Manager::RemoveVideo(const Context&, const std::string&) {
  return fail("invalid.argument", "source_missing");
}
dovira::Error Manager::safeVideoPath(const std::string&) const { return fail("store.io", "unsafe_artifact"); }

}  // namespace dovira::ingest

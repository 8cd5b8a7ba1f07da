/*
 * Parses the embedded page blob once, on the first call, and returns a view of that static list; a
 * blob that does not parse gives an empty one.
 */
#include "platform/pagehost/e2e_page.h"

#include <vector>

#include "platform/page/page_files.h"

extern "C" const char dv_e2e_page_blob[];
extern "C" const char dv_e2e_page_blob_end[];

namespace dovira::platform {

std::span<const EmbeddedFile> e2ePageFiles() {
  static const std::vector<EmbeddedFile> files = [] {
    auto r = parseFileBlob(std::string_view(dv_e2e_page_blob, static_cast<size_t>(dv_e2e_page_blob_end - dv_e2e_page_blob)));
    return r ? *r : std::vector<EmbeddedFile>{};
  }();
  return files;
}

}  // namespace dovira::platform

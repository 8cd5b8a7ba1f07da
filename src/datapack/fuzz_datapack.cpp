// libFuzzer harness (built with -DDOVIRA_BUILD_FUZZ=ON and clang; never in CI): archive
// verification and manifest parsing on arbitrary bytes. The first input byte picks the target.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/io.h"
#include "datapack/archive.h"

using namespace dovira;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    io::StringReaderAt r(bytes);
    (void)datapack::VerifyArchive(Context::background(), r, static_cast<int64_t>(bytes.size()), "1.0.0", {});
  } else {
    (void)datapack::ParseManifest(bytes, "1.0.0");
  }
  return 0;
}

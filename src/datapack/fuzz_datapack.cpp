// libFuzzer harness (built with -DDOVIRA_BUILD_FUZZ=ON and clang; never in CI): archive
// verification and manifest parsing on arbitrary bytes. The first input byte picks the target.
// Verification trusts one key (fuzz_key.h), which the signed seed is signed with.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "datapack/archive.h"
#include "datapack/fuzz_key.h"

using namespace dovira;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    io::StringReaderAt r(bytes);
    namespace fz = datapack::fuzzing;
    static const std::vector<datapack::TrustedKey> trusted = {
        {std::string(fz::kKeyID), std::string(fz::kPublisherID), std::string(fz::kPackagePrefix),
         fz::unhex(fz::kPublicKeyHex), false}};
    auto v = datapack::VerifyArchive(Context::background(), r, static_cast<int64_t>(bytes.size()), "1.0.0", trusted);
    // A pack verifies as signed only by the one trusted publisher.
    if (v && v->SignatureStatus == "verified" && v->PublisherID != fz::kPublisherID) __builtin_trap();
  } else {
    (void)datapack::ParseManifest(bytes, "1.0.0");
  }
  return 0;
}

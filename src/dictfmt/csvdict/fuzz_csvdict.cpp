// libFuzzer harness (built with -DDOVIRA_BUILD_FUZZ=ON and clang; never in CI): the CSV parser
// and the index reader on arbitrary bytes. The first input byte picks the target.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/io.h"
#include "dictfmt/csvdict/csvdict.h"

using namespace dovira;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  Context ctx = Context::background();
  if (data[0] & 1) {
    io::StringReader r(bytes);
    (void)csvdict::Parse(ctx, &r, [](const csvdict::Record&) { return Error(); });
  } else {
    auto input = std::make_shared<io::StringReaderAt>(bytes);
    auto idx = csvdict::Open(ctx, input, static_cast<int64_t>(bytes.size()));
    if (idx) {
      for (const char* q : {"a", "apple", "\xC3\xA9"}) (void)(*idx)->Lookup(ctx, q, 10);
    }
  }
  return 0;
}

// libFuzzer harness for the SubRip reader (built with -DDOVIRA_BUILD_FUZZ=ON and clang).
#include "transcript/parse_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dovira::transcript::fuzzOne(data, size, false);
  return 0;
}

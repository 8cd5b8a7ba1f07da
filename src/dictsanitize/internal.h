// Internal: the parts of the sanitiser its tests reach one by one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "dictsanitize/sanitize.h"

namespace dovira::dictsanitize {

// The entry word of an "entry://" link, or none.
std::optional<std::string> related(std::string_view href);

// Checks one fetched image and re-encodes it as PNG of at most `limit` bytes: the format and
// size from the header first (PNG, JPEG or WebP; at most 16000000 pixels), then, holding the
// process-wide decode slot, a full decode and the encode. The result has no `ID`.
dovira::Result<Image> verifyImageContext(const Context& ctx, std::string_view data, int64_t limit);

// Appends `s` to `out` with every invalid UTF-8 sequence replaced by U+FFFD, one for each
// maximal subpart (as the WHATWG decoder does).
void appendRepairedUtf8(std::string& out, std::string_view s);

namespace test_seam {
// Holds the decode slot while it lives (blocking until it is free), so that tests can make
// image checks wait for it.
class DecodeSlotHold {
 public:
  DecodeSlotHold();
  ~DecodeSlotHold();
  DecodeSlotHold(const DecodeSlotHold&) = delete;
  DecodeSlotHold& operator=(const DecodeSlotHold&) = delete;
};
}  // namespace test_seam

}  // namespace dovira::dictsanitize

#include "dictsanitize/internal.h"

namespace dovira::dictsanitize {

dovira::Result<Image> verifyImageContext(const Context& ctx, std::string_view data, int64_t limit) {
  (void)ctx, (void)data, (void)limit;
  return ErrLimit;  // no decoder yet: every image falls back to its alt text
}

namespace test_seam {
DecodeSlotHold::DecodeSlotHold() = default;
DecodeSlotHold::~DecodeSlotHold() = default;
}  // namespace test_seam

}  // namespace dovira::dictsanitize

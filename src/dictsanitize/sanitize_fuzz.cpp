// libFuzzer harness (clang only, never in CI). The input is definition HTML, optionally
// followed by "\0IMG\0" and bytes that every fetch returns, so images take hostile data too.
// Traps when an output rule breaks: the document at most 1 MiB inside its fixed frame, only
// allow-listed tags without attributes (but the generated img), the list limits, and the same
// result for the same input.
//
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
//         -DDOVIRA_BUILD_FUZZ=ON -DDOVIRA_BUILD_TESTS=OFF -DDOVIRA_BUILD_FRONTEND=OFF
//   ninja -C build-fuzz dictsanitize_fuzz && build-fuzz/src/dictsanitize/dictsanitize_fuzz -max_len=65536 \
//         CORPUS_DIR build-fuzz/fuzz-seeds/dictsanitize_fuzz
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dictsanitize/sanitize.h"
#include "dictsanitize/tokenizer.h"

namespace {

using namespace dovira;
using namespace dovira::dictsanitize;

constexpr std::string_view kKeptNames[] = {
    "b",  "blockquote", "br", "code",  "dd",    "div", "dl", "dt", "em", "h1", "h2",
    "h3", "h4",         "hr", "i",     "li",    "ol",  "p",  "pre", "s", "span", "strong",
    "sub", "sup",       "table", "tbody", "td", "th", "thead", "tr", "u", "ul"};

bool kept(std::string_view name) {
  for (std::string_view k : kKeptNames) {
    if (k == name) return true;
  }
  return false;
}

void checkBody(std::string_view body) {
  Tokenizer t(body);
  Token tok;
  for (;;) {
    Error err = t.next(tok);
    if (err == ErrEndOfInput) return;
    if (err) __builtin_trap();
    switch (tok.type) {
      case TokenType::Text:
        break;
      case TokenType::StartTag:
        if (tok.data == "img") {
          if (tok.attrs.size() != 2 || tok.attrs[0].name != "src" || tok.attrs[1].name != "alt" ||
              tok.attrs[0].value.rfind("data:image/png;base64,", 0) != 0) {
            __builtin_trap();
          }
        } else if (!kept(tok.data) || !tok.attrs.empty()) {
          __builtin_trap();
        }
        break;
      case TokenType::EndTag:
        if (!kept(tok.data)) __builtin_trap();
        break;
      default:
        __builtin_trap();  // no comments, doctypes or self-closing tags are written
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view html = in, image;
  constexpr std::string_view kSep("\0IMG\0", 5);
  if (size_t at = in.find(kSep); at != std::string_view::npos) {
    html = in.substr(0, at);
    image = in.substr(at + kSep.size());
  }
  FetchFunc fetch = [image](const Context&, const std::string&) -> dovira::Result<std::string> {
    return std::string(image);
  };
  auto a = Sanitize(Context::background(), html, fetch);
  auto b = Sanitize(Context::background(), html, fetch);
  if (a.ok() != b.ok()) __builtin_trap();
  if (!a.ok()) return 0;
  const dictsanitize::Result& r = *a;
  if (r.HTML != b->HTML || r.Text != b->Text || r.Related != b->Related || r.Truncated != b->Truncated ||
      r.Images.size() != b->Images.size()) {
    __builtin_trap();
  }
  if (r.Version != 2 || r.HTML.size() > 1048576 || r.Related.size() > 32 || r.Images.size() > 64) __builtin_trap();
  if (r.HTML.compare(0, kDocumentHead.size(), kDocumentHead) != 0 ||
      r.HTML.compare(r.HTML.size() - kDocumentTail.size(), kDocumentTail.size(), kDocumentTail) != 0) {
    __builtin_trap();
  }
  checkBody(std::string_view(r.HTML).substr(kDocumentHead.size(),
                                            r.HTML.size() - kDocumentHead.size() - kDocumentTail.size()));
  return 0;
}

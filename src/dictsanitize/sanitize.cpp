/*
 * Rebuilds definition HTML as a fixed document frame around a fragment written afresh: tag names
 * come from a table, text is repaired and escaped, and the only source attribute written out is an
 * image's alt. Sanitize hands tokens one at a time to a Walk, which appends to an HTML body and a
 * plain-text copy side by side and keeps one stack of open elements and one of dropped ones. Link
 * and image addresses pass through related and ResourceKey, and fetched images through
 * verifyImageContext before they are embedded. A handler that returns false ends the walk early,
 * and finish, called once and last, closes what is open and adds the frame.
 */
#include "base/html_entities.h"
#include "base/utf8.h"
#include "dictsanitize/sanitize.h"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_set>

#include "dictsanitize/internal.h"
#include "dictsanitize/tokenizer.h"

namespace dovira::dictsanitize {

// The style block needs 'unsafe-inline' and the embedded images need "img-src data:". A change in
// length here or in the tail must be carried over to kFrame and to the constant in Walk::embed.
const std::string_view kDocumentHead =
    "<!doctype html><html><head><meta http-equiv=\"Content-Security-Policy\" content=\""
    "default-src 'none'; script-src 'none'; connect-src 'none'; style-src 'unsafe-inline'; "
    "img-src data:; font-src 'none'; media-src 'none'; object-src 'none'; frame-src 'none'; "
    "base-uri 'none'; form-action 'none'\"><style>body{font-family:system-ui;overflow-wrap:anywhere}"
    "img{max-width:100%;height:auto}table{border-collapse:collapse}table,th,td{border:1px solid #ccc}"
    "th,td{padding:4px 8px}</style></head><body>";
const std::string_view kDocumentTail = "</body></html>";

namespace {

// Only this limit makes Sanitize fail; the ones below shorten the output or leave something out.
constexpr size_t kMaxInput = 1048576;
constexpr size_t kMaxDocument = 1048576;
constexpr size_t kFrame = 499;          // head and tail
constexpr size_t kEndTagReserve = 16;   // per open element; the longest end tag is 13 bytes
constexpr size_t kMaxTokens = 20000;
constexpr size_t kMaxOpen = 128;
constexpr size_t kMaxRelated = 32;
constexpr size_t kMaxWord = 8192;
constexpr size_t kMaxAlt = 8192;
constexpr size_t kMaxImages = 64;
constexpr int64_t kMaxPngTotal = 8388608;
constexpr size_t kMaxResource = 8388608;

// The two name tables, sorted for lookup.
constexpr std::array<std::string_view, 32> kKept = {
    "b",  "blockquote", "br", "code",  "dd",    "div", "dl", "dt", "em", "h1", "h2",
    "h3", "h4",         "hr", "i",     "li",    "ol",  "p",  "pre", "s", "span", "strong",
    "sub", "sup",       "table", "tbody", "td", "th", "thead", "tr", "u", "ul"};
// These elements lose their content as well as their tags. An element in neither table loses only
// its tags, and its text stays.
constexpr std::array<std::string_view, 16> kDropped = {
    "audio", "embed",    "form",     "iframe",   "math",     "noscript", "object", "plaintext",
    "script", "style",   "svg",      "template", "textarea", "title",    "video",  "xmp"};

// Binary search misses names in a table that is out of order. The array size must match the list
// too: a size left too large adds empty names at the end, which breaks the order.
template <size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::binary_search(table.begin(), table.end(), name);
}

bool isKept(std::string_view name) { return contains(kKept, name); }
bool isDropped(std::string_view name) { return contains(kDropped, name); }
// Matters only for the plain text: open starts a new line for every kept element but these.
bool isInline(std::string_view n) { return n == "span" || n == "b" || n == "i" || n == "em" || n == "strong"; }

// The byte length of the valid UTF-8 sequence at s[i], or 0 when none starts there (the
// WHATWG decoder's byte ranges); `subpart` receives the length of the maximal subpart.
size_t validSequence(std::string_view s, size_t i, size_t* subpart) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  *subpart = 1;
  if (c < 0x80) return 1;
  size_t need;
  // The range allowed for the second byte; four lead bytes narrow it.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // E0 followed by less than A0 would be an overlong form, and ED followed by more than 9F a
    // surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    // F0 followed by less than 90 would be overlong, and F4 followed by more than 8F would lie
    // beyond U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // On failure the subpart counts the bytes that matched so far: E2 82 then "c" returns 0 with a
    // subpart of 2, so the "c" is read again as a character of its own.
    if (i + k >= s.size()) return 0;
    const unsigned char d = b(i + k);
    if (d < lo || d > hi) return 0;
    // The narrowed range holds for the second byte only.
    lo = 0x80, hi = 0xBF;
    *subpart = k + 1;
  }
  return need + 1;
}


std::string repairedUtf8(std::string_view s) {
  std::string out;
  appendRepairedUtf8(out, s);
  return out;
}

std::string escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  html::appendEscaped(out, s);
  return out;
}

// Unicode white space (as the program's other plain-text trimming reads it) at s[i], or 0.
size_t spaceAt(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Reads past the end give 0, which matches none of the bytes compared below.
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  // U+2000 to U+200A, U+2028, U+2029 and U+202F.
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) return 3;
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n = spaceAt(s, start);
    if (n == 0) break;
    start += n;
  }
  // From the end: step back over whole characters.
  size_t end = s.size();
  while (end > start) {
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    size_t n = spaceAt(s, k);
    // The space must reach exactly to the end. In a space followed by a stray 80 byte, k stops at
    // the space, but 1 byte does not cover the 2, so trimming stops.
    if (n == 0 || k + n != end) break;
    end = k;
  }
  return std::string(s.substr(start, end - start));
}

// Keeps references to the context and the fetch function, so both must outlive it.
class Walk {
 public:
  Walk(const Context& ctx, const FetchFunc& fetch) : ctx_(ctx), fetch_(fetch) {}

  // Handles one token; false when the document is finished.
  bool handle(const Token& tok) {
    const bool start = tok.type == TokenType::StartTag || tok.type == TokenType::SelfClosingTag;
    // Inside a dropped element nothing is written. Only an end tag matching the innermost dropped
    // name pops the stack, so a misnested or missing end tag drops more of the input, not less.
    if (!skip_.empty()) {
      // "embed" has no end tag: pushed, it would never be popped again.
      if (tok.type == TokenType::StartTag && isDropped(tok.data) && tok.data != "embed") {
        skip_.push_back(tok.data);
      } else if (tok.type == TokenType::EndTag && tok.data == skip_.back()) {
        skip_.pop_back();
      }
      return true;
    }
    // A self-closing dropped element has no content to skip, so it is left out without a push.
    if (start && isDropped(tok.data)) {
      if (tok.type == TokenType::StartTag && tok.data != "embed") skip_.push_back(tok.data);
      return true;
    }
    switch (tok.type) {
      case TokenType::Text:
        return text(tok.data);
      case TokenType::StartTag:
      case TokenType::SelfClosingTag:
        // The link's own tags are not written; its text arrives as later tokens and stays.
        if (tok.data == "a") return link(tok);
        if (tok.data == "img") return image(tok);
        if (isKept(tok.data)) return open(tok.data);
        return true;
      case TokenType::EndTag:
        if (isKept(tok.data)) close(tok.data);
        return true;
      default:
        return true;
    }
  }

  // Moves the result out, so the Walk is spent afterwards. End tags are written from the innermost
  // element outwards.
  Result finish() {
    for (auto it = open_.rbegin(); it != open_.rend(); ++it) writeEndTag(*it);
    open_.clear();
    r_.HTML.reserve(kDocumentHead.size() + body_.size() + kDocumentTail.size());
    r_.HTML.append(kDocumentHead).append(body_).append(kDocumentTail);
    r_.Text = trimSpace(plain_);
    return std::move(r_);
  }

  void markTruncated() { r_.Truncated = true; }

 private:
  // Compares the size of the document if n more bytes were added, counting the frame and 16 bytes
  // for each element open at this moment.
  bool fits(size_t n) const {
    return n + body_.size() + kEndTagReserve * open_.size() + kFrame <= kMaxDocument;
  }

  void writeEndTag(const std::string& name) { body_.append("</").append(name).push_back('>'); }

  bool text(std::string_view raw) {
    // Repair comes before escaping and measuring, because one bad byte grows into the 3 bytes of
    // U+FFFD. The HTML and the plain text then start from the same string.
    const std::string t = repairedUtf8(raw);
    std::string esc = escaped(t);
    if (fits(esc.size())) {
      body_.append(esc);
      plain_.append(t);
      return true;
    }
    r_.Truncated = true;
    // Escaping makes a byte at most 6 bytes long, so this much still fits.
    const int64_t room = static_cast<int64_t>(kMaxDocument - kFrame) - static_cast<int64_t>(body_.size()) -
                         static_cast<int64_t>(kEndTagReserve * open_.size());
    // With an empty body and nothing open, room is 1048077, so at most 174679 bytes of the text
    // are kept, even if little of it needs escaping.
    size_t cut = static_cast<size_t>(std::max<int64_t>(0, room / 6));
    cut = std::min(cut, t.size());
    while (cut > 0 && cut < t.size() && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
    std::string_view prefix(t.data(), cut);
    esc = escaped(prefix);
    if (fits(esc.size())) body_.append(esc);
    plain_.append(prefix);
    return false;
  }

  bool link(const Token& tok) {
    for (const Attribute& a : tok.attrs) {
      if (a.name != "href") continue;
      std::optional<std::string> word = related(a.value);
      if (!word || seenWords_.count(*word)) continue;
      if (r_.Related.size() < kMaxRelated) {
        // The set takes its copy before the word is moved into the result.
        seenWords_.insert(*word);
        r_.Related.push_back(std::move(*word));
      } else {
        // Only a new word over the limit gets here, as repeats were passed over above. The walk
        // goes on, since the link's text is still wanted.
        r_.Truncated = true;
      }
    }
    return true;
  }

  bool image(const Token& tok) {
    const std::string* altRaw = nullptr;
    const std::string* src = nullptr;
    for (const Attribute& a : tok.attrs) {
      // If a name occurs twice among the attributes, the later one wins.
      if (a.name == "alt") altRaw = &a.value;
      if (a.name == "src") src = &a.value;
    }
    std::string_view altView = altRaw ? std::string_view(*altRaw) : std::string_view();
    if (altView.size() > kMaxAlt) {
      altView = altView.substr(0, kMaxAlt);  // a character cut in two becomes U+FFFD below
      r_.Truncated = true;
    }
    const std::string alt = repairedUtf8(altView);

    std::optional<std::string> key = src ? ResourceKey(*src) : std::nullopt;
    if (key && fetch_ && !seenKeys_.count(*key) && r_.Images.size() < kMaxImages) {
      // Recorded before the fetch, so a key is fetched at most once even when embedding fails. A
      // repeat of the key falls through to its alt text.
      seenKeys_.insert(*key);
      // An embedded image carries its alt inside the tag, so the alt is not added to the body or
      // the plain text as well.
      if (embed(*key, alt)) return true;
      r_.Truncated = true;
    }
    if (!alt.empty()) {
      std::string esc = escaped(alt);
      // An alt that does not fit is left out whole, and the document ends here.
      if (!fits(esc.size())) {
        r_.Truncated = true;
        return false;
      }
      body_.append(esc);
      plain_.append(alt);
    }
    return true;
  }

  bool embed(const std::string& key, const std::string& alt) {
    dovira::Result<std::string> data = fetch_(ctx_, key);
    if (!data || data->size() > kMaxResource) return false;
    // Base64 turns 3 bytes into 4, so the PNG may take three quarters of the free space. 3143463
    // is 3 * (1048576 - 499 - 256), where the 256 bytes are for the tag and its alt, and 48 is 3 *
    // 16 for each open element. With an empty body and nothing open the limit is 785865 bytes, or
    // 1047820 in base64.
    const int64_t byDocument = (3143463 - 3 * static_cast<int64_t>(body_.size()) -
                                48 * static_cast<int64_t>(open_.size())) / 4;
    // The document's share turns negative when the body is nearly full, hence the floor of 0.
    const int64_t limit = std::max<int64_t>(0, std::min(kMaxPngTotal - pngTotal_, byDocument));
    dovira::Result<Image> img = verifyImageContext(ctx_, *data, limit);
    if (!img) return false;
    std::string tag = "<img src=\"data:image/png;base64,";
    tag.append(img->DataBase64).append("\" alt=\"");
    html::appendEscaped(tag, alt);
    tag.append("\">");
    // The fixed parts of the tag take 41 of the 256 bytes set aside, so a long escaped alt can
    // still make it too big.
    if (!fits(tag.size())) return false;
    body_.append(tag);
    // Counts whole base64 groups, so padding can add up to 2 bytes to the PNG's true size.
    pngTotal_ += static_cast<int64_t>(img->DataBase64.size() / 4 * 3);
    // Must come before the push_back, while the size still equals the new image's index.
    img->ID = "image" + std::to_string(r_.Images.size());
    r_.Images.push_back(std::move(*img));
    return true;
  }

  bool open(const std::string& name) {
    if (open_.size() >= kMaxOpen) {
      r_.Truncated = true;
      return false;
    }
    if (!fits(name.size() + 2)) {
      r_.Truncated = true;
      return false;
    }
    body_.append("<").append(name).push_back('>');
    // br and hr have no end tag, so they never go on the stack. A stray "</br>" therefore finds no
    // match in close and writes nothing.
    if (name != "br" && name != "hr") open_.push_back(name);
    if (!isInline(name)) plain_.push_back('\n');
    return true;
  }

  // Closes the nearest open element of this name and everything opened inside it; an end tag
  // without a match is ignored. Each step trades 16 reserved bytes for at most 13 written, so the
  // sum in fits falls and no check is made here.
  void close(const std::string& name) {
    auto it = std::find(open_.rbegin(), open_.rend(), name);
    if (it == open_.rend()) return;
    // With div, span and b open, closing span finds it 1 from the top, so keep is 3 - 1 - 1 = 1
    // and only the div stays.
    const size_t keep = open_.size() - static_cast<size_t>(it - open_.rbegin()) - 1;
    while (open_.size() > keep) {
      writeEndTag(open_.back());
      open_.pop_back();
    }
    // One new line for each matched end tag, however many elements it closed, and for inline names
    // too.
    plain_.push_back('\n');
  }

  const Context& ctx_;
  const FetchFunc& fetch_;
  Result r_;
  // The escaped fragment without the frame; plain_ below holds the same text unescaped.
  std::string body_;
  std::string plain_;
  std::vector<std::string> open_;
  std::vector<std::string> skip_;
  std::unordered_set<std::string> seenWords_;
  std::unordered_set<std::string> seenKeys_;
  int64_t pngTotal_ = 0;
};

}  // namespace

void appendRepairedUtf8(std::string& out, std::string_view s) {
  // run marks the start of the valid bytes not yet copied; they are appended in one piece when a
  // bad sequence or the end is reached.
  size_t i = 0, run = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t sub;
    size_t n = validSequence(s, i, &sub);
    if (n != 0) {
      i += n;
      continue;
    }
    out.append(s.substr(run, i - run));
    out.append("\xEF\xBF\xBD");
    i += sub;
    run = i;
  }
  out.append(s.substr(run));
}

std::optional<std::string> related(std::string_view href) {
  constexpr std::string_view kScheme = "entry://";
  if (href.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  std::string_view word = href.substr(kScheme.size());
  if (word.empty() || word.size() > kMaxWord || !validUtf8(word)) return std::nullopt;
  // The explicit length keeps the NUL at the front of the set; a plain literal would end there and
  // refuse nothing. Since "%" is refused, a percent-encoded word is dropped, not decoded.
  if (word.find_first_of(std::string_view("\0\r\n:#?%/\\", 10)) != std::string_view::npos) return std::nullopt;
  return std::string(word);
}

std::optional<std::string> ResourceKey(std::string_view src) {
  if (src.empty() || src.size() > 8192 || !validUtf8(src)) return std::nullopt;
  if (src.find_first_of(std::string_view(":%?#\0", 5)) != std::string_view::npos) return std::nullopt;
  // Checked before backslashes are replaced, while a single leading backslash, which is allowed,
  // can still be told from "/" and from a double one.
  if (src[0] == '/' || src.substr(0, 2) == "\\\\") return std::nullopt;
  std::string key(src);
  std::replace(key.begin(), key.end(), '\\', '/');
  // Only one is removed: a backslash followed by "/a.png" becomes "//a.png", then "/a.png", whose
  // empty first segment is refused below.
  if (key[0] == '/') key.erase(0, 1);
  size_t start = 0;
  for (;;) {
    size_t end = key.find('/', start);
    std::string_view seg = std::string_view(key).substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Also refuses a trailing "/", which leaves an empty last segment.
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    for (size_t i = 0; i < seg.size(); ++i) {
      const auto c = static_cast<unsigned char>(seg[i]);
      if (c < 0x20 || c == 0x7F) return std::nullopt;
      // U+0080 to U+009F are C2 80 to C2 9F.
      if (c == 0xC2 && i + 1 < seg.size() && static_cast<unsigned char>(seg[i + 1]) <= 0x9F) return std::nullopt;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return key;
}

dovira::Result<Result> Sanitize(const Context& ctx, std::string_view html, const FetchFunc& fetch) {
  if (html.size() > kMaxInput) return ErrLimit;
  Walk walk(ctx, fetch);
  Tokenizer tokenizer(html);
  Token tok;
  for (size_t handled = 0;; ++handled) {
    // Checked before every token, so a context that ends during an image's fetch is reported on
    // the next round.
    if (ctx.done()) return ctx.err();
    // Comes before the read, so after 20000 tokens the loop stops without learning whether more
    // input follows.
    if (handled == kMaxTokens) {
      walk.markTruncated();
      break;
    }
    Error err = tokenizer.next(tok);
    if (err == ErrEndOfInput) break;
    if (err) return err;
    // The handlers that return false have already set Truncated, so the shortened document is
    // still finished and returned.
    if (!walk.handle(tok)) break;
  }
  return walk.finish();
}

}  // namespace dovira::dictsanitize

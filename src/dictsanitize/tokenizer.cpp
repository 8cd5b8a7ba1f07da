/*
 * Splits HTML text into text, tag, comment and doctype tokens with a state machine modelled on the
 * tokenization states of the HTML standard. next() drives it: run() repeats step() until a token
 * is complete or input ends, and step() performs one transition on state_, reading through get()
 * and handing characters back with reconsume(). Plain text gathers in text_ and markup in cur_, so
 * one run can finish both; next() then returns the text first and keeps the markup for the
 * following call. A start tag also picks the state for the content after it, and its name is
 * remembered so that only a matching end tag closes raw content.
 */
#include "dictsanitize/tokenizer.h"

#include <cstdint>
#include <cstring>

#include "base/html_entities.h"

namespace dovira::dictsanitize {
namespace {

using S = Tokenizer::State;

// Lies outside 0-255, the range get() returns for real bytes, so a 0xFF byte in the input is not
// mistaken for the end.
constexpr int kEOF = -1;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// '\r' is missing because the constructor has already turned each one into '\n'.
bool isSpace(int c) { return c == '\t' || c == '\n' || c == '\f' || c == ' '; }
bool isUpper(int c) { return c >= 'A' && c <= 'Z'; }
bool isLower(int c) { return c >= 'a' && c <= 'z'; }
bool isAlpha(int c) { return isUpper(c) || isLower(c); }
bool isDigit(int c) { return c >= '0' && c <= '9'; }
bool isAlnum(int c) { return isAlpha(c) || isDigit(c); }
// Folds ASCII only; bytes of multi-byte UTF-8 sequences pass through unchanged.
char lower(int c) { return static_cast<char>(isUpper(c) ? c + 32 : c); }

int hexValue(int c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point up to 0x10FFFF that is not a surrogate; charRef() filters the others before
// calling. Example: 0x20AC takes the three-byte branch and gives E2 82 AC.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// What numeric references to 0x80-0x9F mean (windows-1252); 0 where the code point stays.
constexpr uint16_t kC1[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                              0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                              0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                              0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The state a start tag of `name` leads to.
S stateAfterStartTag(std::string_view name) {
  // Switching on the length first means a name is compared with at most two words, and most tags
  // fall straight through to Data. Names arrive lowercased by the tag states, so exact comparison
  // is enough. noscript is read as raw text, which is how the HTML standard treats it when
  // scripting is on.
  switch (name.size()) {
    case 3:
      if (name == "xmp") return S::RAWTEXT;
      break;
    case 5:
      if (name == "title") return S::RCDATA;
      if (name == "style") return S::RAWTEXT;
      break;
    case 6:
      if (name == "script") return S::ScriptData;
      if (name == "iframe") return S::RAWTEXT;
      break;
    case 7:
      if (name == "noembed") return S::RAWTEXT;
      break;
    case 8:
      if (name == "textarea") return S::RCDATA;
      if (name == "noframes" || name == "noscript") return S::RAWTEXT;
      break;
    case 9:
      if (name == "plaintext") return S::PLAINTEXT;
      break;
  }
  return S::Data;
}

// Only `s` is folded, so `upperWord` must be given in upper case. Input shorter than the word does
// not match, so callers may pass whatever is left near the end.
bool startsWithFold(std::string_view s, std::string_view upperWord) {
  if (s.size() < upperWord.size()) return false;
  for (size_t i = 0; i < upperWord.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != upperWord[i]) return false;
  }
  return true;
}

// Attributes a tag may have before duplicates are looked up in a set instead of by a scan.
constexpr size_t kLinearAttrs = 16;

}  // namespace

// Without a '\r' in the input, s_ stays a view of the caller's buffer, which must then outlive the
// tokenizer. Otherwise a normalized copy is made, in which "a\r\nb\rc" becomes "a\nb\nc".
Tokenizer::Tokenizer(std::string_view input, size_t maxBuf) : s_(input), maxBuf_(maxBuf) {
  if (input.find('\r') != std::string_view::npos) {
    normalized_.reserve(input.size());
    for (size_t i = 0; i < input.size(); ++i) {
      if (input[i] == '\r') {
        normalized_.push_back('\n');
        // Skips the '\n' of a "\r\n" pair, so that the pair yields one newline instead of two.
        if (i + 1 < input.size() && input[i + 1] == '\n') ++i;
      } else {
        normalized_.push_back(input[i]);
      }
    }
    // From here s_ points into normalized_, so that string must not change while tokens are being
    // read.
    s_ = normalized_;
  }
}

// The cast to unsigned char keeps bytes from 0x80 up positive; as a negative char, 0xFF would
// equal kEOF.
int Tokenizer::get() { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_++]) : kEOF; }

// Must be given the value the last get() returned. At the end of input get() does not advance, so
// stepping back would reread the last real character and the state machine might never finish.
void Tokenizer::reconsume(int c) {
  if (c != kEOF) --pos_;
}

// Returns one token per call. A token held back by the previous call goes out before any more
// input is read, which keeps document order. After the size limit has been hit, later calls give
// the same error.
Error Tokenizer::next(Token& out) {
  if (havePending_) {
    std::swap(out, pending_);
    havePending_ = false;
    return {};
  }
  if (failed_) return ErrBufferExceeded;
  run();
  // Counts everything consumed since the previous run, markup included. With a limit of 10,
  // "hello<br>" (9 bytes) passes and "hello!!<br>" (11 bytes) fails.
  if (pos_ - rawStart_ > maxBuf_) {
    failed_ = true;
    return ErrBufferExceeded;
  }
  rawStart_ = pos_;
  // Text was read before the markup that ended the run, so it has to leave first.
  if (!text_.empty()) {
    out.type = TokenType::Text;
    // The swap hands over the text without copying and takes the caller's old string in exchange;
    // without the clear() its contents would turn up at the front of the next text.
    out.data.swap(text_);
    text_.clear();
    out.attrs.clear();
    if (ready_) {
      // cur_ is left with whatever pending_ held before. That does no harm, since newTag(),
      // newComment() and the doctype setup clear the data and attributes before building the next
      // token.
      std::swap(pending_, cur_);
      havePending_ = true;
      ready_ = false;
    }
    return {};
  }
  if (ready_) {
    std::swap(out, cur_);
    ready_ = false;
    return {};
  }
  // Once eof_ is set, run() returns at once with nothing new, so further calls keep ending here.
  return ErrEndOfInput;
}

void Tokenizer::run() {
  while (!ready_ && !eof_) step();
}

// Starts a tag in cur_. The name is filled in by the tag name states, and emitTag() settles the
// final type once it is known whether the tag closes itself.
void Tokenizer::newTag(bool end) {
  endTag_ = end;
  selfClosing_ = false;
  cur_.type = end ? TokenType::EndTag : TokenType::StartTag;
  cur_.data.clear();
  cur_.attrs.clear();
  attrNames_.clear();
  // The attributes value_ may have pointed into are gone, so it is parked on a string that always
  // exists.
  value_ = &dropped_;
}

// Adding an element can move the whole vector, which is why value_ is set again after every
// emplace_back().
void Tokenizer::startAttribute() {
  cur_.attrs.emplace_back();
  value_ = &cur_.attrs.back().value;
}

// Runs once a name is complete and before its value is read. The first attribute of a name wins: a
// repeated one is removed, and its value is still parsed but goes to dropped_. For `a=1 a=2` the
// tag keeps a=1.
void Tokenizer::endAttributeName() {
  std::vector<Attribute>& attrs = cur_.attrs;
  const std::string& name = attrs.back().name;
  bool dup = false;
  if (attrs.size() <= kLinearAttrs) {
    // The bound leaves out the last element, which is the attribute being checked.
    for (size_t i = 0; i + 1 < attrs.size(); ++i) {
      if (attrs[i].name == name) {
        dup = true;
        break;
      }
    }
    // On reaching 16 distinct names, all of them go into the set, so that the 17th and later ones
    // can be checked by insertion alone. If the 16th was a duplicate, it is popped and the seeding
    // waits for the next new name.
    if (!dup && attrs.size() == kLinearAttrs) {
      for (const Attribute& a : attrs) attrNames_.insert(a.name);
    }
  } else {
    // insert() reports false in `second` when the name is already there, so lookup and recording
    // are one step.
    dup = !attrNames_.insert(name).second;
  }
  if (dup) {
    // `name` refers into the removed element and must not be used after this.
    attrs.pop_back();
    dropped_.clear();
    value_ = &dropped_;
  }
}

// Completes the tag and chooses the state for what follows. End tags lose their attributes and any
// self-closing mark.
void Tokenizer::emitTag() {
  if (endTag_) {
    cur_.type = TokenType::EndTag;
    cur_.attrs.clear();
    state_ = S::Data;
  } else {
    cur_.type = selfClosing_ ? TokenType::SelfClosingTag : TokenType::StartTag;
    // endTagNameIn() compares against this, so "</b>" inside a title stays text.
    lastStartTag_ = cur_.data;
    // Applies to self-closing tags too: after "<script/>" the input is still read as script data.
    state_ = stateAfterStartTag(cur_.data);
  }
  ready_ = true;
}

// Setting ready_ is what stops run(); cur_ must be complete by then, because next() hands it out
// without another step.
void Tokenizer::emitCurrent() { ready_ = true; }

void Tokenizer::newComment() {
  cur_.type = TokenType::Comment;
  cur_.data.clear();
  cur_.attrs.clear();
}

// The character reference after an "&" that was just read; `dest` is the text or the value.
void Tokenizer::charRef(std::string& dest, bool inAttr) {
  // Peeks without consuming, so if this turns out not to be a reference the character is still
  // there for the calling state. What is appended to `dest` is not scanned again, so "&lt;" cannot
  // open a tag.
  int c = pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : kEOF;
  if (isAlnum(c)) {
    const html::NamedReference* ref = html::longestNamedReference(s_.substr(pos_));
    if (!ref) {
      dest.push_back('&');  // the letters that follow read as they are
      return;
    }
    const size_t n = ref->name.size();
    const int after = pos_ + n < s_.size() ? static_cast<unsigned char>(s_[pos_ + n]) : kEOF;
    if (inAttr && ref->name.back() != ';' && (after == '=' || isAlnum(after))) {
      dest.push_back('&');
      dest.append(ref->name);
    } else {
      dest.append(ref->value);
    }
    // n covers the matched name only, so any letters after it are read as ordinary characters.
    pos_ += n;
    return;
  }
  if (c != '#') {
    dest.push_back('&');
    return;
  }
  size_t j = pos_ + 1;
  bool hex = false;
  if (j < s_.size() && (s_[j] == 'x' || s_[j] == 'X')) {
    hex = true;
    ++j;
  }
  // Remembers where the digits should begin; if j has not moved past it after the loop, there were
  // none.
  const size_t digits = j;
  uint32_t value = 0;
  while (j < s_.size()) {
    int d = hex ? hexValue(static_cast<unsigned char>(s_[j])) : (isDigit(s_[j]) ? s_[j] - '0' : -1);
    if (d < 0) break;
    // Cannot overflow: the largest earlier value is 0x110000, and 0x110000 * 16 + 15 still fits in
    // 32 bits.
    value = value * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    if (value > 0x10FFFF) value = 0x110000;  // stays out of range however many digits follow
    ++j;
  }
  if (j == digits) {
    dest.push_back('&');  // "&#" or "&#x" without digits reads as it is
    dest.append(s_.substr(pos_, j - pos_));
    pos_ = j;
    return;
  }
  // The ';' is optional: "&#65B" gives "A" and then "B" is read as text.
  if (j < s_.size() && s_[j] == ';') ++j;
  pos_ = j;
  // Zero, surrogates and anything past the Unicode range have no valid character to stand for and
  // become U+FFFD.
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    dest.append(kReplacement);
  } else if (value >= 0x80 && value <= 0x9F && kC1[value - 0x80] != 0) {
    // "&#150;" is 0x96, index 22 in the table, and so gives U+2013. "&#x81;" finds 0 there and
    // keeps its own code point in the branch below.
    appendUtf8(dest, kC1[value - 0x80]);
  } else {
    appendUtf8(dest, value);
  }
}

// The end tag name states of RCDATA, RAWTEXT and the two script data states.
void Tokenizer::endTagNameIn(State back) {
  // Handles one character per step. newTag() and the cleared tmp_ must already be in place:
  // cur_.data holds the lowercased name for comparing, tmp_ the original spelling in case it all
  // turns out to be text.
  int c = get();
  // Compared before the new character is added, so the name must match in full when a delimiter
  // arrives. In a title, "</titles>" passes through a match at "title", but the 's' extends it and
  // the '>' then finds no match.
  const bool appropriate = cur_.data == lastStartTag_;
  if (appropriate) {
    if (isSpace(c)) {
      state_ = S::BeforeAttributeName;
      return;
    }
    if (c == '/') {
      state_ = S::SelfClosingStartTag;
      return;
    }
    if (c == '>') {
      emitTag();
      return;
    }
  }
  if (isAlpha(c)) {
    cur_.data.push_back(lower(c));
    tmp_.push_back(static_cast<char>(c));
    return;
  }
  // Not the closing tag, so what was held back returns to the text with its original case, and `c`
  // is read again in the content state.
  text_.append("</");
  text_.append(tmp_);
  reconsume(c);
  state_ = back;
}

// One transition. A state sets ready_ when a token is complete and eof_ when input runs out.
// States that only hand kEOF back move to another state, which gets to see it again.
void Tokenizer::step() {
  const size_t n = s_.size();
  switch (state_) {
    case S::Data: {
      // Runs of plain characters at once.
      size_t start = pos_;
      while (pos_ < n && s_[pos_] != '<' && s_[pos_] != '&') ++pos_;
      // Text keeps building up across steps and references, so "a&amp;b" comes out as one token,
      // "a&b".
      text_.append(s_.substr(start, pos_ - start));
      int c = get();
      if (c == '&') {
        charRef(text_, false);
      } else if (c == '<') {
        state_ = S::TagOpen;
      } else {
        // The loop above stops only at '<', '&' or the end, so this is the end of input.
        eof_ = true;
      }
      return;
    }
    case S::RCDATA: {
      size_t start = pos_;
      while (pos_ < n && s_[pos_] != '<' && s_[pos_] != '&' && s_[pos_] != '\0') ++pos_;
      text_.append(s_.substr(start, pos_ - start));
      int c = get();
      if (c == '&') {
        charRef(text_, false);
      } else if (c == '<') {
        state_ = S::RCDATALessThan;
      } else if (c == 0) {
        text_.append(kReplacement);
      } else if (c == kEOF) {
        eof_ = true;
      } else {
        text_.push_back(static_cast<char>(c));
      }
      return;
    }
    case S::RAWTEXT:
    case S::ScriptData:
    case S::PLAINTEXT: {
      size_t start = pos_;
      // In PLAINTEXT a '<' is an ordinary character, so no end tag leaves that state. None of
      // these three states decodes character references.
      const bool lt = state_ != S::PLAINTEXT;
      while (pos_ < n && s_[pos_] != '\0' && !(lt && s_[pos_] == '<')) ++pos_;
      text_.append(s_.substr(start, pos_ - start));
      int c = get();
      if (c == 0) {
        text_.append(kReplacement);
      } else if (c == '<') {
        state_ = state_ == S::RAWTEXT ? S::RAWTEXTLessThan : S::ScriptDataLessThan;
      } else {
        eof_ = true;
      }
      return;
    }
    case S::TagOpen: {
      int c = get();
      if (c == '!') {
        state_ = S::MarkupDeclarationOpen;
      } else if (c == '/') {
        state_ = S::EndTagOpen;
      } else if (isAlpha(c)) {
        newTag(false);
        // The letter goes back so that TagName lowercases and stores it like the rest of the name.
        reconsume(c);
        state_ = S::TagName;
      } else if (c == '?') {
        newComment();
        // The '?' becomes part of the comment: "<?xml>" gives a comment with the data "?xml".
        reconsume(c);
        state_ = S::BogusComment;
      } else {
        // A '<' that opens nothing is text, as in "a < b" or at the very end of input.
        text_.push_back('<');
        reconsume(c);
        state_ = S::Data;
      }
      return;
    }
    case S::EndTagOpen: {
      int c = get();
      if (isAlpha(c)) {
        newTag(true);
        reconsume(c);
        state_ = S::TagName;
      } else if (c == '>') {
        // "</>" produces no token and no text.
        state_ = S::Data;
      } else if (c == kEOF) {
        text_.append("</");
        state_ = S::Data;
      } else {
        newComment();
        reconsume(c);
        state_ = S::BogusComment;
      }
      return;
    }
    case S::TagName: {
      int c = get();
      if (isSpace(c)) {
        state_ = S::BeforeAttributeName;
      } else if (c == '/') {
        state_ = S::SelfClosingStartTag;
      } else if (c == '>') {
        emitTag();
      } else if (c == 0) {
        cur_.data.append(kReplacement);
      } else if (c == kEOF) {
        eof_ = true;  // the unfinished tag is dropped
      } else {
        cur_.data.push_back(lower(c));
      }
      return;
    }
    case S::RCDATALessThan:
    case S::RAWTEXTLessThan: {
      const S back = state_ == S::RCDATALessThan ? S::RCDATA : S::RAWTEXT;
      int c = get();
      if (c == '/') {
        // tmp_ must start empty, since endTagNameIn() writes it back to the text if the name does
        // not match.
        tmp_.clear();
        state_ = back == S::RCDATA ? S::RCDATAEndTagOpen : S::RAWTEXTEndTagOpen;
      } else {
        text_.push_back('<');
        // Handing `c` back matters for "<<": the second '<' may itself begin the end tag.
        reconsume(c);
        state_ = back;
      }
      return;
    }
    case S::RCDATAEndTagOpen:
    case S::RAWTEXTEndTagOpen:
    case S::ScriptDataEndTagOpen:
    case S::ScriptDataEscapedEndTagOpen: {
      S back, name;
      switch (state_) {
        case S::RCDATAEndTagOpen: back = S::RCDATA, name = S::RCDATAEndTagName; break;
        case S::RAWTEXTEndTagOpen: back = S::RAWTEXT, name = S::RAWTEXTEndTagName; break;
        case S::ScriptDataEndTagOpen: back = S::ScriptData, name = S::ScriptDataEndTagName; break;
        default: back = S::ScriptDataEscaped, name = S::ScriptDataEscapedEndTagName; break;
      }
      int c = get();
      if (isAlpha(c)) {
        // Overwriting cur_ loses nothing, because run() stops as soon as a token is ready and
        // next() takes it out before reading on.
        newTag(true);
        reconsume(c);
        state_ = name;
      } else {
        text_.append("</");
        reconsume(c);
        state_ = back;
      }
      return;
    }
    case S::RCDATAEndTagName: endTagNameIn(S::RCDATA); return;
    case S::RAWTEXTEndTagName: endTagNameIn(S::RAWTEXT); return;
    case S::ScriptDataEndTagName: endTagNameIn(S::ScriptData); return;
    case S::ScriptDataEscapedEndTagName: endTagNameIn(S::ScriptDataEscaped); return;
    case S::ScriptDataLessThan: {
      int c = get();
      if (c == '/') {
        tmp_.clear();
        state_ = S::ScriptDataEndTagOpen;
      } else if (c == '!') {
        // "<!" is script text in any case; the next states check whether "--" follows and the
        // escaped part begins.
        text_.append("<!");
        state_ = S::ScriptDataEscapeStart;
      } else {
        text_.push_back('<');
        reconsume(c);
        state_ = S::ScriptData;
      }
      return;
    }
    case S::ScriptDataEscapeStart:
    case S::ScriptDataEscapeStartDash: {
      int c = get();
      if (c == '-') {
        text_.push_back('-');
        // The second dash leads directly to the state that has seen "--", so "<!-->" leaves the
        // escaped part again at its '>'.
        state_ = state_ == S::ScriptDataEscapeStart ? S::ScriptDataEscapeStartDash
                                                    : S::ScriptDataEscapedDashDash;
      } else {
        reconsume(c);
        state_ = S::ScriptData;
      }
      return;
    }
    case S::ScriptDataEscaped:
    case S::ScriptDataEscapedDash:
    case S::ScriptDataEscapedDashDash: {
      int c = get();
      if (c == '-') {
        text_.push_back('-');
        if (state_ == S::ScriptDataEscaped) {
          state_ = S::ScriptDataEscapedDash;
        } else {
          // Further dashes stay here, so "--->" ends the escaped part just as "-->" does.
          state_ = S::ScriptDataEscapedDashDash;
        }
      } else if (c == '<') {
        // The '<' is not yet added to the text, because it may begin the real "</script>"; the
        // next states add it when it does not.
        state_ = S::ScriptDataEscapedLessThan;
      } else if (c == '>' && state_ == S::ScriptDataEscapedDashDash) {
        text_.push_back('>');
        state_ = S::ScriptData;
      } else if (c == 0) {
        text_.append(kReplacement);
        state_ = S::ScriptDataEscaped;
      } else if (c == kEOF) {
        eof_ = true;
      } else {
        text_.push_back(static_cast<char>(c));
        state_ = S::ScriptDataEscaped;
      }
      return;
    }
    case S::ScriptDataEscapedLessThan: {
      int c = get();
      if (c == '/') {
        tmp_.clear();
        state_ = S::ScriptDataEscapedEndTagOpen;
      } else if (isAlpha(c)) {
        // tmp_ now collects the word after '<', to be compared with "script".
        tmp_.clear();
        text_.push_back('<');
        reconsume(c);
        state_ = S::ScriptDataDoubleEscapeStart;
      } else {
        text_.push_back('<');
        reconsume(c);
        state_ = S::ScriptDataEscaped;
      }
      return;
    }
    case S::ScriptDataDoubleEscapeStart:
    case S::ScriptDataDoubleEscapeEnd: {
      // Both directions share this code. Inside "<!--", a "<script" start doubles the escape and a
      // "</script" end undoes it, so in "<!--<script></script></script>" only the second end tag
      // closes the element.
      const bool start = state_ == S::ScriptDataDoubleEscapeStart;
      int c = get();
      if (isSpace(c) || c == '/' || c == '>') {
        if (tmp_ == "script") {
          state_ = start ? S::ScriptDataDoubleEscaped : S::ScriptDataEscaped;
        } else {
          state_ = start ? S::ScriptDataEscaped : S::ScriptDataDoubleEscaped;
        }
        text_.push_back(static_cast<char>(c));
      } else if (isAlpha(c)) {
        // The lowercased copy is for comparing, while the text keeps the original case.
        tmp_.push_back(lower(c));
        text_.push_back(static_cast<char>(c));
      } else {
        reconsume(c);
        state_ = start ? S::ScriptDataEscaped : S::ScriptDataDoubleEscaped;
      }
      return;
    }
    case S::ScriptDataDoubleEscaped:
    case S::ScriptDataDoubleEscapedDash:
    case S::ScriptDataDoubleEscapedDashDash: {
      int c = get();
      if (c == '-') {
        text_.push_back('-');
        state_ = state_ == S::ScriptDataDoubleEscaped ? S::ScriptDataDoubleEscapedDash
                                                      : S::ScriptDataDoubleEscapedDashDash;
      } else if (c == '<') {
        // Added at once, unlike in the single escaped states, because no end tag can close the
        // script from here.
        text_.push_back('<');
        state_ = S::ScriptDataDoubleEscapedLessThan;
      } else if (c == '>' && state_ == S::ScriptDataDoubleEscapedDashDash) {
        text_.push_back('>');
        // "-->" leaves both levels of escape together.
        state_ = S::ScriptData;
      } else if (c == 0) {
        text_.append(kReplacement);
        state_ = S::ScriptDataDoubleEscaped;
      } else if (c == kEOF) {
        eof_ = true;
      } else {
        text_.push_back(static_cast<char>(c));
        state_ = S::ScriptDataDoubleEscaped;
      }
      return;
    }
    case S::ScriptDataDoubleEscapedLessThan: {
      int c = get();
      if (c == '/') {
        tmp_.clear();
        text_.push_back('/');
        state_ = S::ScriptDataDoubleEscapeEnd;
      } else {
        reconsume(c);
        state_ = S::ScriptDataDoubleEscaped;
      }
      return;
    }
    case S::BeforeAttributeName: {
      int c = get();
      if (isSpace(c)) return;
      if (c == '/' || c == '>' || c == kEOF) {
        // AfterAttributeName already deals with '/', '>' and the end of input, so they are passed
        // on to it.
        reconsume(c);
        state_ = S::AfterAttributeName;
      } else if (c == '=') {
        startAttribute();
        // With no name before it, '=' is the first character of one: `<a =b>` has an attribute
        // named "=b".
        cur_.attrs.back().name.push_back('=');
        state_ = S::AttributeName;
      } else {
        startAttribute();
        reconsume(c);
        state_ = S::AttributeName;
      }
      return;
    }
    case S::AttributeName: {
      int c = get();
      if (isSpace(c) || c == '/' || c == '>' || c == kEOF) {
        // Has to come before the value states, because it decides whether value_ points at the
        // attribute or at dropped_.
        endAttributeName();
        reconsume(c);
        state_ = S::AfterAttributeName;
      } else if (c == '=') {
        endAttributeName();
        state_ = S::BeforeAttributeValue;
      } else if (c == 0) {
        cur_.attrs.back().name.append(kReplacement);
      } else {
        cur_.attrs.back().name.push_back(lower(c));
      }
      return;
    }
    case S::AfterAttributeName: {
      int c = get();
      if (isSpace(c)) return;
      if (c == '/') {
        state_ = S::SelfClosingStartTag;
      } else if (c == '=') {
        // Allows space before '=', as in `a = "x"`; value_ still belongs to the name just
        // finished.
        state_ = S::BeforeAttributeValue;
      } else if (c == '>') {
        emitTag();
      } else if (c == kEOF) {
        eof_ = true;
      } else {
        startAttribute();
        reconsume(c);
        state_ = S::AttributeName;
      }
      return;
    }
    case S::BeforeAttributeValue: {
      int c = get();
      if (isSpace(c)) return;
      if (c == '"') {
        state_ = S::AttributeValueDoubleQuoted;
      } else if (c == '\'') {
        state_ = S::AttributeValueSingleQuoted;
      } else if (c == '>') {
        // `<a b=>` is complete, with an empty value for b.
        emitTag();
      } else {
        reconsume(c);
        state_ = S::AttributeValueUnquoted;
      }
      return;
    }
    case S::AttributeValueDoubleQuoted:
    case S::AttributeValueSingleQuoted: {
      const char quote = state_ == S::AttributeValueDoubleQuoted ? '"' : '\'';
      size_t start = pos_;
      while (pos_ < n && s_[pos_] != quote && s_[pos_] != '&' && s_[pos_] != '\0') ++pos_;
      // Goes through value_, not attrs.back(): after a duplicate was removed, the last attribute
      // is a different one.
      value_->append(s_.substr(start, pos_ - start));
      int c = get();
      if (c == quote) {
        state_ = S::AfterAttributeValueQuoted;
      } else if (c == '&') {
        // A reference that decodes to a quote is appended directly and does not end the value.
        charRef(*value_, true);
      } else if (c == 0) {
        value_->append(kReplacement);
      } else {
        eof_ = true;
      }
      return;
    }
    case S::AttributeValueUnquoted: {
      int c = get();
      if (isSpace(c)) {
        state_ = S::BeforeAttributeName;
      } else if (c == '&') {
        charRef(*value_, true);
      } else if (c == '>') {
        emitTag();
      } else if (c == 0) {
        value_->append(kReplacement);
      } else if (c == kEOF) {
        eof_ = true;
      } else {
        // '/' has no special meaning here: `<a href=/x/>` has the value "/x/" and is not
        // self-closing.
        value_->push_back(static_cast<char>(c));
      }
      return;
    }
    case S::AfterAttributeValueQuoted: {
      int c = get();
      if (isSpace(c)) {
        state_ = S::BeforeAttributeName;
      } else if (c == '/') {
        state_ = S::SelfClosingStartTag;
      } else if (c == '>') {
        emitTag();
      } else if (c == kEOF) {
        eof_ = true;
      } else {
        // A missing space after the closing quote is tolerated, so `a="1"b="2"` gives two
        // attributes.
        reconsume(c);
        state_ = S::BeforeAttributeName;
      }
      return;
    }
    case S::SelfClosingStartTag: {
      int c = get();
      if (c == '>') {
        selfClosing_ = true;
        emitTag();
      } else if (c == kEOF) {
        eof_ = true;
      } else {
        // A '/' not directly followed by '>' acts as a separator: `<a/b>` is a tag with the
        // attribute b.
        reconsume(c);
        state_ = S::BeforeAttributeName;
      }
      return;
    }
    case S::BogusComment: {
      size_t start = pos_;
      while (pos_ < n && s_[pos_] != '>' && s_[pos_] != '\0') ++pos_;
      cur_.data.append(s_.substr(start, pos_ - start));
      int c = get();
      if (c == '>') {
        state_ = S::Data;
        emitCurrent();
      } else if (c == 0) {
        cur_.data.append(kReplacement);
      } else {
        // A comment cut off by the end of input is still delivered, whereas an unfinished tag is
        // dropped.
        emitCurrent();
        eof_ = true;
      }
      return;
    }
    case S::MarkupDeclarationOpen: {
      // Looks ahead without consuming, so that in the last branch the characters stay and become
      // comment data.
      std::string_view rest = s_.substr(pos_);
      if (rest.substr(0, 2) == "--") {
        pos_ += 2;
        newComment();
        state_ = S::CommentStart;
      } else if (startsWithFold(rest, "DOCTYPE")) {
        pos_ += 7;
        state_ = S::DOCTYPE;
      } else if (rest.substr(0, 7) == "[CDATA[") {
        // Only foreign content has CDATA sections.
        pos_ += 7;
        newComment();
        // The marker is kept as data: "<![CDATA[x]]>" becomes a comment with "[CDATA[x]]".
        cur_.data = "[CDATA[";
        state_ = S::BogusComment;
      } else {
        newComment();
        state_ = S::BogusComment;
      }
      return;
    }
    case S::CommentStart: {
      int c = get();
      if (c == '-') {
        state_ = S::CommentStartDash;
      } else if (c == '>') {
        // "<!-->" is a complete, empty comment; the next state accepts "<!--->" in the same way.
        state_ = S::Data;
        emitCurrent();
      } else {
        reconsume(c);
        state_ = S::Comment;
      }
      return;
    }
    case S::CommentStartDash: {
      int c = get();
      if (c == '-') {
        state_ = S::CommentEnd;
      } else if (c == '>') {
        state_ = S::Data;
        emitCurrent();
      } else if (c == kEOF) {
        emitCurrent();
        eof_ = true;
      } else {
        // The dash was held back as a possible part of the end and now proves to be data.
        cur_.data.push_back('-');
        reconsume(c);
        state_ = S::Comment;
      }
      return;
    }
    case S::Comment: {
      size_t start = pos_;
      while (pos_ < n && s_[pos_] != '<' && s_[pos_] != '-' && s_[pos_] != '\0') ++pos_;
      cur_.data.append(s_.substr(start, pos_ - start));
      int c = get();
      if (c == '<') {
        cur_.data.push_back('<');
        state_ = S::CommentLessThan;
      } else if (c == '-') {
        // Dashes are not stored when read, since they may belong to "-->". The end states put them
        // back when the comment goes on.
        state_ = S::CommentEndDash;
      } else if (c == 0) {
        cur_.data.append(kReplacement);
      } else {
        emitCurrent();
        eof_ = true;
      }
      return;
    }
    case S::CommentLessThan: {
      int c = get();
      if (c == '!') {
        cur_.data.push_back('!');
        state_ = S::CommentLessThanBang;
      } else if (c == '<') {
        cur_.data.push_back('<');
      } else {
        reconsume(c);
        state_ = S::Comment;
      }
      return;
    }
    case S::CommentLessThanBang: {
      int c = get();
      reconsume(c);
      // After reconsume() the pos_++ takes the dash again, so a '-' is consumed and anything else
      // is left for Comment.
      state_ = c == '-' ? (pos_++, S::CommentLessThanBangDash) : S::Comment;
      return;
    }
    case S::CommentLessThanBangDash: {
      int c = get();
      reconsume(c);
      // In the second case one dash has been consumed but not stored; CommentEndDash adds it or
      // uses it as part of the end.
      state_ = c == '-' ? (pos_++, S::CommentLessThanBangDashDash) : S::CommentEndDash;
      return;
    }
    case S::CommentLessThanBangDashDash: {
      // A nested "<!--" is only a parse error.
      reconsume(get());
      // The two dashes may already be the start of the end, so "<!--a<!-->" closes here with the
      // data "a<!".
      state_ = S::CommentEnd;
      return;
    }
    case S::CommentEndDash: {
      int c = get();
      if (c == '-') {
        state_ = S::CommentEnd;
      } else if (c == kEOF) {
        emitCurrent();
        eof_ = true;
      } else {
        cur_.data.push_back('-');
        reconsume(c);
        state_ = S::Comment;
      }
      return;
    }
    case S::CommentEnd: {
      int c = get();
      if (c == '>') {
        state_ = S::Data;
        emitCurrent();
      } else if (c == '!') {
        state_ = S::CommentEndBang;
      } else if (c == '-') {
        // Of three or more dashes the last two count towards the end: "<!--a--->" has the data
        // "a-".
        cur_.data.push_back('-');
      } else if (c == kEOF) {
        emitCurrent();
        eof_ = true;
      } else {
        cur_.data.append("--");
        reconsume(c);
        state_ = S::Comment;
      }
      return;
    }
    case S::CommentEndBang: {
      int c = get();
      if (c == '-') {
        cur_.data.append("--!");
        // The dash just read may begin a new "-->", so it is not stored with the "--!" that goes
        // back into the data.
        state_ = S::CommentEndDash;
      } else if (c == '>') {
        state_ = S::Data;
        emitCurrent();
      } else if (c == kEOF) {
        emitCurrent();
        eof_ = true;
      } else {
        cur_.data.append("--!");
        reconsume(c);
        state_ = S::Comment;
      }
      return;
    }
    // The cases above all return, so only DOCTYPE states get past this switch.
    default:
      break;
  }
  // The DOCTYPE states.
  auto newDoctype = [this] {
    cur_.type = TokenType::Doctype;
    cur_.data.clear();
    cur_.attrs.clear();
    cur_.forceQuirks = false;
    // Both identifiers begin absent. They are created when an opening quote is seen, which lets a
    // reader tell a missing identifier from an empty one.
    cur_.publicId.reset();
    cur_.systemId.reset();
  };
  auto quirksAtEof = [this] {
    // A doctype cut off by the end of input is still delivered, marked for quirks.
    cur_.forceQuirks = true;
    emitCurrent();
    eof_ = true;
  };
  auto emitDoctype = [this] {
    state_ = S::Data;
    emitCurrent();
  };
  // One read serves all the states below. It must stay after the first switch, whose states do
  // their own reading.
  int c = get();
  switch (state_) {
    case S::DOCTYPE:
      if (isSpace(c)) {
        state_ = S::BeforeDOCTYPEName;
      } else if (c == kEOF) {
        newDoctype();
        quirksAtEof();
      } else {
        // "<!DOCTYPEhtml>" without the space is accepted, and the name begins at this character.
        reconsume(c);
        state_ = S::BeforeDOCTYPEName;
      }
      return;
    case S::BeforeDOCTYPEName:
      if (isSpace(c)) return;
      // Reached once per doctype, because only white space stays in this state and that has
      // returned already.
      newDoctype();
      if (c == '>') {
        cur_.forceQuirks = true;
        emitDoctype();
      } else if (c == kEOF) {
        quirksAtEof();
      } else {
        if (c == 0) {
          cur_.data.append(kReplacement);
        } else {
          cur_.data.push_back(lower(c));
        }
        state_ = S::DOCTYPEName;
      }
      return;
    case S::DOCTYPEName:
      if (isSpace(c)) {
        state_ = S::AfterDOCTYPEName;
      } else if (c == '>') {
        emitDoctype();
      } else if (c == 0) {
        cur_.data.append(kReplacement);
      } else if (c == kEOF) {
        quirksAtEof();
      } else {
        cur_.data.push_back(lower(c));
      }
      return;
    case S::AfterDOCTYPEName:
      if (isSpace(c)) return;
      if (c == '>') {
        emitDoctype();
      } else if (c == kEOF) {
        quirksAtEof();
      } else {
        // Puts the first letter back so that the keyword can be matched as a whole from pos_.
        reconsume(c);
        std::string_view rest = s_.substr(pos_);
        if (startsWithFold(rest, "PUBLIC")) {
          pos_ += 6;
          state_ = S::AfterDOCTYPEPublicKeyword;
        } else if (startsWithFold(rest, "SYSTEM")) {
          pos_ += 6;
          state_ = S::AfterDOCTYPESystemKeyword;
        } else {
          cur_.forceQuirks = true;
          state_ = S::BogusDOCTYPE;
        }
      }
      return;
    case S::AfterDOCTYPEPublicKeyword:
    case S::BeforeDOCTYPEPublicIdentifier:
    case S::AfterDOCTYPESystemKeyword:
    case S::BeforeDOCTYPESystemIdentifier: {
      const bool pub = state_ == S::AfterDOCTYPEPublicKeyword || state_ == S::BeforeDOCTYPEPublicIdentifier;
      // The keyword and "before identifier" states differ only in moving on at white space, so the
      // quote may also follow the keyword directly.
      const bool keyword = state_ == S::AfterDOCTYPEPublicKeyword || state_ == S::AfterDOCTYPESystemKeyword;
      if (isSpace(c)) {
        if (keyword) state_ = pub ? S::BeforeDOCTYPEPublicIdentifier : S::BeforeDOCTYPESystemIdentifier;
      } else if (c == '"' || c == '\'') {
        (pub ? cur_.publicId : cur_.systemId).emplace();
        if (pub) {
          state_ = c == '"' ? S::DOCTYPEPublicIdentifierDoubleQuoted : S::DOCTYPEPublicIdentifierSingleQuoted;
        } else {
          state_ = c == '"' ? S::DOCTYPESystemIdentifierDoubleQuoted : S::DOCTYPESystemIdentifierSingleQuoted;
        }
      } else if (c == '>') {
        cur_.forceQuirks = true;
        emitDoctype();
      } else if (c == kEOF) {
        quirksAtEof();
      } else {
        cur_.forceQuirks = true;
        reconsume(c);
        state_ = S::BogusDOCTYPE;
      }
      return;
    }
    case S::DOCTYPEPublicIdentifierDoubleQuoted:
    case S::DOCTYPEPublicIdentifierSingleQuoted:
    case S::DOCTYPESystemIdentifierDoubleQuoted:
    case S::DOCTYPESystemIdentifierSingleQuoted: {
      const bool pub = state_ == S::DOCTYPEPublicIdentifierDoubleQuoted ||
                       state_ == S::DOCTYPEPublicIdentifierSingleQuoted;
      const int quote = (state_ == S::DOCTYPEPublicIdentifierDoubleQuoted ||
                         state_ == S::DOCTYPESystemIdentifierDoubleQuoted)
                            ? '"'
                            : '\'';
      // The state that saw the opening quote has created this identifier, so the optional holds a
      // value here.
      std::string& id = *(pub ? cur_.publicId : cur_.systemId);
      if (c == quote) {
        state_ = pub ? S::AfterDOCTYPEPublicIdentifier : S::AfterDOCTYPESystemIdentifier;
      } else if (c == 0) {
        id.append(kReplacement);
      } else if (c == '>') {
        // Unlike in attribute values, '>' ends the doctype even inside quotes; what was read of
        // the identifier is kept.
        cur_.forceQuirks = true;
        emitDoctype();
      } else if (c == kEOF) {
        quirksAtEof();
      } else {
        // Identifiers keep their case, while the doctype name is lowercased.
        id.push_back(static_cast<char>(c));
      }
      return;
    }
    case S::AfterDOCTYPEPublicIdentifier:
    case S::BetweenDOCTYPEPublicAndSystemIdentifiers:
      if (isSpace(c)) {
        state_ = S::BetweenDOCTYPEPublicAndSystemIdentifiers;
      } else if (c == '>') {
        emitDoctype();
      } else if (c == '"' || c == '\'') {
        // A quote right after the public identifier is accepted, with or without space between the
        // two.
        cur_.systemId.emplace();
        state_ = c == '"' ? S::DOCTYPESystemIdentifierDoubleQuoted : S::DOCTYPESystemIdentifierSingleQuoted;
      } else if (c == kEOF) {
        quirksAtEof();
      } else {
        cur_.forceQuirks = true;
        reconsume(c);
        state_ = S::BogusDOCTYPE;
      }
      return;
    case S::AfterDOCTYPESystemIdentifier:
      if (isSpace(c)) return;
      if (c == '>') {
        emitDoctype();
      } else if (c == kEOF) {
        quirksAtEof();
      } else {
        reconsume(c);
        state_ = S::BogusDOCTYPE;  // no quirks for this one
      }
      return;
    case S::BogusDOCTYPE:
      // Everything up to '>' is skipped. forceQuirks stays as the state that led here left it,
      // which is why the end of input below does not go through quirksAtEof().
      if (c == '>') {
        emitDoctype();
      } else if (c == kEOF) {
        emitCurrent();
        eof_ = true;
      }
      return;
    default:
      eof_ = true;  // unreachable: every state is handled above
      return;
  }
}

}  // namespace dovira::dictsanitize

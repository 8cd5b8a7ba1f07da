// An HTML tokenizer after the tokenization stage of the WHATWG HTML standard, without tree
// building and with no context element. It yields text, start tag, end tag, self-closing tag,
// comment and doctype tokens; tag and attribute names come in lower case (ASCII), the first of
// duplicate attributes wins, and character references are decoded in text and attribute values.
//
// With no tree builder to do it, the tokenizer switches state after a start tag itself, as the
// standard's tree builder would in a body: RCDATA after title and textarea; RAWTEXT after style,
// xmp, iframe, noembed, noframes and noscript (scripting on); script data after script;
// PLAINTEXT after plaintext. So the content of those elements comes as one text token.
// Everything is HTML content: "<![CDATA[" is read as a bogus comment, and svg or math change
// nothing.
//
// The input is read as bytes. Bytes outside ASCII pass through unchanged (none of them has a
// meaning to the tokenizer), so text and values may hold invalid UTF-8 where the input does;
// callers repair it where they need to. CR and CR LF read as LF, as in the standard's input
// stream. A tokenizer is used by one thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"

namespace dovira::dictsanitize {

enum class TokenType { Text, StartTag, EndTag, SelfClosingTag, Comment, Doctype };

struct Attribute {
  std::string name;
  std::string value;
};

struct Token {
  TokenType type = TokenType::Text;
  // Text: the characters. Tags: the name. Comment: its data. Doctype: the name (empty when
  // missing).
  std::string data;
  std::vector<Attribute> attrs;  // start and self-closing tags only
  // Doctype only.
  bool forceQuirks = false;
  std::optional<std::string> publicId;
  std::optional<std::string> systemId;
};

// The most bytes the tokenizer reads for one token (with the text before it) before it fails.
inline constexpr size_t kMaxBuf = 1048577;

// The end of the input; not a failure.
inline const Error ErrEndOfInput = newError("html: end of input");
// More than the buffer limit for one token.
inline const Error ErrBufferExceeded = newError("html: buffer exceeded");

class Tokenizer {
 public:
  // `input` must outlive the tokenizer unless it holds a CR (then a normalized copy is kept).
  explicit Tokenizer(std::string_view input, size_t maxBuf = kMaxBuf);

  // Reads the next token into `out` (reusing its storage). Returns ErrEndOfInput at the end,
  // ErrBufferExceeded (and then nothing more) when a token is too long.
  Error next(Token& out);

  enum class State {
    Data, RCDATA, RAWTEXT, ScriptData, PLAINTEXT, TagOpen, EndTagOpen, TagName,
    RCDATALessThan, RCDATAEndTagOpen, RCDATAEndTagName,
    RAWTEXTLessThan, RAWTEXTEndTagOpen, RAWTEXTEndTagName,
    ScriptDataLessThan, ScriptDataEndTagOpen, ScriptDataEndTagName,
    ScriptDataEscapeStart, ScriptDataEscapeStartDash, ScriptDataEscaped, ScriptDataEscapedDash,
    ScriptDataEscapedDashDash, ScriptDataEscapedLessThan, ScriptDataEscapedEndTagOpen,
    ScriptDataEscapedEndTagName, ScriptDataDoubleEscapeStart, ScriptDataDoubleEscaped,
    ScriptDataDoubleEscapedDash, ScriptDataDoubleEscapedDashDash,
    ScriptDataDoubleEscapedLessThan, ScriptDataDoubleEscapeEnd,
    BeforeAttributeName, AttributeName, AfterAttributeName, BeforeAttributeValue,
    AttributeValueDoubleQuoted, AttributeValueSingleQuoted, AttributeValueUnquoted,
    AfterAttributeValueQuoted, SelfClosingStartTag, BogusComment, MarkupDeclarationOpen,
    CommentStart, CommentStartDash, Comment, CommentLessThan, CommentLessThanBang,
    CommentLessThanBangDash, CommentLessThanBangDashDash, CommentEndDash, CommentEnd,
    CommentEndBang, DOCTYPE, BeforeDOCTYPEName, DOCTYPEName, AfterDOCTYPEName,
    AfterDOCTYPEPublicKeyword, BeforeDOCTYPEPublicIdentifier,
    DOCTYPEPublicIdentifierDoubleQuoted, DOCTYPEPublicIdentifierSingleQuoted,
    AfterDOCTYPEPublicIdentifier, BetweenDOCTYPEPublicAndSystemIdentifiers,
    AfterDOCTYPESystemKeyword, BeforeDOCTYPESystemIdentifier,
    DOCTYPESystemIdentifierDoubleQuoted, DOCTYPESystemIdentifierSingleQuoted,
    AfterDOCTYPESystemIdentifier, BogusDOCTYPE,
  };

 private:
  int get();
  void reconsume(int c);
  void run();
  void step();
  void newTag(bool end);
  void startAttribute();
  void endAttributeName();
  void emitTag();
  void emitCurrent();
  void newComment();
  void charRef(std::string& dest, bool inAttr);
  void endTagNameIn(State back);

  std::string normalized_;
  std::string_view s_;
  size_t maxBuf_;
  size_t pos_ = 0;
  size_t rawStart_ = 0;
  State state_ = State::Data;

  std::string text_;  // characters not yet returned
  Token cur_;         // the tag, comment or doctype being read
  bool ready_ = false;
  bool eof_ = false;
  bool failed_ = false;
  Token pending_;     // a finished token waiting behind text
  bool havePending_ = false;

  bool endTag_ = false;
  bool selfClosing_ = false;
  std::string* value_ = nullptr;  // where the current attribute's value goes
  std::string dropped_;           // the value of a duplicate attribute
  std::unordered_set<std::string> attrNames_;  // for tags with many attributes
  std::string tmp_;               // the standard's temporary buffer
  std::string lastStartTag_;
};

}  // namespace dovira::dictsanitize

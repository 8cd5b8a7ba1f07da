// Development tool: prints the HTML tokens of standard input, one JSON array a line, for the
// differential check against another tokenizer (scripts/html-differential):
//   ["text", data] ["start", name, [[attr, value], ...], selfClosing] ["end", name]
//   ["comment", data] ["doctype", name, publicId or null, systemId or null, forceQuirks]
// Invalid UTF-8 is written as U+FFFD.
//
//   htmltokens < HTML

#include <iostream>
#include <iterator>
#include <string>

#include "base/json.h"
#include "dictsanitize/tokenizer.h"

int main() {
  using namespace dovira;
  using namespace dovira::dictsanitize;
  std::string html((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  Tokenizer t(html, html.size() + 1);
  Token tok;
  for (;;) {
    Error err = t.next(tok);
    if (err == ErrEndOfInput) return 0;
    if (err) {
      std::cerr << "htmltokens: " << err.text() << "\n";
      return 1;
    }
    json::Value v = json::Value::array();
    switch (tok.type) {
      case TokenType::Text:
        v = {"text", tok.data};
        break;
      case TokenType::StartTag:
      case TokenType::SelfClosingTag: {
        json::Value attrs = json::Value::array();
        for (const auto& a : tok.attrs) attrs.push_back({a.name, a.value});
        v = {"start", tok.data, attrs, tok.type == TokenType::SelfClosingTag};
        break;
      }
      case TokenType::EndTag:
        v = {"end", tok.data};
        break;
      case TokenType::Comment:
        v = {"comment", tok.data};
        break;
      case TokenType::Doctype:
        v = {"doctype", tok.data, tok.publicId ? json::Value(*tok.publicId) : json::Value(),
             tok.systemId ? json::Value(*tok.systemId) : json::Value(), tok.forceQuirks};
        break;
    }
    auto line = json::write(v);
    if (!line) {
      std::cerr << "htmltokens: " << line.error().text() << "\n";
      return 1;
    }
    std::cout << *line << "\n";
  }
}

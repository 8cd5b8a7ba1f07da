// Development tool: sanitises definition HTML read from standard input and prints the result
// as JSON. Images are fetched by their resource key from IMAGEDIR (through the rooted folder
// handle, so no key leaves it); without IMAGEDIR no image is embedded.
//
//   dictsanitize [IMAGEDIR] < HTML

#include <filesystem>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "dictsanitize/sanitize.h"

int main(int argc, char** argv) {
  using namespace dovira;
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    std::cerr << "usage: dictsanitize [IMAGEDIR] < HTML\n";
    return 2;
  }
  std::optional<fs::Dir> images;
  if (argc == 2) {
    std::error_code ec;
    std::string path = std::filesystem::absolute(argv[1], ec).lexically_normal().string();
    auto dir = fs::Dir::open(path);
    if (!dir) {
      std::cerr << "dictsanitize: " << dir.error().text() << "\n";
      return 1;
    }
    images.emplace(std::move(*dir));
  }
  std::string html((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());

  dictsanitize::FetchFunc fetch;
  if (images) {
    fetch = [&](const Context&, const std::string& key) { return images->readFile(key, 8388609); };
  }
  auto r = dictsanitize::Sanitize(Context::background(), html, fetch);
  if (!r) {
    std::cerr << "dictsanitize: " << r.error().text() << "\n";
    return 1;
  }
  json::Value imgs = json::Value::array();
  for (const auto& img : r->Images) {
    imgs.push_back({{"ID", img.ID},
                    {"MIME", img.MIME},
                    {"DataBase64", img.DataBase64},
                    {"Width", img.Width},
                    {"Height", img.Height}});
  }
  json::Value out = {{"Version", r->Version}, {"HTML", r->HTML},     {"Text", r->Text},
                     {"Related", r->Related}, {"Images", imgs},      {"Truncated", r->Truncated}};
  auto text = json::write(out);
  if (!text) {
    std::cerr << "dictsanitize: " << text.error().text() << "\n";
    return 1;
  }
  std::cout << *text << "\n";
  return 0;
}

// A file linked into the executable at build time (see dovira_embed in cmake/Dovira.cmake).
#pragma once

#include <string_view>

namespace dovira {

struct EmbeddedFile {
  std::string_view path;  // relative to the folder it was embedded from, "/"-separated
  std::string_view data;  // the file's bytes; always followed by one NUL byte
};

}  // namespace dovira

// Development tool: reads an .srt or .vtt file and prints its sentence segments (or, with
// --cues, the parsed cues) as JSON, one document on standard output.
//
//   subtitle2json [--cues] [--srt | --vtt] FILE
//
// The format follows the file name (".srt" is SubRip, anything else WebVTT) unless forced.

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "base/json.h"
#include "transcript/transcript.h"
#include "transcript/transcript_json.h"

namespace {

int usage() {
  std::cerr << "usage: subtitle2json [--cues] [--srt | --vtt] FILE\n";
  return 2;
}

bool endsWithSrt(const std::string& path) {
  if (path.size() < 4) return false;
  std::string ext = path.substr(path.size() - 4);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".srt";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace dovira;
  bool cuesOnly = false;
  int forced = -1;  // -1: by name, 0: SubRip, 1: WebVTT
  std::string path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--cues") {
      cuesOnly = true;
    } else if (a == "--srt") {
      forced = 0;
    } else if (a == "--vtt") {
      forced = 1;
    } else if (!a.empty() && a[0] == '-') {
      return usage();
    } else if (path.empty()) {
      path = a;
    } else {
      return usage();
    }
  }
  if (path.empty()) return usage();

  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "subtitle2json: cannot open " << path << "\n";
    return 1;
  }
  // One byte past the limit is enough for the reader to refuse the file.
  std::string data;
  data.resize(transcript::kMaxSubtitleBytes + 1);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(in.gcount()));

  const bool webvtt = forced >= 0 ? forced == 1 : !endsWithSrt(path);
  auto cues = transcript::parse(data, webvtt);
  if (!cues) {
    std::cerr << "subtitle2json: " << cues.error().text() << "\n";
    return 1;
  }
  json::Value out;
  if (cuesOnly) {
    out = transcript::toJson(*cues);
  } else {
    auto segments = transcript::BuildSegments(*cues);
    if (!segments) {
      std::cerr << "subtitle2json: " << segments.error().text() << "\n";
      return 1;
    }
    out = transcript::toJson(*segments);
  }
  auto text = json::write(out);
  if (!text) {
    std::cerr << "subtitle2json: " << text.error().text() << "\n";
    return 1;
  }
  std::cout << *text << "\n";
  return 0;
}

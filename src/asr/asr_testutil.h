// Test helpers of speech recognition: a scratch folder, a fake whisper-cli, 16 kHz WAV files
// and small model files with a test catalogue row.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "asr/models.h"
#include "asr/pcm.h"
#include "base/crypto.h"

namespace dovira::asr::testing {

inline std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void writeAll(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

class Scratch {
 public:
  Scratch() {
    const char* base = std::getenv("DOVIRA_TEST_TMP");
    std::string root = base && *base ? base : "/tmp";
    std::filesystem::create_directories(root);
    std::string tmpl = root + "/asr-test-XXXXXX";
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string dir(const std::string& name) const {
    std::filesystem::create_directories(file(name));
    return file(name);
  }

 private:
  std::string path_;
};

// A whisper-cli stand-in. "--version" prints $FAKE_VERSION (default a 1.9.5 line) and exits
// $FAKE_VERSION_EXIT; a recognition run writes its arguments to $FAKE_ARGS (when set), prints
// the progress lines of $FAKE_PROGRESS, and, with $FAKE_LONG_LINE set, a line of "progress",
// that many blanks and "= 40%" and a line "progress = 60%" on standard error; with $FAKE_ENV it
// writes its environment there; then it acts on
// $FAKE_MODE: "ok" copies $FAKE_JSON to
// the output (default: "canned.json" beside the program), "grow" appends to the output without end, "exit3" fails as a model it cannot load does, "abort" ends on SIGABRT
// as a cut model does (after its progress lines again), "segv" ends on SIGSEGV after an ordinary
// line, "nojson" writes
// nothing, "dir" makes the output a folder, "sleep" sleeps.
inline std::string fakeWhisper(const std::string& dir) {
  std::filesystem::create_directories(dir);
  const std::string p = dir + "/whisper-cli";
  std::ofstream(p) << R"(#!/bin/sh
PATH=/usr/bin:/bin:$PATH
if [ "$1" = "--version" ]; then
  printf '%s\n' "${FAKE_VERSION-whisper.cpp version: 1.9.5}" >&2
  exit "${FAKE_VERSION_EXIT-0}"
fi
out=""
prev=""
for a in "$@"; do
  [ "$prev" = "--output-file" ] && out="$a"
  prev="$a"
done
[ -n "$FAKE_ARGS" ] && printf '%s\n' "$@" > "$FAKE_ARGS"
[ -n "$FAKE_ENV" ] && env > "$FAKE_ENV"
for p in $FAKE_PROGRESS; do printf 'whisper_print_progress_callback: progress = %s%%\n' "$p" >&2; done
if [ -n "$FAKE_LONG_LINE" ]; then
  { printf 'progress'; head -c "$FAKE_LONG_LINE" /dev/zero | tr '\0' ' '; printf '= 40%%\nprogress = 60%%\n'; } >&2
fi
case "${FAKE_MODE-ok}" in
  ok) cat "${FAKE_JSON-$(dirname "$0")/canned.json}" > "$out.json" ;;
  grow) while :; do printf '0123456789012345678901234567890123456789' >> "$out.json"; done ;;
  exit3) printf 'whisper_init_from_file_with_params_no_state: loading model from /m/ggml.bin\nerror: failed to initialize whisper context\n' >&2; exit 3 ;;
  abort) printf 'whisper_model_load: tensor data is not within the file bounds, model is corrupted or incomplete\n' >&2
         for p in $FAKE_PROGRESS; do printf 'whisper_print_progress_callback: progress = %s%%\n' "$p" >&2; done
         kill -ABRT $$ ;;
  segv) printf 'main: processing samples\n' >&2; kill -SEGV $$ ;;
  nojson) ;;
  dir) mkdir "$out.json"; sleep 10 ;;
  sleep) sleep 30 ;;
esac
exit 0
)";
  chmod(p.c_str(), 0755);
  return p;
}

// A 16 kHz mono 16-bit WAV of `ms` milliseconds of silence.
inline std::string writeWav(const std::string& path, int64_t ms) {
  const int64_t n = ms * 16;
  writeAll(path, wavHeader(n) + std::string(static_cast<size_t>(n) * 2, '\0'));
  return path;
}

// Bytes that begin like a whisper model (the "ggml" magic, 80 mel bands), padded to `size`.
inline std::string modelBytes(int64_t size, char fill = 'm') {
  std::string b(static_cast<size_t>(size), fill);
  const uint32_t words[11] = {0x67676d6cU, 51864, 1500, 512, 8, 6, 448, 512, 8, 6, 80};
  std::memcpy(b.data(), words, std::min<size_t>(sizeof(words), b.size()));
  return b;
}

// A catalogue row for `bytes` under `filename`.
inline Model testModel(const std::string& id, const std::string& filename, const std::string& bytes) {
  Model m;
  m.ID = id;
  m.Filename = filename;
  m.Size = static_cast<int64_t>(bytes.size());
  m.SHA256 = sha256Hex(bytes);
  m.HintKey = "asr.model.test";
  return m;
}

}  // namespace dovira::asr::testing

// Test helper: runs a fixed sequence of imports and an uninstall in a data directory and, when
// asked, kills itself at the Nth mutating operation (files and the manager's store writes).
//   dictinstall_crash_child DATA_DIR STOP_AT   (STOP_AT 0: run to the end)
// Prints the number of mutating operations seen when it reaches the end.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dictinstall/files.h"
#include "dictinstall/manager_testutil.h"

using namespace dovira;
using namespace dovira::dictinstall;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string dir = argv[1];
  const long stopAt = std::strtol(argv[2], nullptr, 10);
  static std::atomic<long> ops{0};
  dictinstall::test_seam::setFileHook([stopAt](std::string_view) -> Error {
    if (++ops == stopAt) ::raise(SIGKILL);
    return {};
  });
  auto s = store::Store::Open(Context::background(), dir + "/dovira.db");
  if (!s) return 3;
  FakeClock clock(1700000000000);
  auto m = Manager::Open(Context::background(), dir, &*s, "0.1.0", {}, &clock);
  if (!m) {
    std::fprintf(stderr, "open: %s\n", m.error().text().c_str());
    return 4;
  }
  const std::string in = dir + "/in/";
  const std::vector<std::vector<std::string>> imports = {
      {in + "words.csv"},
      {in + "Book.ifo", in + "Book.idx", in + "Book.dict", in + "Book.syn"},
      {in + "pack.dovira-data"},
      {in + "pack2.dovira-data"},
  };
  std::string csvDict;
  for (const auto& files : imports) {
    auto j = testing::importFiles(**m, files);
    if (j.State != "completed") {
      std::fprintf(stderr, "import %s: %s %s\n", files[0].c_str(), j.State.c_str(), j.ErrorCode.value_or("").c_str());
      return 5;
    }
    if (csvDict.empty()) csvDict = *j.DictionaryID;
  }
  auto u = (*m)->Uninstall(Context::background(), csvDict);
  if (!u) return 6;
  auto uj = testing::waitJob(**m, *u);
  if (uj.State != "completed" || uj.CleanupRequired) return 7;
  (void)(*m)->Close();
  std::printf("%ld\n", ops.load());
  return 0;
}

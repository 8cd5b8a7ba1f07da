// Development tool: replays review histories through the scheduler, one per line.
//
//   fsrs_replay < histories.jsonl > states.jsonl
//
// Each input line is {"reviews":[{"id":"…","at":<Unix ms>,"grade":1-4}, …]} (other members
// ignored); each output line is the replayed state {"dueAt","lastReviewAt","reps","lapses",
// "stability","difficulty","state"}, or {"error":"…"} for a line that could not be replayed.
// Blank lines are skipped. Exit status 1 when any line failed, 2 on a read or write error.

#include <cstdio>
#include <iostream>
#include <string>

#include "base/json.h"
#include "scheduler/replay_json.h"

int main(int argc, char**) {
  using namespace dovira;
  if (argc > 1) {
    std::cerr << "usage: fsrs_replay < histories.jsonl\n";
    return 2;
  }
  std::ios::sync_with_stdio(false);
  bool failed = false;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto out = scheduler::ReplayJSONLine(line);
    if (out) {
      std::cout << *out << '\n';
      continue;
    }
    failed = true;
    json::Value err = json::Value::object();
    err["error"] = out.error().text();
    std::cout << json::write(err).valueOr("{\"error\":\"\"}") << '\n';
  }
  std::cout.flush();
  if (std::cin.bad() || !std::cout) {
    std::cerr << "fsrs_replay: read or write error\n";
    return 2;
  }
  return failed ? 1 : 0;
}

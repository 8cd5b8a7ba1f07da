// Tests only: a drive that stops answering, for real. Mounts tests/e2e/stallfs.py (FUSE) over a
// folder: the test lists which files' stat and open, or reads, hang until the drive is taken away,
// and waits until the program under test is stuck in one. Needs root and /dev/fuse; `Mount` says
// why it cannot run otherwise, for the test to skip. As on a real share, a look that hangs in a
// folder holds every other look up in that folder (the kernel serialises a FUSE folder's lookups):
// keep the files that must still answer in folders of their own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace dovira::testing {

class StallDrive {
 public:
  // Shows `backing` at `mount` (both made if missing).
  static Result<std::unique_ptr<StallDrive>> Mount(const std::string& backing, const std::string& mount);
  // Ends the drive (the hung calls fail) and takes the mount away.
  ~StallDrive();
  StallDrive(const StallDrive&) = delete;
  StallDrive& operator=(const StallDrive&) = delete;

  const std::string& mount() const { return mount_; }
  // Patterns relative to the mount: every look at a matching file (stat, open, read) hangs; or
  // only its reads hang; or its reads fail with EIO. `Answer` clears them all. HangLooks("")
  // hangs the looks at the mount's own root (a share whose root stopped answering).
  void HangLooks(const std::string& pattern);
  void HangReads(const std::string& pattern);
  void FailReads(const std::string& pattern);
  // Every change of a matching file hangs (its creation, writes, sync, rename, removal; mkdir and
  // rmdir of a folder), while looks and reads answer.
  void HangWrites(const std::string& pattern);
  // The same, except that once `Answer` takes the pattern away each hung change is carried out, as
  // on a drive whose writes land late, after the program gave up waiting for them.
  void HangWritesLate(const std::string& pattern);
  // A matching file or folder answers at once but is refused as its permissions would refuse it
  // (EACCES): its opens, a check that it can be written (access), its removal and its renaming.
  void Refuse(const std::string& pattern);
  void Answer();
  // Answers, and lets the calls of this process already hung in the drive return (a FUSE call
  // returns only once its thread is interrupted; each such thread is, with a signal that does
  // nothing else): a drive that comes back.
  void Release();
  // Waits until a call of `rel` is hung in the drive (false after `limit`, which only turns a
  // hang of the test into a failure).
  bool WaitStalled(const std::string& rel, std::chrono::seconds limit = std::chrono::seconds(120));
  // Waits until any call of this drive is hung; the file it hangs on (relative to the mount), or
  // nothing after `limit`.
  std::optional<std::string> WaitAnyStall(std::chrono::seconds limit = std::chrono::seconds(120));
  // Interrupts the calls of this process hung in the drive without answering: each returns EINTR,
  // and one that is tried again meets the drive's list as it stands.
  void Interrupt();
  // How many calls of `rel` have hung in the drive so far; and a wait until the calls of `rels`
  // have hung `count` times in all (false after `limit`).
  int Stalls(const std::string& rel);
  bool WaitStalls(const std::vector<std::string>& rels, int count, std::chrono::seconds limit = std::chrono::seconds(120));

 private:
  StallDrive() = default;
  void add(const std::string& line);
  void readLines(int fd);

  std::string mount_, list_;
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

}  // namespace dovira::testing

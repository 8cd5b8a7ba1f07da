#include "base/rwlock.h"

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <thread>

#include <gtest/gtest.h>

namespace dovira {
namespace {

using namespace std::chrono_literals;

// Spins until `cond` holds, failing the test after a generous limit instead of hanging.
template <class F>
bool eventually(F cond) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(RWLockTest, SharedHoldersCoexistAndExcludeWriters) {
  RWLock l;
  ASSERT_TRUE(l.try_lock_shared());
  ASSERT_TRUE(l.try_lock_shared());
  EXPECT_FALSE(l.try_lock());
  l.unlock_shared();
  EXPECT_FALSE(l.try_lock());
  l.unlock_shared();
  ASSERT_TRUE(l.try_lock());
  EXPECT_FALSE(l.try_lock());
  EXPECT_FALSE(l.try_lock_shared());
  l.unlock();
  std::shared_lock<RWLock> s(l);  // the standard wrappers work with it
  EXPECT_TRUE(s.owns_lock());
}

TEST(RWLockTest, WaitingWriterHoldsBackNewReaders) {
  RWLock l;
  std::atomic<int> order{0};
  std::atomic<int> writerAt{0}, readerAt{0};
  std::atomic<bool> readerIn{false};

  l.lock_shared();  // a reader holds it
  std::thread writer([&] {
    l.lock();
    writerAt = ++order;
    std::this_thread::sleep_for(20ms);
    l.unlock();
  });
  // Once the writer waits, a new shared request is refused although only readers hold the lock.
  ASSERT_TRUE(eventually([&] {
    if (!l.try_lock_shared()) return true;
    l.unlock_shared();
    return false;
  }));
  std::thread reader([&] {
    l.lock_shared();
    readerIn = true;
    readerAt = ++order;
    l.unlock_shared();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(readerIn.load()) << "a new reader overtook the waiting writer";
  EXPECT_EQ(writerAt.load(), 0);
  l.unlock_shared();  // the first reader leaves: the writer goes, then the new reader
  writer.join();
  reader.join();
  EXPECT_EQ(writerAt.load(), 1);
  EXPECT_EQ(readerAt.load(), 2);
}

// A writer that gives up waiting owns nothing, and the readers it held back go again: a shutdown
// that stops waiting for a hung call must not shut every later reader out.
TEST(RWLockTest, AWriterThatGivesUpLetsTheReadersIn) {
  RWLock l;
  l.lock_shared();  // a call that never ends
  // The writer must be seen waiting before it gives up; its patience grows until it was, so a
  // writer's thread that starts late only makes the test take longer.
  bool seenWaiting = false;
  for (auto patience = 50ms; patience <= 60s && !seenWaiting; patience *= 2) {
    std::atomic<bool> gaveUp{false}, ended{false};
    std::thread writer([&] {
      gaveUp = !l.try_lock_until(std::chrono::steady_clock::now() + patience);
      ended = true;
    });
    // A reader that comes while the writer waits, held back behind it.
    ASSERT_TRUE(eventually([&] {
      if (!l.try_lock_shared()) return seenWaiting = true;
      l.unlock_shared();
      return ended.load();
    }));
    std::atomic<bool> readerIn{false};
    std::thread reader([&] {
      l.lock_shared();
      readerIn = true;
      l.unlock_shared();
    });
    writer.join();
    EXPECT_TRUE(gaveUp.load());
    EXPECT_TRUE(eventually([&] { return readerIn.load(); })) << "the reader stayed held back";
    reader.join();
  }
  EXPECT_TRUE(seenWaiting);
  EXPECT_FALSE(l.try_lock());
  l.unlock_shared();
  // Free, it is taken at once.
  EXPECT_TRUE(l.try_lock_until(std::chrono::steady_clock::now() + 10s));
  l.unlock();
}

TEST(RWLockTest, ManyThreadsKeepExclusion) {
  RWLock l;
  int shared = 0;
  std::atomic<int> readersInside{0};
  std::atomic<bool> broken{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if ((i + t) % 4 == 0) {
          std::unique_lock<RWLock> g(l);
          if (readersInside.load() != 0) broken = true;
          ++shared;
        } else {
          std::shared_lock<RWLock> g(l);
          ++readersInside;
          (void)shared;
          --readersInside;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_FALSE(broken.load());
  EXPECT_EQ(shared, 8 * 500);
}

// The last holder may hand the lock to a thread that destroys it at once (a shutdown taking
// the lock exclusively, then freeing its owner): releasing must not touch the lock afterwards.
TEST(RWLockTest, NewHolderMayDestroyTheLockAtOnce) {
  for (int i = 0; i < 300; ++i) {
    auto* l = new RWLock;
    l->lock_shared();
    std::thread reader([l] { l->unlock_shared(); });
    l->lock();  // waits for the reader, or takes the lock while it is still leaving
    l->unlock();
    delete l;
    reader.join();

    l = new RWLock;
    l->lock();
    std::thread writer([l] { l->unlock(); });
    l->lock_shared();
    l->unlock_shared();
    delete l;
    writer.join();
  }
}

}  // namespace
}  // namespace dovira

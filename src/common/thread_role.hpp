// A debug-build check of a real-time type's thread contract, as cubeb's ring
// buffer does it: the first call of a side records the caller's thread, and
// every later call asserts that it comes from the same thread. A side whose
// holder can change (a capture source built later takes the role over) passes
// the holder's key; the first call under a new key records afresh. Copying or
// moving the owning object hands it on, so the copy records afresh too.
// Release builds keep nothing and check nothing.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <thread>

namespace vrn {

class ThreadRole {
 public:
  ThreadRole() = default;
  ThreadRole(const ThreadRole&) noexcept {}
  ThreadRole& operator=(const ThreadRole&) noexcept {
#ifndef NDEBUG
    thread_.store(std::thread::id{}, std::memory_order_relaxed);
#endif
    return *this;
  }

  // On the side's own thread; real-time safe (no lock, no allocation).
  void check([[maybe_unused]] std::uint64_t holder = 0) noexcept {
#ifndef NDEBUG
    const std::thread::id caller = std::this_thread::get_id();
    const std::thread::id recorded = thread_.load(std::memory_order_relaxed);
    if (recorded == std::thread::id{} || holder_.load(std::memory_order_relaxed) != holder) {
      holder_.store(holder, std::memory_order_relaxed);
      thread_.store(caller, std::memory_order_relaxed);
      return;
    }
    assert(recorded == caller && "called from a thread that does not hold this role");
#endif
  }

 private:
#ifndef NDEBUG
  std::atomic<std::uint64_t> holder_{0};
  std::atomic<std::thread::id> thread_{};
#endif
};

}  // namespace vrn

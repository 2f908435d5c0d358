/*
 * Replaces the global allocation functions and, where possible, `pthread_mutex_lock` with versions
 * that bump a per-thread counter before doing the real work. A probe only remembers the counters
 * at its construction and reports the difference, so probes can nest and do not disturb each
 * other. It has to be read on the thread that created it, because another thread would subtract
 * from its own counters.
 */
#include "support/realtime_probe.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

thread_local std::uint64_t t_allocations = 0;
thread_local std::uint64_t t_mutex_locks = 0;

void* counted_allocation(std::size_t size, std::size_t alignment = 0) {
  ++t_allocations;
  // `malloc(0)` may return null, which would be taken for exhaustion below, while `operator new`
  // must give a non-null pointer for size 0.
  if (size == 0)
    size = 1;
  void* memory = nullptr;
  // `malloc` already satisfies alignments up to that of `max_align_t`; the default 0 takes that
  // path too. Larger ones need `posix_memalign`, whose memory is also released with `free`, so all
  // the delete operators can be alike.
  if (alignment > alignof(std::max_align_t)) {
    if (posix_memalign(&memory, alignment, size) != 0)
      memory = nullptr;
  } else {
    memory = std::malloc(size);
  }
  if (memory == nullptr)
    throw std::bad_alloc();
  return memory;
}

}  // namespace

void* operator new(std::size_t size) {
  return counted_allocation(size);
}
void* operator new[](std::size_t size) {
  return counted_allocation(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return counted_allocation(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return counted_allocation(size, static_cast<std::size_t>(alignment));
}
// The attempt is counted even when it fails and null is returned.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_allocation(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete[](void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::align_val_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept {
  std::free(memory);
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kCountsLocks = false;
#else
constexpr bool kCountsLocks = true;
using MutexLock = int (*)(pthread_mutex_t*);
// Looked up without a function-local static, whose guard could lock.
std::atomic<MutexLock> g_real_mutex_lock{nullptr};
// Threads that arrive here together may each do the lookup, but they store the same address, so
// the race is harmless.
MutexLock real_mutex_lock() {
  MutexLock real = g_real_mutex_lock.load(std::memory_order_acquire);
  if (real == nullptr) {
    // `RTLD_NEXT` finds the definition after this one in the search order; a plain call by name
    // would come back to the wrapper and recurse without end.
    real = reinterpret_cast<MutexLock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    g_real_mutex_lock.store(real, std::memory_order_release);
  }
  return real;
}
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  ++t_mutex_locks;
  return real_mutex_lock()(mutex);
}
#endif

namespace vrn::test {

RealtimeProbe::RealtimeProbe()
    : allocations_at_start_(t_allocations), locks_at_start_(t_mutex_locks) {}
RealtimeProbe::~RealtimeProbe() = default;

std::uint64_t RealtimeProbe::allocations() const {
  return t_allocations - allocations_at_start_;
}
std::uint64_t RealtimeProbe::mutex_locks() const {
  return t_mutex_locks - locks_at_start_;
}
bool RealtimeProbe::counts_mutex_locks() {
  return kCountsLocks;
}

}  // namespace vrn::test

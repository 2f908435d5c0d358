// Counts heap allocations and mutex locks made by the calling thread while a
// probe is alive, to show that a real-time path does neither. Linking this
// replaces the global operator new/delete of the test program and, outside
// ThreadSanitizer builds (whose runtime owns the lock functions), interposes
// pthread_mutex_lock. Test modules that use it are listed in
// tests/CMakeLists.txt; their tests must not replace the allocator themselves.
#pragma once

#include <cstdint>

namespace vrn::test {

class RealtimeProbe {
 public:
  RealtimeProbe();
  ~RealtimeProbe();
  RealtimeProbe(const RealtimeProbe&) = delete;
  RealtimeProbe& operator=(const RealtimeProbe&) = delete;

  std::uint64_t allocations() const;
  std::uint64_t mutex_locks() const;
  // False in builds where lock counting is not possible.
  static bool counts_mutex_locks();

 private:
  std::uint64_t allocations_at_start_;
  std::uint64_t locks_at_start_;
};

}  // namespace vrn::test

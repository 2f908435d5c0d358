/*
 * Replaces malloc and its relatives for the whole test binary with versions that add one to a
 * per-thread counter and forward to glibc. free is left alone, since the memory still comes from
 * glibc's heap. A caller reads the count before and after its work and takes the difference; in
 * sanitizer builds that is 0 whatever the work does, so ask counts_c_heap() first.
 */
#include "c_heap_counter.hpp"

#include <cerrno>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

namespace vrn::test {
bool counts_c_heap() {
  return false;
}
std::uint64_t c_heap_allocations() {
  return 0;
}
}  // namespace vrn::test

#else

namespace {
thread_local std::uint64_t t_c_allocations = 0;
}

// glibc's own entry points, which the replacements below forward to.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);

void* malloc(std::size_t size) {
  ++t_c_allocations;
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  ++t_c_allocations;
  return __libc_calloc(count, size);
}
void* realloc(void* memory, std::size_t size) {
  ++t_c_allocations;
  return __libc_realloc(memory, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
  ++t_c_allocations;
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  ++t_c_allocations;
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  ++t_c_allocations;
  // The alignment must be a power of two, which shares no bit with the number below it: 24 & 23 is
  // 16, so 24 is refused. The size test also catches 0.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0)
    return EINVAL;
  void* memory = __libc_memalign(alignment, size);
  if (memory == nullptr)
    return ENOMEM;
  *out = memory;
  return 0;
}
}

namespace vrn::test {
bool counts_c_heap() {
  return true;
}
std::uint64_t c_heap_allocations() {
  return t_c_allocations;
}
}  // namespace vrn::test

#endif

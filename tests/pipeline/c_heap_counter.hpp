// Counts C heap allocations (malloc and friends) made by the calling thread,
// which the operator new counter of the real-time probe does not see: C
// libraries such as the resampler allocate with malloc. Not available under
// the sanitizers, whose runtimes own malloc.
#pragma once

#include <cstdint>

namespace vrn::test {

bool counts_c_heap();
std::uint64_t c_heap_allocations();

}  // namespace vrn::test

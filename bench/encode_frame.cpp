// encode_frame on 4096-sample frames: bytes of samples encoded per second and
// heap allocations per call (counted by the replaced global operator new).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "protocol/audio_message.hpp"

namespace {

// Constant-initialized, so allocations made by other static initializers already count. The total
// covers the whole process; only the difference between two readings is meaningful.
std::atomic<std::int64_t> g_allocations{0};

}  // namespace

// Kept out of line, all three: where GCC inlines them into a caller it pairs
// this malloc or free with the caller's new or delete and takes the pair for a
// mismatched allocation and release.
[[gnu::noinline]] void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size))
    return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

void BM_EncodeFrame(benchmark::State& state) {
  std::vector<std::int16_t> samples(static_cast<std::size_t>(state.range(0)));
  std::mt19937 random(1);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  for (auto& s : samples)
    s = static_cast<std::int16_t>(sample(random));

  // Read after the samples are filled, so the vector's own allocation stays out of the count.
  const std::int64_t allocations_before = g_allocations.load();
  for (auto _ : state) {
    std::string message = vrn::protocol::encode_frame(vrn::Channel::You, samples);
    benchmark::DoNotOptimize(message.data());
  }
  const std::int64_t allocations = g_allocations.load() - allocations_before;
  // Counts input samples, not the encoded message: 4096 samples make 8192 bytes per iteration.
  state.SetBytesProcessed(state.iterations() * state.range(0) *
                          static_cast<std::int64_t>(sizeof(std::int16_t)));
  state.counters["allocs_per_call"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EncodeFrame)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();

// Throughput of the memory-overwrite clearing against memset over the same free memory of a
// simulated platform. Run by hand; bytes per second are the free bytes cleared per pass.
#include <benchmark/benchmark.h>

#include <cstring>

#include "sim/firmware/platform.h"
#include "tcg2-driver/core/driver_state.h"
#include "tcg2-driver/core/driver_state_host.h"
#include "tcg2-driver/policy/memory_overwrite.h"

namespace {

// 64 MiB as pages; with 4 KiB UEFI pages, that is 16384 pages, all of them high memory.
constexpr uint64_t kArenaPages = 64 * 1024 * 1024 / EFI_PAGE_SIZE;

sim::Platform& BenchPlatform() {
  // Built once on first use and never freed, so every benchmark clears the same memory. The load
  // state is restored before the table pointers are set, so the pointers set after it stay in
  // place.
  static sim::Platform* platform = [] {
    sim::PlatformConfig config;
    config.Memory.LowPages = 0;
    config.Memory.HighPages = kArenaPages;
    auto* p = new sim::Platform(config);
    RestoreDriverLoadState();
    DriverState.SystemTable = p->SystemTable();
    DriverState.BootServices = p->BootServices();
    DriverState.RuntimeServices = p->RuntimeServices();
    return p;
  }();
  return *platform;
}

// Only conventional memory counts toward the bytes reported.
uint64_t FreeBytes() {
  uint64_t bytes = 0;
  for (const sim::MemoryRange& r : BenchPlatform().Memory().Map()) {
    if (r.Type == EfiConventionalMemory) bytes += r.Pages * EFI_PAGE_SIZE;
  }
  return bytes;
}

void ClearSystemMemoryPass(benchmark::State& State) {
  const uint64_t bytes = FreeBytes();
  for (auto _ : State) {
    // A failed clear marks the run as an error rather than stopping the benchmark binary.
    if (EFI_ERROR(ClearSystemMemory())) State.SkipWithError("ClearSystemMemory failed");
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * bytes));
}
BENCHMARK(ClearSystemMemoryPass)->Unit(benchmark::kMillisecond);

void MemsetPass(benchmark::State& State) {
  const uint64_t bytes = FreeBytes();
  for (auto _ : State) {
    for (const sim::MemoryRange& r : BenchPlatform().Memory().Map()) {
      // Writes straight through r.Start, with the range's address used as a host pointer, the same
      // memory ClearSystemMemory clears.
      if (r.Type == EfiConventionalMemory) std::memset(reinterpret_cast<void*>(r.Start), 0, r.Pages * EFI_PAGE_SIZE);
    }
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * bytes));
}
BENCHMARK(MemsetPass)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

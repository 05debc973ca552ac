// Throughput of the four engines against OpenSSL's EVP digests on the same buffers, with the
// ratio engine/OpenSSL (above 1: the engine is faster) printed after the usual table. Not part of
// the tests: run it by hand on an optimised build.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tcg2-driver/digest/sha1.h"
#include "tcg2-driver/digest/sha256.h"
#include "tcg2-driver/digest/sha512.h"

namespace {

const size_t SIZES[] = {1024, 64 * 1024, 1024 * 1024};

struct Algorithm {
  const char* Name;
  const EVP_MD* (*Reference)();
  // One whole digest of Length bytes with our engine.
  void (*Digest)(const UINT8* Data, UINT32 Length, UINT8* Out);
};

const Algorithm ALGORITHMS[] = {
    {"SHA-1", EVP_sha1,
     [](const UINT8* d, UINT32 n, UINT8* out) {
       SHA1_STATE s;
       Sha1Begin(&s);
       Sha1Append(&s, d, n);
       Sha1End(out, &s);
     }},
    {"SHA-256", EVP_sha256,
     [](const UINT8* d, UINT32 n, UINT8* out) {
       SHA256_STATE s;
       Sha256Begin(&s);
       Sha256Append(&s, d, n);
       Sha256End(&s, out);
     }},
    {"SHA-384", EVP_sha384,
     [](const UINT8* d, UINT32 n, UINT8* out) {
       SHA512_STATE s;
       Sha384Begin(&s);
       Sha512Append(&s, d, n);
       Sha384End(&s, out);
     }},
    {"SHA-512", EVP_sha512,
     [](const UINT8* d, UINT32 n, UINT8* out) {
       SHA512_STATE s;
       Sha512Begin(&s);
       Sha512Append(&s, d, n);
       Sha512End(&s, out);
     }},
};

std::vector<UINT8> Buffer(size_t Length) {
  std::vector<UINT8> b(Length);
  for (size_t i = 0; i < Length; ++i) b[i] = static_cast<UINT8>(i * 131 + 7);
  return b;
}

std::string RunName(const Algorithm& A, const char* Who, size_t Size) {
  return std::string(A.Name) + "/" + Who + "/" + std::to_string(Size);
}

// Prints the usual table and keeps each benchmark's best CPU time per iteration for the ratios
// (with --benchmark_repetitions=N, the fastest repetition: the least disturbed by other load).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_None) {}
  std::map<std::string, double> Times;
  void ReportRuns(const std::vector<Run>& Runs) override {
    for (const Run& run : Runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const auto known = Times.find(run.benchmark_name());
      const double time = run.GetAdjustedCPUTime();
      if (known == Times.end() || time < known->second) Times[run.benchmark_name()] = time;
    }
    ConsoleReporter::ReportRuns(Runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  for (const Algorithm& a : ALGORITHMS) {
    for (size_t size : SIZES) {
      benchmark::RegisterBenchmark(RunName(a, "engine", size).c_str(), [&a, size](benchmark::State& state) {
        const std::vector<UINT8> data = Buffer(size);
        UINT8 out[64];
        for (auto _ : state) {
          a.Digest(data.data(), static_cast<UINT32>(size), out);
          benchmark::DoNotOptimize(out);
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
      });
      benchmark::RegisterBenchmark(RunName(a, "openssl", size).c_str(), [&a, size](benchmark::State& state) {
        const std::vector<UINT8> data = Buffer(size);
        UINT8 out[64];
        unsigned int outSize = 0;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        for (auto _ : state) {
          EVP_DigestInit_ex(ctx, a.Reference(), nullptr);
          EVP_DigestUpdate(ctx, data.data(), size);
          EVP_DigestFinal_ex(ctx, out, &outSize);
          benchmark::DoNotOptimize(out);
        }
        EVP_MD_CTX_free(ctx);
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
      });
    }
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n%-8s %10s %14s %14s %8s\n", "digest", "bytes", "engine MB/s", "OpenSSL MB/s", "ratio");
  for (const Algorithm& a : ALGORITHMS) {
    for (size_t size : SIZES) {
      const auto engine = reporter.Times.find(RunName(a, "engine", size));
      const auto reference = reporter.Times.find(RunName(a, "openssl", size));
      if (engine == reporter.Times.end() || reference == reporter.Times.end()) continue;
      // CPU nanoseconds per digest of `size` bytes.
      std::printf("%-8s %10zu %14.1f %14.1f %7.2fx\n", a.Name, size, size * 1e3 / engine->second,
                  size * 1e3 / reference->second, reference->second / engine->second);
    }
  }
  return 0;
}

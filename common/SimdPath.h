// Which implementation of the filterbank's inner loops runs: the scalar chain (the reference,
// one filter at a time), or the vector kernels, which run four filters side by side and give
// every accumulator value identical to the scalar chain's.
//
// The vector kernels are built twice on x86-64: once for the SSE2 baseline every x86-64 CPU has,
// once for AVX2 (256-bit lanes, with fused multiply-add and contraction kept off, because a
// fused product rounds once where the scalar chain rounds twice). On other CPUs the same
// kernels are built once, for whatever vector unit the compiler targets ("portable").
// Flush-to-zero and denormals-are-zero are never set: they would change results.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

enum class SimdPath : std::int32_t {
  scalar,    // the reference chain
  baseline,  // vector kernels for the baseline instruction set (SSE2 on x86-64)
  avx2,      // vector kernels for AVX2 (x86-64 only, when the CPU has it)
};

// Name used in DUNMOREL_SIMD and in reports: "scalar", "sse2" (or "portable" off x86-64), "avx2".
std::string_view SimdPathName(SimdPath path);

// The path named by `name` ("scalar", "sse2" or "portable", "avx2"); nothing for an unknown name.
std::optional<SimdPath> SimdPathParse(std::string_view name);

// Whether this build and this CPU can run `path`.
bool SimdPathAvailable(SimdPath path);

// The fastest path this CPU runs.
SimdPath SimdPathBest();

// The path to use: the one DUNMOREL_SIMD names when it is set and available, else the fastest.
// `ignored` (when given) is set to true when DUNMOREL_SIMD is set but names no path or one this
// CPU cannot run.
SimdPath SimdPathFromEnvironment(bool* ignored = nullptr);

/*
 * Turns a path into its name and back, and picks the one to run. A request from the environment
 * goes through SimdPathParse and then SimdPathAvailable, and one that fails either ends at
 * SimdPathBest.
 */
#include "common/SimdPath.h"

#include <cstdlib>

#if defined(__x86_64__) || defined(_M_X64)
#define DUNMOREL_X86_64 1
#endif

std::string_view SimdPathName(SimdPath path) {
  switch (path) {
    case SimdPath::scalar:
      return "scalar";
    case SimdPath::baseline:
#ifdef DUNMOREL_X86_64
      return "sse2";
#else
      return "portable";
#endif
    case SimdPath::avx2:
      return "avx2";
  }
  return "scalar";
}

std::optional<SimdPath> SimdPathParse(std::string_view name) {
  // Matches exactly, case included, against the names this build gives: "portable" parses only off
  // x86-64, "sse2" only on it.
  for (SimdPath p : {SimdPath::scalar, SimdPath::baseline, SimdPath::avx2}) {
    if (name == SimdPathName(p)) {
      return p;
    }
  }
  return std::nullopt;
}

bool SimdPathAvailable(SimdPath path) {
  switch (path) {
    case SimdPath::scalar:
    case SimdPath::baseline:
      return true;
    case SimdPath::avx2:
#ifdef DUNMOREL_X86_64
      return __builtin_cpu_supports("avx2") != 0;
#else
      return false;
#endif
  }
  return false;
}

SimdPath SimdPathBest() {
  return SimdPathAvailable(SimdPath::avx2) ? SimdPath::avx2 : SimdPath::baseline;
}

SimdPath SimdPathFromEnvironment(bool* ignored) {
  if (ignored != nullptr) {
    *ignored = false;
  }
  const char* text = std::getenv("DUNMOREL_SIMD");
  // An empty variable counts as unset, so it leaves ignored false.
  if (text == nullptr || *text == '\0') {
    return SimdPathBest();
  }
  const std::optional<SimdPath> asked = SimdPathParse(text);
  if (asked && SimdPathAvailable(*asked)) {
    return *asked;
  }
  if (ignored != nullptr) {
    *ignored = true;
  }
  return SimdPathBest();
}

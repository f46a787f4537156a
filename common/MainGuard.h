// The outermost frame of every program but the player: an exception that escapes the program's
// body (memory exhausted while the command line is parsed, a library's own error) ends it with
// one line on stderr and status 1, as any other failure, instead of an abort with a core dump.
#pragma once

#include <cstdio>
#include <exception>
#include <new>

template <class Body>
int MainGuard(const char* program, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: not enough memory\n", program);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: an unexpected error ended the program\n", program);
  }
  return 1;
}

// An allocator whose value-less construction default-initialises: a std::vector of doubles
// sized with it (resize(n), or the constructor with a count) leaves its elements as the memory
// had them instead of writing zeros. For large tables that are always written before they are
// read: zeroing them wrote every page of them at start, each page a fault of its own, where
// most are never used in a short run.
#pragma once

#include <memory>
#include <new>
#include <utility>
#include <vector>

template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() noexcept = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}  // NOLINT: converting
  template <class U>
  void construct(U* p) noexcept(noexcept(::new (static_cast<void*>(p)) U)) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// A vector whose resize leaves new elements uninitialised (for trivial T).
template <class T>
using UninitialisedVector = std::vector<T, DefaultInitAllocator<T>>;

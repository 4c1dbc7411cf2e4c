// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// A buffer of bytes left unset when made, for the run's chunks.
namespace rewrite {

// Allocates like std::allocator but leaves new elements uninitialised, so
// growing a buffer that is about to be filled by a read does not first
// write zeros over every page.
template <typename T>
struct default_init_allocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = default_init_allocator<U>;
  };
  using std::allocator<T>::allocator;
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Bytes read from or written to a file, a chunk at a time; one such buffer
// serves every file of a run.
using byte_buffer = std::vector<std::uint8_t, default_init_allocator<std::uint8_t>>;

}  // namespace rewrite

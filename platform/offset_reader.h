// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include "platform/file_system.h"

namespace platform {

// Reads an open file it does not own (`Handle`: a descriptor, a handle)
// from offset 0 on, at an offset of its own: the file's own position says
// nothing (a rewrite's) and is left alone. `StateOf` takes the file's
// state; `ReadSomeAt` reads at an offset as many bytes as one call of the
// system gives, 0 at the end.
template <class Handle, std::error_code (*StateOf)(Handle, file_state&),
          std::error_code (*ReadSomeAt)(Handle, std::uint64_t, std::span<std::uint8_t>,
                                        std::size_t&)>
class offset_reader final : public file_reader {
 public:
  explicit offset_reader(Handle file) : m_file(file) {}

  std::error_code state(file_state& out) override { return StateOf(m_file, out); }

  std::error_code read(std::span<std::uint8_t> out, std::size_t& read) override {
    if (std::error_code ec = ReadSomeAt(m_file, m_offset, out, read)) return ec;
    m_offset += read;
    return {};
  }

 private:
  Handle m_file;
  std::uint64_t m_offset = 0;
};

}  // namespace platform

// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "platform/file_system.h"

// Whole-file reads, rewrites and backups made of the directory's
// primitives, for the tests of the real file systems.
namespace test_support {

inline std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The whole content of `name`, read through open_for_reading.
inline std::error_code read_all(platform::directory& d, const std::string& name, std::string& out) {
  std::unique_ptr<platform::file_reader> reader;
  if (std::error_code ec = d.open_for_reading(name, reader)) return ec;
  out.clear();
  std::uint8_t chunk[4096];
  for (;;) {
    std::size_t n = 0;
    if (std::error_code ec = reader->read(chunk, n)) return ec;
    if (n == 0) return {};
    out.append(chunk, chunk + n);
  }
}

// Rewrites `name` with `data` in one write at offset 0.
inline std::error_code rewrite(platform::directory& d, const std::string& name,
                               const std::string& data) {
  std::unique_ptr<platform::file_rewriter> rewriter;
  if (std::error_code ec = d.open_for_rewrite(name, rewriter)) return ec;
  if (std::error_code ec = rewriter->reserve(data.size())) return ec;
  if (std::error_code ec = rewriter->write_at(0, as_bytes(data))) return ec;
  return rewriter->finish();
}

// Backs `name` up as `backup_name`, with a small scratch buffer.
inline std::error_code back_up(platform::directory& d, const std::string& name,
                               const std::string& backup_name) {
  std::uint8_t scratch[16];
  return d.copy_to_backup(name, backup_name, scratch);
}

}  // namespace test_support

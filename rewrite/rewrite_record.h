// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "lineend/text_encoding.h"
#include "platform/file_system.h"
#include "platform/record_place.h"

// The record of a rewrite in progress, kept where a later run finds it:
// what that run needs to make the rewrite's last write again and go on
// to its end, whatever instant the rewrite stopped at.
namespace rewrite {

// Where a rewrite stands before one of its writes. A rewrite converts its
// file from the end, a chunk of the original at a time, and writes each
// chunk's conversion where it ends in the converted file; a file of one
// chunk is written in that one write. Before the write of chunk [start,
// end), the original's bytes before `end` are whole, those from
// `written_from` on are the conversion of the original's from `end` on,
// and the write goes just below `written_from`. It may overwrite the
// chunk itself, which the record therefore holds.
struct rewrite_step {
  platform::file_identity identity;
  // The path as the run named the file, made absolute: for reports alone.
  std::string path;
  std::uint64_t old_size = 0;
  std::uint64_t new_size = 0;
  lineend::text_encoding encoding = lineend::text_encoding::bytes;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t written_from = 0;
  // The original's bytes [start, end).
  std::span<const std::uint8_t> chunk;
  // The first bytes written from `written_from` on, as they were written:
  // a later run finds them there unless another program wrote since.
  std::span<const std::uint8_t> above;
};

// The steps of a run's rewrites, one after another, in one record file.
// It has two slots, and each step goes into the one the last step did not
// take: the chunk and the bytes above it first, then a header of text
// (legible with any pager) ending in a checksum of itself. A kill at any
// instant leaves the last step whole: the one being written has no valid
// header until all of it is there, and the one before is left alone. The
// file lives in the system's cache, so no kill loses what was stored; a
// power cut can (a barrier before each write over the file would keep it).
class record_log {
 public:
  // The most bytes kept above a chunk.
  static constexpr std::size_t k_above_size = 4096;

  // The size of a record file for chunks of up to `chunk_size` bytes.
  static std::size_t file_size_for(std::size_t chunk_size);

  explicit record_log(std::unique_ptr<platform::record_file> file);

  const std::string& path() const { return m_file->path(); }
  platform::record_file& file() { return *m_file; }

  // The last step recorded and not dropped since; its spans lie in the
  // record file, valid until the step after next is written.
  std::optional<rewrite_step> pending() const;

  // Records `step` as the one in progress. False, with nothing recorded,
  // where it does not fit: a path too long, a chunk larger than the file's
  // chunks.
  bool write(const rewrite_step& step);

  // No step is in progress any more.
  void drop();

 private:
  std::span<std::uint8_t> slot(int index) const;
  std::optional<rewrite_step> read_slot(int index, std::uint64_t& sequence) const;

  std::unique_ptr<platform::record_file> m_file;
  std::uint64_t m_sequence = 0;
  // The slot of the last step written, valid or dropped.
  int m_last_slot = 1;
};

}  // namespace rewrite

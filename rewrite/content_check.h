// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <system_error>

#include "lineend/crlf.h"
#include "lineend/text_encoding.h"
#include "platform/file_system.h"

// The check of a file's content: whether it needs converting, to what
// length, and whether it looks binary.
namespace rewrite {

// What the check of a file's content found: whether it needs converting and
// to what length, in its encoding's units.
struct content_check {
  lineend::crlf_scan scan;
  std::uint64_t size = 0;  // the bytes read
  lineend::text_encoding encoding = lineend::text_encoding::bytes;
  // False when the check stopped at the first lone break, before the end.
  bool reached_end = true;
  // Whether the file looks binary: a NUL byte among its first
  // k_binary_probe bytes, with no UTF-16 or UTF-32 byte order mark.
  bool is_binary = false;
};

// How far into a file a NUL byte makes it binary, as git judges it: a NUL
// only after this many bytes leaves the file text.
inline constexpr std::size_t k_binary_probe = 8000;

// Whether a check takes the file's state before it reads: a rewrite goes by
// a check only while the file is still in that state, and the run's own
// output is told by its identity.
enum class state_before_read { skip, take };

// What checking a file found, with the file's state before the read where
// it was taken, and its identity wherever it is known (always for a file
// that needs converting).
struct checked_file {
  content_check content;
  std::optional<platform::file_state> state;
  std::optional<platform::file_identity> identity;
};

// How far a check reads: through the file, as a conversion needs its
// converted size, or only until the first line break that is not CR LF,
// where the answer is known.
enum class check_extent { whole_file, until_first_lone_break };

// Whether a file that begins with `start` (its first k_binary_probe bytes,
// or all of it when shorter) in `encoding` looks binary.
bool looks_binary(std::span<const std::uint8_t> start, lineend::text_encoding encoding);

// Reads `reader` through and checks what it holds, a piece at a time, in
// `input`; a file shorter than `input` is whole there afterwards. Whether
// it looks binary is always known: a check that stops early reads at least
// its first k_binary_probe bytes. Nothing in
// `out` when `should_stop` says so between two chunks of a longer one.
// With check_extent::until_first_lone_break, the check of a file that needs
// converting may end at the piece that shows it: then its size and its
// converted size are those of what was read. `known_length` is the file's
// length as its state gave it before the read, where that was taken.
std::error_code check_content(platform::file_reader& reader, std::span<std::uint8_t> input,
                              const std::function<bool()>& should_stop,
                              std::optional<content_check>& out,
                              check_extent extent = check_extent::whole_file,
                              std::optional<std::uint64_t> known_length = {});

// Checks the file `reader` reads, as check_content does, into `out`: with
// its state before the read, where `takes_state` asks for it and `state`
// (what the file's status gave, if anything) is empty, and its identity
// wherever it is known, which for a file that needs converting is always,
// so that a dry run lists such a file once whatever its names.
std::error_code check_file(platform::file_reader& reader, std::span<std::uint8_t> input,
                           const std::function<bool()>& should_stop, check_extent extent,
                           state_before_read takes_state, std::optional<platform::file_state> state,
                           std::optional<checked_file>& out);

}  // namespace rewrite

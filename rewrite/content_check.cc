// SPDX-License-Identifier: MIT
#include "rewrite/content_check.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace rewrite {
namespace {

// The most the check reads at once: a size that stays in the processor's
// cache between the read and the check.
constexpr std::size_t k_check_piece = 128 * 1024;
// The longest byte order mark.
constexpr std::size_t k_encoding_mark_size = 4;
// What a check that stops at the first lone break reads first, when the
// file before it needed converting: the bytes that tell a binary file.
constexpr std::size_t k_short_first_read = k_binary_probe;
// How much of a piece a check that stops at the first lone break scans at
// a time: a page.
constexpr std::size_t k_lone_break_step = 4096;

// Whether the last check on this thread that stopped at the first lone
// break found one. Such a break is nearly always in a file's first line: in
// a tree of files that need converting, a page read first spares copying
// the rest of a piece. In a tree of clean files it would cost a second read
// for every file longer than a page, so the first read is short only after
// a file that needed converting.
thread_local bool t_last_check_found_lone_break = false;

// Whether what `state` has seen holds a lone break for certain: a CR at its
// end may still pair with an LF to come.
bool has_lone_break(const lineend::crlf_scan_state& state) {
  const std::uint64_t unpaired = state.breaks - 2 * state.pairs;
  return unpaired > (state.ends_in_cr ? 1u : 0u);
}

// The C library's search, many bytes at a time: every file is looked
// through for a NUL at its start.
bool holds_nul(std::span<const std::uint8_t> bytes) {
  return !bytes.empty() && std::memchr(bytes.data(), 0, bytes.size()) != nullptr;
}

// Looks for a NUL byte among a file's first k_binary_probe bytes, as they
// are read, whatever pieces they come in.
class binary_probe {
 public:
  // `latest` holds the bytes just read, which follow those seen before.
  void look_at(std::span<const std::uint8_t> latest) {
    if (is_decided()) return;
    const std::size_t wanted = std::min(latest.size(), k_binary_probe - m_seen);
    m_has_nul = holds_nul(latest.first(wanted));
    m_seen += wanted;
  }
  bool has_nul() const { return m_has_nul; }
  bool is_decided() const { return m_has_nul || m_seen == k_binary_probe; }

 private:
  std::size_t m_seen = 0;
  bool m_has_nul = false;
};

}  // namespace

bool looks_binary(std::span<const std::uint8_t> start, lineend::text_encoding encoding) {
  return encoding == lineend::text_encoding::bytes &&
         holds_nul(start.first(std::min(start.size(), k_binary_probe)));
}

std::error_code check_content(platform::file_reader& reader, std::span<std::uint8_t> input,
                              const std::function<bool()>& should_stop,
                              std::optional<content_check>& out, check_extent extent,
                              std::optional<std::uint64_t> known_length) {
  // Each piece is checked while it is still in the processor's cache, as
  // far as it holds whole code units; the encoding is known once the first
  // four bytes (or the whole file) are in. The pieces fill the input chunk;
  // past its end, the file is longer than a chunk, and the rest is read a
  // piece at a time into the chunk's start, which stays in the cache, a
  // partial unit moved there first.
  const std::size_t chunk_size = input.size();
  lineend::crlf_scan_state state;
  std::optional<lineend::text_encoding> encoding;
  bool is_in_buffer = true;
  std::size_t filled = 0;
  std::size_t checked = 0;
  std::uint64_t read_in_all = 0;
  const auto limit = [&] {
    return is_in_buffer ? chunk_size : std::min(chunk_size, k_check_piece);
  };
  const bool stops_at_lone_break = extent == check_extent::until_first_lone_break;
  std::size_t wanted =
      stops_at_lone_break && t_last_check_found_lone_break ? k_short_first_read : k_check_piece;
  bool at_end = false;
  binary_probe probe;
  // Bytes read and not yet looked at for a NUL, at the end of `filled`.
  std::size_t unprobed = 0;
  // A read that gave less than asked has met the file's end as it was.
  // Where the file's length is not known to confirm it (a dry run's
  // check), a check that stops early goes by that, rather than make one
  // more read to know the file is not binary: nothing is written by it.
  bool read_short = false;
  // False once bytes past the first lone break were read and not scanned.
  bool is_scanned_whole = true;
  while (!at_end) {
    if (filled == limit()) {
      if (should_stop()) return {};
      is_in_buffer = false;
      std::copy(input.begin() + static_cast<std::ptrdiff_t>(checked),
                input.begin() + static_cast<std::ptrdiff_t>(filled), input.begin());
      filled -= checked;
      checked = 0;
    }
    const std::span<std::uint8_t> piece = input.subspan(filled, std::min(wanted, limit() - filled));
    std::size_t n = 0;
    if (std::error_code ec = reader.read(piece, n)) return ec;
    wanted = k_check_piece;
    read_in_all += n;
    read_short = n < piece.size();
    // A read that comes back short exactly at the length the file had
    // before the check has met the end, and the read that would tell it is
    // spared: a file grown by then gives more, and a read cut short by a
    // failing disk ends where the failure begins.
    at_end = n == 0 || (n < piece.size() && known_length == read_in_all);
    filled += n;
    unprobed += n;
    if (!encoding) {
      if (filled < k_encoding_mark_size && !at_end) continue;
      encoding = lineend::detect_encoding(input.first(filled));
    }
    // A NUL is a code unit's half in UTF-16 and UTF-32 text: only files of
    // bytes are probed.
    if (*encoding == lineend::text_encoding::bytes)
      probe.look_at(input.subspan(filled - unprobed, unprobed));
    unprobed = 0;
    const std::size_t unit = lineend::unit_size(*encoding);
    const std::size_t end = at_end ? filled : filled - (filled - checked) % unit;
    if (stops_at_lone_break) {
      // The first lone break is nearly always in the first line: the rest
      // of what was read is scanned only as far as it takes to find it.
      while (checked < end && !has_lone_break(state)) {
        const std::size_t step_end = std::min(end, checked + k_lone_break_step);
        lineend::scan_crlf_chunk(state, input.subspan(checked, step_end - checked), *encoding);
        checked = step_end;
      }
      is_scanned_whole = is_scanned_whole && checked == end;
    } else {
      lineend::scan_crlf_chunk(state, input.subspan(checked, end - checked), *encoding);
    }
    // Past the first lone break, bytes are read only for the probe.
    checked = end;
    const bool is_probed = *encoding != lineend::text_encoding::bytes || probe.is_decided() ||
                           (read_short && !known_length);
    if (stops_at_lone_break && has_lone_break(state) && is_probed) break;
  }
  if (stops_at_lone_break) t_last_check_found_lone_break = has_lone_break(state);
  out = content_check{lineend::scan_result(state, *encoding), state.size, *encoding,
                      at_end && is_scanned_whole, probe.has_nul()};
  return {};
}

std::error_code check_file(platform::file_reader& reader, std::span<std::uint8_t> input,
                           const std::function<bool()>& should_stop, check_extent extent,
                           state_before_read takes_state, std::optional<platform::file_state> state,
                           std::optional<checked_file>& out) {
  if (takes_state == state_before_read::take && !state) {
    state.emplace();
    if (std::error_code ec = reader.state(*state)) return ec;
  }
  std::optional<std::uint64_t> known_length;
  if (state) known_length = state->stamp.size;
  std::optional<content_check> result;
  if (std::error_code ec = check_content(reader, input, should_stop, result, extent, known_length))
    return ec;
  if (!result) return {};
  std::optional<platform::file_identity> identity;
  if (state) identity = state->identity;
  if (!identity && !result->scan.is_clean) {
    platform::file_state after;
    if (std::error_code ec = reader.state(after)) return ec;
    identity = after.identity;
  }
  out = checked_file{*result, state, identity};
  return {};
}

}  // namespace rewrite

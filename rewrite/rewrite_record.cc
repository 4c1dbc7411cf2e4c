// SPDX-License-Identifier: MIT
#include "rewrite/rewrite_record.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <string_view>

namespace rewrite {
namespace {

// A slot: its header, then the bytes above the chunk, then the chunk.
constexpr std::size_t k_header_room = 64 * 1024;
constexpr std::size_t k_chunk_offset = k_header_room + record_log::k_above_size;

constexpr std::string_view k_first_line = "tocrlf: rewrite in progress\n";
// The bytes a drop clears at the start of a slot's header: enough that no
// header is valid without them, few enough to be stored at once.
constexpr std::size_t k_cleared_on_drop = 8;

struct encoding_name {
  lineend::text_encoding encoding;
  std::string_view name;
};
constexpr encoding_name k_encoding_names[] = {{lineend::text_encoding::bytes, "bytes"},
                                              {lineend::text_encoding::utf16le, "utf-16le"},
                                              {lineend::text_encoding::utf16be, "utf-16be"},
                                              {lineend::text_encoding::utf32le, "utf-32le"},
                                              {lineend::text_encoding::utf32be, "utf-32be"}};

std::string_view name_of(lineend::text_encoding encoding) {
  for (const encoding_name& e : k_encoding_names)
    if (e.encoding == encoding) return e.name;
  return "bytes";
}

// FNV-1a: a header is a few hundred bytes, and a torn one differs from
// what its sum was taken of.
std::uint64_t checksum(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3;
  }
  return hash;
}

std::string hex(std::uint64_t value) {
  char digits[16];
  for (int i = 15; i >= 0; --i, value >>= 4) digits[i] = "0123456789abcdef"[value & 15];
  return {digits, 16};
}

std::string header_of(const rewrite_step& step, std::uint64_t sequence) {
  std::string text(k_first_line);
  const auto line = [&](std::string_view key, std::initializer_list<std::uint64_t> values) {
    text += key;
    for (const std::uint64_t v : values) {
      text += ' ';
      text += std::to_string(v);
    }
    text += '\n';
  };
  line("sequence", {sequence});
  text += "file " + std::to_string(step.path.size()) + ' ' + step.path + '\n';
  line("identity", {step.identity.device, step.identity.file});
  line("sizes", {step.old_size, step.new_size});
  text += "encoding ";
  text += name_of(step.encoding);
  text += '\n';
  line("chunk", {step.start, step.end});
  line("written-from", {step.written_from});
  line("above", {step.above.size()});
  text += "sum " + hex(checksum(text)) + '\n';
  return text;
}

// Reads a header back, field by field; any departure from the form
// written makes it none.
class header_reader {
 public:
  explicit header_reader(std::string_view text) : m_text(text) {}

  bool literal(std::string_view expected) {
    if (m_text.substr(m_at, expected.size()) != expected) return false;
    m_at += expected.size();
    return true;
  }
  bool number(std::uint64_t& out) {
    const char* first = m_text.data() + m_at;
    const auto [end, ec] = std::from_chars(first, m_text.data() + m_text.size(), out);
    if (ec != std::errc{} || end == first) return false;
    m_at += static_cast<std::size_t>(end - first);
    return true;
  }
  bool numbers(std::string_view key, std::initializer_list<std::uint64_t*> out) {
    if (!literal(key)) return false;
    for (std::uint64_t* v : out)
      if (!literal(" ") || !number(*v)) return false;
    return literal("\n");
  }
  bool bytes(std::size_t count, std::string& out) {
    if (m_text.size() - m_at < count) return false;
    out.assign(m_text.substr(m_at, count));
    m_at += count;
    return true;
  }
  bool word(std::string_view& out) {
    const std::size_t end = m_text.find('\n', m_at);
    if (end == std::string_view::npos) return false;
    out = m_text.substr(m_at, end - m_at);
    m_at = end;
    return true;
  }
  std::string_view read_so_far() const { return m_text.substr(0, m_at); }

 private:
  std::string_view m_text;
  std::size_t m_at = 0;
};

}  // namespace

std::size_t record_log::file_size_for(std::size_t chunk_size) {
  return 2 * (k_chunk_offset + chunk_size);
}

record_log::record_log(std::unique_ptr<platform::record_file> file) : m_file(std::move(file)) {
  // A log taken over goes on from its last step.
  std::uint64_t sequence[2] = {0, 0};
  const bool valid[2] = {read_slot(0, sequence[0]).has_value(),
                         read_slot(1, sequence[1]).has_value()};
  for (int i = 0; i < 2; ++i)
    if (valid[i] && sequence[i] >= m_sequence) {
      m_sequence = sequence[i];
      m_last_slot = i;
    }
}

std::span<std::uint8_t> record_log::slot(int index) const {
  const std::span<std::uint8_t> memory = m_file->memory();
  const std::size_t size = memory.size() / 2;
  return memory.subspan(static_cast<std::size_t>(index) * size, size);
}

std::optional<rewrite_step> record_log::read_slot(int index, std::uint64_t& sequence) const {
  const std::span<std::uint8_t> bytes = slot(index);
  if (bytes.size() <= k_chunk_offset) return std::nullopt;
  header_reader in(std::string_view(reinterpret_cast<const char*>(bytes.data()), k_header_room));
  rewrite_step step;
  std::uint64_t path_size = 0;
  std::uint64_t above_size = 0;
  std::string_view encoding;
  const bool read =
      in.literal(k_first_line) && in.numbers("sequence", {&sequence}) && in.literal("file ") &&
      in.number(path_size) && in.literal(" ") &&
      in.bytes(static_cast<std::size_t>(std::min<std::uint64_t>(path_size, k_header_room)),
               step.path) &&
      in.literal("\n") && in.numbers("identity", {&step.identity.device, &step.identity.file}) &&
      in.numbers("sizes", {&step.old_size, &step.new_size}) && in.literal("encoding ") &&
      in.word(encoding) && in.literal("\n") && in.numbers("chunk", {&step.start, &step.end}) &&
      in.numbers("written-from", {&step.written_from}) && in.numbers("above", {&above_size});
  if (!read) return std::nullopt;
  const std::string_view summed = in.read_so_far();
  std::string_view sum_text;
  if (!in.literal("sum ") || !in.word(sum_text) || sum_text != hex(checksum(summed)))
    return std::nullopt;
  const auto known = std::find_if(std::begin(k_encoding_names), std::end(k_encoding_names),
                                  [&](const encoding_name& e) { return e.name == encoding; });
  const std::size_t chunk_room = bytes.size() - k_chunk_offset;
  if (known == std::end(k_encoding_names) || step.end < step.start ||
      step.end - step.start > chunk_room || above_size > k_above_size ||
      step.written_from > step.new_size || step.end > step.old_size)
    return std::nullopt;
  step.encoding = known->encoding;
  step.above = bytes.subspan(k_header_room, static_cast<std::size_t>(above_size));
  step.chunk = bytes.subspan(k_chunk_offset, static_cast<std::size_t>(step.end - step.start));
  return step;
}

std::optional<rewrite_step> record_log::pending() const {
  std::uint64_t sequence = 0;
  std::optional<rewrite_step> step = read_slot(m_last_slot, sequence);
  if (step && sequence == m_sequence) return step;
  return std::nullopt;
}

bool record_log::write(const rewrite_step& step) {
  const int next = 1 - m_last_slot;
  const std::span<std::uint8_t> bytes = slot(next);
  const std::string header = header_of(step, m_sequence + 1);
  if (header.size() > k_header_room || step.above.size() > k_above_size ||
      bytes.size() < k_chunk_offset + step.chunk.size())
    return false;
  std::copy(step.above.begin(), step.above.end(), bytes.begin() + k_header_room);
  std::copy(step.chunk.begin(), step.chunk.end(), bytes.begin() + k_chunk_offset);
  // The header last, once all it stands for is stored.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(bytes.data(), header.data(), header.size());
  std::atomic_signal_fence(std::memory_order_seq_cst);
  ++m_sequence;
  m_last_slot = next;
  return true;
}

void record_log::drop() {
  // The older slot first: until the last is cleared too, the last step
  // stands, and making its write again changes nothing.
  std::fill_n(slot(1 - m_last_slot).begin(), k_cleared_on_drop, 0);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::fill_n(slot(m_last_slot).begin(), k_cleared_on_drop, 0);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

}  // namespace rewrite

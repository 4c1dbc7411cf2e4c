// SPDX-License-Identifier: MIT
#include "text/unicode.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "text/unicode_tables.inc"
#include "text/utf8.h"

namespace text {
namespace {

constexpr char32_t k_capital_sigma = 0x03A3;
constexpr char32_t k_small_sigma = 0x03C3;
constexpr char32_t k_small_final_sigma = 0x03C2;

// The code point that ends just before `end` (> 0). Decoding forward from the
// nearest byte that is not a continuation byte splits the string exactly as
// a forward scan does, so both directions agree on what is invalid.
decoded decode_before(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(s[start]))) {
    --start;
  }
  const decoded d = decode_at(s, start);
  return d.length == end - start ? d : k_invalid;
}

bool in_ranges(std::span<const detail::code_point_range> ranges, char32_t c) {
  const auto it = std::ranges::lower_bound(ranges, c, {}, &detail::code_point_range::last);
  return it != ranges.end() && it->first <= c;
}

bool is_cased(char32_t c) { return in_ranges(detail::k_cased, c); }

bool is_case_ignorable(char32_t c) { return in_ranges(detail::k_case_ignorable, c); }

// Final_Sigma's "preceded by Cased (Case_Ignorable)*": a character that is both
// Cased and Case_Ignorable (such as U+02B0) satisfies it on its own.
bool cased_before(std::string_view s, std::size_t end) {
  while (end > 0) {
    const decoded d = decode_before(s, end);
    if (d.length == 0) return false;
    if (is_cased(d.code_point)) return true;
    if (!is_case_ignorable(d.code_point)) return false;
    end -= d.length;
  }
  return false;
}

// Final_Sigma's "followed by (Case_Ignorable)* Cased".
bool cased_after(std::string_view s, std::size_t begin) {
  while (begin < s.size()) {
    const decoded d = decode_at(s, begin);
    if (d.length == 0) return false;
    if (is_cased(d.code_point)) return true;
    if (!is_case_ignorable(d.code_point)) return false;
    begin += d.length;
  }
  return false;
}

void append_lower(std::string& out, char32_t c) {
  const std::span<const detail::lower_expansion> expansions = detail::k_lower_expansions;
  const auto expansion =
      std::ranges::lower_bound(expansions, c, {}, &detail::lower_expansion::code_point);
  if (expansion != expansions.end() && expansion->code_point == c) {
    for (std::size_t k = 0; k < expansion->length; ++k) {
      append_utf8(out, expansion->lower[k]);
    }
    return;
  }
  const std::span<const detail::lower_run> runs = detail::k_lower_runs;
  const auto run = std::ranges::lower_bound(runs, c, {}, &detail::lower_run::last);
  if (run != runs.end() && run->first <= c && (c - run->first) % run->stride == 0) {
    c = static_cast<char32_t>(static_cast<std::int32_t>(c) + run->delta);
  }
  append_utf8(out, c);
}

constexpr bool is_ascii_white_space(unsigned char b) {
  return b == ' ' || (b >= '\t' && b <= '\r');
}

bool is_white_space(decoded d) {
  return d.length != 0 && in_ranges(detail::k_white_space, d.code_point);
}

}  // namespace

std::string to_lower(std::string_view s) {
  std::string out;
  // Lower-casing rarely changes the length, so this is normally the only
  // allocation.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII runs, usually the whole string, are copied in one go and mapped
    // in place without any table.
    std::size_t ascii_end = i;
    while (ascii_end < s.size() && static_cast<unsigned char>(s[ascii_end]) < 0x80) {
      ++ascii_end;
    }
    if (ascii_end > i) {
      const std::size_t from = out.size();
      out.append(s.substr(i, ascii_end - i));
      for (std::size_t k = from; k < out.size(); ++k) {
        if (out[k] >= 'A' && out[k] <= 'Z') out[k] += 'a' - 'A';
      }
      i = ascii_end;
      continue;
    }
    const decoded d = decode_at(s, i);
    if (d.length == 0) {
      out += s[i];
      ++i;
      continue;
    }
    if (d.code_point == k_capital_sigma) {
      const bool is_final = cased_before(s, i) && !cased_after(s, i + d.length);
      append_utf8(out, is_final ? k_small_final_sigma : k_small_sigma);
    } else {
      append_lower(out, d.code_point);
    }
    i += d.length;
  }
  return out;
}

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    const auto lead = static_cast<unsigned char>(s.front());
    if (lead < 0x80) {
      if (!is_ascii_white_space(lead)) break;
      s.remove_prefix(1);
      continue;
    }
    const decoded d = decode_at(s, 0);
    if (!is_white_space(d)) break;
    s.remove_prefix(d.length);
  }
  while (!s.empty()) {
    const auto last = static_cast<unsigned char>(s.back());
    if (last < 0x80) {
      if (!is_ascii_white_space(last)) break;
      s.remove_suffix(1);
      continue;
    }
    const decoded d = decode_before(s, s.size());
    if (!is_white_space(d)) break;
    s.remove_suffix(d.length);
  }
  return s;
}

}  // namespace text

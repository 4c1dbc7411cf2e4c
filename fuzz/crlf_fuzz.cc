// SPDX-License-Identifier: MIT
// Checks the conversion, and every form of it this processor runs, against
// the three-replacement definition and the properties the pass relies on,
// on arbitrary bytes, taken as bytes and as the code units of each UTF-16
// and UTF-32 encoding.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lineend/crlf.h"
#include "lineend/crlf_forms.h"

namespace {

// Each replacement is one left-to-right pass into a fresh string, so text a pass has just written
// is not matched again by that pass. For example "a\r\r\nb" becomes "a\r\nb", then "a\n\nb", and
// finally "a\r\n\r\nb".
std::string reference(std::string s) {
  auto replace_all = [&s](const std::string& from, const std::string& to) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
      // Near the end, compare sees only the bytes that remain, so a CR in last place differs from
      // "\r\n" instead of reading past the string.
      if (s.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
      } else {
        out += s[i++];
      }
    }
    s = out;
  };
  // The order matters: replacing lone CRs first would turn one CRLF into two LFs, hence two line
  // breaks, and expanding LFs any earlier would expose the CRs it adds to the other replacements.
  replace_all("\r\n", "\n");
  replace_all("\r", "\n");
  replace_all("\n", "\r\n");
  return s;
}

// The same replacements on the code units of `data`, read byte by byte in
// the encoding's order; a trailing partial unit is appended as it was.
std::string unit_reference(const std::uint8_t* data, std::size_t size,
                           lineend::text_encoding encoding) {
  const std::size_t unit = lineend::unit_size(encoding);
  const bool big_endian =
      encoding == lineend::text_encoding::utf16be || encoding == lineend::text_encoding::utf32be;
  std::vector<std::uint32_t> units;
  for (std::size_t at = 0; at + unit <= size; at += unit) {
    std::uint32_t value = 0;
    // Assembling whole units keeps a 0x0A byte inside another character from counting as a break:
    // the bytes 0A 00 are LF in little-endian UTF-16, but the unit 0x0A00 in big-endian.
    for (std::size_t k = 0; k < unit; ++k)
      value |= std::uint32_t{data[at + k]} << (8 * (big_endian ? unit - 1 - k : k));
    units.push_back(value);
  }
  auto replace_all = [&units](const std::vector<std::uint32_t>& from,
                              const std::vector<std::uint32_t>& to) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < units.size();) {
      // The length test must come first, since std::equal would read past the end of the units.
      if (i + from.size() <= units.size() &&
          std::equal(from.begin(), from.end(), units.begin() + static_cast<std::ptrdiff_t>(i))) {
        out.insert(out.end(), to.begin(), to.end());
        i += from.size();
      } else {
        out.push_back(units[i++]);
      }
    }
    units = out;
  };
  replace_all({'\r', '\n'}, {'\n'});
  replace_all({'\r'}, {'\n'});
  replace_all({'\n'}, {'\r', '\n'});
  std::string out;
  for (const std::uint32_t value : units)
    for (std::size_t k = 0; k < unit; ++k)
      out += static_cast<char>(value >> (8 * (big_endian ? unit - 1 - k : k)));
  // With 7 bytes of UTF-32, the unit at 0 is converted and the 3 bytes from offset 4 are appended
  // here.
  out.append(data + size - size % unit, data + size);
  return out;
}

// Unlike assert, this still fires in builds that define NDEBUG, and the fuzzer reports the abort
// as a crash.
void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const lineend::byte_view in(data, size);
  const std::string expected = reference(std::string(data, data + size));
  const lineend::byte_buffer converted = lineend::to_crlf_bytes(in);
  check(std::string(converted.begin(), converted.end()) == expected);

  const lineend::crlf_scan scan = lineend::scan_crlf(in);
  check(scan.converted_size == expected.size());
  // Conversion never shortens its input, as a CRLF keeps its two bytes and a lone CR or LF becomes
  // two, so equal sizes mean that nothing changed.
  check(scan.is_clean == (expected.size() == size));
  // A count made without the reference: each unpaired CR or LF adds one byte. In "\r\r\n\n" the
  // first and last bytes are unpaired, so 4 bytes become 6.
  std::size_t lone_breaks = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == lineend::k_cr && (i + 1 == size || data[i + 1] != lineend::k_lf)) ++lone_breaks;
    if (data[i] == lineend::k_lf && (i == 0 || data[i - 1] != lineend::k_cr)) ++lone_breaks;
  }
  check(scan.converted_size == size + lone_breaks);

  lineend::byte_buffer in_place(in.begin(), in.end());
  // The buffer must have its final length before the expansion, which is told through `size` where
  // the input ends.
  in_place.resize(scan.converted_size);
  lineend::expand_to_crlf(in_place, size);
  check(in_place == converted);

  check(lineend::scan_crlf(converted).is_clean);
  check(lineend::to_crlf_bytes(converted) == converted);

  for (const lineend::detail::crlf_form& form : lineend::detail::available_forms()) {
    const lineend::crlf_scan form_scan = scan_with(form, in);
    check(form_scan.is_clean == scan.is_clean && form_scan.converted_size == scan.converted_size);
    // Sized exactly to the result, which leaves a form no spare room to write beyond it.
    lineend::byte_buffer out(scan.converted_size);
    check(form.convert(in, out.data()) == scan.converted_size && out == converted);
    lineend::byte_buffer expanded(in.begin(), in.end());
    expanded.resize(scan.converted_size);
    form.expand(expanded, size);
    check(expanded == converted);
  }

  for (const lineend::text_encoding encoding :
       {lineend::text_encoding::utf16le, lineend::text_encoding::utf16be,
        lineend::text_encoding::utf32le, lineend::text_encoding::utf32be}) {
    const std::string unit_expected = unit_reference(data, size, encoding);
    const lineend::byte_buffer unit_converted = lineend::to_crlf_bytes(in, encoding);
    check(std::string(unit_converted.begin(), unit_converted.end()) == unit_expected);
    const lineend::crlf_scan unit_scan = lineend::scan_crlf(in, encoding);
    // Sizes are in bytes, so a lone LF adds two in UTF-16 and four in UTF-32.
    check(unit_scan.converted_size == unit_expected.size());
    check(unit_scan.is_clean == (unit_expected.size() == size));
    lineend::byte_buffer unit_in_place(in.begin(), in.end());
    unit_in_place.resize(unit_scan.converted_size);
    lineend::expand_to_crlf(unit_in_place, size, encoding);
    check(unit_in_place == unit_converted);
    check(lineend::scan_crlf(unit_converted, encoding).is_clean);
  }
  return 0;
}

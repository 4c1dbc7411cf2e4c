// Checks the conversion, and every form of it this processor runs, against
// the three-replacement definition and the properties the pass relies on,
// on arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lineend/crlf.h"
#include "lineend/crlf_forms.h"

namespace {

std::string reference(std::string s) {
  auto replace_all = [&s](const std::string& from, const std::string& to) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
      if (s.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
      } else {
        out += s[i++];
      }
    }
    s = out;
  };
  replace_all("\r\n", "\n");
  replace_all("\r", "\n");
  replace_all("\n", "\r\n");
  return s;
}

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
  check(scan.is_clean == (expected.size() == size));
  std::size_t lone_breaks = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == lineend::k_cr && (i + 1 == size || data[i + 1] != lineend::k_lf)) ++lone_breaks;
    if (data[i] == lineend::k_lf && (i == 0 || data[i - 1] != lineend::k_cr)) ++lone_breaks;
  }
  check(scan.converted_size == size + lone_breaks);

  lineend::byte_buffer in_place(in.begin(), in.end());
  in_place.resize(scan.converted_size);
  lineend::expand_to_crlf(in_place, size);
  check(in_place == converted);

  check(lineend::scan_crlf(converted).is_clean);
  check(lineend::to_crlf_bytes(converted) == converted);

  for (const lineend::detail::crlf_form& form : lineend::detail::available_forms()) {
    const lineend::crlf_scan form_scan = form.scan(in);
    check(form_scan.is_clean == scan.is_clean && form_scan.converted_size == scan.converted_size);
    lineend::byte_buffer out(scan.converted_size);
    check(form.convert(in, out.data()) == scan.converted_size && out == converted);
    lineend::byte_buffer expanded(in.begin(), in.end());
    expanded.resize(scan.converted_size);
    form.expand(expanded, size);
    check(expanded == converted);
  }
  return 0;
}

#include "lineend/crlf.h"

#include <array>

#include "lineend/crlf_forms.h"
#include "lineend/crlf_units.h"

namespace lineend {
namespace detail {

std::span<const crlf_form> available_forms() {
  struct form_list {
    std::array<crlf_form, 3> forms;
    std::size_t count;
  };
  static const form_list list = [] {
    form_list l{{}, 0};
    l.forms[l.count++] = k_scalar_form;
#if defined(__x86_64__) || defined(_M_X64)
    l.forms[l.count++] = k_sse2_form;
    if (avx2_form_runs_here()) l.forms[l.count++] = k_avx2_form;
#endif
    return l;
  }();
  return {list.forms.data(), list.count};
}

}  // namespace detail

namespace {

const detail::crlf_form& fastest_form() {
  static const detail::crlf_form& form = detail::available_forms().back();
  return form;
}

}  // namespace

crlf_scan scan_crlf(byte_view data, text_encoding encoding) {
  if (encoding != text_encoding::bytes) return detail::scan_units(data, encoding);
  return fastest_form().scan(data);
}

byte_buffer to_crlf_bytes(byte_view data, text_encoding encoding) {
  if (encoding != text_encoding::bytes) {
    const crlf_scan scan = detail::scan_units(data, encoding);
    byte_buffer out(data.begin(), data.end());
    if (scan.is_clean) return out;
    out.resize(scan.converted_size);
    detail::expand_units(out, data.size(), encoding);
    return out;
  }
  const detail::crlf_form& form = fastest_form();
  const crlf_scan scan = form.scan(data);
  if (scan.is_clean) return byte_buffer(data.begin(), data.end());
  byte_buffer out(scan.converted_size);
  form.convert(data, out.data());
  return out;
}

void expand_to_crlf(std::span<std::uint8_t> buffer, std::size_t content_size,
                    text_encoding encoding) {
  if (encoding == text_encoding::bytes)
    fastest_form().expand(buffer, content_size);
  else
    detail::expand_units(buffer, content_size, encoding);
}

}  // namespace lineend

#include "lineend/crlf.h"

#include <cassert>

namespace lineend {

crlf_scan scan_crlf(byte_view data) {
  std::size_t lone_breaks = 0;
  const std::size_t n = data.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = data[i];
    if (b == k_cr) {
      if (i + 1 < n && data[i + 1] == k_lf) {
        ++i;  // a CR LF pair is already in final form
      } else {
        ++lone_breaks;
      }
    } else if (b == k_lf) {
      ++lone_breaks;
    }
  }
  return {lone_breaks == 0, n + lone_breaks};
}

byte_buffer to_crlf_bytes(byte_view data) {
  byte_buffer out;
  out.reserve(scan_crlf(data).converted_size);
  const std::size_t n = data.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = data[i];
    if (b == k_cr || b == k_lf) {
      out.push_back(k_cr);
      out.push_back(k_lf);
      if (b == k_cr && i + 1 < n && data[i + 1] == k_lf) ++i;
    } else {
      out.push_back(b);
    }
  }
  return out;
}

void expand_to_crlf(std::span<std::uint8_t> buffer, std::size_t content_size) {
  std::size_t in = content_size;
  std::size_t out = buffer.size();
  assert(out >= in);
  // Expand from the end: the write position never falls behind the read
  // position, and once they meet the remaining prefix is already clean.
  while (in < out) {
    const std::uint8_t b = buffer[--in];
    if (b == k_lf) {
      // Look behind before writing: the CR written next may land on it.
      if (in > 0 && buffer[in - 1] == k_cr) --in;
      buffer[--out] = k_lf;
      buffer[--out] = k_cr;
    } else if (b == k_cr) {
      // Any CR seen here is lone: one followed by LF went with that LF.
      buffer[--out] = k_lf;
      buffer[--out] = k_cr;
    } else {
      buffer[--out] = b;
    }
  }
}

}  // namespace lineend

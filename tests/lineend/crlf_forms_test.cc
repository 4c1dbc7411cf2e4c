// SPDX-License-Identifier: MIT
#include "lineend/crlf_forms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/lineend/crlf_reference.h"

// Each implementation behind lineend/crlf.h on its own, against the
// three-pass reference (and so against each other).
namespace lineend::detail {
namespace {

using testing_reference::three_pass_reference;

#if defined(__x86_64__) || defined(_M_X64)
constexpr bool k_x86_build = true;
#else
constexpr bool k_x86_build = false;
#endif

constexpr std::size_t k_guard = 64;
constexpr std::uint8_t k_guard_byte = 0xA5;

testing::AssertionResult differs(const char* what, const std::uint8_t* got, std::size_t got_size,
                                 const byte_buffer& want) {
  const std::size_t common = std::min(got_size, want.size());
  const std::size_t at = static_cast<std::size_t>(
      std::mismatch(got, got + common, want.begin(), want.begin() + common).first - got);
  return testing::AssertionFailure() << what << ": " << got_size << " bytes, want " << want.size()
                                     << ", first difference at " << at;
}

bool all_guard(const std::uint8_t* begin, const std::uint8_t* end) {
  return std::all_of(begin, end, [](std::uint8_t b) { return b == k_guard_byte; });
}

// Runs scan, convert and expand of `form` on `in`. The output buffers have
// guard bytes behind them, and the in-place buffer holds stale LFs past the
// content, as a buffer reused from a longer file does.
testing::AssertionResult matches_reference(const crlf_form& form, const byte_buffer& in) {
  const byte_buffer expected = three_pass_reference(in);
  const std::size_t size = expected.size();

  const crlf_scan scan = scan_with(form, in);
  if (scan.converted_size != size || scan.is_clean != (expected == in)) {
    return testing::AssertionFailure()
           << "scan: size " << scan.converted_size << ", clean " << scan.is_clean << "; want "
           << size << ", " << (expected == in);
  }

  byte_buffer out(size + k_guard, k_guard_byte);
  const std::size_t written = form.convert(in, out.data());
  if (written != size || !std::equal(expected.begin(), expected.end(), out.begin())) {
    return differs("convert", out.data(), written, expected);
  }
  if (!all_guard(out.data() + size, out.data() + out.size())) {
    return testing::AssertionFailure() << "convert wrote past the converted size";
  }

  byte_buffer in_place(size + k_guard, k_guard_byte);
  std::fill(in_place.begin(), in_place.begin() + size, k_lf);
  std::copy(in.begin(), in.end(), in_place.begin());
  form.expand({in_place.data(), size}, in.size());
  if (!std::equal(expected.begin(), expected.end(), in_place.begin())) {
    return differs("expand", in_place.data(), size, expected);
  }
  if (!all_guard(in_place.data() + size, in_place.data() + in_place.size())) {
    return testing::AssertionFailure() << "expand wrote past the buffer";
  }

  const crlf_scan again = scan_with(form, expected);
  byte_buffer twice(size + k_guard, k_guard_byte);
  if (!again.is_clean || again.converted_size != size ||
      form.convert(expected, twice.data()) != size ||
      !std::equal(expected.begin(), expected.end(), twice.begin())) {
    return testing::AssertionFailure() << "converting the output again changes it";
  }
  return testing::AssertionSuccess();
}

class CrlfForm : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const std::string_view name = GetParam();
    for (const crlf_form& f : available_forms()) {
      if (name == f.name) {
        form_ = &f;
        return;
      }
    }
    if (name == "scalar" || (k_x86_build && name == "sse2")) FAIL() << name << " form missing";
    if (k_x86_build) GTEST_SKIP() << "this processor lacks one of AVX2, BMI1, BMI2, POPCNT";
    GTEST_SKIP() << "the SIMD forms are built for x86-64 only";
  }

  const crlf_form& form() const { return *form_; }

 private:
  const crlf_form* form_ = nullptr;
};

TEST_P(CrlfForm, AgreesWithReferenceOnEveryShortBuffer) {
  testing_reference::for_each_short_buffer([this](const byte_buffer& in) {
    EXPECT_TRUE(matches_reference(form(), in))
        << testing::PrintToString(std::string(in.begin(), in.end()));
    return !HasFailure();
  });
}

// Offsets at which a 3-byte pattern put after `prefix` bytes covers bytes
// 16k - 1, 16k and 16k + 1, plus the first and last few. The forward loops
// cut blocks from byte 0 (AVX2) or byte 1 (SSE2), so that pattern straddles
// every 16-, 32- and 64-byte boundary counted from the start; boundaries
// counted from the end, where in-place expansion starts, move as the length
// does.
std::vector<std::size_t> offsets_near_boundaries(std::size_t prefix, std::size_t length) {
  std::vector<std::size_t> offsets;
  if (length < 3) return offsets;
  const std::size_t last = length - 3;
  for (std::size_t o = 0; o <= last; ++o) {
    if (o < 3 || last - o < 3 || (prefix + o) % 16 == 15) offsets.push_back(o);
  }
  return offsets;
}

TEST_P(CrlfForm, AgreesWithBreaksAroundBlockBoundaries) {
  // Padding of plain bytes, of CR LF pairs and of lone LFs takes the clean,
  // the sparse and the dense paths. In-place expansion stays in its SIMD loop
  // only while many breaks remain below, which the optional 160 lone LFs in
  // front provide; without them the pattern meets the few-breaks path.
  const std::string_view paddings[] = {"x", "\r\n", "x\n"};
  const std::uint8_t alphabet[] = {'a', k_cr, k_lf};
  for (const std::size_t prefix : {0, 160}) {
    for (const std::string_view padding : paddings) {
      for (std::size_t length = 0; length <= 200; ++length) {
        byte_buffer base(prefix, k_lf);
        for (std::size_t i = 0; i < length; ++i) base.push_back(padding[i % padding.size()]);
        for (const std::size_t offset : offsets_near_boundaries(prefix, length)) {
          for (int code = 0; code < 27; ++code) {
            byte_buffer in = base;
            for (int i = 0, c = code; i < 3; ++i, c /= 3) in[prefix + offset + i] = alphabet[c % 3];
            ASSERT_TRUE(matches_reference(form(), in))
                << "prefix " << prefix << ", padding " << testing::PrintToString(padding)
                << ", length " << length << ", offset " << offset << ", pattern " << code;
          }
        }
      }
    }
  }
}

byte_buffer lines(std::size_t size, std::mt19937& rng, std::size_t min_line, std::size_t max_line,
                  std::initializer_list<std::string_view> endings) {
  std::uniform_int_distribution<std::size_t> line_length(min_line, max_line);
  std::uniform_int_distribution<int> printable(' ', '~');
  const std::vector<std::string_view> ends(endings);
  byte_buffer out;
  while (out.size() < size) {
    for (std::size_t i = line_length(rng); i > 0; --i) out.push_back(printable(rng));
    const std::string_view end = ends[rng() % ends.size()];
    out.insert(out.end(), end.begin(), end.end());
  }
  out.resize(size);
  return out;
}

byte_buffer repeated(std::size_t size, std::string_view unit) {
  byte_buffer out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = unit[i % unit.size()];
  return out;
}

struct text_kind {
  const char* name;
  byte_buffer (*make)(std::size_t size, std::mt19937& rng);
};

const text_kind k_text_kinds[] = {
    {"no breaks",
     [](std::size_t size, std::mt19937& rng) {
       byte_buffer out(size);
       for (std::uint8_t& b : out) {
         do b = static_cast<std::uint8_t>(rng());
         while (b == k_cr || b == k_lf);
       }
       return out;
     }},
    {"LF text",
     [](std::size_t size, std::mt19937& rng) { return lines(size, rng, 40, 80, {"\n"}); }},
    {"CR LF text",
     [](std::size_t size, std::mt19937& rng) { return lines(size, rng, 40, 80, {"\r\n"}); }},
    {"CR LF text with three stray breaks",
     [](std::size_t size, std::mt19937& rng) {
       byte_buffer out = lines(size, rng, 0, 80, {"\r\n"});
       for (int i = 0; i < 3 && size > 0; ++i) out[rng() % size] = i % 2 ? k_cr : k_lf;
       return out;
     }},
    {"mixed endings",
     [](std::size_t size, std::mt19937& rng) {
       return lines(size, rng, 0, 60, {"\n", "\r", "\r\n", "\n\r"});
     }},
    {"short lines",
     [](std::size_t size, std::mt19937& rng) {
       return lines(size, rng, 0, 6, {"\n", "\r", "\r\n"});
     }},
    {"random bytes, a third breaks",
     [](std::size_t size, std::mt19937& rng) {
       byte_buffer out(size);
       for (std::uint8_t& b : out) {
         const unsigned r = rng() % 6;
         b = r == 0 ? k_cr : r == 1 ? k_lf : static_cast<std::uint8_t>(rng());
       }
       return out;
     }},
    {"all CR", [](std::size_t size, std::mt19937&) { return repeated(size, "\r"); }},
    {"all LF", [](std::size_t size, std::mt19937&) { return repeated(size, "\n"); }},
    {"alternating LF CR", [](std::size_t size, std::mt19937&) { return repeated(size, "\n\r"); }},
};

TEST_P(CrlfForm, AgreesOnLongBuffersOfEveryBreakDensity) {
  const std::size_t sizes[] = {1, 2, 127, 128, 129, 1000, 4099, 65536 + 17, 300000};
  std::mt19937 rng(20261216);
  for (const text_kind& kind : k_text_kinds) {
    for (const std::size_t size : sizes) {
      const byte_buffer in = kind.make(size, rng);
      ASSERT_TRUE(matches_reference(form(), in)) << kind.name << ", " << size << " bytes";
    }
  }
}

// The check fed in two chunks, cut at every offset near the SIMD forms'
// block boundaries, gives what the one-shot check gives.
TEST_P(CrlfForm, ChunkedScanAgreesAtEveryCutNearABoundary) {
  std::mt19937 rng(20261218);
  for (const text_kind& kind : k_text_kinds) {
    const byte_buffer in = kind.make(700, rng);
    const crlf_scan whole = scan_with(form(), in);
    for (std::size_t cut = 0; cut <= in.size(); ++cut) {
      if (cut > 4 && cut % 16 > 2 && cut % 16 < 14 && in.size() - cut > 4) continue;
      crlf_scan_state state;
      form().scan_chunk(state, byte_view(in).first(cut));
      form().scan_chunk(state, byte_view(in).subspan(cut));
      const crlf_scan pieces = scan_result(state);
      ASSERT_TRUE(pieces.converted_size == whole.converted_size &&
                  pieces.is_clean == whole.is_clean)
          << kind.name << ", cut at " << cut;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, CrlfForm, testing::Values("scalar", "sse2", "avx2"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

}  // namespace
}  // namespace lineend::detail

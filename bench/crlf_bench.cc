// SPDX-License-Identifier: MIT
// Throughput of every line-break form on 64 MiB inputs, and of the UTF-16
// conversion on 64 MiB of UTF-16LE, beside floors that
// read and write each byte once: memcpy and a plain copy loop, and a copy
// into a new vector for to_crlf_bytes, which allocates its result. Rates
// count input bytes over wall-clock time; compare only figures from the
// same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <utility>

#include "lineend/crlf.h"
#include "lineend/crlf_forms.h"

namespace {

using lineend::byte_buffer;
using lineend::detail::crlf_form;

constexpr std::size_t k_input_size = std::size_t{64} << 20;

enum class input_kind { lf_text, crlf_text, no_breaks, all_lf };

struct input_info {
  input_kind kind;
  const char* name;
};

constexpr input_info k_inputs[] = {
    {input_kind::lf_text, "lf_text"},
    {input_kind::crlf_text, "crlf_text"},
    {input_kind::no_breaks, "no_breaks"},
    {input_kind::all_lf, "all_lf"},
};

// Printable lines of 40 to 80 bytes, each followed by `ending`, which may be
// empty.
byte_buffer make_text(const char* ending) {
  std::mt19937 rng(1216);
  std::uniform_int_distribution<std::size_t> line_length(40, 80);
  std::uniform_int_distribution<int> printable(' ', '~');
  const std::size_t ending_size = std::strlen(ending);
  byte_buffer out;
  out.reserve(k_input_size + 128);
  while (out.size() < k_input_size) {
    for (std::size_t i = line_length(rng); i > 0; --i) out.push_back(printable(rng));
    out.insert(out.end(), ending, ending + ending_size);
  }
  out.resize(k_input_size);
  return out;
}

byte_buffer make_input(input_kind kind) {
  switch (kind) {
    case input_kind::lf_text: return make_text("\n");
    case input_kind::crlf_text: return make_text("\r\n");
    case input_kind::no_breaks: return make_text("");
    case input_kind::all_lf: return byte_buffer(k_input_size, lineend::k_lf);
  }
  return {};
}

// Built on first use, so that only the benchmarks that run pay for it.
const byte_buffer& input(input_kind kind) {
  static byte_buffer inputs[std::size(k_inputs)];
  byte_buffer& in = inputs[static_cast<std::size_t>(kind)];
  if (in.empty()) in = make_input(kind);
  return in;
}

// The LF text as Windows PowerShell 5 writes it: UTF-16LE behind its mark,
// 64 MiB in all.
const byte_buffer& utf16le_input() {
  static const byte_buffer in = [] {
    const byte_buffer& text = input(input_kind::lf_text);
    byte_buffer out = {0xFF, 0xFE};
    out.reserve(k_input_size);
    for (std::size_t i = 0; out.size() < k_input_size; ++i) {
      out.push_back(text[i]);
      out.push_back(0);
    }
    return out;
  }();
  return in;
}

void set_rate(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes));
}

void bm_scan(benchmark::State& state, const crlf_form* form, input_kind kind) {
  const byte_buffer& in = input(kind);
  for (auto _ : state) {
    lineend::crlf_scan scan = scan_with(*form, in);
    benchmark::DoNotOptimize(scan);
  }
  set_rate(state, in.size());
}

// Reads 128 MiB of other data, several times the last-level cache of the
// machines this runs on, to push a buffer just written out of the caches.
void evict_caches() {
  static const byte_buffer other(std::size_t{128} << 20, 1);
  unsigned sum = 0;
  for (std::size_t i = 0; i < other.size(); i += 64) sum += other[i];
  benchmark::DoNotOptimize(sum);
}

// The buffer is refilled before each pass with the timer stopped, so only
// the expansion itself is timed. Expansion starts at the end the refill has
// just written, so the caches are emptied first: like the floors, which
// stream through buffers larger than the cache, it then finds its input in
// memory. Clean input is left as it is, so it needs no refill.
void bm_expand(benchmark::State& state, const crlf_form* form, input_kind kind) {
  const byte_buffer& in = input(kind);
  byte_buffer buffer(in);
  buffer.resize(scan_with(*form, in).converted_size);
  const bool changes = buffer.size() != in.size();
  for (auto _ : state) {
    if (changes) {
      state.PauseTiming();
      std::memcpy(buffer.data(), in.data(), in.size());
      evict_caches();
      state.ResumeTiming();
    }
    form->expand(buffer, in.size());
    benchmark::ClobberMemory();
  }
  set_rate(state, in.size());
}

void bm_convert(benchmark::State& state, const crlf_form* form, input_kind kind) {
  const byte_buffer& in = input(kind);
  byte_buffer out(scan_with(*form, in).converted_size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(form->convert(in, out.data()));
    benchmark::ClobberMemory();
  }
  set_rate(state, in.size());
}

void bm_scan_utf16le(benchmark::State& state) {
  const byte_buffer& in = utf16le_input();
  for (auto _ : state) {
    lineend::crlf_scan scan = lineend::scan_crlf(in, lineend::text_encoding::utf16le);
    benchmark::DoNotOptimize(scan);
  }
  set_rate(state, in.size());
}

// Timed like bm_expand.
void bm_expand_utf16le(benchmark::State& state) {
  constexpr lineend::text_encoding k_encoding = lineend::text_encoding::utf16le;
  const byte_buffer& in = utf16le_input();
  byte_buffer buffer(in);
  buffer.resize(lineend::scan_crlf(in, k_encoding).converted_size);
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(buffer.data(), in.data(), in.size());
    evict_caches();
    state.ResumeTiming();
    lineend::expand_to_crlf(buffer, in.size(), k_encoding);
    benchmark::ClobberMemory();
  }
  set_rate(state, in.size());
}

// The public entry point, allocation of the result included.
void bm_to_crlf_bytes(benchmark::State& state, input_kind kind) {
  const byte_buffer& in = input(kind);
  for (auto _ : state) {
    byte_buffer out = lineend::to_crlf_bytes(in);
    benchmark::DoNotOptimize(out.data());
  }
  set_rate(state, in.size());
}

void bm_copy_to_new_vector(benchmark::State& state) {
  const byte_buffer& in = input(input_kind::lf_text);
  for (auto _ : state) {
    byte_buffer out(in.begin(), in.end());
    benchmark::DoNotOptimize(out.data());
  }
  set_rate(state, in.size());
}

void bm_memcpy(benchmark::State& state) {
  const byte_buffer& in = input(input_kind::lf_text);
  byte_buffer out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::ClobberMemory();
  }
  set_rate(state, in.size());
}

// One load and one store per byte in a loop the compiler vectorises for the
// baseline target (SSE2) but cannot turn into a memcpy call, since it XORs
// each byte with a key it cannot see (always 0): the floor for any pass
// that reads and writes every byte, and the yardstick for the forms.
void bm_copy_loop(benchmark::State& state) {
  const byte_buffer& in = input(input_kind::lf_text);
  byte_buffer out(in.size());
  std::uint8_t key = 0;
  benchmark::DoNotOptimize(key);
  for (auto _ : state) {
    const std::uint8_t* src = in.data();
    std::uint8_t* dst = out.data();
    for (std::size_t i = 0, n = in.size(); i < n; ++i) dst[i] = src[i] ^ key;
    benchmark::ClobberMemory();
  }
  set_rate(state, in.size());
}

template <typename... Args>
void add(const std::string& name, Args&&... args) {
  benchmark::RegisterBenchmark(name.c_str(), std::forward<Args>(args)...)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

const bool k_registered = [] {
  add("copy_loop", bm_copy_loop);
  add("memcpy", bm_memcpy);
  add("copy_to_new_vector", bm_copy_to_new_vector);
  for (const crlf_form& form : lineend::detail::available_forms()) {
    for (const input_info& in : k_inputs) {
      const std::string suffix = std::string("/") + form.name + "/" + in.name;
      add("scan" + suffix, bm_scan, &form, in.kind);
      add("expand" + suffix, bm_expand, &form, in.kind);
      add("convert" + suffix, bm_convert, &form, in.kind);
    }
  }
  add("to_crlf_bytes/lf_text", bm_to_crlf_bytes, input_kind::lf_text);
  add("scan/utf16le/lf_text", bm_scan_utf16le);
  add("expand/utf16le/lf_text", bm_expand_utf16le);
  return true;
}();

}  // namespace

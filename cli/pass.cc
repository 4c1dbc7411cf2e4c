#include "cli/pass.h"

#include <algorithm>
#include <new>
#include <string>

#include "cli/entry_errors.h"
#include "cli/fatal_error.h"
#include "lineend/crlf.h"

namespace cli {
namespace {

// A check can be outrun once: one made ahead of the walk finds the file
// changed by the time it is rewritten, and the file is then checked again
// here.
constexpr int k_rewrite_attempts = 2;

std::uint64_t round_up(std::uint64_t n, std::size_t multiple) {
  return (n + multiple - 1) / multiple * multiple;
}

// The file holds other breaks than the check counted: it changed since.
[[noreturn]] void fail_changed(const candidate& file) {
  fail("conversion impossible de", file.path, std::make_error_code(std::errc::io_error));
}

void write(platform::file_rewriter& rewriter, std::uint64_t offset,
           std::span<const std::uint8_t> data, const candidate& file) {
  if (std::error_code ec = rewriter.write_at(offset, data))
    fail("écriture impossible de", file.path, ec);
}

void reserve(platform::file_rewriter& rewriter, std::uint64_t new_size, const candidate& file) {
  if (std::error_code ec = rewriter.reserve(new_size))
    fail("écriture impossible de", file.path, ec);
}

}  // namespace

candidate_pass::candidate_pass(const run_settings& settings, platform::console& con,
                               const pass_options& options)
    : m_settings(settings),
      m_con(con),
      m_interrupt_signal(options.interrupt_signal),
      // Once cut at unit boundaries, a chunk must keep more than the one
      // unit that may be held back, in the widest encoding too.
      m_chunk_size(std::max<std::size_t>(options.chunk_size, 8)) {
  const std::size_t size = 3 * m_chunk_size;
  try {
    m_buffer.resize(size);
  } catch (const std::bad_alloc&) {
    throw fatal_error("mémoire insuffisante pour la mémoire tampon de " + std::to_string(size) +
                      " octets");
  }
}

outcome candidate_pass::process(const candidate& file, candidate_scanner& walk) {
  std::optional<file_check> check = obtain_check(file);
  if (!check) return outcome::interrupted;
  if (check->content.scan.is_clean) return outcome::clean;
  if (m_settings.dry_run) {
    report("would fix: ", file);
    return outcome::converted;
  }
  // Nothing is written yet: the file is left as it is.
  if (is_interrupted()) return outcome::interrupted;
  if (m_settings.backup && !back_up(file, *check, walk)) return outcome::clean;
  for (int attempt = 1;; ++attempt) {
    switch (rewrite(file, *check)) {
      case rewrite_result::converted: report("fixed: ", file); return outcome::converted;
      case rewrite_result::left_tree: return outcome::clean;
      case rewrite_result::changed_since_check: break;
    }
    if (attempt == k_rewrite_attempts) fail_changed(file);
    check = check_by_reading(file);
    if (!check) return outcome::interrupted;
    if (check->content.scan.is_clean) return outcome::clean;
  }
}

std::optional<candidate_pass::file_check> candidate_pass::obtain_check(const candidate& file) {
  if (file.ahead) {
    // An answer without reading, unless an interrupt came first: found
    // clean, found to need converting where nothing is written, or taken
    // for a rewrite with the file's state.
    if (is_interrupted()) return std::nullopt;
    const ahead_check& ahead = *file.ahead;
    if (ahead.content.scan.is_clean || m_settings.dry_run || ahead.state)
      return file_check{ahead.content, ahead.state, false};
  }
  return check_by_reading(file);
}

std::optional<candidate_pass::file_check> candidate_pass::check_by_reading(const candidate& file) {
  std::unique_ptr<platform::file_reader> reader;
  if (std::error_code ec = file.dir.open_for_reading(file.name, reader)) {
    // Left alone, like a clean file.
    if (is_outside_tree(ec))
      return file_check{{{true, 0}, 0, lineend::text_encoding::bytes}, std::nullopt, true};
    fail("lecture impossible de", file.path, ec);
  }
  std::optional<content_check> result;
  if (std::error_code ec = check_content(
          *reader, input(), [this] { return is_interrupted(); }, result))
    fail("lecture impossible de", file.path, ec);
  if (!result) return std::nullopt;
  return file_check{*result, std::nullopt, result->size < m_chunk_size};
}

bool candidate_pass::back_up(const candidate& file, const file_check& check,
                             candidate_scanner& walk) {
  const std::span<std::uint8_t> scratch = check.is_whole_in_input ? output() : std::span(m_buffer);
  const std::error_code ec = file.dir.copy_to_backup(file.name, file.name + ".bak", scratch);
  // A new file in the tree: what was examined ahead may have been this one.
  walk.note_change();
  if (!ec) return true;
  if (is_outside_tree(ec)) return false;
  fail("sauvegarde impossible vers", file.path + ".bak", ec);
}

candidate_pass::rewrite_result candidate_pass::rewrite(const candidate& file,
                                                       const file_check& check) {
  std::unique_ptr<platform::file_rewriter> rewriter;
  if (std::error_code ec = file.dir.open_for_rewrite(file.name, rewriter)) {
    if (is_outside_tree(ec)) return rewrite_result::left_tree;
    fail("écriture impossible de", file.path, ec);
  }
  if (check.state && rewriter->opened_state() != *check.state)
    return rewrite_result::changed_since_check;
  const std::uint64_t new_size = check.content.scan.converted_size;
  if (check.content.size < m_chunk_size) {
    const std::span<std::uint8_t> content =
        input().first(static_cast<std::size_t>(check.content.size));
    if (!check.is_whole_in_input) {
      if (std::error_code ec = rewriter->read_at(0, content))
        fail("lecture impossible de", file.path, ec);
    }
    const lineend::converted_chunk whole = lineend::convert_chunk(
        content, lineend::chunk_start::input_start, output(), check.content.encoding);
    if (whole.size != new_size) {
      // Checked with its state: the file changed after that state was taken.
      if (check.state) return rewrite_result::changed_since_check;
      fail_changed(file);
    }
    reserve(*rewriter, new_size, file);
    write(*rewriter, 0, output().first(whole.size), file);
  } else {
    reserve(*rewriter, new_size, file);
    rewrite_backward(*rewriter, check, file);
  }
  if (std::error_code ec = rewriter->finish()) fail("écriture impossible de", file.path, ec);
  return rewrite_result::converted;
}

// Every chunk is written at or beyond the offset it was read from, so no
// byte is overwritten before it has been read, and an interruption between
// two writes leaves every line of the original in the file.
void candidate_pass::rewrite_backward(platform::file_rewriter& rewriter, const file_check& check,
                                      const candidate& file) {
  std::uint64_t end = check.content.size;
  std::uint64_t out_end = check.content.scan.converted_size;
  // Chunks start at unit boundaries; the first one, at the end, takes a
  // partial unit the file may end with.
  const std::size_t unit = lineend::unit_size(check.content.encoding);
  while (end > 0) {
    const std::uint64_t start = end > m_chunk_size ? round_up(end - m_chunk_size, unit) : 0;
    const std::span<std::uint8_t> chunk = input().first(static_cast<std::size_t>(end - start));
    if (std::error_code ec = rewriter.read_at(start, chunk))
      fail("lecture impossible de", file.path, ec);
    const lineend::converted_chunk step = lineend::convert_chunk(
        chunk, start == 0 ? lineend::chunk_start::input_start : lineend::chunk_start::inside_input,
        output(), check.content.encoding);
    if (step.size > out_end) fail_changed(file);
    out_end -= step.size;
    write(rewriter, out_end, output().first(step.size), file);
    end = start + step.held_back;
  }
  if (out_end != 0) fail_changed(file);
}

void candidate_pass::report(const char* label, const candidate& file) {
  if (std::error_code ec = m_con.write_out(label + file.path + "\n")) fail_output(ec);
}

}  // namespace cli

// SPDX-License-Identifier: MIT
#include "rewrite/file_converter.h"

#include <algorithm>
#include <array>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "lineend/crlf.h"
#include "platform/file_errors.h"
#include "rewrite/fatal_error.h"

namespace rewrite {
namespace {

std::uint64_t round_up(std::uint64_t n, std::size_t multiple) {
  return (n + multiple - 1) / multiple * multiple;
}

std::string backup_name_of(const std::string& name) { return name + ".bak"; }

// The identity of the file `name` of `dir` leads to; nothing where it is
// gone or leads out of the tree. `path` names it in the report of any
// other failure.
std::optional<platform::file_identity> identity_of(platform::directory& dir,
                                                   const std::string& name,
                                                   const std::string& path) {
  platform::file_kind kind;
  std::optional<platform::file_state> state;
  if (std::error_code ec = dir.status(name, kind, &state)) {
    if (platform::is_missing_entry(ec) || platform::is_outside_tree(ec)) return std::nullopt;
    fail("examen impossible de", path, ec);
  }
  if (!state) return std::nullopt;
  return state->identity;
}

}  // namespace

file_converter::file_converter(conversion_mode mode, platform::console& con,
                               const conversion_options& options, rewrite_journal& journal)
    : m_mode(mode),
      m_con(con),
      m_interrupt_signal(options.interrupt_signal),
      m_run_outputs(options.run_outputs),
      m_run_list(options.run_list),
      m_takes_state(!mode.dry_run || !options.run_outputs.empty() || options.run_list
                        ? state_before_read::take
                        : state_before_read::skip),
      // Once cut at unit boundaries, a chunk must keep more than the one
      // unit that may be held back, in the widest encoding too.
      m_chunk_size(std::max<std::size_t>(options.chunk_size, 8)),
      m_journal(journal),
      m_guard({!mode.dry_run && !mode.backup, m_chunk_size, mode.converts_binary}, journal) {
  const std::size_t size = 3 * m_chunk_size;
  try {
    m_buffer.resize(size);
  } catch (const std::bad_alloc&) {
    throw fatal_error("mémoire insuffisante pour la mémoire tampon de " + std::to_string(size) +
                      " octets");
  }
}

outcome file_converter::process(const candidate& file) {
  m_added_to_tree = false;
  m_guard.let_go_of_those_asked_for_now_and_then();
  // Taken at once: closed on the way out wherever it is not written.
  std::unique_ptr<platform::file_rewriter> held = file.held ? file.held->take() : nullptr;
  // Before any rule that could pass it over: its content is neither its
  // original nor its conversion.
  if (std::unique_ptr<record_log> left = left_record_of(file)) {
    held.reset();
    return repair(file, std::move(left));
  }
  std::optional<file_check> check = obtain_check(file);
  if (!check) return outcome::interrupted;
  if (const char* what = run_file_it_is(*check)) {
    note_passed_over(file, std::string("c'est la ") + what + " de cette exécution");
    return outcome::clean;
  }
  if (is_binary(check->content)) {
    note_binary(file);
    return outcome::clean;
  }
  if (check->content.scan.is_clean) return outcome::clean;
  if (m_mode.dry_run) {
    if (is_listed_already(*check)) return outcome::clean;
    report("would fix: ", file);
    return outcome::converted;
  }
  // Nothing is written yet: the file is left as it is.
  if (is_interrupted()) return outcome::interrupted;
  return convert(file, *check, std::move(held));
}

std::optional<file_check> file_converter::obtain_check(const candidate& file) {
  if (!file.ahead) return check_by_reading(file);
  // An answer without reading, unless an interrupt came first.
  if (is_interrupted()) return std::nullopt;
  return file_check{file.ahead->content, file.ahead->state, file_check::reader::own,
                    file.ahead->identity};
}

std::optional<file_check> file_converter::check_by_reading(const candidate& file) {
  std::unique_ptr<platform::file_reader> reader;
  if (std::error_code ec = m_guard.open_for_reading(file, reader)) {
    // Left alone, like a clean file. The walk may have taken the file's
    // kind from its directory's listing, without asking for its status: a
    // file gone since then is passed over, as its status would have been.
    if (platform::is_outside_tree(ec) || platform::is_missing_entry(ec))
      return file_check{
          {{true, 0}, 0, lineend::text_encoding::bytes}, std::nullopt, file_check::reader::own, {}};
    // Another run rewrites it: what keeps this one from writing it too.
    if (platform::is_in_use(ec)) fail("écriture impossible de", file.path, ec);
    fail("lecture impossible de", file.path, ec);
  }
  return check_reader(*reader, file, file.state, extent_of_checks(), m_takes_state);
}

std::optional<file_check> file_converter::check_reader(platform::file_reader& reader,
                                                       const candidate& file,
                                                       std::optional<platform::file_state> state,
                                                       check_extent extent,
                                                       state_before_read takes_state) {
  std::optional<checked_file> checked;
  if (std::error_code ec = check_file(
          reader, input(), [this] { return is_interrupted(); }, extent, takes_state, state,
          checked))
    fail("lecture impossible de", file.path, ec);
  if (!checked) return std::nullopt;
  return file_check{checked->content, checked->state, file_check::reader::own, checked->identity};
}

agreement file_converter::check_again(open_rewrite& rewrite, file_check& check,
                                      const candidate& file) {
  std::optional<file_check> again =
      check_reader(*rewrite.file().read_from_start(), file, std::nullopt, check_extent::whole_file,
                   state_before_read::take);
  if (!again) return agreement::interrupted;
  if (is_binary(again->content)) {
    note_binary(file);
    return agreement::left_alone;
  }
  if (again->content.scan.is_clean) return agreement::left_alone;
  check = *again;
  check.read_through = file_check::reader::rewrite;
  return agreement::agreed;
}

bool file_converter::is_whole_in_input(const file_check& check) const {
  // A check through the rewrite reads the file to its end.
  return check.read_through == file_check::reader::rewrite && !m_guard.is_converted_from_end(check);
}

bool file_converter::is_listed_already(const file_check& check) {
  return check.identity && !m_listed.insert(*check.identity);
}

const char* file_converter::run_file_it_is(const file_check& check) const {
  if (!check.state) return nullptr;
  const platform::file_identity& identity = check.state->identity;
  if (std::find(m_run_outputs.begin(), m_run_outputs.end(), identity) != m_run_outputs.end())
    return "sortie";
  if (m_run_list && identity == *m_run_list) return "liste de chemins";
  return nullptr;
}

outcome file_converter::convert(const candidate& file, file_check check,
                                std::unique_ptr<platform::file_rewriter> held) {
  const std::function<void()> back_up_by_name = m_mode.backup ? std::function<void()>([&] {
    const std::error_code ec =
        file.dir.copy_to_backup(file.name, backup_name_of(file.name), backup_scratch(check));
    m_added_to_tree = true;
    if (ec && !platform::is_outside_tree(ec))
      fail("sauvegarde impossible vers", backup_name_of(file.path), ec);
  })
                                                              : nullptr;
  open_rewrite rewrite = m_guard.open(file, std::move(held), check, back_up_by_name);
  if (!rewrite) return outcome::clean;
  const auto again = [&](file_check& c) { return check_again(rewrite, c, file); };
  const std::function<agreement()> backup =
      m_mode.backup ? std::function<agreement()>([&] { return back_up(rewrite, check, file); })
                    : nullptr;
  for (;;) {
    switch (m_guard.agree(rewrite, check, file, again, backup)) {
      case agreement::agreed: break;
      case agreement::left_alone: return outcome::clean;
      case agreement::interrupted: return outcome::interrupted;
    }
    bool is_written = false;
    m_guard.make_writes(rewrite, file, [&] {
      is_written = write_conversion(rewrite, check, file);
      if (is_written) m_guard.finish(rewrite, check.content.scan.converted_size, file);
    });
    if (is_written) break;
    // The file changed after all: written within one tick of its clock, or
    // by another writer just now. Nothing is written yet; it is checked
    // again.
    check.state.reset();
  }
  report("fixed: ", file);
  return outcome::converted;
}

agreement file_converter::back_up(open_rewrite& rewrite, const file_check& check,
                                  const candidate& file) {
  // Copied through the rewrite's descriptor: what it holds is what is
  // converted, as the comparison after the copy confirms.
  const std::string backup_name = backup_name_of(file.name);
  const std::error_code ec = rewrite.file().copy_to_backup(backup_name, backup_scratch(check));
  m_added_to_tree = true;
  if (ec) fail("sauvegarde impossible vers", backup_name_of(file.path), ec);
  // A link to the backup's own name now leads to the copy, and the file
  // open for the rewrite has no name left: converting it would convert
  // nothing the user sees.
  const std::optional<platform::file_identity> named = identity_of(file.dir, file.name, file.path);
  if (named && *named != rewrite.file().state().identity &&
      identity_of(file.dir, backup_name, backup_name_of(file.path)) == named) {
    note_passed_over(file, "c'est un lien vers sa propre sauvegarde " + backup_name);
    return agreement::left_alone;
  }
  return agreement::agreed;
}

bool file_converter::write_conversion(open_rewrite& rewrite, file_check& check,
                                      const candidate& file) {
  const std::uint64_t size = check.length();
  if (m_guard.is_converted_from_end(check)) {
    // Checked through by the rewrite: the converted length is known.
    m_guard.reserve(rewrite, check.content.scan.converted_size);
    if (!m_guard.is_as_last_seen(rewrite, file)) return false;
    rewrite_backward(rewrite, check.content.encoding,
                     {check.content.size, check.content.scan.converted_size, {}, {}}, file);
    return true;
  }
  const std::span<std::uint8_t> content = input().first(static_cast<std::size_t>(size));
  if (!is_whole_in_input(check)) {
    if (std::error_code ec = rewrite.file().read_at(0, content)) {
      // Shorter than its check found: it changed since; nothing is written.
      if (platform::is_changed_since_read(ec)) return false;
      fail("lecture impossible de", file.path, ec);
    }
  }
  // Binary now, where its check found text: it changed since.
  if (!m_mode.converts_binary && looks_binary(content, check.content.encoding)) return false;
  const lineend::converted_chunk whole = lineend::convert_chunk(
      content, lineend::chunk_start::input_start, output(), check.content.encoding);
  // What is read back must convert as its check found: to the converted
  // length of a check that read it through, and to a longer one than its
  // own (it needs converting) after one that stopped early.
  if (check.content.reached_end ? whole.size != check.content.scan.converted_size
                                : whole.size == size)
    return false;
  check.content = {{false, whole.size}, size, check.content.encoding, true};
  m_guard.reserve(rewrite, whole.size);
  rewrite_step step;
  step.encoding = check.content.encoding;
  step.end = size;
  step.chunk = content;
  return m_guard.write(rewrite, 0, output().first(whole.size), file, std::move(step));
}

// Every chunk is written at or beyond the offset it was read from, so no
// byte is overwritten before it has been read, and each write is recorded
// with its chunk before it is made.
void file_converter::rewrite_backward(open_rewrite& rewrite, lineend::text_encoding encoding,
                                      backward_position at, const candidate& file) {
  // Chunks start at unit boundaries; the first one, at the end, takes a
  // partial unit the file may end with.
  const std::size_t unit = lineend::unit_size(encoding);
  std::array<std::uint8_t, record_log::k_above_size> above;
  std::size_t above_size = std::min(at.above.size(), above.size());
  std::copy_n(at.above.begin(), above_size, above.begin());
  bool is_in_input = at.start_in_input.has_value();
  while (at.end > 0) {
    const std::uint64_t start = is_in_input             ? at.start_in_input.value_or(0)
                                : at.end > m_chunk_size ? round_up(at.end - m_chunk_size, unit)
                                                        : 0;
    const std::span<std::uint8_t> chunk = input().first(static_cast<std::size_t>(at.end - start));
    if (!std::exchange(is_in_input, false)) {
      if (std::error_code ec = rewrite.file().read_at(start, chunk)) {
        if (platform::is_changed_since_read(ec)) fail_changed_during_conversion(file);
        fail("lecture impossible de", file.path, ec);
      }
    }
    const lineend::converted_chunk step = lineend::convert_chunk(
        chunk, start == 0 ? lineend::chunk_start::input_start : lineend::chunk_start::inside_input,
        output(), encoding);
    if (step.size > at.out_end) fail_changed_during_conversion(file);
    at.out_end -= step.size;
    rewrite_step record;
    record.encoding = encoding;
    record.start = start;
    record.end = at.end;
    record.chunk = chunk;
    record.above = std::span(above).first(above_size);
    if (!m_guard.write(rewrite, at.out_end, output().first(step.size), file, std::move(record)))
      fail_changed_during_conversion(file);
    above_size = std::min(step.size, above.size());
    std::copy_n(output().begin(), above_size, above.begin());
    at.end = start + step.held_back;
  }
  if (at.out_end != 0) fail_changed_during_conversion(file);
}

std::unique_ptr<record_log> file_converter::left_record_of(const candidate& file) {
  const std::optional<platform::file_identity> identity =
      m_journal.left_identity(file.dir, file.name, file.state);
  return identity ? m_journal.take_left(*identity) : nullptr;
}

outcome file_converter::repair(const candidate& file, std::unique_ptr<record_log> left) {
  const rewrite_step step = *left->pending();
  if (m_mode.dry_run) {
    if (!m_listed.insert(step.identity)) return outcome::clean;
    report("would fix: ", file);
    return outcome::converted;
  }
  // Taken out of the record, whose slots the repair writes again.
  const std::span<std::uint8_t> chunk = input().first(step.chunk.size());
  std::copy(step.chunk.begin(), step.chunk.end(), chunk.begin());
  std::vector<std::uint8_t> above(step.above.begin(), step.above.end());
  const std::string record_path = left->path();
  open_rewrite rewrite = m_guard.open_for_repair(file, std::move(left), step);
  if (!rewrite) return outcome::clean;
  const lineend::converted_chunk converted = lineend::convert_chunk(
      chunk,
      step.start == 0 ? lineend::chunk_start::input_start : lineend::chunk_start::inside_input,
      output(), step.encoding);
  if (converted.size > step.written_from ||
      !is_as_recorded(rewrite, step, output().first(converted.size), file))
    fail("réparation impossible de", file.path,
         "le fichier a changé depuis l'arrêt de sa conversion ; son relevé reste dans " +
             record_path);
  m_guard.make_writes(rewrite, file, [&] {
    rewrite_backward(rewrite, step.encoding, {step.end, step.written_from, step.start, above},
                     file);
    m_guard.finish(rewrite, step.new_size, file);
  });
  report("fixed: ", file);
  return outcome::converted;
}

bool file_converter::is_as_recorded(open_rewrite& rewrite, const rewrite_step& step,
                                    std::span<const std::uint8_t> conversion,
                                    const candidate& file) {
  const platform::file_state& state = rewrite.file().state();
  const std::uint64_t length = state.stamp.size;
  // Only the first write of a rewrite makes the file longer.
  const bool is_first_write = step.written_from == step.new_size;
  if (state.identity != step.identity ||
      (is_first_write ? length < step.old_size || length > step.new_size : length != step.new_size))
    return false;
  const auto read = [&](std::uint64_t offset, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    const std::error_code ec = rewrite.file().read_at(offset, bytes);
    if (ec && !platform::is_changed_since_read(ec)) fail("lecture impossible de", file.path, ec);
    if (ec) bytes.clear();
    return bytes;
  };
  const std::vector<std::uint8_t> above = read(step.written_from, step.above.size());
  if (!std::equal(above.begin(), above.end(), step.above.begin(), step.above.end())) return false;
  // Where the write in progress may have reached over the chunk, each byte
  // is the chunk's or its conversion's.
  const std::uint64_t write_start = step.written_from - conversion.size();
  const std::uint64_t known_end = std::min(step.end, length);
  if (known_end <= write_start) return true;
  const std::vector<std::uint8_t> found =
      read(write_start, static_cast<std::size_t>(known_end - write_start));
  if (found.empty()) return false;
  const std::size_t in_chunk = static_cast<std::size_t>(write_start - step.start);
  for (std::size_t i = 0; i < found.size(); ++i)
    if (found[i] != conversion[i] && found[i] != step.chunk[in_chunk + i]) return false;
  return true;
}

std::span<std::uint8_t> file_converter::backup_scratch(const file_check& check) {
  return is_whole_in_input(check) ? output() : std::span(m_buffer);
}

bool file_converter::is_binary(const content_check& content) const {
  return content.is_binary && !m_mode.converts_binary;
}

void file_converter::note_binary(const candidate& file) {
  m_con.write_err("tocrlf: fichier binaire ignoré : " + file.path + "\n");
}

void file_converter::note_passed_over(const candidate& file, const std::string& why) {
  m_con.write_err("tocrlf: conversion ignorée pour " + file.path + " : " + why + "\n");
}

void file_converter::report(const char* label, const candidate& file) {
  if (std::error_code ec = m_con.write_out(label + file.path + "\n")) fail_output(ec);
}

}  // namespace rewrite

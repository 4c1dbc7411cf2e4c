#include "cli/pass.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <string>
#include <thread>

#include "cli/entry_errors.h"
#include "cli/fatal_error.h"
#include "lineend/crlf.h"

namespace cli {
namespace {

// How many times a file found changed since its check is checked again
// before the run gives it up.
constexpr int k_most_rechecks = 3;
// How long a file that another program holds open for writing is waited
// for before the run gives it up.
constexpr int k_in_use_attempts = 10;
constexpr std::chrono::milliseconds k_in_use_pause{2};
// How often the rewrites held ahead are looked at for a program that asked
// for one of their files: that program waits until it is let go.
constexpr std::chrono::milliseconds k_look_for_rewrites_asked_for_every{10};

std::uint64_t round_up(std::uint64_t n, std::size_t multiple) {
  return (n + multiple - 1) / multiple * multiple;
}

[[noreturn]] void fail_changed_during_conversion(const candidate& file) {
  fail("conversion impossible de", file.path, "le fichier a changé pendant la conversion");
}

[[noreturn]] void fail_in_use(const candidate& file) {
  fail("écriture impossible de", file.path,
       "le fichier est ouvert en écriture par un autre programme");
}

bool is_in_use(std::error_code ec) { return ec == std::errc::text_file_busy; }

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
      m_run_outputs(options.run_outputs),
      m_run_list(options.run_list),
      m_takes_state(!settings.dry_run || !options.run_outputs.empty() || options.run_list
                        ? state_before_read::take
                        : state_before_read::skip),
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
  look_for_rewrites_asked_for(walk);
  // Taken at once: closed on the way out wherever it is not written.
  std::unique_ptr<platform::file_rewriter> held = file.rewrite ? file.rewrite->take() : nullptr;
  std::optional<file_check> check = obtain_check(file, walk);
  if (!check) return outcome::interrupted;
  if (const char* what = run_file_it_is(*check)) {
    m_con.write_err("tocrlf: conversion ignorée pour " + file.path + " : c'est la " + what +
                    " de cette exécution\n");
    return outcome::clean;
  }
  if (is_binary(check->content)) return pass_over_binary(file);
  if (check->content.scan.is_clean) return outcome::clean;
  if (m_settings.dry_run) {
    if (is_listed_already(*check)) return outcome::clean;
    report("would fix: ", file);
    return outcome::converted;
  }
  // Nothing is written yet: the file is left as it is.
  if (is_interrupted()) return outcome::interrupted;
  return convert(file, *check, std::move(held), walk);
}

void candidate_pass::look_for_rewrites_asked_for(candidate_scanner& walk) {
  const auto now = std::chrono::steady_clock::now();
  if (now - m_last_look_for_rewrites_asked_for < k_look_for_rewrites_asked_for_every) return;
  m_last_look_for_rewrites_asked_for = now;
  walk.let_go_of_rewrites_asked_for();
}

std::optional<candidate_pass::file_check> candidate_pass::obtain_check(const candidate& file,
                                                                       candidate_scanner& walk) {
  if (!file.ahead) return check_by_reading(file, walk);
  // An answer without reading, unless an interrupt came first.
  if (is_interrupted()) return std::nullopt;
  return file_check{file.ahead->content, file.ahead->state, file_check::reader::own,
                    file.ahead->identity};
}

std::optional<candidate_pass::file_check> candidate_pass::check_by_reading(
    const candidate& file, candidate_scanner& walk) {
  std::unique_ptr<platform::file_reader> reader;
  std::error_code ec = file.dir.open_for_reading(file.name, reader);
  // Held by one of the run's own rewrites ahead, under another name.
  while (is_in_use(ec) && walk.let_go_of_rewrites_ahead())
    ec = file.dir.open_for_reading(file.name, reader);
  if (ec) {
    // Left alone, like a clean file. The walk may have taken the file's
    // kind from its directory's listing, without asking for its status: a
    // file gone since then is passed over, as its status would have been.
    if (is_outside_tree(ec) || is_missing_entry(ec))
      return file_check{
          {{true, 0}, 0, lineend::text_encoding::bytes}, std::nullopt, file_check::reader::own, {}};
    if (is_in_use(ec)) fail_in_use(file);
    fail("lecture impossible de", file.path, ec);
  }
  return check_reader(*reader, file, file.state, extent_of_checks(), m_takes_state);
}

std::optional<candidate_pass::file_check> candidate_pass::check_reader(
    platform::file_reader& reader, const candidate& file, std::optional<platform::file_state> state,
    check_extent extent, state_before_read takes_state) {
  std::optional<checked_file> checked;
  if (std::error_code ec = check_file(
          reader, input(), [this] { return is_interrupted(); }, extent, takes_state, state,
          checked))
    fail("lecture impossible de", file.path, ec);
  if (!checked) return std::nullopt;
  return file_check{checked->content, checked->state, file_check::reader::own, checked->identity};
}

std::optional<candidate_pass::file_check> candidate_pass::check_by_rewrite(
    platform::file_rewriter& rewriter, const candidate& file) {
  std::optional<file_check> check = check_reader(*rewriter.read_from_start(), file, std::nullopt,
                                                 check_extent::whole_file, state_before_read::take);
  if (check) check->read_through = file_check::reader::rewrite;
  return check;
}

std::uint64_t candidate_pass::length_of(const file_check& check) {
  return check.content.reached_end ? check.content.size : check.state->stamp.size;
}

bool candidate_pass::is_converted_from_end(const file_check& check) const {
  return length_of(check) >= m_chunk_size;
}

bool candidate_pass::is_whole_in_input(const file_check& check) const {
  // A check through the rewrite reads the file to its end.
  return check.read_through == file_check::reader::rewrite && !is_converted_from_end(check);
}

bool candidate_pass::is_listed_already(const file_check& check) {
  return check.identity && !m_listed.insert(*check.identity);
}

const char* candidate_pass::run_file_it_is(const file_check& check) const {
  if (!check.state) return nullptr;
  const platform::file_identity& identity = check.state->identity;
  if (std::find(m_run_outputs.begin(), m_run_outputs.end(), identity) != m_run_outputs.end())
    return "sortie";
  if (m_run_list && identity == *m_run_list) return "liste de chemins";
  return nullptr;
}

outcome candidate_pass::convert(const candidate& file, file_check check,
                                std::unique_ptr<platform::file_rewriter> held,
                                candidate_scanner& walk) {
  std::unique_ptr<platform::file_rewriter> rewriter;
  if (held && held->still_keeps_writers_out()) {
    check.read_through = file_check::reader::rewrite_ahead;
    rewriter = std::move(held);
  } else {
    // Where a program asked for the file since, it is let in first, and the
    // check made through `held` counts as one made through a descriptor of
    // its own, no more.
    held.reset();
    rewriter = open_for_rewrite(file, check, walk);
  }
  if (!rewriter) return outcome::clean;
  int rechecks = 0;
  for (;;) {
    switch (agree_with_file(*rewriter, check, rechecks, file, walk)) {
      case agreement::agreed: break;
      case agreement::clean: return outcome::clean;
      case agreement::binary: return pass_over_binary(file);
      case agreement::interrupted: return outcome::interrupted;
    }
    if (write_conversion(*rewriter, check, file)) break;
    // The file changed after all: written within one tick of its clock, or
    // by another writer just now. Nothing is written yet; it is checked
    // again.
    check.state.reset();
  }
  // A writer that nothing kept out and that wrote just before one of the
  // writes, or after the last, left the file at another length than the
  // conversion's.
  if (rewriter->exclusion() == platform::writer_exclusion::not_excluded &&
      rewriter->state().stamp.size != check.content.scan.converted_size)
    fail_changed_during_conversion(file);
  if (std::error_code ec = rewriter->finish()) fail("écriture impossible de", file.path, ec);
  report("fixed: ", file);
  return outcome::converted;
}

std::unique_ptr<platform::file_rewriter> candidate_pass::open_for_rewrite(const candidate& file,
                                                                          const file_check& check,
                                                                          candidate_scanner& walk) {
  std::unique_ptr<platform::file_rewriter> rewriter;
  std::error_code ec = file.dir.open_for_rewrite(file.name, rewriter);
  // One of the run's own rewrites ahead may hold the file under another
  // name: they are let go, and the file is asked for again at once. A
  // writer that opens the file for each line it appends holds it for an
  // instant: it is given a few more.
  for (int attempt = 1; is_in_use(ec) && attempt < k_in_use_attempts; ++attempt) {
    if (!walk.let_go_of_rewrites_ahead() || attempt > 1)
      std::this_thread::sleep_for(k_in_use_pause);
    ec = file.dir.open_for_rewrite(file.name, rewriter);
  }
  if (!ec) return rewriter;
  if (is_outside_tree(ec)) return nullptr;
  if (is_in_use(ec)) fail_in_use(file);
  if (m_settings.backup && is_permission_error(ec)) {
    // A file that refuses its rewrite still gets its backup, as any whose
    // rewrite fails after its backup keeps it.
    const std::error_code backup_ec =
        file.dir.copy_to_backup(file.name, file.name + ".bak", backup_scratch(check));
    walk.note_change();
    if (backup_ec && !is_outside_tree(backup_ec))
      fail("sauvegarde impossible vers", file.path + ".bak", backup_ec);
  }
  fail("écriture impossible de", file.path, ec);
}

candidate_pass::agreement candidate_pass::agree_with_file(platform::file_rewriter& rewriter,
                                                          file_check& check, int& rechecks,
                                                          const candidate& file,
                                                          candidate_scanner& walk) {
  bool is_backed_up = !m_settings.backup;
  for (;;) {
    const bool is_in_checked_state = check.state && rewriter.state() == *check.state;
    if (is_in_checked_state && (check.is_by_rewrite() || !is_converted_from_end(check))) {
      if (is_backed_up) return agreement::agreed;
      // Copied through the rewrite's descriptor: what it holds is what is
      // converted, as the comparison after the copy confirms.
      const std::error_code ec = rewriter.copy_to_backup(file.name + ".bak", backup_scratch(check));
      // A new file in the tree: what was examined ahead may have been this one.
      walk.note_change();
      if (ec) fail("sauvegarde impossible vers", file.path + ".bak", ec);
      is_backed_up = true;
      take_state(rewriter, file);
      continue;
    }
    if (!is_in_checked_state && rechecks++ == k_most_rechecks) fail_changed_during_conversion(file);
    std::optional<file_check> again = check_by_rewrite(rewriter, file);
    if (!again) return agreement::interrupted;
    if (is_binary(again->content)) return agreement::binary;
    if (again->content.scan.is_clean) return agreement::clean;
    check = *again;
    is_backed_up = !m_settings.backup;
    take_state(rewriter, file);
  }
}

bool candidate_pass::write_conversion(platform::file_rewriter& rewriter, file_check& check,
                                      const candidate& file) {
  const std::uint64_t size = length_of(check);
  if (is_converted_from_end(check)) {
    // Checked through by the rewrite: the converted length is known.
    reserve(rewriter, check.content.scan.converted_size, file);
    if (!is_as_last_seen(rewriter, size, file)) return false;
    rewrite_backward(rewriter, check, file);
    return true;
  }
  const std::span<std::uint8_t> content = input().first(static_cast<std::size_t>(size));
  if (!is_whole_in_input(check)) {
    if (std::error_code ec = rewriter.read_at(0, content))
      fail("lecture impossible de", file.path, ec);
  }
  // Binary now, where its check found text: it changed since.
  if (!m_settings.converts_binary && looks_binary(content, check.content.encoding)) return false;
  const lineend::converted_chunk whole = lineend::convert_chunk(
      content, lineend::chunk_start::input_start, output(), check.content.encoding);
  // What is read back must convert as its check found: to the converted
  // length of a check that read it through, and to a longer one than its
  // own (it needs converting) after one that stopped early.
  if (check.content.reached_end ? whole.size != check.content.scan.converted_size
                                : whole.size == size)
    return false;
  check.content = {{false, whole.size}, size, check.content.encoding, true};
  reserve(rewriter, whole.size, file);
  if (!is_as_last_seen(rewriter, size, file)) return false;
  write(rewriter, 0, output().first(whole.size), file);
  return true;
}

bool candidate_pass::is_as_last_seen(platform::file_rewriter& rewriter, std::uint64_t size,
                                     const candidate& file) {
  if (rewriter.exclusion() == platform::writer_exclusion::excluded) return true;
  const platform::file_state seen = rewriter.state();
  take_state(rewriter, file);
  // The length too: the state last seen may be the reservation's, taken
  // after a write another program made while the reservation went on.
  return rewriter.state() == seen && seen.stamp.size == size;
}

void candidate_pass::write(platform::file_rewriter& rewriter, std::uint64_t offset,
                           std::span<const std::uint8_t> data, const candidate& file) {
  if (std::error_code ec = rewriter.write_at(offset, data))
    fail("écriture impossible de", file.path, ec);
  if (rewriter.exclusion() == platform::writer_exclusion::excluded) return;
  // What the next write, or the end, is compared with.
  take_state(rewriter, file);
}

std::span<std::uint8_t> candidate_pass::backup_scratch(const file_check& check) {
  return is_whole_in_input(check) ? output() : std::span(m_buffer);
}

void candidate_pass::take_state(platform::file_rewriter& rewriter, const candidate& file) {
  if (std::error_code ec = rewriter.take_state()) fail("lecture impossible de", file.path, ec);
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
    if (step.size > out_end) fail_changed_during_conversion(file);
    out_end -= step.size;
    // The first write was preceded by the look that allowed it.
    if (out_end + step.size != check.content.scan.converted_size &&
        !is_as_last_seen(rewriter, check.content.scan.converted_size, file))
      fail_changed_during_conversion(file);
    write(rewriter, out_end, output().first(step.size), file);
    end = start + step.held_back;
  }
  if (out_end != 0) fail_changed_during_conversion(file);
}

bool candidate_pass::is_binary(const content_check& content) const {
  return content.is_binary && !m_settings.converts_binary;
}

outcome candidate_pass::pass_over_binary(const candidate& file) {
  m_con.write_err("tocrlf: fichier binaire ignoré : " + file.path + "\n");
  return outcome::clean;
}

void candidate_pass::report(const char* label, const candidate& file) {
  if (std::error_code ec = m_con.write_out(label + file.path + "\n")) fail_output(ec);
}

}  // namespace cli

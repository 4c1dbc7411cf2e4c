#include "cli/run.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <new>

#include "cli/entry_path.h"
#include "cli/exit_status.h"
#include "cli/fatal_error.h"
#include "cli/progress.h"
#include "lineend/crlf.h"
#include "platform/byte_buffer.h"
#include "platform/console.h"
#include "platform/interrupts.h"
#include "text/unicode.h"

namespace cli {
namespace {

bool is_permission_error(std::error_code ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

// A status failure that means the entry is simply not there to be taken.
bool is_missing_entry(std::error_code ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
         ec == std::errc::too_many_symbolic_link_levels;
}

// A symbolic link whose target lies outside the root's tree: passed over
// silently, like a link to a directory, so that no file outside the tree
// is ever read for conversion, backed up or written.
bool is_outside_tree(std::error_code ec) { return ec == std::errc::cross_device_link; }

bool contains(const name_set& set, std::string_view name) { return set.find(name) != set.end(); }

// Whether `suffix`, lower-cased, is in `exts`. A short ASCII suffix, as
// nearly every one is, is lower-cased on the stack: this is asked of every
// file in the tree.
bool is_selected_suffix(std::string_view suffix, const name_set& exts) {
  std::array<char, 16> lowered;
  if (suffix.size() > lowered.size() || !text::is_ascii(suffix))
    return contains(exts, text::to_lower(suffix));
  std::transform(suffix.begin(), suffix.end(), lowered.begin(), text::ascii_lower);
  return contains(exts, std::string_view(lowered.data(), suffix.size()));
}

void print(platform::console& con, const std::string& line) {
  if (std::error_code ec = con.write_out(line)) fail_output(ec);
}

std::string summary_line(std::uint64_t changed, bool dry_run) {
  return "Total: " + std::to_string(changed) + " fichier(s) " +
         (dry_run ? "à convertir" : "converti(s)") + ".\n";
}

// The most the check reads at once: a size that stays in the processor's
// cache between the read and the check.
constexpr std::size_t k_check_piece = 128 * 1024;
// The longest byte order mark.
constexpr std::size_t k_encoding_mark_size = 4;

std::uint64_t round_up(std::uint64_t n, std::size_t multiple) {
  return (n + multiple - 1) / multiple * multiple;
}

enum class outcome { clean, converted, interrupted };

// What the check of a candidate found.
struct check_result {
  lineend::crlf_scan scan;
  std::uint64_t size;
  // The whole file is in the input part of the buffer.
  bool is_in_buffer;
  lineend::text_encoding encoding;
  // Checked ahead of the walk, on a worker: the file as it was then. None
  // of it is in the buffer.
  std::optional<platform::file_stamp> read_ahead = std::nullopt;
};

// Reads `reader` through and checks what it holds, a piece at a time, in
// `input`. `out` is left empty when `should_stop` says so between two
// chunks.
std::error_code check_content(platform::file_reader& reader, std::span<std::uint8_t> input,
                              const std::function<bool()>& should_stop,
                              std::optional<check_result>& out) {
  // Each piece is checked while it is still in the processor's cache, as
  // far as it holds whole code units; the encoding is known once the first
  // four bytes (or the whole file) are in. The pieces fill the input chunk;
  // past its end, the file is longer than a chunk, and the rest is read a
  // piece at a time into the chunk's start, which stays in the cache, a
  // partial unit moved there first.
  const std::size_t chunk_size = input.size();
  lineend::crlf_scan_state state;
  std::optional<lineend::text_encoding> encoding;
  bool is_in_buffer = true;
  std::size_t filled = 0;
  std::size_t checked = 0;
  const auto limit = [&] {
    return is_in_buffer ? chunk_size : std::min(chunk_size, k_check_piece);
  };
  for (bool at_end = false; !at_end;) {
    if (filled == limit()) {
      if (should_stop()) return {};
      is_in_buffer = false;
      std::copy(input.begin() + static_cast<std::ptrdiff_t>(checked),
                input.begin() + static_cast<std::ptrdiff_t>(filled), input.begin());
      filled -= checked;
      checked = 0;
    }
    const std::span<std::uint8_t> piece =
        input.subspan(filled, std::min(k_check_piece, limit() - filled));
    std::size_t n = 0;
    if (std::error_code ec = reader.read(piece, n)) return ec;
    at_end = n == 0;
    filled += n;
    if (!encoding) {
      if (filled < k_encoding_mark_size && !at_end) continue;
      encoding = lineend::detect_encoding(input.first(filled));
    }
    const std::size_t unit = lineend::unit_size(*encoding);
    const std::size_t end = at_end ? filled : filled - (filled - checked) % unit;
    lineend::scan_crlf_chunk(state, input.subspan(checked, end - checked), *encoding);
    checked = end;
  }
  out = check_result{lineend::scan_result(state, *encoding), state.size, is_in_buffer, *encoding};
  return {};
}

// Reads candidate `name` of `dir` ahead of the walk, in a worker's
// `scratch`, and notes in `verdict` what it found. For a rewrite, the file
// is stamped before the read, so that a change while it goes on changes the
// stamp: `stamp` is the one its status gave, if it gave one. `should_stop`
// is asked once the file proves longer than the buffer, and at each chunk
// after. Whatever goes wrong is left for the walk to meet itself when it
// gets there.
void read_ahead(platform::directory& dir, const std::string& name, std::span<std::uint8_t> scratch,
                const read_ahead_settings& reading, std::optional<platform::file_stamp> stamp,
                const std::function<bool()>& should_stop, entry_verdict& verdict) {
  try {
    std::unique_ptr<platform::file_reader> reader;
    if (dir.open_for_reading(name, reader)) return;
    if (reading.for_rewrite && !stamp) {
      stamp.emplace();
      if (reader->stamp(*stamp)) return;
    }
    std::optional<check_result> result;
    if (check_content(*reader, scratch, should_stop, result) || !result) return;
    verdict.size_read = result->size;
    if (result->scan.is_clean) {
      verdict.seen = entry_verdict::content::clean;
      return;
    }
    verdict.seen = entry_verdict::content::needs_conversion;
    if (!reading.for_rewrite) return;
    verdict.stamp = stamp;
    verdict.converted_size = result->scan.converted_size;
    verdict.encoding = result->encoding;
  } catch (const std::bad_alloc&) {
  }
}

// Checks and, where needed, reports, backs up and rewrites candidates, one
// at a time, with one buffer for the whole run: a chunk of input, then room
// for its conversion, twice as large. A file that fits in the chunk is read,
// converted and written in one go; a longer one is checked piece by piece,
// then converted from its end, a chunk at a time. A file that leads out of
// the tree by the time it is opened is left alone and not counted.
class candidate_pass {
 public:
  candidate_pass(const run_settings& settings, platform::console& con, const pass_options& options)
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

  // `walk` is told of every change to the tree.
  outcome process(const candidate& file, candidate_scanner& walk) {
    // Read ahead and found clean, or needing conversion where nothing is
    // written: nothing is left to do but say so, unless an interrupt came
    // first.
    const entry_verdict::content seen = file.ahead.seen;
    if (seen != entry_verdict::content::unknown && is_interrupted()) return outcome::interrupted;
    if (seen == entry_verdict::content::clean) return outcome::clean;
    if (seen == entry_verdict::content::needs_conversion && m_settings.dry_run) {
      print(m_con, "would fix: " + file.path + "\n");
      return outcome::converted;
    }
    const std::optional<check_result> check =
        file.ahead.stamp ? checked_ahead(file.ahead) : check_file(file);
    if (!check) return outcome::interrupted;
    if (check->scan.is_clean) return outcome::clean;
    if (m_settings.dry_run) {
      print(m_con, "would fix: " + file.path + "\n");
      return outcome::converted;
    }
    // Nothing is written yet: the file is left as it is.
    if (is_interrupted()) return outcome::interrupted;
    if (m_settings.backup) {
      const std::span<std::uint8_t> scratch = check->is_in_buffer ? output() : std::span(m_buffer);
      const std::error_code ec = file.dir.copy_to_backup(file.name, file.name + ".bak", scratch);
      // A new file in the tree: what was examined ahead may have been this one.
      walk.note_change();
      if (ec) {
        if (is_outside_tree(ec)) return outcome::clean;
        fail("sauvegarde impossible vers", file.path + ".bak", ec);
      }
    }
    const outcome written = rewrite(file, *check);
    if (written == outcome::converted) print(m_con, "fixed: " + file.path + "\n");
    return written;
  }

  bool is_interrupted() const { return m_interrupt_signal() != 0; }

 private:
  std::span<std::uint8_t> input() { return std::span(m_buffer).first(m_chunk_size); }
  std::span<std::uint8_t> output() { return std::span(m_buffer).subspan(m_chunk_size); }

  static check_result checked_ahead(const entry_verdict& ahead) {
    return check_result{
        {false, ahead.converted_size}, ahead.stamp->size, false, ahead.encoding, ahead.stamp};
  }

  // Reads the file through once, checking it chunk by chunk; nothing when
  // an interrupt came before the end.
  std::optional<check_result> check_file(const candidate& file) {
    std::unique_ptr<platform::file_reader> reader;
    if (std::error_code ec = file.dir.open_for_reading(file.name, reader)) {
      // Left alone, like a clean file.
      if (is_outside_tree(ec))
        return check_result{{true, 0}, 0, true, lineend::text_encoding::bytes};
      fail("lecture impossible de", file.path, ec);
    }
    std::optional<check_result> result;
    if (std::error_code ec = check_content(
            *reader, input(), [this] { return is_interrupted(); }, result))
      fail("lecture impossible de", file.path, ec);
    return result;
  }

  // Rewrites the file as `check` found it: clean when it has left the tree
  // since, and then it is not touched. One checked ahead is taken as the
  // worker found it only while its stamp is the same and its content
  // converts to the length found; otherwise it is checked again here.
  outcome rewrite(const candidate& file, const check_result& check) {
    std::unique_ptr<platform::file_rewriter> rewriter;
    if (std::error_code ec =
            file.dir.open_for_rewrite(file.name, check.scan.converted_size,
                                      check.read_ahead ? &*check.read_ahead : nullptr, rewriter)) {
      if (is_outside_tree(ec)) return outcome::clean;
      fail("écriture impossible de", file.path, ec);
    }
    if (!rewriter) return check_again(file);
    if (check.size < m_chunk_size) {
      const std::span<std::uint8_t> content = input().first(static_cast<std::size_t>(check.size));
      if (!check.is_in_buffer) {
        if (std::error_code ec = rewriter->read_at(0, content))
          fail("lecture impossible de", file.path, ec);
      }
      const lineend::converted_chunk whole =
          lineend::convert_chunk(content, true, output(), check.encoding);
      if (whole.size != check.scan.converted_size) {
        if (check.read_ahead) {
          // Let go first: the check and the rewrite open the file anew.
          rewriter.reset();
          return check_again(file);
        }
        fail_changed(file);
      }
      write(*rewriter, 0, output().first(whole.size), file);
    } else {
      rewrite_backward(*rewriter, check, file);
    }
    if (std::error_code ec = rewriter->finish()) fail("écriture impossible de", file.path, ec);
    return outcome::converted;
  }

  // The file changed after it was read ahead, and nothing is written yet:
  // it is checked here and rewritten as it is now.
  outcome check_again(const candidate& file) {
    const std::optional<check_result> check = check_file(file);
    if (!check) return outcome::interrupted;
    if (check->scan.is_clean) return outcome::clean;
    return rewrite(file, *check);
  }

  // Every chunk is written at or beyond the offset it was read from, so no
  // byte is overwritten before it has been read, and an interruption
  // between two writes leaves every line of the original in the file.
  void rewrite_backward(platform::file_rewriter& rewriter, const check_result& check,
                        const candidate& file) {
    std::uint64_t end = check.size;
    std::uint64_t out_end = check.scan.converted_size;
    // Chunks start at unit boundaries; the first one, at the end, takes a
    // partial unit the file may end with.
    const std::size_t unit = lineend::unit_size(check.encoding);
    while (end > 0) {
      const std::uint64_t start = end > m_chunk_size ? round_up(end - m_chunk_size, unit) : 0;
      const std::span<std::uint8_t> chunk = input().first(static_cast<std::size_t>(end - start));
      if (std::error_code ec = rewriter.read_at(start, chunk))
        fail("lecture impossible de", file.path, ec);
      const lineend::converted_chunk step =
          lineend::convert_chunk(chunk, start == 0, output(), check.encoding);
      if (step.size > out_end) fail_changed(file);
      out_end -= step.size;
      write(rewriter, out_end, output().first(step.size), file);
      end = start + step.held_back;
    }
    if (out_end != 0) fail_changed(file);
  }

  // The file holds other breaks than the check counted: it changed since.
  [[noreturn]] static void fail_changed(const candidate& file) {
    fail("conversion impossible de", file.path, std::make_error_code(std::errc::io_error));
  }

  static void write(platform::file_rewriter& rewriter, std::uint64_t offset,
                    std::span<const std::uint8_t> data, const candidate& file) {
    if (std::error_code ec = rewriter.write_at(offset, data))
      fail("écriture impossible de", file.path, ec);
  }

  const run_settings& m_settings;
  platform::console& m_con;
  const std::function<int()>& m_interrupt_signal;
  const std::size_t m_chunk_size;
  platform::byte_buffer m_buffer;
};

void skip_to_directory(std::size_t& index, const std::vector<platform::dir_entry>& entries) {
  while (index < entries.size() && !entries[index].is_directory) ++index;
}

}  // namespace

void examine_entry(platform::directory& dir, const platform::dir_entry& entry, bool dir_excluded,
                   const name_set& exts, const name_set& excl, entry_verdict& out,
                   std::optional<platform::file_stamp>* stamp) {
  platform::file_kind file_kind;
  if (std::error_code ec = dir.status(entry.name, file_kind, stamp)) {
    if (!is_missing_entry(ec) && !is_outside_tree(ec)) out.fail(ec);
    return;
  }
  if (file_kind != platform::file_kind::regular) return;
  const std::string_view suffix = suffix_of(entry.name);
  if (suffix.empty() || !is_selected_suffix(suffix, exts)) return;
  if (dir_excluded || contains(excl, entry.name)) return;
  out.verdict = entry_verdict::kind::candidate;
}

candidate_scanner::candidate_scanner(platform::file_system& fs, std::string_view root,
                                     const name_set& exts, const name_set& excl,
                                     progress_line* progress, unsigned workers,
                                     read_ahead_settings reading)
    : m_fs(fs),
      m_root(root),
      m_exts(exts),
      m_excl(excl),
      m_progress(progress),
      m_reading(std::move(reading)),
      m_ahead(
          workers,
          [this, &exts, &excl](platform::directory& dir, const platform::dir_entry& entry,
                               bool dir_excluded, ahead_read& reading, entry_verdict& out) {
            const bool reads = !reading.scratch().empty();
            std::optional<platform::file_stamp> stamp;
            examine_entry(dir, entry, dir_excluded, exts, excl, out,
                          reads && m_reading.for_rewrite ? &stamp : nullptr);
            if (out.verdict != entry_verdict::kind::candidate || !reads) return;
            read_ahead(
                dir, entry.name, reading.scratch(), m_reading, stamp,
                [this, &reading] {
                  reading.is_long();
                  return should_stop_reading();
                },
                out);
          },
          [&excl](const std::string& name) { return contains(excl, name); }) {}

void candidate_scanner::start() {
  root_path root = normalise_root(m_root);
  m_path = std::move(root.text);
  platform::file_kind kind;
  if (std::error_code ec = m_fs.status(system_path(m_path), kind)) {
    if (is_missing_entry(ec)) return;
    fail("examen impossible de", system_path(m_path), ec);
  }
  if (kind != platform::file_kind::directory) return;
  std::unique_ptr<platform::directory> dir;
  if (std::error_code ec = m_fs.open_directory(system_path(m_path), dir)) {
    if (is_permission_error(ec)) return;
    fail("parcours impossible de", system_path(m_path), ec);
  }
  bool is_excluded = false;
  for (const std::string& component : root.components)
    is_excluded = is_excluded || contains(m_excl, component);
  std::shared_ptr<walk_directory> listed = m_ahead.add_root(std::move(dir), is_excluded);
  if (await_listing(*listed)) m_stack.push_back({std::move(listed), m_path.size()});
}

bool candidate_scanner::await_listing(walk_directory& dir) {
  m_ahead.await_listing(dir);
  if (std::error_code ec = dir.open_failure()) {
    if (is_permission_error(ec)) return false;
    fail("parcours impossible de", m_path, ec);
  }
  if (std::error_code ec = dir.list_failure()) {
    if (is_permission_error(ec)) return false;
    fail("parcours impossible de", system_path(m_path), ec);
  }
  if (m_progress != nullptr) m_progress->directory_listed(m_path);
  return true;
}

void candidate_scanner::enter_next_subdirectory() {
  directory_visit& parent = m_stack.back();
  const std::size_t index = parent.next_subdir++;
  set_path(parent, parent.dir->entries()[index].name);
  std::shared_ptr<walk_directory> child = parent.dir->take_subdirectory(index);
  if (!await_listing(*child)) return;
  // A directory with no subdirectory left to visit needs its handle no
  // more: letting it go now keeps one descriptor open per level that still
  // has work, not per level of depth, however deep the tree.
  skip_to_directory(parent.next_subdir, parent.dir->entries());
  if (parent.next_subdir == parent.dir->entries().size()) m_stack.pop_back();
  m_stack.push_back({std::move(child), m_path.size()});
}

const entry_verdict& candidate_scanner::examine_here(walk_directory& dir,
                                                     const platform::dir_entry& entry) {
  m_verdict.clear();
  try {
    examine_entry(dir.dir(), entry, dir.is_excluded(), m_exts, m_excl, m_verdict, nullptr);
  } catch (const std::bad_alloc&) {
    m_verdict.clear();
    m_verdict.fail(std::make_error_code(std::errc::not_enough_memory));
  }
  return m_verdict;
}

void candidate_scanner::set_path(const directory_visit& visit, const std::string& name) {
  m_path.resize(visit.path_length);
  append_component(m_path, name);
}

std::optional<candidate> candidate_scanner::next() {
  if (!m_started) {
    m_started = true;
    start();
  }
  while (!m_stack.empty()) {
    directory_visit& visit = m_stack.back();
    const std::vector<platform::dir_entry>& entries = visit.dir->entries();
    if (visit.next_entry < entries.size()) {
      const std::size_t index = visit.next_entry++;
      const platform::dir_entry& entry = entries[index];
      set_path(visit, entry.name);
      if (m_progress != nullptr) m_progress->entry_examined();
      const entry_verdict* ahead = m_ahead.await_entry(*visit.dir, index);
      const entry_verdict& verdict = ahead != nullptr ? *ahead : examine_here(*visit.dir, entry);
      if (verdict.verdict == entry_verdict::kind::failed)
        fail("examen impossible de", m_path, verdict.failure);
      if (verdict.verdict == entry_verdict::kind::candidate)
        return candidate{visit.dir->dir(), entry.name, m_path, verdict};
      continue;
    }
    skip_to_directory(visit.next_subdir, entries);
    if (visit.next_subdir == entries.size()) {
      m_stack.pop_back();
      continue;
    }
    enter_next_subdirectory();
  }
  return std::nullopt;
}

candidate_scanner scan_candidates(platform::file_system& fs, std::string_view root,
                                  const name_set& exts, const name_set& excl,
                                  progress_line* progress, unsigned workers,
                                  read_ahead_settings reading) {
  return candidate_scanner(fs, root, exts, excl, progress, workers, std::move(reading));
}

// Whether a rewrite may take a worker's check of an unchanged file. Not with
// backups: one is made before the rewrite opens the file, and the check it
// goes by must be the walk's own, or a file that another name of it has
// converted since would be backed up for nothing.
bool rewrites_from_ahead(const run_settings& settings) {
  return !settings.dry_run && !settings.backup;
}

// One job is the main thread alone; more are that many workers beside it,
// which does little but report and write.
unsigned worker_count(unsigned jobs) { return jobs == 1 ? 0 : jobs; }

int run(const run_settings& settings, platform::file_system& fs, platform::console& con,
        const pass_options& options) {
  // Every line and report goes out through the progress line, which erases
  // itself first wherever a line would land on it.
  progress_line progress(con, std::chrono::steady_clock::now);
  try {
    std::uint64_t changed = 0;
    candidate_pass pass(settings, progress, options);
    candidate_scanner candidates = scan_candidates(
        fs, settings.root, settings.exts, settings.excl, &progress, worker_count(settings.jobs),
        {rewrites_from_ahead(settings), [&pass] { return pass.is_interrupted(); }});
    while (!pass.is_interrupted()) {
      const std::optional<candidate> file = candidates.next();
      if (!file) {
        progress.walk_finished();
        print(progress, summary_line(changed, settings.dry_run));
        return settings.check && changed > 0 ? k_exit_files_to_convert : k_exit_success;
      }
      const outcome result = pass.process(*file, candidates);
      if (result == outcome::interrupted) break;
      if (result == outcome::converted) ++changed;
      progress.candidate_done(result == outcome::converted);
    }
    const int signal = options.interrupt_signal();
    progress.write_err("tocrlf: exécution interrompue par le signal " + std::to_string(signal) +
                       "\n");
    return k_exit_interrupted + signal;
  } catch (const fatal_error& failure) {
    report_failure(progress, failure);
  } catch (const std::bad_alloc&) {
    // Only the walk's own bookkeeping gets here; file contents are handled
    // where the path can be named.
    report_failure(progress, fatal_error("mémoire insuffisante pendant le parcours"));
  }
  return k_exit_failure;
}

int main(std::span<const std::string> command_line) {
  platform::prepare_process_streams();
  platform::console& con = platform::real_console();
  try {
    const run_settings settings = parse_settings(command_line, con);
    platform::catch_interrupts();
    const int status = run(settings, platform::real_file_system(), con);
    platform::interrupt_handled();
    return status;
  } catch (const fatal_error& failure) {
    report_failure(con, failure);
    return k_exit_failure;
  }
}

}  // namespace cli
